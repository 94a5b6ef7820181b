// The diagnostic line of the programs: "prog: [input: ]text", one write on
// standard error, so that lines of concurrent writers never interleave.
#pragma once

#include <cstdarg>

// Writes com_progName, ": ", then `fileName` and ": " when it is not null,
// then `tag` and the formatted text, and a newline.
[[gnu::format(printf, 3, 0)]] void Com_VDiag(const char *fileName, const char *tag, const char *fmt,
                                             va_list ap);

// Called before each diagnostic line is written (the progress meter erases
// its line), or null.
extern void (*com_diagHook)();
