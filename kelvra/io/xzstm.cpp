// xz streams.
//
// Reading decodes straight into the caller's buffer; the block's buffer
// only holds compressed input fetched from the underlying stream in
// buffer-sized reads. liblzma's automatic decoder walks concatenated
// streams itself; once the underlying input has ended it is run with
// LZMA_FINISH, so a complete input ends with LZMA_STREAM_END and a
// truncated one with liblzma's error. A fault is delivered after the bytes
// decoded before it: the call that meets it returns what it produced, and
// every later call returns -1.
#include "kelvra/io/xzstm.h"

#include <lzma.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

thread_local int xzErr = 0;

constexpr uint8_t XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

struct Xzstm {
    lzma_stream ls;
    void *streamp;
    const StmOps *ops;
    uint32_t bufsiz;
    lzma_action action; // LZMA_FINISH once the underlying input has ended
    uint8_t compress;
    uint8_t ended;    // clean end of the decoded data
    uint8_t failed;   // sticky fault, code in failCode
    uint8_t finished; // compressing: end of stream produced
    uint8_t started;  // decoder chosen and initialised
    int failCode;
    uint32_t flags;
    uint32_t threads;
    uint64_t memlimit;

    unsigned char *buf() { return reinterpret_cast<unsigned char *>(this + 1); }
};

struct XzstmDelete {
    void operator()(Xzstm *z) const {
        lzma_end(&z->ls); // harmless on a stream never initialised
        z->~Xzstm();
        ::operator delete(z);
    }
};
using XzstmPtr = std::unique_ptr<Xzstm, XzstmDelete>;

int setErr(int code) {
    xzErr = code;
    return code;
}

uint32_t normBufsiz(uint64_t n) {
    if (n == 0) return uint32_t(XZ_DEFAULT_BUFSIZ);
    return uint32_t(std::min<uint64_t>(n, INT_MAX));
}

XzstmPtr newStream(void *streamp, const StmOps *ops, uint32_t bufsiz, bool compress) {
    void *mem = ::operator new(sizeof(Xzstm) + bufsiz, std::nothrow);
    if (!mem) return nullptr;
    XzstmPtr z(new (mem) Xzstm{});
    z->ls = LZMA_STREAM_INIT;
    z->streamp = streamp;
    z->ops = ops;
    z->bufsiz = bufsiz;
    z->action = LZMA_RUN;
    z->compress = compress;
    return z;
}

bool writeOut(Xzstm *z) {
    size_t pending = z->bufsiz - z->ls.avail_out;
    size_t done = 0;
    while (done < pending) {
        int64_t r = z->ops->Write(z->streamp, z->buf() + done, pending - done);
        if (r <= 0) {
            std::memmove(z->buf(), z->buf() + done, pending - done);
            z->ls.next_out = z->buf() + (pending - done);
            z->ls.avail_out = z->bufsiz - (pending - done);
            return false;
        }
        done += size_t(r);
    }
    z->ls.next_out = z->buf();
    z->ls.avail_out = z->bufsiz;
    return true;
}

int64_t failRead(Xzstm *z, int code, size_t produced) {
    z->failed = 1;
    z->failCode = code;
    setErr(code);
    return produced ? int64_t(produced) : -1;
}

// The threaded decoder reads .xz only: the first bytes decide between it
// and the automatic decoder, which also reads the legacy .lzma format.
lzma_ret startDecoder(Xzstm *z) {
    z->started = 1;
    bool xz = z->ls.avail_in >= sizeof(XZ_MAGIC) &&
              std::memcmp(z->ls.next_in, XZ_MAGIC, sizeof(XZ_MAGIC)) == 0;
    if (!xz) return lzma_auto_decoder(&z->ls, z->memlimit, z->flags);
    lzma_mt mt{};
    mt.flags = z->flags;
    mt.threads = z->threads;
    mt.memlimit_threading = std::max<uint64_t>(lzma_physmem() / 4, uint64_t(64) << 20);
    mt.memlimit_stop = z->memlimit;
    return lzma_stream_decoder_mt(&z->ls, &mt);
}

} // namespace

void *Xz_OpenDecompress(void *streamp, const StmOps *ops, const XzDecompressOpts *opts) {
    if (!ops || !ops->Read) {
        setErr(XZ_EBADSTM);
        return nullptr;
    }
    const XzDecompressOpts defaults{UINT64_MAX, 0, 0, 0, 0};
    if (!opts) opts = &defaults;

    XzstmPtr z = newStream(streamp, ops, normBufsiz(opts->bufsiz), false);
    if (!z) {
        setErr(LZMA_MEM_ERROR);
        return nullptr;
    }
    z->flags = 0;
    if (!opts->singleStream) z->flags |= LZMA_CONCATENATED;
    if (opts->ignoreCheck) z->flags |= LZMA_IGNORE_CHECK;
    z->memlimit = opts->memlimit;
    z->threads = opts->threads;
    if (z->threads <= 1) {
        lzma_ret rc = lzma_auto_decoder(&z->ls, z->memlimit, z->flags);
        if (rc != LZMA_OK) {
            setErr(rc);
            return nullptr;
        }
        z->started = 1;
    }
    setErr(LZMA_OK);
    return z.release();
}

void *Xz_OpenCompress(void *streamp, const StmOps *ops, const XzCompressOpts *opts) {
    if (!ops || !ops->Write) {
        setErr(XZ_EBADSTM);
        return nullptr;
    }
    const XzCompressOpts defaults{6, 0, LZMA_CHECK_CRC32, 0};
    if (!opts) opts = &defaults;

    uint32_t preset = std::min<uint32_t>(opts->preset, 9);
    if (opts->extreme) preset |= LZMA_PRESET_EXTREME;
    XzstmPtr z = newStream(streamp, ops, normBufsiz(opts->bufsiz), true);
    if (!z) {
        setErr(LZMA_MEM_ERROR);
        return nullptr;
    }
    lzma_ret rc = lzma_easy_encoder(&z->ls, preset, lzma_check(opts->check));
    if (rc != LZMA_OK) {
        setErr(rc);
        return nullptr;
    }
    z->ls.next_out = z->buf();
    z->ls.avail_out = z->bufsiz;
    setErr(LZMA_OK);
    return z.release();
}

int64_t Xz_Read(void *stm, void *buf, size_t n) {
    auto *z = static_cast<Xzstm *>(stm);
    if (z->compress) {
        setErr(XZ_EBADSTM);
        return -1;
    }
    if (n == 0) {
        setErr(LZMA_OK);
        return 0;
    }
    if (z->failed) {
        setErr(z->failCode);
        return -1;
    }

    auto *out = static_cast<uint8_t *>(buf);
    size_t produced = 0;
    while (produced < n && !z->ended) {
        if (z->ls.avail_in == 0 && z->action == LZMA_RUN) {
            int64_t r = z->ops->Read(z->streamp, z->buf(), z->bufsiz);
            if (r < 0) [[unlikely]]
                return failRead(z, XZ_EIO, produced);
            if (r == 0) {
                z->action = LZMA_FINISH;
                // An input without a single stream is as truncated as a cut one.
                if (z->ls.total_in == 0) return failRead(z, LZMA_BUF_ERROR, produced);
            } else {
                z->ls.next_in = z->buf();
                z->ls.avail_in = size_t(r);
            }
        }

        if (!z->started) {
            lzma_ret rc = startDecoder(z);
            if (rc != LZMA_OK) return failRead(z, rc, produced);
        }
        z->ls.next_out = out + produced;
        z->ls.avail_out = n - produced;
        lzma_ret rc = lzma_code(&z->ls, z->action);
        produced = size_t(z->ls.next_out - out);
        if (rc == LZMA_STREAM_END) {
            z->ended = 1;
            break;
        }
        // liblzma reports LZMA_BUF_ERROR itself when no progress is possible
        if (rc != LZMA_OK) return failRead(z, rc, produced);
    }
    setErr(LZMA_OK);
    return int64_t(produced);
}

int64_t Xz_Write(void *stm, const void *buf, size_t n) {
    auto *z = static_cast<Xzstm *>(stm);
    if (!z->compress) {
        setErr(XZ_EBADSTM);
        return -1;
    }

    z->ls.next_in = static_cast<const uint8_t *>(buf);
    z->ls.avail_in = n;
    while (z->ls.avail_in > 0) {
        if (z->ls.avail_out == 0 && !writeOut(z)) {
            setErr(XZ_EIO);
            break;
        }
        lzma_ret rc = lzma_code(&z->ls, LZMA_RUN);
        if (rc != LZMA_OK) {
            setErr(rc);
            break;
        }
    }
    size_t consumed = n - z->ls.avail_in;
    z->ls.avail_in = 0;
    if (consumed == n) setErr(LZMA_OK);
    return int64_t(consumed);
}

int Xz_Finish(void *stm) {
    auto *z = static_cast<Xzstm *>(stm);
    if (!z->compress) {
        setErr(XZ_EBADSTM);
        return -1;
    }
    for (;;) {
        if (!z->finished) {
            lzma_ret rc = lzma_code(&z->ls, LZMA_FINISH);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END) {
                setErr(rc);
                return -1;
            }
            z->finished = rc == LZMA_STREAM_END;
        }
        // An unwritten tail stays buffered for a later Finish.
        if (!writeOut(z)) {
            setErr(XZ_EIO);
            return -1;
        }
        if (z->finished) break;
    }
    setErr(LZMA_OK);
    return 0;
}

int64_t Xz_Tell(void *stm) {
    auto *z = static_cast<Xzstm *>(stm);
    setErr(LZMA_OK);
    return int64_t(z->compress ? z->ls.total_out : z->ls.total_in);
}

void Xz_Close(void *stm) {
    XzstmPtr z(static_cast<Xzstm *>(stm));
    if (z->ops->Close) z->ops->Close(z->streamp);
    setErr(LZMA_OK);
}

namespace {
constexpr StmOps xzOps{Xz_Read, Xz_Write, nullptr, Xz_Tell, Xz_Finish, Xz_Close};
constexpr StmOps xzNcOps{Xz_Read, Xz_Write, nullptr, Xz_Tell, Xz_Finish, nullptr};

// Indexed by code + 2.
constexpr const char *xzMessages[] = {
    "I/O error",
    "Bad stream operation",
    "Success",
    "Unknown error",
    "Unknown error",
    "Cannot calculate the integrity check",
    "Unknown error",
    "Memory allocation failure",
    "Memory usage limit was reached",
    "Unrecognized file format",
    "Invalid or unsupported options",
    "Data is corrupt",
    "No progress is possible",
    "Programming error",
};
} // namespace

const StmOps *const Xz_StmOps = &xzOps;
const StmOps *const Xz_NcStmOps = &xzNcOps;

int Xz_GetErrStat() {
    return xzErr;
}

const char *Xz_ErrorString(int code) {
    if (code < -2 || code > 11) return "Unknown error";
    return xzMessages[code + 2];
}
