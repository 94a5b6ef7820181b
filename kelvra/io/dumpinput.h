// Opening a named dump for reading, as both programs do: "-" is standard
// input (never closed), "http://" and "https://" names are URLs (read from
// the cache folder when it holds them, see urlstm.h), other names are
// files. A known extension (".gz",
// ".z", ".bz2", ".xz", ".zst", any letter case) picks the decompressor;
// without one the first bytes decide (gzip, bzip2, xz or zstd headers),
// and anything else is read as plain MRT. The input owns the descriptor,
// the decompressor and, with more than one job, the threads decoding it,
// and remembers why and where reading failed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/io/stm.h"

struct Dumpinput {
    void *streamp;     // the stream to read records from
    const StmOps *ops; // its operations
    int fd = -1;       // the descriptor under it (its offset shows the progress)
};

// Threads that decompression may use from the next Dumpinput_Open on:
// 1 (the default) decodes on the reading thread and starts none; more
// decode bzip2 blocks and xz blocks in parallel and gzip, zstd and
// single-block xz on a thread of their own ahead of the reader. 0 counts
// as 1. The output is the same whatever the number.
void Dumpinput_SetJobs(unsigned n);
unsigned Dumpinput_Jobs();

// Roughly what reading `name` costs one thread, in nanoseconds: its size
// weighted by what its compression costs to decode per byte, known by
// extension or by content as Dumpinput_Open knows it. 0 for a name that
// cannot be opened, UINT64_MAX for data whose length is not known
// beforehand (a URL, a pipe, standard input on one). Reads nothing of standard
// input, and opens nothing but regular files.
uint64_t Dumpinput_Cost(const char *name);
// Records read from the input named `name` from then on are limited to
// those whose time (with the microseconds of the extended-time types) t
// has FROM <= t < UNTIL; the others are dropped as if they were not there.
struct Dumpwindow {
    int64_t fromSecs;
    uint32_t fromUsecs;
    int64_t untilSecs;
    uint32_t untilUsecs;
};
void Dumpinput_SetWindow(const char *name, const Dumpwindow &window);
void Dumpinput_ClearWindow(const char *name);

// Opens `name` into `in`, using `rdbuf` to buffer the data. On failure
// returns -1 with the diagnostic for the caller's drop in `why` ("Can't
// open file: " and the system's reason, "Can't read Zlib archive: ...",
// "HTTP 404 Not Found")
// and leaves nothing open.
int Dumpinput_Open(const char *name, Stmrdbuf *rdbuf, Dumpinput *in, char *why, size_t whySize);

// Why the reading of `in` stopped short, once a read has failed or the
// data has ended before the caller had what it needed: writes the
// system's or the decompressor's reason (or "Unexpected end of data" when
// the data simply ended) into `why` and returns the offset, in the
// decompressed data, of the first byte that could not be read.
uint64_t Dumpinput_Fault(const Dumpinput *in, char *why, size_t whySize);

// For a reader that maps the data instead of reading it: true when `in`
// is uncompressed data in a regular file and nothing of it has been read
// yet, with the descriptor, the offset of the first byte to be read and
// the bytes from there to the end of the file as it is now.
bool Dumpinput_PlainFile(const Dumpinput *in, int *fd, uint64_t *offset, uint64_t *size);
// Counts `n` bytes such a reader has taken as delivered, as reading them
// would have: fault reports give offsets past them.
void Dumpinput_Delivered(Dumpinput *in, uint64_t n);

// A read of such a reader failing with `err` (an errno): the input's
// fault, at the bytes delivered so far, as a failed read would have been.
void Dumpinput_ReadFailed(Dumpinput *in, int err);
// Starts the progress meter for `in`: the descriptor's offset, or the
// bytes a URL has downloaded.
void Dumpinput_BeginProgress(const char *name, const Dumpinput *in);

// Closes what Dumpinput_Open opened (standard input stays open).
void Dumpinput_Close(Dumpinput *in);
