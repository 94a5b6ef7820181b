// Read-ahead: an inner stream (a decompressor) read on a thread of its own
// into a bounded ring of buffers, so that decoding overlaps the work of the
// reader. Reading through it gives the inner stream's bytes, end and fault
// in the same order. The block owns the thread and the inner stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/io/stm.h"

// Words the fault of `inner` (on the thread that met it, since the
// streams' statuses are per thread) into `why`.
using ReadaheadWhy = void (*)(void *inner, char *why, size_t whySize);

// Starts the thread; null when it cannot be started or memory runs out
// (the inner stream is then still the caller's). `closeInner` closes the
// inner stream when the read-ahead is closed. `eager` hands every piece to
// a waiting reader at once, as a pipe that may stall needs; otherwise a
// waiting reader is woken when half the buffers are ready (or the stream
// ends), which spares the decoding thread a wake-up for each buffer.
void *Readahead_Open(void *inner, const StmOps *innerOps, void (*closeInner)(void *),
                     ReadaheadWhy why, bool eager);

// Same contract as the inner stream's Read.
int64_t Readahead_Read(void *stm, void *buf, size_t n);
// The fault's words, once Readahead_Read has returned -1.
const char *Readahead_Fault(void *stm);
// Stops the thread (which must not be blocked for good inside the inner
// Read) and closes the inner stream.
void Readahead_Close(void *stm);

extern const StmOps *const Readahead_StmOps;
