// UTF-8 decoding and encoding at the edges of each sequence length, and the
// generated class and case tables through their lookups.
#include "kelvra/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, Decode) {
    struct Case {
        std::string bytes; // followed by a zero byte, as any text here is
        Rune rune;
        int len;
    } cases[] = {
        {"A", 'A', 1},
        {"\x7F", 0x7F, 1},
        {"\xC2\x80", 0x80, 2},
        {"\xC3\xA9", 0xE9, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xED\xA0\x80", 0xD800, 3}, // surrogates are accepted
        {"\xEF\xBF\xBD", 0xFFFD, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        // Malformed: U+FFFD, one byte, so decoding resumes at the next.
        {"\xC0\x80", 0xFFFD, 1},         // over-long
        {"\xE0\x9F\xBF", 0xFFFD, 1},     // over-long
        {"\xF0\x8F\xBF\xBF", 0xFFFD, 1}, // over-long
        {"\xF4\x90\x80\x80", 0xFFFD, 1}, // beyond U+10FFFF
        {"\x80", 0xFFFD, 1},             // continuation as lead
        {"\xC3"
         "A",
         0xFFFD, 1}, // missing continuation
        {"\xE2\x82"
         "A",
         0xFFFD, 1},
        {"\xF0\x9F\x98"
         "A",
         0xFFFD, 1},
        {"\xE2", 0xFFFD, 1}, // cut by the end (the zero byte)
        {"\xF8\x88\x80\x80", 0xFFFD, 1},
        {"\xFF\xBF\xBF\xBF", 0xFFFD, 1},
    };
    for (const auto &c : cases) {
        Rune r = 0;
        EXPECT_EQ(chartorune(&r, c.bytes.c_str()), c.len) << std::hex << int(uint8_t(c.bytes[0]));
        EXPECT_EQ(r, c.rune) << std::hex << int(uint8_t(c.bytes[0]));
    }
}

TEST(Utf8, EncodeRoundTripsEveryCodePoint) {
    char buf[UTF_MAX + 1];
    for (Rune r = 0; r <= RUNE_MAX; r++) {
        int n = runetochar(buf, r);
        ASSERT_EQ(n, runelen(r)) << r;
        buf[n] = '\0';
        ASSERT_TRUE(fullrune(buf, size_t(n))) << r;
        if (n > 1) {
            ASSERT_FALSE(fullrune(buf, size_t(n - 1))) << r;
        }
        Rune back;
        ASSERT_EQ(chartorune(&back, buf), n) << r;
        ASSERT_EQ(back, r) << r;
    }
    EXPECT_EQ(runetochar(buf, 0x110000), 3);
    EXPECT_EQ(std::string(buf, 3), "\xEF\xBF\xBD");
    EXPECT_EQ(runelen(0x110000), 3);
    EXPECT_EQ(runelen(0xFFFFFFFF), 3);
    const Rune mixed[] = {'A', 0xE9, 0x20AC, 0x1F600};
    EXPECT_EQ(runenlen(mixed, 4), 10);
    EXPECT_EQ(runenlen(mixed, 0), 0);
}

TEST(Utf8, FullRune) {
    EXPECT_FALSE(fullrune("\xE2", 0));
    EXPECT_FALSE(fullrune("A", 0));
    EXPECT_TRUE(fullrune("A", 1));
    EXPECT_FALSE(fullrune("\xE2\x82", 2));
    EXPECT_TRUE(fullrune("\xE2\x82\xAC", 3));
    EXPECT_FALSE(fullrune("\x80", 1)); // a continuation byte announces 2
    EXPECT_TRUE(fullrune("\x80\x80", 2));
    EXPECT_FALSE(fullrune("\xF8\x80\x80", 3));
}

TEST(Utf8, CaseMappings) {
    struct Case {
        Rune r, lower, upper, title;
    } cases[] = {
        {'A', 'a', 'A', 'A'},
        {'a', 'a', 'A', 'a'},
        {'0', '0', '0', '0'},
        {0xC0, 0xE0, 0xC0, 0xC0},
        {0xD7, 0xD7, 0xD7, 0xD7}, // multiplication sign inside the Latin-1 letters
        {0xFF, 0xFF, 0x178, 0xFF},
        {0x130, 'i', 0x130, 0x130}, // singleton delta -199
        {0x1C4, 0x1C6, 0x1C4, 0x1C5},
        {0x1C5, 0x1C6, 0x1C4, 0x1C5},
        {0x1C6, 0x1C6, 0x1C4, 0x1C5},
        {0x1F3, 0x1F3, 0x1F1, 0x1F2},
        {0x391, 0x3B1, 0x391, 0x391}, // Greek
        {0x3C9, 0x3C9, 0x3A9, 0x3C9},
        {0x410, 0x430, 0x410, 0x410}, // Cyrillic
        {0x531, 0x561, 0x531, 0x531}, // Armenian
        {0x1FFC, 0x1FF3, 0x1FFC, 0x1FFC},
        {0x2C62, 0x26B, 0x2C62, 0x2C62}, // a delta far below the bias
        {0x26B, 0x26B, 0x2C62, 0x26B},
        {0xFF21, 0xFF41, 0xFF21, 0xFF21}, // full-width forms
        {0xFF5A, 0xFF5A, 0xFF3A, 0xFF5A},
        {0x10400, 0x10400, 0x10400, 0x10400}, // beyond the tables
        {0x110000, 0x110000, 0x110000, 0x110000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tolowerrune(c.r), c.lower) << std::hex << c.r;
        EXPECT_EQ(toupperrune(c.r), c.upper) << std::hex << c.r;
        EXPECT_EQ(totitlerune(c.r), c.title) << std::hex << c.r;
    }
}

TEST(Utf8, Classes) {
    struct Case {
        Rune r;
        bool upper, lower, title, alpha, space;
    } cases[] = {
        {'A', true, false, false, true, false},
        {'z', false, true, false, true, false},
        {'5', false, false, false, false, false},
        {0x1C5, true, true, true, true, false},
        {0xAA, false, false, false, true, false}, // feminine ordinal: a letter without case
        {0xB5, false, true, false, true, false},
        {0x5D0, false, false, false, true, false}, // Hebrew alef
        {0x4E00, false, false, false, true, false},
        {'\t', false, false, false, false, true},
        {'\n', false, false, false, false, true},
        {' ', false, false, false, false, true},
        {'\r', false, false, false, false, false},
        {'\v', false, false, false, false, false},
        {'\f', false, false, false, false, false},
        {0xA0, false, false, false, false, true},
        {0x2000, false, false, false, false, true},
        {0x200B, false, false, false, false, true},
        {0x200C, false, false, false, false, false},
        {0x2028, false, false, false, false, true},
        {0x3000, false, false, false, false, true},
        {0xFEFF, false, false, false, false, true},
        {0x1680, false, false, false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isupperrune(c.r), c.upper) << std::hex << c.r;
        EXPECT_EQ(islowerrune(c.r), c.lower) << std::hex << c.r;
        EXPECT_EQ(istitlerune(c.r), c.title) << std::hex << c.r;
        EXPECT_EQ(isalpharune(c.r), c.alpha) << std::hex << c.r;
        EXPECT_EQ(isspacerune(c.r), c.space) << std::hex << c.r;
    }
}

// A row out of order hides rows from the binary search, and a wrong delta
// leads nowhere: every upper-case letter must map to a lower-case one and
// back, save capital sharp s, whose small form has no simple upper case.
TEST(Utf8, CaseTablesAreConsistent) {
    for (Rune r = 0; r <= 0xFFFF; r++) {
        if (isupperrune(r)) {
            ASSERT_TRUE(isalpharune(r)) << std::hex << r;
            ASSERT_NE(tolowerrune(r), r) << std::hex << r;
            if (r != 0x1E9E) {
                ASSERT_TRUE(islowerrune(tolowerrune(r))) << std::hex << r;
            }
        } else {
            ASSERT_EQ(tolowerrune(r), r) << std::hex << r;
        }
        if (islowerrune(r)) {
            ASSERT_TRUE(isalpharune(r)) << std::hex << r;
            ASSERT_NE(toupperrune(r), r) << std::hex << r;
            ASSERT_TRUE(isupperrune(toupperrune(r))) << std::hex << r;
        } else {
            ASSERT_EQ(toupperrune(r), r) << std::hex << r;
        }
    }
}

} // namespace
