// Small string helpers with fixed, portable semantics.
#pragma once

#include <cstddef>

// Compares with ASCII letters folded to lower case, other bytes as signed
// char; returns -1, 0 or 1.
int Df_stricmp(const char *a, const char *b);
// Copies at most n - 1 bytes and terminates when n is not 0; returns
// strlen(src), so a result >= n means the copy was cut.
size_t Df_strncpyz(char *dst, const char *src, size_t n);
