#include "kelvra/base/dfstring.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(DfStricmp, FoldsOnlyAsciiLettersAndReturnsSign) {
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"ABC", "abc", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"", "a", -1},
        {"a", "", 1},
        {"", "", 0},
        {"abc", "abd", -1},
        {"Zebra", "zEBRA", 0},
        // '[' (0x5B) sits between 'Z' and 'a': folding must not treat it as a letter.
        {"[", "a", -1},
        {"[", "A", -1},
        // Bytes above 0x7F compare as signed char: negative, so below ASCII.
        {"\xC3", "a", -1},
        {"\xE9", "\xC9", 1}, // no folding of Latin-1 letters
        {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Df_stricmp(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
}

TEST(DfStrncpyz, CutsTerminatesAndReportsFullLength) {
    struct Case {
        size_t n;
        const char *want;
    } cases[] = {
        {3, "he"}, {5, "hell"}, {6, "hello"}, {1, ""}, {100, "hello"},
    };
    for (const auto &c : cases) {
        char dst[8];
        memset(dst, 'X', sizeof(dst));
        EXPECT_EQ(Df_strncpyz(dst, "hello", c.n), 5u) << c.n;
        EXPECT_STREQ(dst, c.want) << c.n;
        // Nothing past the terminator is touched.
        size_t used = strlen(c.want) + 1;
        for (size_t i = used; i < sizeof(dst); i++) EXPECT_EQ(dst[i], 'X') << c.n;
    }
}

TEST(DfStrncpyz, ZeroSizeWritesNothing) {
    char dst[2] = {'X', 'X'};
    EXPECT_EQ(Df_strncpyz(dst, "hello", 0), 5u);
    EXPECT_EQ(dst[0], 'X');
}

} // namespace
