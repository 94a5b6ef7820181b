// Opening a named dump for reading, as both programs do: "-" is standard
// input (never closed), other names are files whose extension (".gz", ".z",
// ".bz2", ".xz", any letter case) picks the decompressor; anything else is
// read through a buffered reader.
#pragma once

#include <cstddef>

#include "kelvra/stm.h"

struct Dumpinput {
    void *streamp;     // the stream to read records from
    const StmOps *ops; // its operations
    int fd = -1;       // the descriptor under it (its offset shows the progress)
};

// Opens `name` into `in`, using `rdbuf` for uncompressed data. On failure
// returns -1 with the diagnostic for the caller's drop in `why` ("Can't open
// file", "Can't read Zlib archive: ...") and leaves no descriptor open.
// Failures that the system layer reports itself (a file that exists but may
// not be read) never come back here under SYS_ERR_QUIT.
int Dumpinput_Open(const char *name, Stmrdbuf *rdbuf, Dumpinput *in, char *why, size_t whySize);

// Closes what Dumpinput_Open opened (standard input stays open).
void Dumpinput_Close(Dumpinput *in);
