// Number text conversions.
//
// Integer parsers share one scanner that accumulates an unsigned 64-bit
// magnitude, holding it at the maximum on overflow while still consuming the
// digits; the wrappers then apply the sign and the range of their type.
//
// Atof validates the syntax itself and reduces the text to at most 1450
// significant digits and a decimal exponent, so that the special values, the
// zero and range cut-offs and the digit limit are decided here; the exact
// rounding of the reduced digit string is left to std::from_chars. Ftoa takes
// the shortest round-trip digits from std::to_chars and lays them out itself.
#include "kelvra/base/numlib.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr unsigned ATOF_MAXDIGITS = 1450;

struct Scan {
    uint64_t mag;
    bool neg;
    int err;
};

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 99;
}

bool hasPrefix(const char *p, char lower) {
    return p[0] == '0' && (p[1] | 0x20) == lower;
}

Scan scanInteger(const char *s, char **endp, unsigned base) {
    Scan r{0, false, NUMERR_OK};
    const char *p = s;
    if (base > 36) {
        r.err = NUMERR_BADBASE;
        if (endp) *endp = const_cast<char *>(s);
        return r;
    }
    if (*p == '+' || *p == '-') r.neg = *p++ == '-';

    if (base == 16 && hasPrefix(p, 'x')) {
        p += 2;
    } else if (base == 2 && hasPrefix(p, 'b')) {
        p += 2;
    } else if (base == 0) {
        if (hasPrefix(p, 'x')) {
            base = 16;
            p += 2;
        } else if (hasPrefix(p, 'b')) {
            base = 2;
            p += 2;
        } else if (*p == '0') {
            base = 8;
            p++;
        } else {
            base = 10;
        }
    }

    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    for (int d; (d = digitValue(*p)) < int(base); p++) {
        if (r.mag > (max - unsigned(d)) / base) {
            r.mag = max;
            r.err = NUMERR_OVERFLOW;
        } else {
            r.mag = r.mag * base + unsigned(d);
        }
    }

    if (p == s) r.err = NUMERR_NONUM;
    if (endp) *endp = const_cast<char *>(p);
    return r;
}

void setErr(int *err, int code) {
    if (err) *err = code;
}

template <typename T> T toSigned(const char *s, char **endp, unsigned base, int *err) {
    Scan r = scanInteger(s, endp, base);
    if (r.err == NUMERR_BADBASE || r.err == NUMERR_NONUM) {
        setErr(err, r.err);
        return 0;
    }
    constexpr uint64_t maxPos = uint64_t(std::numeric_limits<T>::max());
    if (r.neg) {
        if (r.mag > maxPos + 1) {
            setErr(err, NUMERR_UNDERFLOW);
            return std::numeric_limits<T>::min();
        }
        setErr(err, NUMERR_OK);
        return static_cast<T>(0 - r.mag); // two's complement wrap gives the exact minimum
    }
    if (r.mag > maxPos) {
        setErr(err, NUMERR_OVERFLOW);
        return std::numeric_limits<T>::max();
    }
    setErr(err, NUMERR_OK);
    return static_cast<T>(r.mag);
}

template <typename T> T toUnsigned(const char *s, char **endp, unsigned base, int *err) {
    Scan r = scanInteger(s, endp, base);
    if (r.err == NUMERR_BADBASE || r.err == NUMERR_NONUM) {
        setErr(err, r.err);
        return 0;
    }
    if (r.neg && r.mag != 0) {
        setErr(err, NUMERR_UNDERFLOW);
        return static_cast<T>(0 - r.mag);
    }
    if (r.err == NUMERR_OVERFLOW || r.mag > std::numeric_limits<T>::max()) {
        setErr(err, NUMERR_OVERFLOW);
        return static_cast<T>(r.mag); // low bits; the scanner already held 64-bit overflow at max
    }
    setErr(err, NUMERR_OK);
    return static_cast<T>(r.mag);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Case-insensitive match of a lowercase word at p.
bool matchWord(const char *p, const char *word) {
    for (; *word; p++, word++)
        if ((*p | 0x20) != *word) return false;
    return true;
}

char *copyOut(char *buf, const char *src, size_t n) {
    std::memcpy(buf, src, n);
    buf[n] = '\0';
    return buf + n;
}

} // namespace

int32_t Atoi(const char *s, char **endp, unsigned base, int *err) {
    return toSigned<int32_t>(s, endp, base, err);
}
uint32_t Atou(const char *s, char **endp, unsigned base, int *err) {
    return toUnsigned<uint32_t>(s, endp, base, err);
}
long Atol(const char *s, char **endp, unsigned base, int *err) {
    return toSigned<long>(s, endp, base, err);
}
unsigned long Atoul(const char *s, char **endp, unsigned base, int *err) {
    return toUnsigned<unsigned long>(s, endp, base, err);
}
long long Atoll(const char *s, char **endp, unsigned base, int *err) {
    return toSigned<long long>(s, endp, base, err);
}
unsigned long long Atoull(const char *s, char **endp, unsigned base, int *err) {
    return toUnsigned<unsigned long long>(s, endp, base, err);
}

double Atof(const char *s, char **endp, int *err) {
    const char *p = s;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';

    // Significant digits with the value read as 0.d1d2... times 10^dexp.
    char digits[ATOF_MAXDIGITS + 24];
    unsigned nd = 0;
    int64_t dexp = 0;
    bool anyDigit = false, seenDot = false;
    for (;; p++) {
        if (*p == '.' && !seenDot) {
            seenDot = true;
            continue;
        }
        if (!isDigit(*p)) break;
        anyDigit = true;
        if (nd == 0 && *p == '0') {
            if (seenDot) dexp--;
            continue;
        }
        if (nd < ATOF_MAXDIGITS) digits[nd++] = *p;
        if (!seenDot) dexp++;
    }

    if (!anyDigit) {
        const char *word = neg || s[0] == '+' ? s + 1 : s;
        if (p == word) { // nothing but an optional sign so far
            if (word == s && matchWord(p, "nan")) {
                setErr(err, NUMERR_OK);
                if (endp) *endp = const_cast<char *>(p + 3);
                return std::numeric_limits<double>::quiet_NaN();
            }
            if (matchWord(p, "inf")) {
                p += matchWord(p, "infinity") ? 8 : 3;
                setErr(err, NUMERR_OK);
                if (endp) *endp = const_cast<char *>(p);
                return neg ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
            }
        }
        setErr(err, NUMERR_NONUM);
        if (endp) *endp = const_cast<char *>(p);
        return 0.0;
    }

    if (*p == 'e' || *p == 'E') {
        const char *q = p + 1;
        bool eneg = false;
        if (*q == '+' || *q == '-') eneg = *q++ == '-';
        if (isDigit(*q)) {
            // Saturated far beyond the cut-offs below, so huge exponents give
            // zero or infinity rather than wrapping.
            int64_t e = 0;
            for (; isDigit(*q); q++)
                if (e < 1000000000) e = e * 10 + (*q - '0');
            dexp += eneg ? -e : e;
            p = q;
        }
    }

    setErr(err, NUMERR_OK);
    if (endp) *endp = const_cast<char *>(p);

    if (nd == 0) return 0.0; // every digit zero: positive zero, sign dropped
    if (dexp < -327) return 0.0;
    if (dexp > 310)
        return neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();

    // digits times 10^(dexp - nd)
    char *t = digits + nd;
    *t++ = 'e';
    auto [tend, tec] = std::to_chars(t, digits + sizeof(digits), dexp - int64_t(nd));
    (void)tec; // a few characters always fit
    double v = 0.0;
    auto [vend, ec] = std::from_chars(digits, tend, v);
    (void)vend;
    if (ec == std::errc::result_out_of_range)
        v = dexp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return neg ? -v : v;
}

char *numlib_detail::wideDecimal(uint64_t v, char *buf) {
    constexpr uint64_t e8 = 100000000;
    const uint64_t high = v / e8; // at most 12 digits
    char *p;
    if (high > UINT32_MAX)
        p = eight(upTo4(buf, uint32_t(high / e8)), uint32_t(high % e8));
    else
        p = upTo10(buf, uint32_t(high));
    p = eight(p, uint32_t(v % e8));
    *p = '\0';
    return p;
}

char *Itoa(int64_t v, char *buf) {
    if (v < 0) {
        *buf++ = '-';
        return Utoa(0 - uint64_t(v), buf);
    }
    return Utoa(uint64_t(v), buf);
}

char *Xtoa(uint64_t v, char *buf) {
    static constexpr char hex[] = "0123456789abcdef";
    char tmp[XTOA_BUFSIZ];
    char *p = tmp + sizeof(tmp);
    do {
        *--p = hex[v & 0xf];
        v >>= 4;
    } while (v != 0);
    return copyOut(buf, p, size_t(tmp + sizeof(tmp) - p));
}

char *Ftoa(char *buf, double x) {
    char *p = buf;
    if (std::signbit(x)) {
        *p++ = '-';
        x = -x;
    }
    if (x == 0) return copyOut(p, "0", 1);
    if (std::isnan(x)) return copyOut(p, "nan", 3);
    if (std::isinf(x)) return copyOut(p, "inf", 3);

    // Shortest round-trip form, "d[.ddd]e[+-]xx".
    char sci[32];
    auto [end, ec] = std::to_chars(sci, sci + sizeof(sci), x, std::chars_format::scientific);
    (void)ec; // 32 bytes hold any double
    char digits[20];
    int n = 0;
    const char *q = sci;
    for (; *q != 'e'; q++)
        if (*q != '.') digits[n++] = *q;
    int E = 0;
    std::from_chars(q + (q[1] == '+' ? 2 : 1), end, E);

    const int K = E - (n - 1); // x = digits * 10^K
    const int kk = n + K;
    if (K >= 0 && K < 8) {
        std::memcpy(p, digits, size_t(n));
        p += n;
        for (int i = 0; i < K; i++) *p++ = '0';
    } else if (K < 0 && (K >= -6 || (E >= -3 && E <= 3))) {
        if (kk > 0) {
            std::memcpy(p, digits, size_t(kk));
            p += kk;
            *p++ = '.';
            std::memcpy(p, digits + kk, size_t(n - kk));
            p += n - kk;
        } else {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -kk; i++) *p++ = '0';
            std::memcpy(p, digits, size_t(n));
            p += n;
        }
    } else {
        *p++ = digits[0];
        if (n >= 2) {
            *p++ = '.';
            std::memcpy(p, digits + 1, size_t(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = E < 0 ? '-' : '+';
        char *eend = Utoa(uint64_t(E < 0 ? -E : E), p);
        p = eend;
    }
    *p = '\0';
    return p;
}
