// zstd streams over any StmOps stream, in either direction. A stream block
// owns the libzstd context and the buffer of compressed bytes toward the
// underlying stream; the underlying stream stays the caller's unless it is
// closed through Zstd_StmOps. Decompression reads concatenated frames as
// one stream and passes over skippable frames; an input without any frame
// is truncated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/io/stm.h"

constexpr uint64_t ZSTD_DEFAULT_BUFSIZ = 131072;

enum : int {
    ZSTDERR_IO = -1,     // the underlying stream failed
    ZSTDERR_BADSTM = -2, // wrong-direction use or a rejected underlying table
    ZSTDERR_TRUNC = -3,  // the input ends inside a frame, or holds none
    ZSTDERR_NOMEM = -4,
};

struct ZstdCompressOpts {
    int32_t level;   // 0 = library default
    uint64_t bufsiz; // 0 = ZSTD_DEFAULT_BUFSIZ
};

struct ZstdDecompressOpts {
    uint64_t bufsiz; // 0 = ZSTD_DEFAULT_BUFSIZ
};

// Open functions return the new stream, the handle for Zstd_StmOps and
// Zstd_NcStmOps, or null with the zstd status set.
void *Zstd_OpenDecompress(void *streamp, const StmOps *ops, const ZstdDecompressOpts *opts);
void *Zstd_OpenCompress(void *streamp, const StmOps *ops, const ZstdCompressOpts *opts);

// Same contracts as the zlib streams (kelvra/zlibstm.h).
int64_t Zstd_Read(void *stm, void *buf, size_t n);
int64_t Zstd_Write(void *stm, const void *buf, size_t n);
int Zstd_Finish(void *stm);
int64_t Zstd_Tell(void *stm);
void Zstd_Close(void *stm);

extern const StmOps *const Zstd_StmOps;
extern const StmOps *const Zstd_NcStmOps;

// Status of the calling thread's last zstd stream operation: 0, one of the
// codes above, or libzstd's error code (positive).
int Zstd_GetErrStat();
const char *Zstd_ErrorString(int code);
