// gzip, zlib and raw deflate streams over any StmOps stream, in either
// direction. A stream block owns the zlib state and the buffer of
// compressed bytes toward the underlying stream; the underlying stream
// stays the caller's unless it is closed through Zlib_StmOps.
// Decompression reads concatenated gzip members as one stream; an
// input without any member is truncated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/io/stm.h"

enum : int {
    ZFMT_GZIP = 0,    // gzip wrapper (also any value other than the two below)
    ZFMT_DEFLATE = 1, // raw deflate
    ZFMT_ZLIB = 2,    // zlib wrapper
};

// Default size of the buffer toward the underlying stream: large enough
// that reading a dump costs few system calls.
constexpr uint64_t ZLIB_DEFAULT_BUFSIZ = 65536;

struct ZlibInflateOpts {
    int32_t windowBits; // 15
    int32_t format;     // ZFMT_GZIP
    uint64_t bufsiz;    // 0 = ZLIB_DEFAULT_BUFSIZ
};

struct ZlibDeflateOpts {
    int32_t level;      // -1 = library default, else 0 to 9
    int32_t windowBits; // 15
    int32_t format;     // ZFMT_GZIP
    uint64_t bufsiz;    // 0 = ZLIB_DEFAULT_BUFSIZ
};

// Open functions return the new stream, the handle for Zlib_StmOps and
// Zlib_NcStmOps, or null with the zlib status set. A null options pointer
// selects the defaults.
void *Zlib_InflateOpen(void *streamp, const StmOps *ops, const ZlibInflateOpts *opts);
void *Zlib_DeflateOpen(void *streamp, const StmOps *ops, const ZlibDeflateOpts *opts);

// Bytes decoded into `buf`, 0 at the clean end of the input. A corrupt or
// truncated input first delivers everything decoded before the fault, then
// returns -1 on every later call; a stream opened for writing gives -1.
int64_t Zlib_Read(void *stm, void *buf, size_t n);
// Input bytes consumed; -1 for a stream opened for reading.
int64_t Zlib_Write(void *stm, const void *buf, size_t n);
// Ends a compressed stream and writes it out: 0 when complete, else -1.
int Zlib_Finish(void *stm);
// Compressed bytes consumed (reading) or produced (writing).
int64_t Zlib_Tell(void *stm);
// Closes the underlying stream when its table has Close, ends the zlib
// state and frees the block. Does not finish: writers call Zlib_Finish first.
void Zlib_Close(void *stm);

extern const StmOps *const Zlib_StmOps;
extern const StmOps *const Zlib_NcStmOps; // the owner calls Zlib_Close itself

// zlib's own words for the fault of a stream (such as "invalid block
// type"), or null when it has none.
const char *Zlib_Message(void *stm);

// Status of the calling thread's last zlib stream operation, 0 after
// success: zlib's result codes, -1 for a failure of the underlying stream
// (the high 32 bits may carry an errno value), -2 for a stream used in the
// wrong direction or a rejected table, -3 corrupt data, -5 a truncated input.
int64_t Zlib_GetErrStat();
const char *Zlib_ErrorString(int64_t code);
