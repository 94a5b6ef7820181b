// gzip/zlib/deflate streams.
//
// Reading decodes straight into the caller's buffer; the block's buffer
// only holds compressed input fetched from the underlying stream in
// buffer-sized reads. A gzip member that ends before the input does is
// followed by the next member (inflateReset). The input ends cleanly only
// between members: running out of input inside a member is a truncation.
// A fault is delivered after the bytes decoded before it: the call that
// meets it returns what it produced, and every later call returns -1.
#include "kelvra/io/zlibstm.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

thread_local int64_t zlibErr = 0;

enum : int64_t {
    ZERR_IO = -1,     // the underlying stream failed
    ZERR_BADSTM = -2, // wrong direction or rejected table
};

struct Zstm {
    z_stream zs;
    void *streamp;
    const StmOps *ops;
    uint32_t bufsiz;
    uint8_t compress;
    uint8_t live;      // zs initialised, needs its End call
    uint8_t inputEof;  // underlying Read returned 0
    uint8_t midMember; // input consumed since the current member began
    uint8_t ended;     // clean end of the decoded data
    uint8_t failed;    // sticky fault, code in failCode
    uint8_t finished;  // compressing: end of stream produced
    int64_t failCode;
    uint64_t inBefore; // compressed bytes of the members already finished

    unsigned char *buf() { return reinterpret_cast<unsigned char *>(this + 1); }
};

struct ZstmDelete {
    void operator()(Zstm *z) const {
        if (z->live) {
            if (z->compress)
                deflateEnd(&z->zs);
            else
                inflateEnd(&z->zs);
        }
        z->~Zstm();
        ::operator delete(z);
    }
};
using ZstmPtr = std::unique_ptr<Zstm, ZstmDelete>;

int64_t setErr(int64_t code) {
    zlibErr = code;
    return code;
}

uint32_t normBufsiz(uint64_t n) {
    if (n == 0) return uint32_t(ZLIB_DEFAULT_BUFSIZ);
    return uint32_t(std::min<uint64_t>(n, INT_MAX));
}

// Window bits with the wrapper of `format` folded in.
int windowBitsFor(int32_t windowBits, int32_t format) {
    auto w = uint32_t(windowBits);
    if (w > 15) w = 15;
    if (w < 9) w = 8;
    switch (format) {
    case ZFMT_DEFLATE:
        return -int(w);
    case ZFMT_ZLIB:
        return int(w);
    default:
        return int(w) + 16;
    }
}

ZstmPtr newStream(void *streamp, const StmOps *ops, uint32_t bufsiz, bool compress) {
    void *mem = ::operator new(sizeof(Zstm) + bufsiz, std::nothrow);
    if (!mem) return nullptr;
    ZstmPtr z(new (mem) Zstm{});
    z->streamp = streamp;
    z->ops = ops;
    z->bufsiz = bufsiz;
    z->compress = compress;
    return z;
}

// Writes the compressed bytes waiting at the front of the buffer and makes
// the whole buffer free again.
bool writeOut(Zstm *z) {
    size_t pending = z->bufsiz - z->zs.avail_out;
    size_t done = 0;
    while (done < pending) {
        int64_t r = z->ops->Write(z->streamp, z->buf() + done, pending - done);
        if (r <= 0) {
            // Keep what is left for a later attempt.
            std::memmove(z->buf(), z->buf() + done, pending - done);
            z->zs.next_out = z->buf() + (pending - done);
            z->zs.avail_out = uInt(z->bufsiz - (pending - done));
            return false;
        }
        done += size_t(r);
    }
    z->zs.next_out = z->buf();
    z->zs.avail_out = z->bufsiz;
    return true;
}

int64_t failRead(Zstm *z, int64_t code, size_t produced) {
    z->failed = 1;
    z->failCode = code;
    setErr(code);
    return produced ? int64_t(produced) : -1;
}

} // namespace

void *Zlib_InflateOpen(void *streamp, const StmOps *ops, const ZlibInflateOpts *opts) {
    if (!ops || !ops->Read) {
        setErr(ZERR_BADSTM);
        return nullptr;
    }
    const ZlibInflateOpts defaults{15, ZFMT_GZIP, 0};
    if (!opts) opts = &defaults;

    ZstmPtr z = newStream(streamp, ops, normBufsiz(opts->bufsiz), false);
    if (!z) {
        setErr(Z_MEM_ERROR);
        return nullptr;
    }
    int rc = inflateInit2_(&z->zs, windowBitsFor(opts->windowBits, opts->format), ZLIB_VERSION,
                           int(sizeof(z_stream)));
    if (rc != Z_OK) {
        setErr(rc);
        return nullptr;
    }
    z->live = 1;
    setErr(Z_OK);
    return z.release();
}

void *Zlib_DeflateOpen(void *streamp, const StmOps *ops, const ZlibDeflateOpts *opts) {
    if (!ops || !ops->Write) {
        setErr(ZERR_BADSTM);
        return nullptr;
    }
    const ZlibDeflateOpts defaults{Z_DEFAULT_COMPRESSION, 15, ZFMT_GZIP, 0};
    if (!opts) opts = &defaults;

    int level = opts->level == Z_DEFAULT_COMPRESSION ? Z_DEFAULT_COMPRESSION
                                                     : std::clamp(opts->level, 0, 9);
    ZstmPtr z = newStream(streamp, ops, normBufsiz(opts->bufsiz), true);
    if (!z) {
        setErr(Z_MEM_ERROR);
        return nullptr;
    }
    int rc = deflateInit2_(&z->zs, level, Z_DEFLATED, windowBitsFor(opts->windowBits, opts->format),
                           8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, int(sizeof(z_stream)));
    if (rc != Z_OK) {
        setErr(rc);
        return nullptr;
    }
    z->live = 1;
    z->zs.next_out = z->buf();
    z->zs.avail_out = z->bufsiz;
    setErr(Z_OK);
    return z.release();
}

int64_t Zlib_Read(void *stm, void *buf, size_t n) {
    auto *z = static_cast<Zstm *>(stm);
    if (z->compress) {
        setErr(ZERR_BADSTM);
        return -1;
    }
    if (n == 0) {
        setErr(Z_OK);
        return 0;
    }
    if (z->failed) {
        setErr(z->failCode);
        return -1;
    }

    auto *out = static_cast<unsigned char *>(buf);
    size_t produced = 0;
    while (produced < n && !z->ended) {
        if (z->zs.avail_in == 0 && !z->inputEof) {
            int64_t r = z->ops->Read(z->streamp, z->buf(), z->bufsiz);
            if (r < 0) [[unlikely]]
                return failRead(z, ZERR_IO, produced);
            if (r == 0) {
                z->inputEof = 1;
            } else {
                z->zs.next_in = z->buf();
                z->zs.avail_in = uInt(r);
            }
        }

        const uInt chunk = uInt(std::min<size_t>(n - produced, UINT_MAX));
        const uInt availIn = z->zs.avail_in;
        z->zs.next_out = out + produced;
        z->zs.avail_out = chunk;
        int rc = inflate(&z->zs, Z_NO_FLUSH);
        const uInt got = chunk - z->zs.avail_out;
        produced += got;
        if (z->zs.avail_in != availIn) z->midMember = 1;

        if (rc == Z_STREAM_END) {
            z->midMember = 0;
            if (z->zs.avail_in == 0 && z->inputEof) {
                z->ended = 1;
                break;
            }
            // totals restart with the member
            z->inBefore += z->zs.total_in;
            inflateReset(&z->zs);
            continue;
        }
        if (rc == Z_OK || rc == Z_BUF_ERROR) {
            if (got == 0 && z->zs.avail_in == 0 && z->inputEof) {
                // An input without a single member is as truncated as a cut one.
                if (z->midMember || z->inBefore + z->zs.total_in == 0)
                    return failRead(z, Z_BUF_ERROR, produced);
                z->ended = 1; // the input ended between members
            }
            continue;
        }
        return failRead(z, rc == Z_NEED_DICT ? Z_DATA_ERROR : rc, produced);
    }
    setErr(Z_OK);
    return int64_t(produced);
}

int64_t Zlib_Write(void *stm, const void *buf, size_t n) {
    auto *z = static_cast<Zstm *>(stm);
    if (!z->compress) {
        setErr(ZERR_BADSTM);
        return -1;
    }

    auto *in = static_cast<const unsigned char *>(buf);
    size_t consumed = 0;
    while (consumed < n) {
        if (z->zs.avail_out == 0 && !writeOut(z)) {
            setErr(ZERR_IO);
            return int64_t(consumed);
        }
        const uInt chunk = uInt(std::min<size_t>(n - consumed, UINT_MAX));
        z->zs.next_in = const_cast<Bytef *>(in + consumed);
        z->zs.avail_in = chunk;
        int rc = deflate(&z->zs, Z_NO_FLUSH);
        consumed += chunk - z->zs.avail_in;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            setErr(rc);
            return int64_t(consumed);
        }
    }
    z->zs.avail_in = 0;
    setErr(Z_OK);
    return int64_t(consumed);
}

int Zlib_Finish(void *stm) {
    auto *z = static_cast<Zstm *>(stm);
    if (!z->compress) {
        setErr(ZERR_BADSTM);
        return -1;
    }
    for (;;) {
        if (!z->finished) {
            int rc = deflate(&z->zs, Z_FINISH);
            if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z->zs.avail_out == 0)) {
                setErr(rc);
                return -1;
            }
            z->finished = rc == Z_STREAM_END;
        }
        // An unwritten tail stays buffered for a later Finish.
        if (!writeOut(z)) {
            setErr(ZERR_IO);
            return -1;
        }
        if (z->finished) break;
    }
    setErr(Z_OK);
    return 0;
}

int64_t Zlib_Tell(void *stm) {
    auto *z = static_cast<Zstm *>(stm);
    setErr(Z_OK);
    return z->compress ? int64_t(z->zs.total_out) : int64_t(z->inBefore + z->zs.total_in);
}

void Zlib_Close(void *stm) {
    ZstmPtr z(static_cast<Zstm *>(stm));
    if (z->ops->Close) z->ops->Close(z->streamp);
    setErr(Z_OK);
}

namespace {
constexpr StmOps zlibOps{Zlib_Read, Zlib_Write, nullptr, Zlib_Tell, Zlib_Finish, Zlib_Close};
constexpr StmOps zlibNcOps{Zlib_Read, Zlib_Write, nullptr, Zlib_Tell, Zlib_Finish, nullptr};
} // namespace

const StmOps *const Zlib_StmOps = &zlibOps;
const StmOps *const Zlib_NcStmOps = &zlibNcOps;

const char *Zlib_Message(void *stm) {
    return static_cast<Zstm *>(stm)->zs.msg;
}

int64_t Zlib_GetErrStat() {
    return zlibErr;
}

const char *Zlib_ErrorString(int64_t code) {
    if (code == ZERR_IO) return "I/O error";
    if (code == ZERR_BADSTM) return "Bad stream operation";
    switch (int32_t(uint32_t(uint64_t(code)))) {
    case Z_OK:
        return "Success";
    case Z_ERRNO:
        return std::strerror(int(code >> 32));
    case Z_STREAM_ERROR:
        return "Stream error";
    case Z_DATA_ERROR:
        return "Data error";
    case Z_MEM_ERROR:
        return "Memory allocation failure";
    case Z_BUF_ERROR:
        return "Buffer error";
    case Z_VERSION_ERROR:
        return "Zlib version error";
    default:
        return "Unknown Zlib error";
    }
}
