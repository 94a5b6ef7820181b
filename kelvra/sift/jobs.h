// The thread count of the programs' -j/--jobs option: its default and the
// check of its value.
#pragma once

// Most threads the default asks for, whatever the machine has.
inline constexpr unsigned COM_MAXDEFAULTJOBS = 8;
// Most threads a user may ask for.
inline constexpr unsigned COM_MAXJOBS = 256;

// The cores this process may run on (its affinity mask), at most
// COM_MAXDEFAULTJOBS and at most what Com_JobsWithinAddressSpace allows;
// 1 when they cannot be known.
unsigned Com_DefaultJobs();

// How many of `wanted` threads (at least 1) the address-space limit
// (RLIMIT_AS) leaves room for, beside what one thread's run needs; all of
// them without a limit.
unsigned Com_JobsWithinAddressSpace(unsigned wanted);

// Reads the argument `text` of -j/--jobs into `*jobs`; on a bad value
// prints the usage error and returns false.
bool Com_ParseJobs(const char *text, unsigned *jobs);
