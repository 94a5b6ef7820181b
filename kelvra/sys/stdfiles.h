// What a program makes sure of about its files before it opens any: the
// three standard descriptors are open, and an output it is about to
// truncate is none of its inputs.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (read
// only for 0, write only for the others), so that a file the program opens
// later never becomes its standard output or error. Returns 0, or -1 with
// errno set when /dev/null cannot be opened.
int Sys_OpenStdFiles();

// Index of the first of the `n` input `names` that is the file `path`
// (same device and inode), "-" standing for standard input; -1 when none
// is, or when `path` is not an existing regular file (writing to a
// terminal, a pipe or /dev/null destroys no input).
int Sys_FindInputFile(const char *path, const char *const *names, int n);
