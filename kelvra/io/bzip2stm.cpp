// bzip2 streams.
//
// Reading decodes straight into the caller's buffer; the block's buffer
// only holds compressed input fetched from the underlying stream in
// buffer-sized reads. libbz2 stops at the end of each stream, so the
// decoder is restarted (keeping the pending input) for the next
// concatenated one. The input ends cleanly only between streams: running
// out inside one is a truncation (BZ_UNEXPECTED_EOF). A fault is delivered
// after the bytes decoded before it: the call that meets it returns what it
// produced, and every later call returns -1.
#include "kelvra/io/bzip2stm.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

thread_local int bzErr = 0;

constexpr int BZERR_IO = -6;

// One allocation holds this header and bufsiz bytes behind it, which buf() and cbuf() reach as
// this + 1. When compressing they hold output not yet written, when reading they hold fetched
// input. A block must stay where it was built: bs points into those bytes, and libbz2's state
// points back at bs.
struct Bzstm {
    bz_stream bs;
    void *streamp;
    const StmOps *ops;
    uint32_t bufsiz;
    uint8_t compress;
    uint8_t inputEof;  // underlying Read returned 0
    uint8_t small;     // kept for restarting the decoder
    uint8_t verbosity; //
    uint8_t live;      // bs initialised, needs its End call
    uint8_t midStream; // input consumed since the current stream began
    uint8_t ended;     // clean end of the decoded data
    uint8_t failed;    // sticky fault, code in failCode
    uint8_t finished;  // compressing: end of stream written
    int failCode;
    uint64_t inBefore; // compressed bytes of the streams already finished

    unsigned char *buf() { return reinterpret_cast<unsigned char *>(this + 1); }
    char *cbuf() { return reinterpret_cast<char *>(this + 1); }

    // libbz2 keeps its byte counts as two 32-bit halves: hi 1 and lo 5 give 4294967301.
    uint64_t total(unsigned lo, unsigned hi) const { return uint64_t(hi) << 32 | lo; }
};

struct BzstmDelete {
    // The End call must match the direction, and is skipped while live is 0 because a failed Init
    // leaves nothing to end. The memory came from plain operator new with the buffer behind the
    // object, so the destructor and the deallocation are separate steps here.
    void operator()(Bzstm *z) const {
        if (z->live) {
            if (z->compress)
                BZ2_bzCompressEnd(&z->bs);
            else
                BZ2_bzDecompressEnd(&z->bs);
        }
        z->~Bzstm();
        ::operator delete(z);
    }
};
using BzstmPtr = std::unique_ptr<Bzstm, BzstmDelete>;

int setErr(int code) {
    bzErr = code;
    return code;
}

// The cap keeps the size within libbz2's unsigned avail fields: 0 gives 65536, 5000000000 gives
// 2147483647.
uint32_t normBufsiz(uint64_t n) {
    if (n == 0) return uint32_t(BZIP2_DEFAULT_BUFSIZ);
    return uint32_t(std::min<uint64_t>(n, INT_MAX));
}

BzstmPtr newStream(void *streamp, const StmOps *ops, uint32_t bufsiz, bool compress) {
    void *mem = ::operator new(sizeof(Bzstm) + bufsiz, std::nothrow);
    if (!mem) return nullptr;
    // Value-initialising clears every flag and leaves bzalloc and bzfree null, which makes libbz2
    // use malloc and free. As live is still 0, the owner can drop the block before Init has
    // succeeded.
    BzstmPtr z(new (mem) Bzstm{});
    z->streamp = streamp;
    z->ops = ops;
    z->bufsiz = bufsiz;
    z->compress = compress;
    return z;
}

// Empties the output buffer, looping over short writes. On failure the unwritten tail moves to the
// front, so a later call resumes without losing or repeating a byte: with 65536 bytes of buffer,
// 1000 pending and 600 written, 400 stay and avail_out becomes 65136.
bool writeOut(Bzstm *z) {
    size_t pending = z->bufsiz - z->bs.avail_out;
    size_t done = 0;
    while (done < pending) {
        int64_t r = z->ops->Write(z->streamp, z->buf() + done, pending - done);
        if (r <= 0) {
            std::memmove(z->buf(), z->buf() + done, pending - done);
            z->bs.next_out = z->cbuf() + (pending - done);
            z->bs.avail_out = unsigned(z->bufsiz - (pending - done));
            return false;
        }
        done += size_t(r);
    }
    z->bs.next_out = z->cbuf();
    z->bs.avail_out = z->bufsiz;
    return true;
}

// Makes the fault sticky, yet returns the byte count when this call already decoded something; the
// caller then sees -1 on its next read.
int64_t failRead(Bzstm *z, int code, size_t produced) {
    z->failed = 1;
    z->failCode = code;
    setErr(code);
    return produced ? int64_t(produced) : -1;
}

// Starts a fresh decoder for the next concatenated stream, keeping the
// input and output positions.
int restartDecoder(Bzstm *z) {
    // Added before the restart, since Init zeroes the totals that Bzip2_Tell adds to inBefore.
    z->inBefore += z->total(z->bs.total_in_lo32, z->bs.total_in_hi32);
    bz_stream keep = z->bs;
    BZ2_bzDecompressEnd(&z->bs);
    // Cleared until Init succeeds, or a failed restart would have the deleter end the decoder
    // twice.
    z->live = 0;
    z->bs = bz_stream{};
    int rc = BZ2_bzDecompressInit(&z->bs, z->verbosity, z->small);
    if (rc != BZ_OK) return rc;
    z->live = 1;
    z->bs.next_in = keep.next_in;
    z->bs.avail_in = keep.avail_in;
    z->bs.next_out = keep.next_out;
    z->bs.avail_out = keep.avail_out;
    return BZ_OK;
}

} // namespace

void *Bzip2_OpenDecompress(void *streamp, const StmOps *ops, const Bzip2DecompressOpts *opts) {
    if (!ops || !ops->Read) {
        setErr(BZIP2_EBADSTM);
        return nullptr;
    }
    const Bzip2DecompressOpts defaults{0, 0, 0};
    if (!opts) opts = &defaults;

    BzstmPtr z = newStream(streamp, ops, normBufsiz(opts->bufsiz), false);
    if (!z) {
        setErr(BZ_MEM_ERROR);
        return nullptr;
    }
    // libbz2 accepts only 0 or 1 for small and 0 to 4 for verbosity, and refuses other values with
    // BZ_PARAM_ERROR.
    z->small = opts->small != 0;
    z->verbosity = uint8_t(std::min<uint32_t>(opts->verbosity, 4));
    int rc = BZ2_bzDecompressInit(&z->bs, z->verbosity, z->small);
    if (rc != BZ_OK) {
        setErr(rc);
        return nullptr;
    }
    z->live = 1;
    setErr(BZ_OK);
    return z.release();
}

void *Bzip2_OpenCompress(void *streamp, const StmOps *ops, const Bzip2CompressOpts *opts) {
    if (!ops || !ops->Write) {
        setErr(BZIP2_EBADSTM);
        return nullptr;
    }
    const Bzip2CompressOpts defaults{9, 0, 0, 0};
    if (!opts) opts = &defaults;

    // A size out of range silently becomes 9, as 0 or 12 does, whereas workFactor goes to libbz2
    // unchecked and can make the open fail.
    int blockSize = opts->blockSize100k >= 1 && opts->blockSize100k <= 8 ? opts->blockSize100k : 9;
    BzstmPtr z = newStream(streamp, ops, normBufsiz(opts->bufsiz), true);
    if (!z) {
        setErr(BZ_MEM_ERROR);
        return nullptr;
    }
    z->verbosity = uint8_t(std::min<uint32_t>(opts->verbosity, 4));
    int rc = BZ2_bzCompressInit(&z->bs, blockSize, z->verbosity, opts->workFactor);
    if (rc != BZ_OK) {
        setErr(rc);
        return nullptr;
    }
    z->live = 1;
    z->bs.next_out = z->cbuf();
    z->bs.avail_out = z->bufsiz;
    setErr(BZ_OK);
    return z.release();
}

int64_t Bzip2_Read(void *stm, void *buf, size_t n) {
    auto *z = static_cast<Bzstm *>(stm);
    if (z->compress) {
        setErr(BZIP2_EBADSTM);
        return -1;
    }
    if (n == 0) return 0;
    if (z->failed) {
        setErr(z->failCode);
        return -1;
    }

    auto *out = static_cast<char *>(buf);
    size_t produced = 0;
    while (produced < n && !z->ended) {
        // Refilling waits until the decoder has used up the buffer, because each fetch overwrites
        // it from the start. Once Read has returned 0 it is not called again.
        if (z->bs.avail_in == 0 && !z->inputEof) {
            int64_t r = z->ops->Read(z->streamp, z->buf(), z->bufsiz);
            if (r < 0) [[unlikely]]
                return failRead(z, BZERR_IO, produced);
            if (r == 0) {
                z->inputEof = 1;
            } else {
                z->bs.next_in = z->cbuf();
                z->bs.avail_in = unsigned(r);
            }
        }

        // avail_out is an unsigned int, so a larger request is decoded in several rounds.
        const unsigned chunk = unsigned(std::min<size_t>(n - produced, UINT_MAX));
        const unsigned availIn = z->bs.avail_in;
        z->bs.next_out = out + produced;
        z->bs.avail_out = chunk;
        int rc = BZ2_bzDecompress(&z->bs);
        const unsigned got = chunk - z->bs.avail_out;
        produced += got;
        // Tested on consumed input rather than on output, since a stream's header is used up
        // before any byte comes out.
        if (z->bs.avail_in != availIn) z->midStream = 1;

        if (rc == BZ_STREAM_END) {
            z->midStream = 0;
            // The end of the input is usually not known yet at this point, so the decoder is
            // restarted and the next fetch shows whether another stream follows.
            if (z->bs.avail_in == 0 && z->inputEof) {
                z->ended = 1;
                break;
            }
            rc = restartDecoder(z);
            if (rc != BZ_OK) return failRead(z, rc, produced);
            continue;
        }
        // Bytes after a finished stream that do not start a new one also end up here, as
        // BZ_DATA_ERROR_MAGIC.
        if (rc != BZ_OK) return failRead(z, rc, produced);
        // The decoder can still hold output after its last input byte, so only a round that yields
        // nothing, with no input left, proves that the data is over.
        if (got == 0 && z->bs.avail_in == 0 && z->inputEof) {
            // An input without a single stream is as truncated as a cut one.
            if (z->midStream ||
                z->inBefore + z->total(z->bs.total_in_lo32, z->bs.total_in_hi32) == 0)
                return failRead(z, BZ_UNEXPECTED_EOF, produced);
            z->ended = 1; // the input ended between streams
        }
    }
    setErr(BZ_OK);
    return int64_t(produced);
}

int64_t Bzip2_Write(void *stm, const void *buf, size_t n) {
    auto *z = static_cast<Bzstm *>(stm);
    if (!z->compress) {
        setErr(BZIP2_EBADSTM);
        return -1;
    }

    auto *in = static_cast<const char *>(buf);
    size_t consumed = 0;
    while (consumed < n) {
        // Output is passed on only when the buffer is full, so small writes may not reach the
        // underlying stream until Bzip2_Finish. The room made here also matters to libbz2, which
        // reports BZ_PARAM_ERROR for a run that makes no progress.
        if (z->bs.avail_out == 0 && !writeOut(z)) {
            setErr(BZERR_IO);
            return int64_t(consumed);
        }
        const unsigned chunk = unsigned(std::min<size_t>(n - consumed, UINT_MAX));
        z->bs.next_in = const_cast<char *>(in + consumed);
        z->bs.avail_in = chunk;
        int rc = BZ2_bzCompress(&z->bs, BZ_RUN);
        consumed += chunk - z->bs.avail_in;
        // Writing after Bzip2_Finish has begun ends here with BZ_SEQUENCE_ERROR.
        if (rc != BZ_RUN_OK) {
            setErr(rc);
            return int64_t(consumed);
        }
    }
    z->bs.avail_in = 0;
    setErr(BZ_OK);
    return int64_t(consumed);
}

int Bzip2_Finish(void *stm) {
    auto *z = static_cast<Bzstm *>(stm);
    if (!z->compress) {
        setErr(BZIP2_EBADSTM);
        return -1;
    }
    for (;;) {
        // Once the end of stream has been produced, another BZ_FINISH would be a sequence error; a
        // repeated call therefore only retries the write. BZ_FINISH_OK means that the buffer
        // filled first, so the loop empties it and goes round again.
        if (!z->finished) {
            int rc = BZ2_bzCompress(&z->bs, BZ_FINISH);
            if (rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
                setErr(rc);
                return -1;
            }
            z->finished = rc == BZ_STREAM_END;
        }
        // An unwritten tail stays buffered for a later Finish.
        if (!writeOut(z)) {
            setErr(BZERR_IO);
            return -1;
        }
        if (z->finished) break;
    }
    setErr(BZ_OK);
    return 0;
}

int64_t Bzip2_Tell(void *stm) {
    auto *z = static_cast<Bzstm *>(stm);
    setErr(BZ_OK);
    // Counts compressed bytes in both directions: those produced, including any still buffered, or
    // those the decoder has consumed, excluding any fetched but not yet decoded.
    if (z->compress) return int64_t(z->total(z->bs.total_out_lo32, z->bs.total_out_hi32));
    return int64_t(z->inBefore + z->total(z->bs.total_in_lo32, z->bs.total_in_hi32));
}

void Bzip2_Close(void *stm) {
    // The owner frees the block on return, after the underlying stream is closed. Nothing is
    // flushed here, so a compressing caller must run Bzip2_Finish first or lose the buffered tail.
    BzstmPtr z(static_cast<Bzstm *>(stm));
    if (z->ops->Close) z->ops->Close(z->streamp);
    setErr(BZ_OK);
}

namespace {
constexpr StmOps bzip2Ops{Bzip2_Read, Bzip2_Write, nullptr, Bzip2_Tell, Bzip2_Finish, Bzip2_Close};
// Differs from bzip2Ops only in its null Close, so a layer that tests Close before calling it, as
// Bzip2_Close does, leaves this stream open.
constexpr StmOps bzip2NcOps{Bzip2_Read, Bzip2_Write, nullptr, Bzip2_Tell, Bzip2_Finish, nullptr};
} // namespace

const StmOps *const Bzip2_StmOps = &bzip2Ops;
const StmOps *const Bzip2_NcStmOps = &bzip2NcOps;

int Bzip2_GetErrStat() {
    return bzErr;
}

const char *Bzip2_ErrorString(int code) {
    switch (code) {
    case BZ_OK:
        return "Success";
    case BZIP2_EBADSTM:
        return "Bad stream operation";
    case BZ_SEQUENCE_ERROR:
        return "Sequence error";
    case BZ_PARAM_ERROR:
        return "Invalid parameter";
    case BZ_MEM_ERROR:
        return "Memory allocation failure";
    case BZ_DATA_ERROR:
        return "Data integrity error";
    case BZ_DATA_ERROR_MAGIC:
        return "Stream magic number mismatch";
    case BZ_IO_ERROR:
        return "I/O error";
    case BZ_UNEXPECTED_EOF:
        return "Unexpected compressed stream end";
    case BZ_OUTBUFF_FULL:
        return "Output buffer full";
    case BZ_CONFIG_ERROR:
        return "Bzip2 library configuration error";
    default:
        return "Unknown BZ2 error";
    }
}
