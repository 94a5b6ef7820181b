// Path-name helpers shared by the programs: where a name's extension
// begins, and the last component of a path.
#pragma once

// Path separators accepted in every name: '/', '\\' and ':'.
constexpr bool Sys_IsPathSep(char c) {
    return c == '/' || c == '\\' || c == ':';
}

// The last component of `path` (after the last separator).
const char *Sys_StripPath(const char *path);

// The extension of `path` including its '.', or null when it has none.
// It starts at the last '.' of the last component, which needs at least one
// character before the '.' and one after it: "x.gz" has ".gz", "/d/.gz",
// "rib." and "dumps.d/rib" have none.
const char *Sys_GetFileExtension(const char *path);

// Turns argv[0] into the program name in place: strips the directories and
// the extension ("/usr/bin/mrtsift.exe" becomes "mrtsift").
char *Sys_ProgramName(char *argv0);
