// bzip2 decompression with the blocks decoded on worker threads: the same
// bytes, the same faults after the same output, as the serial stream of
// kelvra/bzip2stm.h, which it reads through StmOps in the same way. The
// stream block owns its threads; the underlying stream stays the caller's
// unless it is closed through Bzip2par_StmOps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/io/stm.h"

// Returns the new stream decoding with `threads` workers, or null when not
// even one thread could be started or memory ran out. With 0 there is no
// worker: each block is decoded on the calling thread when it is read,
// still by the faster block decoder where it can.
void *Bzip2par_Open(void *streamp, const StmOps *ops, unsigned threads);

// Same contract as Bzip2_Read.
int64_t Bzip2par_Read(void *stm, void *buf, size_t n);
// Stops the workers, closes the underlying stream when its table has Close
// and frees the block.
void Bzip2par_Close(void *stm);

extern const StmOps *const Bzip2par_StmOps;
extern const StmOps *const Bzip2par_NcStmOps;

// Status of the calling thread's last read of such a stream, with the codes
// of Bzip2_GetErrStat.
int Bzip2par_GetErrStat();
