// zstd streams.
//
// Reading decodes straight into the caller's buffer; the block's buffer
// only holds compressed input fetched from the underlying stream in
// buffer-sized reads. libzstd goes from one frame to the next by itself
// and skips skippable frames; a result of 0 marks the end of a frame with
// all its data delivered, so the input ends cleanly only there. A fault is
// delivered after the bytes decoded before it: the call that meets it
// returns what it produced, and every later call returns -1.
#include "kelvra/io/zstdstm.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Runs libzstd on top of a caller's StmOps stream and offers the result through StmOps tables
// again, so streams can be stacked. Opening builds one heap block for state and buffer, and the
// context it creates, d or c, fixes the direction that reading, writing and finishing check first.
// Zstd_Read refills the buffer from below, while Zstd_Write and Zstd_Finish drain it through
// writeOut. A writer calls Zstd_Finish before Zstd_Close, because closing flushes nothing. The
// status is kept per thread, not per stream.
thread_local int zstdErr = 0;

struct Zstdstm {
    ZSTD_DCtx *d = nullptr;
    ZSTD_CCtx *c = nullptr;
    void *streamp;
    const StmOps *ops;
    uint32_t bufsiz;
    ZSTD_inBuffer in{}; // reading: pending compressed input
    size_t outLen = 0;  // writing: compressed bytes waiting in buf
    uint64_t total = 0; // compressed bytes consumed or produced
    uint8_t inputEof = 0;
    uint8_t midFrame = 0; // input consumed since the last frame ended
    uint8_t seen = 0;     // any input at all
    uint8_t ended = 0;
    uint8_t failed = 0;
    uint8_t finished = 0;
    int failCode = 0;

    // The buffer starts right behind the struct, in the same allocation, so a Zstdstm is only
    // usable when newStream made it.
    unsigned char *buf() { return reinterpret_cast<unsigned char *>(this + 1); }
};

struct ZstdstmDelete {
    // Placement new on raw memory needs the destructor and operator delete called by hand. The
    // context that was not created is null, which libzstd's free functions accept.
    void operator()(Zstdstm *z) const {
        ZSTD_freeDCtx(z->d);
        ZSTD_freeCCtx(z->c);
        z->~Zstdstm();
        ::operator delete(z);
    }
};
using ZstdstmPtr = std::unique_ptr<Zstdstm, ZstdstmDelete>;

int setErr(int code) {
    zstdErr = code;
    return code;
}

ZstdstmPtr newStream(void *streamp, const StmOps *ops, uint64_t bufsiz) {
    // The cap keeps the size within uint32_t: a request of 3000000000 becomes 2147483647.
    uint32_t size = bufsiz ? uint32_t(std::min<uint64_t>(bufsiz, INT_MAX)) : ZSTD_DEFAULT_BUFSIZ;
    void *mem = ::operator new(sizeof(Zstdstm) + size, std::nothrow);
    if (!mem) return nullptr;
    ZstdstmPtr z(new (mem) Zstdstm{});
    z->streamp = streamp;
    z->ops = ops;
    z->bufsiz = size;
    return z;
}

// The status is set even when a count is returned: a fault after 300 decoded bytes returns 300
// with the code already readable, and the next non-empty read returns -1.
int64_t failRead(Zstdstm *z, int code, size_t produced) {
    z->failed = 1;
    z->failCode = code;
    setErr(code);
    return produced ? int64_t(produced) : -1;
}

bool writeOut(Zstdstm *z) {
    size_t done = 0;
    while (done < z->outLen) {
        int64_t r = z->ops->Write(z->streamp, z->buf() + done, z->outLen - done);
        // A result of 0 counts as failure too, otherwise the loop could spin. With 100 bytes
        // waiting and 60 taken, the last 40 move to the front and outLen becomes 40, so a retry
        // neither repeats nor loses bytes.
        if (r <= 0) {
            std::memmove(z->buf(), z->buf() + done, z->outLen - done);
            z->outLen -= done;
            return false;
        }
        done += size_t(r);
    }
    z->outLen = 0;
    return true;
}

} // namespace

void *Zstd_OpenDecompress(void *streamp, const StmOps *ops, const ZstdDecompressOpts *opts) {
    if (!ops || !ops->Read) {
        setErr(ZSTDERR_BADSTM);
        return nullptr;
    }
    ZstdstmPtr z = newStream(streamp, ops, opts ? opts->bufsiz : 0);
    if (!z || !(z->d = ZSTD_createDCtx())) {
        setErr(ZSTDERR_NOMEM);
        return nullptr;
    }
    z->in.src = z->buf();
    setErr(0);
    return z.release();
}

void *Zstd_OpenCompress(void *streamp, const StmOps *ops, const ZstdCompressOpts *opts) {
    if (!ops || !ops->Write) {
        setErr(ZSTDERR_BADSTM);
        return nullptr;
    }
    ZstdstmPtr z = newStream(streamp, ops, opts ? opts->bufsiz : 0);
    if (!z || !(z->c = ZSTD_createCCtx())) {
        setErr(ZSTDERR_NOMEM);
        return nullptr;
    }
    if (opts && opts->level) ZSTD_CCtx_setParameter(z->c, ZSTD_c_compressionLevel, opts->level);
    // As the zstd tool does: without it damage inside a frame may pass.
    ZSTD_CCtx_setParameter(z->c, ZSTD_c_checksumFlag, 1);
    setErr(0);
    return z.release();
}

int64_t Zstd_Read(void *stm, void *buf, size_t n) {
    auto *z = static_cast<Zstdstm *>(stm);
    if (!z->d) {
        setErr(ZSTDERR_BADSTM);
        return -1;
    }
    if (n == 0) {
        setErr(0);
        return 0;
    }
    if (z->failed) {
        setErr(z->failCode);
        return -1;
    }
    ZSTD_outBuffer out{buf, n, 0};
    while (out.pos < n && !z->ended) {
        // Refill only once the decoder has used up the buffer. After the end of input the loop
        // still calls the decoder, with nothing new, to get out data it holds back.
        if (z->in.pos == z->in.size && !z->inputEof) {
            int64_t r = z->ops->Read(z->streamp, z->buf(), z->bufsiz);
            if (r < 0) [[unlikely]]
                return failRead(z, ZSTDERR_IO, out.pos);
            if (r == 0) {
                z->inputEof = 1;
            } else {
                z->in = ZSTD_inBuffer{z->buf(), size_t(r), 0};
                z->seen = 1;
            }
        }
        size_t before = z->in.pos, produced = out.pos;
        size_t rc = ZSTD_decompressStream(z->d, &out, &z->in);
        if (ZSTD_isError(rc)) return failRead(z, int(ZSTD_getErrorCode(rc)), out.pos);
        z->total += z->in.pos - before;
        if (z->in.pos != before) z->midFrame = 1;
        // Must follow the line above: the call that completes a frame usually consumes input as
        // well, and the frame end has to win.
        if (rc == 0) z->midFrame = 0;
        // The end is judged only after a call with no input left that also produced nothing. An
        // empty input arrives here with seen at 0 and gives -1 with ZSTDERR_TRUNC.
        if (z->inputEof && z->in.pos == z->in.size && out.pos == produced && out.pos < n) {
            if (z->midFrame || !z->seen) return failRead(z, ZSTDERR_TRUNC, out.pos);
            z->ended = 1;
        }
    }
    setErr(0);
    return int64_t(out.pos);
}

int64_t Zstd_Write(void *stm, const void *buf, size_t n) {
    auto *z = static_cast<Zstdstm *>(stm);
    if (!z->c) {
        setErr(ZSTDERR_BADSTM);
        return -1;
    }
    ZSTD_inBuffer in{buf, n, 0};
    while (in.pos < n) {
        // The buffer goes out only when full, so a successful write may leave compressed bytes
        // here or inside libzstd. If draining fails, the count returned tells the caller where to
        // resume.
        if (z->outLen == z->bufsiz && !writeOut(z)) {
            setErr(ZSTDERR_IO);
            return int64_t(in.pos);
        }
        ZSTD_outBuffer out{z->buf(), z->bufsiz, z->outLen};
        size_t rc = ZSTD_compressStream2(z->c, &out, &in, ZSTD_e_continue);
        z->total += out.pos - z->outLen;
        z->outLen = out.pos;
        if (ZSTD_isError(rc)) {
            setErr(int(ZSTD_getErrorCode(rc)));
            return int64_t(in.pos);
        }
    }
    setErr(0);
    return int64_t(n);
}

int Zstd_Finish(void *stm) {
    auto *z = static_cast<Zstdstm *>(stm);
    if (!z->c) {
        setErr(ZSTDERR_BADSTM);
        return -1;
    }
    for (;;) {
        // Once the frame is complete, a retry must only write the tail; another ZSTD_e_end call
        // would append an empty frame.
        if (!z->finished) {
            ZSTD_inBuffer in{nullptr, 0, 0};
            ZSTD_outBuffer out{z->buf(), z->bufsiz, z->outLen};
            size_t rc = ZSTD_compressStream2(z->c, &out, &in, ZSTD_e_end);
            z->total += out.pos - z->outLen;
            z->outLen = out.pos;
            if (ZSTD_isError(rc)) {
                setErr(int(ZSTD_getErrorCode(rc)));
                return -1;
            }
            // A result above 0 means libzstd still holds data, so writeOut frees the buffer and
            // the loop goes round again.
            z->finished = rc == 0;
        }
        // An unwritten tail stays buffered for a later Finish.
        if (!writeOut(z)) {
            setErr(ZSTDERR_IO);
            return -1;
        }
        if (z->finished) break;
    }
    setErr(0);
    return 0;
}

int64_t Zstd_Tell(void *stm) {
    setErr(0);
    // When reading, this can trail the underlying stream: with 131072 bytes fetched and 5000
    // decoded, it gives 5000.
    return int64_t(static_cast<Zstdstm *>(stm)->total);
}

void Zstd_Close(void *stm) {
    ZstdstmPtr z(static_cast<Zstdstm *>(stm));
    // The underlying stream closes first; the block is freed on return, so the handle is dead
    // afterwards.
    if (z->ops->Close) z->ops->Close(z->streamp);
    setErr(0);
}

namespace {
constexpr StmOps zstdOps{Zstd_Read, Zstd_Write, nullptr, Zstd_Tell, Zstd_Finish, Zstd_Close};
constexpr StmOps zstdNcOps{Zstd_Read, Zstd_Write, nullptr, Zstd_Tell, Zstd_Finish, nullptr};
} // namespace

const StmOps *const Zstd_StmOps = &zstdOps;
const StmOps *const Zstd_NcStmOps = &zstdNcOps;

int Zstd_GetErrStat() {
    return zstdErr;
}

const char *Zstd_ErrorString(int code) {
    switch (code) {
    case 0:
        return "Success";
    case ZSTDERR_IO:
        return "I/O error";
    case ZSTDERR_BADSTM:
        return "Bad stream operation";
    case ZSTDERR_TRUNC:
        return "Unexpected end of compressed data";
    case ZSTDERR_NOMEM:
        return "Memory allocation failure";
    default:
        // Codes from libzstd are positive and the ones above are negative or 0, so they cannot
        // collide.
        return ZSTD_getErrorString(ZSTD_ErrorCode(code));
    }
}
