/*
 * Formats a diagnostic line and sends it to the calling thread's sink or, when that is null, to
 * descriptor 2. The sink is kept per thread, while the hook that runs before a write is shared by
 * all threads. Lines gathered in a worker's sink are passed on whole by Com_PutDiagLines, which
 * may put them in a further sink.
 */
#include "kelvra/text/diag.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include <unistd.h>

#include "kelvra/text/cmdline.h"
#include "kelvra/sys/fs_unix.h"

void (*com_diagHook)();

namespace {
thread_local std::string *diagSink;
}

void Com_SetDiagSink(std::string *sink) {
    diagSink = sink;
}

void Com_VDiag(const char *fileName, const char *tag, const char *fmt, va_list ap) {
    char small[1024];
    char *text = small;
    std::unique_ptr<char[]> big;
    va_list again;
    // vsnprintf uses up ap, so a second pass over a long text needs its own copy.
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof(small), fmt, ap);
    if (n >= int(sizeof(small))) {
        // A long text (a long path, a long filter word) is never cut.
        big.reset(new (std::nothrow) char[size_t(n) + 1]);
        // Without memory the text stays as cut to 1023 bytes in small.
        if (big) {
            std::vsnprintf(big.get(), size_t(n) + 1, fmt, again);
            text = big.get();
        }
    }
    va_end(again);
    const char *prog = com_progName ? com_progName : "";
    if (diagSink) {
        diagSink->append(prog).append(": ");
        if (fileName) diagSink->append(fileName).append(": ");
        diagSink->append(tag).append(text).push_back('\n');
        return;
    }
    if (com_diagHook) com_diagHook();
    if (fileName)
        Sys_Printf(2, "%s: %s: %s%s\n", prog, fileName, tag, text);
    else
        Sys_Printf(2, "%s: %s%s\n", prog, tag, text);
}

void Com_Hint(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "hint: ", fmt, ap);
    va_end(ap);
}

std::string Com_HintLine(const char *fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string line = "\n";
    line.append(com_progName ? com_progName : "").append(": hint: ");
    if (n > 0) {
        const size_t at = line.size();
        // One byte more than the text, for the zero vsnprintf writes; pop_back then removes it.
        line.resize(at + size_t(n) + 1);
        std::vsnprintf(line.data() + at, size_t(n) + 1, fmt, again);
        line.pop_back();
    }
    va_end(again);
    return line;
}

void Com_PutDiagLines(const char *lines, size_t n) {
    if (n == 0) return;
    if (diagSink) {
        diagSink->append(lines, n);
        return;
    }
    if (com_diagHook) com_diagHook();
    // As the diagnostics themselves: a failing standard error is no fault.
    while (n > 0) {
        const ssize_t w = write(2, lines, n);
        // A write may take part of the lines; the loop goes on from there and retries when a
        // signal interrupted it.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        lines += w;
        n -= size_t(w);
    }
}
