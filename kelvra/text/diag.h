// The diagnostic line of the programs: "prog: [input: ]text", one write on
// standard error, so that lines of concurrent writers never interleave.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Writes com_progName, ": ", then `fileName` and ": " when it is not null,
// then `tag` and the formatted text, and a newline.
[[gnu::format(printf, 3, 0)]] void Com_VDiag(const char *fileName, const char *tag, const char *fmt,
                                             va_list ap);

// The line that may follow an error to say what to do instead: "prog:
// hint: text". Com_Hint writes it; Com_HintLine gives it with a newline
// before it and none after, to be appended to the text of an error that
// ends the program, so that both lines leave in one write.
[[gnu::format(printf, 1, 2)]] void Com_Hint(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] std::string Com_HintLine(const char *fmt, ...);

// While a sink is set on a thread, the lines of Com_VDiag on that thread are
// appended to it instead of being written: a worker collects the
// diagnostics of its share of the work for whoever writes them out in
// order. Null restores the writes.
void Com_SetDiagSink(std::string *sink);

// Passes on lines made by Com_VDiag under a sink of another thread: to this
// thread's sink when it has one, else to standard error in one write.
void Com_PutDiagLines(const char *lines, size_t n);

// Called before diagnostic lines are written to standard error (the
// progress meter erases its line), or null; never for lines going to a sink.
extern void (*com_diagHook)();
