/*
 * Formats a diagnostic on the stack, or again on the heap when it is too long, then runs the hook
 * and prints the whole line with one Sys_Printf call.
 */
#include "kelvra/diag.h"

#include <cstdio>
#include <memory>
#include <new>

#include "kelvra/cmdline.h"
#include "kelvra/sys/fs_unix.h"

void (*com_diagHook)();

void Com_VDiag(const char *fileName, const char *tag, const char *fmt, va_list ap) {
    char small[1024];
    char *text = small;
    std::unique_ptr<char[]> big;
    va_list again;
    // The first vsnprintf uses up `ap`, so the second pass needs this copy.
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof(small), fmt, ap);
    if (n >= int(sizeof(small))) {
        // A long text (a long path, a long filter word) is never cut.
        big.reset(new (std::nothrow) char[size_t(n) + 1]);
        // Without memory, `text` stays on the first 1023 characters.
        if (big) {
            std::vsnprintf(big.get(), size_t(n) + 1, fmt, again);
            text = big.get();
        }
    }
    va_end(again);
    if (com_diagHook) com_diagHook();
    const char *prog = com_progName ? com_progName : "";
    if (fileName)
        Sys_Printf(2, "%s: %s: %s%s\n", prog, fileName, tag, text);
    else
        Sys_Printf(2, "%s: %s%s\n", prog, tag, text);
}
