// Locale-independent conversions between numbers and text. No function here
// skips white space, allocates or touches the error status: parsers report
// through an optional result code, formatters write into caller buffers and
// return a pointer to the NUL they wrote.
#pragma once

#include <cstdint>

static_assert(sizeof(long) == 8, "Atol/Atoul are 64-bit");

enum : int {
    NUMERR_OK = 0,
    NUMERR_BADBASE = 1,   // base above 36; nothing read
    NUMERR_NONUM = 2,     // no number at the start of the text
    NUMERR_OVERFLOW = 3,  // too large for the result type
    NUMERR_UNDERFLOW = 4, // too small, or negative for an unsigned type
};

// Buffer sizes, NUL included.
inline constexpr unsigned UTOA_BUFSIZ = 21;
inline constexpr unsigned ITOA_BUFSIZ = 21;
inline constexpr unsigned XTOA_BUFSIZ = 17;
inline constexpr unsigned FTOA_BUFSIZ = 26;

// base 0 (decided by a 0x/0b/0 prefix) or 2 to 36; `endp` and `err` may be null.
int32_t Atoi(const char *s, char **endp, unsigned base, int *err);
uint32_t Atou(const char *s, char **endp, unsigned base, int *err);
long Atol(const char *s, char **endp, unsigned base, int *err);
unsigned long Atoul(const char *s, char **endp, unsigned base, int *err);
long long Atoll(const char *s, char **endp, unsigned base, int *err);
unsigned long long Atoull(const char *s, char **endp, unsigned base, int *err);

// `err` is NUMERR_OK or NUMERR_NONUM.
double Atof(const char *s, char **endp, int *err);

char *Utoa(uint64_t v, char *buf);
char *Itoa(int64_t v, char *buf);
char *Xtoa(uint64_t v, char *buf);
// Shortest text that reads back to `x` (nearly always).
char *Ftoa(char *buf, double x);
