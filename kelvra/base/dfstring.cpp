/*
 * Compares and copies NUL-terminated strings without consulting the locale or allocating.
 */
#include "kelvra/base/dfstring.h"

#include <cstring>

namespace {

int fold(char c) {
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : static_cast<signed char>(c);
}

} // namespace

int Df_stricmp(const char *a, const char *b) {
    for (;; a++, b++) {
        int ca = fold(*a), cb = fold(*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        // The folded bytes are equal here, so both strings end together.
        if (ca == 0) return 0;
    }
}

size_t Df_strncpyz(char *dst, const char *src, size_t n) {
    size_t len = strlen(src);
    if (n != 0) {
        // With n = 4, "abcdef" gives k = 3 and the function returns 6.
        size_t k = len < n - 1 ? len : n - 1;
        memcpy(dst, src, k);
        dst[k] = '\0';
    }
    return len;
}
