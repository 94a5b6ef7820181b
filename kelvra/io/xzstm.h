// xz (and legacy lzma) streams over any StmOps stream, in either
// direction. A stream block owns the liblzma state and the buffer of
// compressed bytes toward the underlying stream; the underlying stream
// stays the caller's unless it is closed through Xz_StmOps. Decompression
// reads concatenated xz streams as one stream; an input without any
// stream is truncated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/io/stm.h"

constexpr uint64_t XZ_DEFAULT_BUFSIZ = 65536;

enum : int {
    XZ_EIO = -2,    // the underlying stream failed
    XZ_EBADSTM = -1 // wrong-direction use or a rejected underlying table
};

struct XzCompressOpts {
    uint32_t preset; // 0 to 9 (6)
    int32_t extreme; // adds the extreme-preset bit
    int32_t check;   // liblzma check id (1, CRC32)
    uint64_t bufsiz; // 0 = XZ_DEFAULT_BUFSIZ
};

struct XzDecompressOpts {
    uint64_t memlimit;    // all bits set: no limit
    int32_t singleStream; // stop after the first stream
    int32_t ignoreCheck;  // skip integrity checks
    uint64_t bufsiz;      // 0 = XZ_DEFAULT_BUFSIZ
    uint32_t threads;     // above 1: liblzma's threaded decoder for .xz data
};

// Open functions return the new stream, the handle for Xz_StmOps and
// Xz_NcStmOps, or null with the xz status set.
void *Xz_OpenDecompress(void *streamp, const StmOps *ops, const XzDecompressOpts *opts);
void *Xz_OpenCompress(void *streamp, const StmOps *ops, const XzCompressOpts *opts);

// Same contracts as the zlib streams (kelvra/zlibstm.h).
int64_t Xz_Read(void *stm, void *buf, size_t n);
int64_t Xz_Write(void *stm, const void *buf, size_t n);
int Xz_Finish(void *stm);
int64_t Xz_Tell(void *stm);
void Xz_Close(void *stm);

extern const StmOps *const Xz_StmOps;
extern const StmOps *const Xz_NcStmOps;

// Status of the calling thread's last xz stream operation: liblzma's
// result codes, XZ_EBADSTM or XZ_EIO.
int Xz_GetErrStat();
const char *Xz_ErrorString(int code);
