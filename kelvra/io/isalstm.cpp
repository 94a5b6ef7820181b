// gzip reading with ISA-L.
//
// ISA-L inflates the raw deflate body of each member and sums its CRC32;
// the wrapper around it is parsed here byte by byte, with zlib's checks in
// zlib's order (magic, method, flags, header CRC, then CRC32 and length),
// so that a damaged wrapper gives the same words at the same place as the
// zlib reader. At the end of a body the whole bytes ISA-L had buffered
// beyond it are taken back from its bit buffer: they begin the trailer. The input ends cleanly
// only between members; a fault is delivered after the bytes decoded
// before it, and every later call returns -1.
#include "kelvra/io/isalstm.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace {

thread_local int64_t isalErr = 0;

enum : int64_t {
    IERR_IO = -1,
    IERR_BADSTM = -2,
    IERR_DATA = -3,
    IERR_MEM = -4,
    IERR_TRUNC = -5,
};

// Where the parse of a member stands; the fixed-size parts collect their
// bytes in `part` first.
enum Phase : uint8_t {
    P_MAGIC,   // 2 bytes
    P_FLAGS,   // method and flags
    P_FIXED,   // time, extra flags, system
    P_XLEN,    // length of the extra field
    P_XDATA,   // the extra field
    P_NAME,    // up to a zero byte
    P_COMMENT, // up to a zero byte
    P_HCRC,    // low half of the header's CRC32
    P_BODY,    // deflate data, ISA-L's
    P_CRC,     // CRC32 of the member's data
    P_LEN,     // its length modulo 2^32
};

constexpr uint8_t F_HCRC = 2, F_EXTRA = 4, F_NAME = 8, F_COMMENT = 16;

struct Istm {
    inflate_state st;
    void *streamp;
    const StmOps *ops;
    uint32_t bufsiz;
    const uint8_t *in; // unparsed input in buf()
    uint32_t avail;
    uint8_t carry[8]; // bytes ISA-L had buffered past a body's end
    uint8_t carryPos;
    uint8_t carryLen;
    Phase phase;
    uint8_t flags;
    uint8_t partLen; // bytes the part needs
    uint8_t partGot;
    uint8_t part[6];
    uint32_t xleft; // extra field bytes to skip
    uint32_t hcrc;  // CRC32 of the header so far
    uint8_t inputEof;
    uint8_t midMember; // input consumed since the current member began
    uint8_t ended;
    uint8_t failed;
    int64_t failCode;
    const char *msg;
    uint64_t consumed; // compressed bytes taken from buf()

    uint8_t *buf() { return reinterpret_cast<uint8_t *>(this + 1); }
};

struct IstmDelete {
    void operator()(Istm *z) const {
        z->~Istm();
        ::operator delete(z);
    }
};
using IstmPtr = std::unique_ptr<Istm, IstmDelete>;

int64_t setErr(int64_t code) {
    isalErr = code;
    return code;
}

uint32_t ld32le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void enter(Istm *z, Phase p, uint8_t len = 0) {
    z->phase = p;
    z->partLen = len;
    z->partGot = 0;
}

// The part of the header that follows `done`, skipping absent fields.
void nextHeaderPart(Istm *z, Phase done) {
    switch (done) {
    case P_FIXED:
        if (z->flags & F_EXTRA) return enter(z, P_XLEN, 2);
        [[fallthrough]];
    case P_XDATA:
        if (z->flags & F_NAME) return enter(z, P_NAME);
        [[fallthrough]];
    case P_NAME:
        if (z->flags & F_COMMENT) return enter(z, P_COMMENT);
        [[fallthrough]];
    case P_COMMENT:
        if (z->flags & F_HCRC) return enter(z, P_HCRC, 2);
        [[fallthrough]];
    default:
        isal_inflate_reset(&z->st);
        z->st.crc_flag = ISAL_GZIP_NO_HDR;
        enter(z, P_BODY);
    }
}

bool dataError(Istm *z, const char *msg) {
    z->msg = msg;
    return false;
}

// Parses wrapper bytes from the input until it runs out or the body
// begins; false with the message set on a damaged wrapper.
bool parseWrapper(Istm *z) {
    while ((z->avail || z->carryPos < z->carryLen) && z->phase != P_BODY) {
        uint8_t b;
        if (z->carryPos < z->carryLen) {
            b = z->carry[z->carryPos++];
        } else {
            b = *z->in++;
            z->avail--;
        }
        z->consumed++;
        z->midMember = 1;
        if (z->phase < P_HCRC) z->hcrc = uint32_t(crc32(z->hcrc, &b, 1));
        switch (z->phase) {
        case P_XDATA:
            if (--z->xleft == 0) nextHeaderPart(z, P_XDATA);
            continue;
        case P_NAME:
        case P_COMMENT:
            if (b == 0) nextHeaderPart(z, z->phase);
            continue;
        default:
            break;
        }
        z->part[z->partGot++] = b;
        if (z->partGot < z->partLen) continue;
        const uint8_t *p = z->part;
        switch (z->phase) {
        case P_MAGIC:
            if (p[0] != 0x1F || p[1] != 0x8B) return dataError(z, "incorrect header check");
            enter(z, P_FLAGS, 2);
            break;
        case P_FLAGS:
            if (p[0] != 8) return dataError(z, "unknown compression method");
            if (p[1] & 0xE0) return dataError(z, "unknown header flags set");
            z->flags = p[1];
            enter(z, P_FIXED, 6);
            break;
        case P_FIXED:
            nextHeaderPart(z, P_FIXED);
            break;
        case P_XLEN:
            z->xleft = uint32_t(p[0]) | uint32_t(p[1]) << 8;
            if (z->xleft)
                enter(z, P_XDATA);
            else
                nextHeaderPart(z, P_XDATA);
            break;
        case P_HCRC:
            if ((uint32_t(p[0]) | uint32_t(p[1]) << 8) != (z->hcrc & 0xFFFF))
                return dataError(z, "header crc mismatch");
            nextHeaderPart(z, P_HCRC);
            break;
        case P_CRC:
            if (ld32le(p) != z->st.crc) return dataError(z, "incorrect data check");
            enter(z, P_LEN, 4);
            break;
        case P_LEN:
            if (ld32le(p) != z->st.total_out) return dataError(z, "incorrect length check");
            // The member is complete: the next one may follow.
            z->midMember = 0;
            z->hcrc = 0;
            enter(z, P_MAGIC, 2);
            break;
        default:
            break;
        }
    }
    return true;
}

const char *isalWords(int rc) {
    switch (rc) {
    case ISAL_INVALID_BLOCK:
        return "invalid deflate block";
    case ISAL_INVALID_SYMBOL:
        return "invalid deflate code";
    case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
    default:
        return "invalid deflate data";
    }
}

int64_t failRead(Istm *z, int64_t code, size_t produced) {
    z->failed = 1;
    z->failCode = code;
    setErr(code);
    return produced ? int64_t(produced) : -1;
}

} // namespace

void *Isal_InflateOpen(void *streamp, const StmOps *ops, uint64_t bufsiz) {
    if (!ops || !ops->Read) {
        setErr(IERR_BADSTM);
        return nullptr;
    }
    const auto size =
        uint32_t(bufsiz == 0 ? ISAL_DEFAULT_BUFSIZ : std::min<uint64_t>(bufsiz, INT_MAX));
    void *mem = ::operator new(sizeof(Istm) + size, std::nothrow);
    if (!mem) {
        setErr(IERR_MEM);
        return nullptr;
    }
    IstmPtr z(new (mem) Istm{});
    isal_inflate_init(&z->st);
    z->streamp = streamp;
    z->ops = ops;
    z->bufsiz = size;
    enter(z.get(), P_MAGIC, 2);
    setErr(0);
    return z.release();
}

int64_t Isal_Read(void *stm, void *buf, size_t n) {
    auto *z = static_cast<Istm *>(stm);
    if (n == 0) {
        setErr(0);
        return 0;
    }
    if (z->failed) {
        setErr(z->failCode);
        return -1;
    }

    auto *out = static_cast<uint8_t *>(buf);
    size_t produced = 0;
    while (produced < n && !z->ended) {
        if (z->avail == 0 && !z->inputEof) {
            int64_t r = z->ops->Read(z->streamp, z->buf(), z->bufsiz);
            if (r < 0) [[unlikely]]
                return failRead(z, IERR_IO, produced);
            if (r == 0) {
                z->inputEof = 1;
            } else {
                z->in = z->buf();
                z->avail = uint32_t(r);
            }
        }
        if (z->phase != P_BODY) {
            if (z->avail == 0 && z->carryPos == z->carryLen) {
                // An input without a single member is as truncated as a cut one.
                if (z->midMember || z->consumed == 0) return failRead(z, IERR_TRUNC, produced);
                z->ended = 1;
                break;
            }
            if (!parseWrapper(z)) return failRead(z, IERR_DATA, produced);
            continue;
        }

        const auto chunk = uint32_t(std::min<size_t>(n - produced, UINT32_MAX));
        z->st.next_in = const_cast<uint8_t *>(z->in);
        z->st.avail_in = z->avail;
        z->st.next_out = out + produced;
        z->st.avail_out = chunk;
        int rc = isal_inflate(&z->st);
        const uint32_t got = chunk - z->st.avail_out;
        if (rc < 0) {
            // ISA-L may have written the bad copy before it checked the
            // distance: nothing of the failing call is delivered.
            z->msg = isalWords(rc);
            return failRead(z, IERR_DATA, produced);
        }
        produced += got;
        z->consumed += uint64_t(z->st.next_in - z->in);
        z->in = z->st.next_in;
        z->avail = z->st.avail_in;
        if (z->st.block_state == ISAL_BLOCK_FINISH) {
            // The whole bytes left in the bit buffer, after the padding of
            // the last byte, come before the unread input.
            uint64_t bits = z->st.read_in >> (z->st.read_in_length & 7);
            z->carryLen = uint8_t(z->st.read_in_length / 8);
            for (uint8_t i = 0; i < z->carryLen; i++) z->carry[i] = uint8_t(bits >> (8 * i));
            z->carryPos = 0;
            z->consumed -= z->carryLen;
            enter(z, P_CRC, 4);
            continue;
        }
        if (got == 0 && z->avail == 0 && z->inputEof) return failRead(z, IERR_TRUNC, produced);
    }
    setErr(0);
    return int64_t(produced);
}

int64_t Isal_Tell(void *stm) {
    setErr(0);
    return int64_t(static_cast<Istm *>(stm)->consumed);
}

void Isal_Close(void *stm) {
    IstmPtr z(static_cast<Istm *>(stm));
    if (z->ops->Close) z->ops->Close(z->streamp);
    setErr(0);
}

namespace {
constexpr StmOps isalOps{Isal_Read, nullptr, nullptr, Isal_Tell, nullptr, Isal_Close};
constexpr StmOps isalNcOps{Isal_Read, nullptr, nullptr, Isal_Tell, nullptr, nullptr};
} // namespace

const StmOps *const Isal_StmOps = &isalOps;
const StmOps *const Isal_NcStmOps = &isalNcOps;

const char *Isal_Message(void *stm) {
    return static_cast<Istm *>(stm)->msg;
}

int64_t Isal_GetErrStat() {
    return isalErr;
}

const char *Isal_ErrorString(int64_t code) {
    switch (code) {
    case 0:
        return "Success";
    case IERR_IO:
        return "I/O error";
    case IERR_BADSTM:
        return "Bad stream operation";
    case IERR_DATA:
        return "Data error";
    case IERR_MEM:
        return "Memory allocation failure";
    case IERR_TRUNC:
        return "Unexpected end of compressed data";
    default:
        return "Unknown error";
    }
}
