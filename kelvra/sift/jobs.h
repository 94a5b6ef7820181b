// The thread count of the programs' -j/--jobs option: its default and the
// check of its value.
#pragma once

#include <cstdint>

// Most threads the default asks for, whatever the machine has.
inline constexpr unsigned COM_MAXDEFAULTJOBS = 8;
// Most threads a user may ask for.
inline constexpr unsigned COM_MAXJOBS = 256;

// The cores this process may run on (its affinity mask), at most
// COM_MAXDEFAULTJOBS and at most what Com_JobsWithinAddressSpace allows;
// 1 when they cannot be known.
unsigned Com_DefaultJobs();

// The default for the inputs `names`: one thread where more would not pay
// for their start (a small input, such as most update files), more as the
// work the inputs hold grows, at most Com_DefaultJobs() and the cores that
// other work leaves idle now (but two where the work pays for them).
unsigned Com_InputJobs(char *const *names, int nnames);
// The rule under it: the threads for `work` nanoseconds of one thread's
// work (UINT64_MAX: unknown, as from a pipe), at most `most`.
unsigned Com_JobsFor(uint64_t work, unsigned most);
// How many of `wanted` threads (at least 1) the address-space limit
// (RLIMIT_AS) leaves room for, beside what one thread's run needs; all of
// them without a limit.
unsigned Com_JobsWithinAddressSpace(unsigned wanted);

// Reads the argument `text` of -j/--jobs into `*jobs`; on a bad value
// prints the usage error and returns false.
bool Com_ParseJobs(const char *text, unsigned *jobs);
