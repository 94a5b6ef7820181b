#include "kelvra/diag.h"

#include <cstdio>

#include "kelvra/cmdline.h"
#include "kelvra/sys/fs_unix.h"

void Com_VDiag(const char *fileName, const char *tag, const char *fmt, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof(text), fmt, ap);
    const char *prog = com_progName ? com_progName : "";
    if (fileName)
        Sys_Printf(2, "%s: %s: %s%s\n", prog, fileName, tag, text);
    else
        Sys_Printf(2, "%s: %s%s\n", prog, tag, text);
}
