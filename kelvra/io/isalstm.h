// Reading gzip with ISA-L's inflater over any StmOps stream. The gzip
// wrapper (header, CRC32 and length trailer) is checked here, in the
// order and with the words zlib uses, so that only a damaged deflate body
// is worded by ISA-L; the deflate body itself is ISA-L's. Concatenated
// members read as one stream; an input without any member, or one that
// ends inside a member, is truncated. Writing stays with zlibstm.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/io/stm.h"

// Default size of the buffer toward the underlying stream.
constexpr uint64_t ISAL_DEFAULT_BUFSIZ = 65536;

// The new stream, the handle for Isal_StmOps and Isal_NcStmOps, or null
// with the status set. `bufsiz` 0 selects ISAL_DEFAULT_BUFSIZ.
void *Isal_InflateOpen(void *streamp, const StmOps *ops, uint64_t bufsiz);

// Bytes decoded into `buf`, 0 at the clean end of the input. A corrupt or
// truncated input first delivers everything decoded before the fault, then
// returns -1 on every later call.
int64_t Isal_Read(void *stm, void *buf, size_t n);
// Compressed bytes consumed.
int64_t Isal_Tell(void *stm);
// Closes the underlying stream when its table has Close and frees the block.
void Isal_Close(void *stm);

extern const StmOps *const Isal_StmOps;
extern const StmOps *const Isal_NcStmOps; // the owner calls Isal_Close itself

// The words for the fault of a stream (zlib's for the wrapper, such as
// "incorrect header check", else this module's for ISA-L's result), or
// null when it has none.
const char *Isal_Message(void *stm);

// Status of the calling thread's last stream operation, 0 after success:
// -1 a failure of the underlying stream, -2 a rejected table, -3 corrupt
// data, -4 out of memory, -5 a truncated input.
int64_t Isal_GetErrStat();
const char *Isal_ErrorString(int64_t code);
