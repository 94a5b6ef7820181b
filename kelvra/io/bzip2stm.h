// bzip2 streams over any StmOps stream, in either direction. A stream
// block owns the libbz2 state and the buffer of compressed bytes toward the
// underlying stream; the underlying stream stays the caller's unless it is
// closed through Bzip2_StmOps. Decompression reads concatenated bzip2
// streams as one stream; an input without any stream is truncated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/io/stm.h"

constexpr uint64_t BZIP2_DEFAULT_BUFSIZ = 65536;

// Wrong-direction use or a rejected underlying table.
constexpr int BZIP2_EBADSTM = 65535;

struct Bzip2CompressOpts {
    int32_t blockSize100k; // 1 to 9 (9)
    int32_t workFactor;    // 0 = library default
    uint64_t bufsiz;       // 0 = BZIP2_DEFAULT_BUFSIZ
    uint32_t verbosity;    // capped at 4
};

struct Bzip2DecompressOpts {
    uint64_t bufsiz;    // 0 = BZIP2_DEFAULT_BUFSIZ
    int32_t small;      // libbz2's low-memory decoder
    uint32_t verbosity; // capped at 4
};

// Open functions return the new stream, the handle for Bzip2_StmOps and
// Bzip2_NcStmOps, or null with the bzip2 status set.
void *Bzip2_OpenDecompress(void *streamp, const StmOps *ops, const Bzip2DecompressOpts *opts);
void *Bzip2_OpenCompress(void *streamp, const StmOps *ops, const Bzip2CompressOpts *opts);

// Same contracts as the zlib streams (kelvra/zlibstm.h).
int64_t Bzip2_Read(void *stm, void *buf, size_t n);
int64_t Bzip2_Write(void *stm, const void *buf, size_t n);
int Bzip2_Finish(void *stm);
int64_t Bzip2_Tell(void *stm);
void Bzip2_Close(void *stm);

extern const StmOps *const Bzip2_StmOps;
extern const StmOps *const Bzip2_NcStmOps;

// Status of the calling thread's last bzip2 stream operation: libbz2's
// codes, -6 for a failure of the underlying stream, -7 for a truncated
// input, BZIP2_EBADSTM for a wrong-direction use.
int Bzip2_GetErrStat();
const char *Bzip2_ErrorString(int code);
