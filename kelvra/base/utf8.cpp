// UTF-8 sequences are decoded byte by byte; classes and case mappings are
// binary searches over the sorted generated tables, each a flat array of
// fixed-stride rows whose first word is the lowest code point of the row.
#include "kelvra/base/utf8.h"

#include <cstdint>
#include <span>

namespace {

#include "kelvra/base/utf8_tables.inc"

constexpr uint32_t BIAS = 500;

constexpr bool IsCont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The last row whose first word is not above `r`, among the rows of
// `Stride` words; null for an empty table.
template <size_t Stride> const uint32_t *FindRow(std::span<const uint32_t> tab, Rune r) {
    size_t n = tab.size() / Stride;
    if (n == 0) return nullptr;
    const uint32_t *t = tab.data();
    while (n > 1) {
        size_t m = n / 2;
        if (r >= t[m * Stride]) {
            t += m * Stride;
            n -= m;
        } else {
            n = m;
        }
    }
    return t;
}

// Range rows (low, high[, delta]).
template <size_t Stride> const uint32_t *InRange(std::span<const uint32_t> tab, Rune r) {
    const uint32_t *row = FindRow<Stride>(tab, r);
    return row && r >= row[0] && r <= row[1] ? row : nullptr;
}

// Singleton rows (code point[, delta]).
template <size_t Stride> const uint32_t *IsSingle(std::span<const uint32_t> tab, Rune r) {
    const uint32_t *row = FindRow<Stride>(tab, r);
    return row && r == row[0] ? row : nullptr;
}

// Maps through a range-with-delta table, then a singleton-with-delta table.
Rune MapRune(std::span<const uint32_t> ranges, std::span<const uint32_t> singles, Rune r) {
    if (const uint32_t *row = InRange<3>(ranges, r)) return r + row[2] - BIAS;
    if (const uint32_t *row = IsSingle<2>(singles, r)) return r + row[1] - BIAS;
    return r;
}

bool InCaseTables(std::span<const uint32_t> ranges, std::span<const uint32_t> singles, Rune r) {
    return InRange<3>(ranges, r) || IsSingle<2>(singles, r);
}

} // namespace

int chartorune(Rune *r, const char *str) {
    const auto *s = reinterpret_cast<const unsigned char *>(str);
    unsigned c = s[0];
    if (c < 0x80) {
        *r = c;
        return 1;
    }
    // Each step reads the next byte only after the previous one proved to be
    // a continuation, so a short malformed sequence never reads past itself.
    if (c >= 0xC0 && IsCont(s[1])) {
        Rune v = ((c & 0x1F) << 6) | (s[1] & 0x3F);
        if (c < 0xE0) {
            if (v >= 0x80) {
                *r = v;
                return 2;
            }
        } else if (IsCont(s[2])) {
            v = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
            if (c < 0xF0) {
                if (v >= 0x800) {
                    *r = v;
                    return 3;
                }
            } else if (c < 0xF8 && IsCont(s[3])) {
                v = ((c & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) |
                    (s[3] & 0x3F);
                if (v >= 0x10000 && v <= RUNE_MAX) {
                    *r = v;
                    return 4;
                }
            }
        }
    }
    *r = RUNE_ERROR;
    return 1;
}

int runetochar(char *str, Rune r) {
    auto *s = reinterpret_cast<unsigned char *>(str);
    if (r < 0x80) {
        s[0] = uint8_t(r);
        return 1;
    }
    if (r < 0x800) {
        s[0] = uint8_t(0xC0 | r >> 6);
        s[1] = uint8_t(0x80 | (r & 0x3F));
        return 2;
    }
    if (r > RUNE_MAX) r = RUNE_ERROR;
    if (r <= 0xFFFF) {
        s[0] = uint8_t(0xE0 | r >> 12);
        s[1] = uint8_t(0x80 | ((r >> 6) & 0x3F));
        s[2] = uint8_t(0x80 | (r & 0x3F));
        return 3;
    }
    s[0] = uint8_t(0xF0 | r >> 18);
    s[1] = uint8_t(0x80 | ((r >> 12) & 0x3F));
    s[2] = uint8_t(0x80 | ((r >> 6) & 0x3F));
    s[3] = uint8_t(0x80 | (r & 0x3F));
    return 4;
}

int runelen(Rune r) {
    return 1 + (r >= 0x80) + (r >= 0x800) + (r >= 0x10000 && r <= RUNE_MAX);
}

int runenlen(const Rune *r, size_t n) {
    int len = 0;
    for (size_t i = 0; i < n; i++) len += runelen(r[i]);
    return len;
}

bool fullrune(const char *str, size_t n) {
    if (n == 0) return false;
    unsigned c = static_cast<unsigned char>(str[0]);
    if (c < 0x80) return true;
    if (c >= 0xF0) return n >= 4;
    if (c >= 0xE0) return n >= 3;
    return n >= 2;
}

Rune tolowerrune(Rune r) {
    return MapRune(upperRanges, upperSingles, r);
}

Rune toupperrune(Rune r) {
    return MapRune(lowerRanges, lowerSingles, r);
}

Rune totitlerune(Rune r) {
    if (const uint32_t *row = IsSingle<2>(titleSingles, r)) return r + row[1] - BIAS;
    return r;
}

bool isupperrune(Rune r) {
    return InCaseTables(upperRanges, upperSingles, r);
}

bool islowerrune(Rune r) {
    return InCaseTables(lowerRanges, lowerSingles, r);
}

bool istitlerune(Rune r) {
    return isupperrune(r) && islowerrune(r);
}

bool isalpharune(Rune r) {
    return isupperrune(r) || islowerrune(r) || InRange<2>(alphaRanges, r) ||
           IsSingle<1>(alphaSingles, r);
}

bool isspacerune(Rune r) {
    return InRange<2>(spaceRanges, r) != nullptr;
}
