// How a program's process holds its memory: within an address-space limit
// (RLIMIT_AS, ulimit -v), which counts what is reserved, not what is used
// (a thread's stack is reserved whole, and the allocator reserves tens of
// megabytes for each arena it gives a new thread), and with blocks kept
// in the heap.
#pragma once

// Under such a limit, threads started from now on get small stacks and
// all threads allocate from one arena; without one, nothing changes. Before
// any thread starts.
void Sys_FitAddressSpace();

// For a program that owns its process: blocks of up to 32 MiB come from
// the heap rather than each from a mapping of its own, and the heap is not
// trimmed, so that freeing one unmaps nothing (which interrupts every core
// that ran one of the threads to flush its TLB) and a block made again
// faults in no new pages. A library leaves its caller's allocator as it is.
void Sys_KeepBlocksInHeap();

// Whether the stacks of `n` more threads fit in the address space now: a
// thread that did start keeps its stack reserved after it ends, so a run
// that could not start them all would be left with less than before.
bool Sys_RoomForThreads(unsigned n);
