// Stack backtraces of the calling thread, and symbolic names of code
// addresses, on the execinfo interface. Used by the fatal system handler
// and by the VM program listing.
#pragma once

#include <cstddef>
#include <cstdint>

// Stores up to `n` return addresses, innermost first, leaving out this
// function's own frame; returns their count.
uint32_t Sys_GetBacktrace(void **dst, size_t n);
// An address inside the caller of the function calling this; null when the
// stack is not that deep.
void *Sys_GetCaller();
// Symbolic description of `addr`, in a per-thread 128-byte buffer valid
// until the next call on the thread; long descriptions end in "...".
// Null when none can be made.
const char *Sys_GetSymbolName(void *addr);
// Writes one line per address to `fd`.
void Sys_DumpBacktrace(int fd, void *const *frames, size_t n);
