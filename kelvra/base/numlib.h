// Locale-independent conversions between numbers and text. No function here
// skips white space, allocates or touches the error status: parsers report
// through an optional result code, formatters write into caller buffers and
// return a pointer to the NUL they wrote.
#pragma once

#include <cstdint>
#include <cstring>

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

char *Itoa(int64_t v, char *buf);
char *Xtoa(uint64_t v, char *buf);
// Shortest text that reads back to `x` (nearly always).
char *Ftoa(char *buf, double x);

// Decimal text of an unsigned integer. Inline, defined below with its
// pieces, because the printers call it for nearly every number of a line.
inline char *Utoa(uint64_t v, char *buf);

// --- Utoa's pieces (not for direct use) ---------------------------------------

namespace numlib_detail {

inline constexpr char digitPairs[] = "00010203040506070809101112131415161718192021222324"
                                     "25262728293031323334353637383940414243444546474849"
                                     "50515253545556575859606162636465666768697071727374"
                                     "75767778798081828384858687888990919293949596979899";

[[gnu::always_inline]] inline char *put2(char *p, uint32_t v) {
    std::memcpy(p, digitPairs + v * 2, 2);
    return p + 2;
}

// 1 or 2 digits of v (below 100).
[[gnu::always_inline]] inline char *upTo2(char *p, uint32_t v) {
    if (v < 10) {
        *p = char('0' + v);
        return p + 1;
    }
    return put2(p, v);
}

// 1 to 4 digits of v (below 10^4).
[[gnu::always_inline]] inline char *upTo4(char *p, uint32_t v) {
    if (v < 100) return upTo2(p, v);
    p = upTo2(p, v / 100);
    return put2(p, v % 100);
}

// Exactly four digits of v (below 10^4), leading zeros included.
[[gnu::always_inline]] inline char *four(char *p, uint32_t v) {
    put2(p, v / 100);
    return put2(p + 2, v % 100);
}

[[gnu::always_inline]] inline char *eight(char *p, uint32_t v) {
    return four(four(p, v / 10000), v % 10000);
}

[[gnu::always_inline]] inline char *upTo10(char *p, uint32_t v) {
    if (v < 10000) return upTo4(p, v);
    if (v < 100000000) return four(upTo4(p, v / 10000), v % 10000);
    return eight(upTo2(p, v / 100000000), v % 100000000);
}

// Values of 2^32 and above, cut into 8-digit pieces first.
char *wideDecimal(uint64_t v, char *buf);

} // namespace numlib_detail

// Most numbers printed are AS numbers and times, below 2^32: one size class
// test after another, each piece placed through the digit-pair table in
// 32-bit arithmetic, no loop.
inline char *Utoa(uint64_t v, char *buf) {
    if (v > UINT32_MAX) [[unlikely]]
        return numlib_detail::wideDecimal(v, buf);
    char *p = numlib_detail::upTo10(buf, uint32_t(v));
    *p = '\0';
    return p;
}
