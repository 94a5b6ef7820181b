/*
 * Splits path names by scanning, returning pointers into the caller's string, never copies.
 */
#include "kelvra/base/path.h"

#include <cstring>

const char *Sys_StripPath(const char *path) {
    const char *last = path;
    for (const char *p = path; *p; p++)
        if (Sys_IsPathSep(*p)) last = p + 1;
    // A trailing separator gives an empty name: "/usr/" yields "".
    return last;
}

const char *Sys_GetFileExtension(const char *path) {
    const char *base = Sys_StripPath(path);
    const char *dot = std::strrchr(base, '.');
    if (!dot || dot == base || dot[1] == '\0') return nullptr;
    return dot;
}

char *Sys_ProgramName(char *argv0) {
    char *name = const_cast<char *>(Sys_StripPath(argv0));
    // Cuts argv0's own buffer, at the last extension only: "a.tar.gz" becomes "a.tar".
    if (char *ext = const_cast<char *>(Sys_GetFileExtension(name))) *ext = '\0';
    return name;
}
