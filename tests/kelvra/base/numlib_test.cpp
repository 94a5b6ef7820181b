/*
 * Pins the contract of the text-to-number parsers and the number-to-text formatters. The parsers
 * report through their result, an end pointer and an error code, and the tables check these
 * together, because a call can return a usable value along with an error. What happens out of
 * range differs by parser: some clamp, Atou cuts to low bits, and Atof gives infinity or zero
 * without an error. The formatters return a pointer to the terminator, and Ftoa's output is fed
 * back through Atof to prove that no precision is lost.
 */
#include "kelvra/base/numlib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// One parse of `text`: value, code and how many characters were used.
template <typename T> struct Parsed {
    T value;
    int err;
    // Counts sign and prefix too, so "-0x10" uses 5.
    long used;
};

// T cannot be deduced from the arguments and is named by the caller. It should match fn's return
// type, since the result is converted to it before any comparison.
template <typename T, typename F> Parsed<T> parse(F fn, const char *text, unsigned base) {
    char *end = nullptr;
    int err = -1;
    T v = fn(text, &end, base, &err);
    return {v, err, end - text};
}

struct IntCase {
    // A 64-bit value holds both the int32_t minimum and the uint32_t maximum, which lets Atoi and
    // Atou share this row type.
    const char *text;
    unsigned base;
    int64_t value;
    int err;
    long used;
};

TEST(Atoi, SignsBasesPrefixesAndLimits) {
    // Out-of-range input clamps to the nearest limit, yet the remaining digits are still consumed:
    // the 23-digit row uses 23 characters. In base 0 a leading 0 selects octal, so "09" stops
    // before the 9 and yields 0 with one character used. A missing number or a bad base consumes
    // nothing.
    const IntCase cases[] = {
        {"2147483647", 10, 2147483647, NUMERR_OK, 10},
        {"2147483648", 10, 2147483647, NUMERR_OVERFLOW, 10},
        {"-2147483648", 10, -2147483648LL, NUMERR_OK, 11},
        {"-2147483649", 10, -2147483648LL, NUMERR_UNDERFLOW, 11},
        {"+12x", 10, 12, NUMERR_OK, 3},
        {"0x1F", 0, 31, NUMERR_OK, 4},
        {"0X1f", 16, 31, NUMERR_OK, 4},
        {"1f", 16, 31, NUMERR_OK, 2},
        {"017", 0, 15, NUMERR_OK, 3},
        {"0b101", 0, 5, NUMERR_OK, 5},
        {"0B101", 2, 5, NUMERR_OK, 5},
        {"0b101", 10, 0, NUMERR_OK, 1}, // prefix only recognised for its base
        {"0", 0, 0, NUMERR_OK, 1},
        {"09", 0, 0, NUMERR_OK, 1},
        {"-0x10", 0, -16, NUMERR_OK, 5},
        {"zZ", 36, 35 * 36 + 35, NUMERR_OK, 2},
        {"0x", 16, 0, NUMERR_OK, 2}, // bare prefix is consumed
        {"-", 10, 0, NUMERR_OK, 1},  // lone sign is consumed
        {"g", 16, 0, NUMERR_NONUM, 0},
        {"", 10, 0, NUMERR_NONUM, 0},
        {" 1", 10, 0, NUMERR_NONUM, 0}, // no white space skipping
        {"12", 37, 0, NUMERR_BADBASE, 0},
        {"99999999999999999999999", 10, 2147483647, NUMERR_OVERFLOW, 23},
        {"-99999999999999999999999", 10, -2147483648LL, NUMERR_UNDERFLOW, 24},
    };
    for (const auto &c : cases) {
        auto r = parse<int32_t>(Atoi, c.text, c.base);
        EXPECT_EQ(r.value, c.value) << c.text << " base " << c.base;
        EXPECT_EQ(r.err, c.err) << c.text << " base " << c.base;
        EXPECT_EQ(r.used, c.used) << c.text << " base " << c.base;
    }
}

TEST(Atou, OverflowCutsToLowBitsAndNegativesWrap) {
    // 4294967301 is 2^32 + 5, so its low 32 bits give 5. The 23-digit row gives all ones instead
    // of the number's own low bits: a value too large for 64 bits saturates there first and is
    // then cut.
    const IntCase cases[] = {
        {"4294967295", 10, 4294967295LL, NUMERR_OK, 10},
        {"4294967296", 10, 0, NUMERR_OVERFLOW, 10},
        {"4294967301", 10, 5, NUMERR_OVERFLOW, 10},
        {"-1", 10, 4294967295LL, NUMERR_UNDERFLOW, 2},
        {"-4294967296", 10, 0, NUMERR_UNDERFLOW, 11},
        {"-0", 10, 0, NUMERR_OK, 2},
        {"99999999999999999999999", 10, 4294967295LL, NUMERR_OVERFLOW, 23},
    };
    for (const auto &c : cases) {
        auto r = parse<uint32_t>(Atou, c.text, c.base);
        EXPECT_EQ(r.value, uint32_t(c.value)) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
        EXPECT_EQ(r.used, c.used) << c.text;
    }
}

TEST(Atoll, SixtyFourBitLimits) {
    // The unary plus turns the lambda into a plain function pointer of the same type as Atoll,
    // which the braced list needs. Running Atol through these limits presumes that its result has
    // 64 bits.
    for (auto fn : {Atoll, +[](const char *s, char **e, unsigned b, int *err) -> long long {
                        return Atol(s, e, b, err);
                    }}) {
        auto r = parse<long long>(fn, "9223372036854775807", 10);
        EXPECT_EQ(r.value, std::numeric_limits<long long>::max());
        EXPECT_EQ(r.err, NUMERR_OK);
        r = parse<long long>(fn, "9223372036854775808", 10);
        EXPECT_EQ(r.value, std::numeric_limits<long long>::max());
        EXPECT_EQ(r.err, NUMERR_OVERFLOW);
        r = parse<long long>(fn, "-9223372036854775808", 10);
        EXPECT_EQ(r.value, std::numeric_limits<long long>::min());
        EXPECT_EQ(r.err, NUMERR_OK);
        r = parse<long long>(fn, "-9223372036854775809", 10);
        EXPECT_EQ(r.value, std::numeric_limits<long long>::min());
        EXPECT_EQ(r.err, NUMERR_UNDERFLOW);
    }
}

// Unlike Atou, overflow here gives the maximum, not the low bits. "-1" gives the maximum as well,
// but by wrapping, so the error code is what tells the two apart.
TEST(Atoull, SaturatesAndNegates) {
    for (auto fn :
         {Atoull, +[](const char *s, char **e, unsigned b, int *err) -> unsigned long long {
              return Atoul(s, e, b, err);
          }}) {
        auto r = parse<unsigned long long>(fn, "18446744073709551615", 10);
        EXPECT_EQ(r.value, std::numeric_limits<unsigned long long>::max());
        EXPECT_EQ(r.err, NUMERR_OK);
        r = parse<unsigned long long>(fn, "1234567890123456789012345", 10);
        EXPECT_EQ(r.value, std::numeric_limits<unsigned long long>::max());
        EXPECT_EQ(r.err, NUMERR_OVERFLOW);
        EXPECT_EQ(r.used, 25);
        r = parse<unsigned long long>(fn, "18446744073709551616", 10);
        EXPECT_EQ(r.err, NUMERR_OVERFLOW);
        r = parse<unsigned long long>(fn, "-1", 10);
        EXPECT_EQ(r.value, std::numeric_limits<unsigned long long>::max());
        EXPECT_EQ(r.err, NUMERR_UNDERFLOW);
        r = parse<unsigned long long>(fn, "0xffffffffffffffff", 0);
        EXPECT_EQ(r.value, std::numeric_limits<unsigned long long>::max());
        EXPECT_EQ(r.err, NUMERR_OK);
    }
}

// Without an error pointer, the 0 for "x" cannot be told from a parsed "0".
TEST(IntegerParsers, NullOutArgumentsAreAllowed) {
    EXPECT_EQ(Atoi("42", nullptr, 10, nullptr), 42);
    EXPECT_EQ(Atou("x", nullptr, 10, nullptr), 0u);
}

struct FloatCase {
    const char *text;
    double value;
    int err;
    long used;
};

TEST(Atof, SyntaxSpecialValuesAndCutOffs) {
    const double inf = std::numeric_limits<double>::infinity();
    // An exponent without digits is not consumed: "1e+" ends after the 1. This differs from the
    // integer parsers, which do consume a bare "0x" or a lone sign.
    const FloatCase cases[] = {
        {"1e", 1, NUMERR_OK, 1},
        {"1e+", 1, NUMERR_OK, 1},
        {"1E-2x", 0.01, NUMERR_OK, 4},
        {".5", 0.5, NUMERR_OK, 2},
        {"5.", 5, NUMERR_OK, 2},
        {"-2.5e1", -25, NUMERR_OK, 6},
        {"1.2.3", 1.2, NUMERR_OK, 3},
        {"007.25", 7.25, NUMERR_OK, 6},
        {"0.000123", 0.000123, NUMERR_OK, 8},
        {"-Infinity", -inf, NUMERR_OK, 9},
        {"INFx", inf, NUMERR_OK, 3},
        {"+inFINITY", inf, NUMERR_OK, 9},
        {"1e400", inf, NUMERR_OK, 5},
        {"-1e400", -inf, NUMERR_OK, 6},
        {"1e-400", 0, NUMERR_OK, 6},
        {"1e309", inf, NUMERR_OK, 5}, // within the cut-off, still too large
        {"1e99999999999", inf, NUMERR_OK, 13},
        {"1e-99999999999", 0, NUMERR_OK, 14},
        {"1.7976931348623157e308", std::numeric_limits<double>::max(), NUMERR_OK, 22},
        {"e5", 0, NUMERR_NONUM, 0},
        {"", 0, NUMERR_NONUM, 0},
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        int err = -1;
        double v = Atof(c.text, &end, &err);
        // Exact comparison, with no tolerance. It cannot see the sign of a zero, and NaN would not
        // equal itself, so both have tests of their own.
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
        EXPECT_EQ(end - c.text, c.used) << c.text;
    }
}

TEST(Atof, ZeroLosesItsSignButTinyValuesKeepIt) {
    EXPECT_FALSE(std::signbit(Atof("-0", nullptr, nullptr)));
    EXPECT_FALSE(std::signbit(Atof("-0.000e5", nullptr, nullptr)));
    // Both tiny inputs give zero, but by different paths: -1e-330 is cut off early and loses its
    // sign, while -1e-325 is converted and rounds to a negative zero. Moving the cut-off changes
    // which inputs keep the sign.
    EXPECT_FALSE(std::signbit(Atof("-1e-330", nullptr, nullptr))); // below the cut-off
    double tiny = Atof("-1e-325", nullptr, nullptr);               // rounds to zero
    EXPECT_EQ(tiny, 0.0);
    EXPECT_TRUE(std::signbit(tiny));
}

TEST(Atof, NanOnlyWithoutSignAndALonePointIsNoNumber) {
    int err = -1;
    char *end = nullptr;
    const char *t = "NaN!";
    EXPECT_TRUE(std::isnan(Atof(t, &end, &err)));
    EXPECT_EQ(err, NUMERR_OK);
    EXPECT_EQ(end, t + 3);

    // "-nan" is rejected here although Ftoa prints exactly that for a negative NaN, so that output
    // does not read back.
    for (const char *bad : {"-nan", ".", "+.", "-x"}) {
        Atof(bad, nullptr, &err);
        EXPECT_EQ(err, NUMERR_NONUM) << bad;
    }
}

TEST(Atof, ReadsBackExactly) {
    const double values[] = {0.1,
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             1.0 / 3,
                             123456789012345678.0,
                             4.9406564584124654e-324,
                             2.2250738585072011e-308}; // largest subnormal
    for (double x : values) {
        char text[64];
        // 17 significant digits are enough to identify any double, so an inexact result is the
        // fault of Atof and not of the text.
        std::snprintf(text, sizeof text, "%.17g", x);
        EXPECT_EQ(Atof(text, nullptr, nullptr), x) << text;
    }
    // Halfway between 1 and the next double: ties go to even.
    EXPECT_EQ(Atof("1.00000000000000011102230246251565404236316680908203125", nullptr, nullptr),
              1.0);
    // One more digit puts the value just above the halfway point, so it must round up.
    EXPECT_EQ(Atof("1.000000000000000111022302462515654042363166809082031251", nullptr, nullptr),
              std::nextafter(1.0, 2.0));
}

TEST(Atof, DigitsBeyondTheLimitAreDropped) {
    // 1450 significant digits are kept; a deciding digit after them is lost,
    // so the halfway case above rounds to even again.
    std::string text = "1.00000000000000011102230246251565404236316680908203125";
    // The size less one, for the point, is the digit count: 54 here, so 1396 zeros are added and
    // the final 1 is digit 1451. It has no effect on the value but must still be consumed.
    text.append(1450 - (text.size() - 1), '0');
    text += "1";
    char *end = nullptr;
    EXPECT_EQ(Atof(text.c_str(), &end, nullptr), 1.0);
    EXPECT_EQ(end, text.c_str() + text.size());

    // Dropped digits before the point still count for the magnitude.
    std::string big = "1" + std::string(1500, '0') + "e-1500";
    // 1501 digits, of which 51 are dropped. If those were not counted, the result would be 1e-51.
    // The large negative exponent also must not trigger the cut-off to zero before the digits are
    // taken into account.
    EXPECT_EQ(Atof(big.c_str(), nullptr, nullptr), 1.0);
}

TEST(Formatters, IntegersAndReturnedEnd) {
    struct Case {
        std::string got;
        const char *want;
    };
    auto run = [](char *(*fn)(uint64_t, char *), uint64_t v) {
        char buf[UTOA_BUFSIZ];
        char *end = fn(v, buf);
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(size_t(end - buf), std::strlen(buf));
        return std::string(buf);
    };
    // Separate from run because Itoa takes a signed value. The minimum is the delicate row: its
    // magnitude does not fit in int64_t, so simply negating it would overflow.
    auto itoa = [](int64_t v) {
        char buf[ITOA_BUFSIZ];
        char *end = Itoa(v, buf);
        EXPECT_EQ(size_t(end - buf), std::strlen(buf));
        return std::string(buf);
    };
    const Case cases[] = {
        {run(Utoa, 0), "0"},
        {run(Utoa, 18446744073709551615ULL), "18446744073709551615"},
        {run(Utoa, 1000), "1000"},
        {run(Xtoa, 0), "0"},
        {run(Xtoa, 0xdeadBEEF), "deadbeef"},
        {run(Xtoa, ~0ULL), "ffffffffffffffff"},
        {itoa(0), "0"},
        {itoa(-1), "-1"},
        {itoa(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {itoa(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Ftoa, Layout) {
    struct Case {
        double x;
        const char *want;
    };
    // Plain or exponent form depends on where the digits lie, not on size alone. 1e8 takes an
    // exponent, while the larger 123456789 does not, as its last digit is in the ones place. With
    // many decimals the first digit decides: 1234.5678901234 stays plain, 12345.678901234 does
    // not. The digits are the fewest that identify the value, hence 5e-324 for the smallest
    // subnormal.
    const Case cases[] = {
        {0.1, "0.1"},
        {100, "100"},
        {1e7, "10000000"},
        {1e8, "1e+8"},
        {12345678, "12345678"},
        {123456789, "123456789"},
        {1.5e9, "1.5e+9"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {123.456, "123.456"},
        {0.001, "0.001"},
        {0.00123456789, "0.00123456789"}, // K < -6 but E = -3
        {12345.678901234, "1.2345678901234e+4"},
        {1234.5678901234, "1234.5678901234"}, // E = 3
        {1e308, "1e+308"},
        {-2.5, "-2.5"},
        {-0.0, "-0"},
        {0.0, "0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
    };
    for (const auto &c : cases) {
        char buf[FTOA_BUFSIZ];
        char *end = Ftoa(buf, c.x);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(size_t(end - buf), std::strlen(buf)) << c.want;
    }
}

// The values cover both layouts, so Atof must accept the "e+23" style as well as plain decimals.
// Negative zero is left out because Atof drops its sign.
TEST(Ftoa, RoundTripsThroughAtof) {
    const double values[] = {1.0 / 3, 2.0 / 3 * 1e-300, 6.02214076e23, -9.109e-31, 0.3, 1e21};
    for (double x : values) {
        char buf[FTOA_BUFSIZ];
        Ftoa(buf, x);
        EXPECT_EQ(Atof(buf, nullptr, nullptr), x) << buf;
    }
}

} // namespace
