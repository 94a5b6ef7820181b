/*
 * Checks the text conversion of IPv4 and IPv6 addresses in both directions. The formatters write
 * into the caller's buffer and return a pointer to the terminator; the parsers return 0 or -1.
 * Input for the IPv6 formatter comes from inet_pton, so an error in the parser under test cannot
 * hide one in the formatter. The zero-run rule is pinned twice: by a table of chosen cases and by
 * a slow model that works on the text.
 */
#include "kelvra/base/ip.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

Ipv6adr v6(const char *text) {
    Ipv6adr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes), 1) << text;
    return a;
}

// Checks the returned end pointer on each call, so the IPv6 tables cover it without a column of
// their own.
std::string show6(const Ipv6adr &a) {
    char buf[IPV6_STRLEN];
    char *end = Ipv6_AdrToString(&a, buf);
    EXPECT_EQ(size_t(end - buf), std::strlen(buf));
    return buf;
}

TEST(Ipv4AdrToString, FullDottedDecimal) {
    const struct {
        uint8_t b[4];
        const char *want;
    } cases[] = {
        {{192, 0, 2, 1}, "192.0.2.1"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{10, 100, 9, 200}, "10.100.9.200"},
    };
    for (const auto &c : cases) {
        Ipv4adr a;
        std::memcpy(a.bytes, c.b, 4);
        char buf[IPV4_STRLEN];
        char *end = Ipv4_AdrToString(&a, buf);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(size_t(end - buf), std::strlen(c.want));
    }
}

// Input in any valid form, expected output of the zero-run rule.
TEST(Ipv6AdrToString, ZeroRunCompression) {
    // A run's length is counted in characters, colons included. In 0:0:1:0:0:1:2:3 both runs have
    // two groups, but the leading "0:0:" has 4 characters and the middle ":0:0:" has 5, so the
    // later one is shortened.
    const struct {
        const char *in;
        const char *want;
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:0db8:ABCD:0:1:1:1:1", "2001:db8:abcd:0:1:1:1:1"}, // single zero group stays
        {"0:1:1:1:1:1:1:1", "0:1:1:1:1:1:1:1"},
        {"1:1:1:1:1:1:1:0", "1:1:1:1:1:1:1:0"},
        {"1:1:1:1:1:1:0:0", "1:1:1:1:1:1::"},
        {"0:0:1:1:1:1:1:1", "::1:1:1:1:1:1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},       // longer run wins
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, // first of equal runs
        {"0:0:1:0:0:1:2:3", "0:0:1::1:2:3"},           // middle run counts its colons
        {"0:0:0:1:0:0:1:2", "::1:0:0:1:2"},
        {"1:0:0:2:0:0:0:0", "1:0:0:2::"},
        {"10:100:1000:a0:0:0:1:1", "10:100:1000:a0::1:1"}, // zeros inside groups are no run
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
        {"::192.0.2.1", "::c000:201"},               // IPv4-compatible: plain hex
        {"::ffff:0:192.0.2.1", "::ffff:0:c000:201"}, // translated: plain hex
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto &c : cases) EXPECT_EQ(show6(v6(c.in)), c.want) << c.in;
}

// The zero-run rule measured on the uncompressed text, character by
// character, as the rule is stated.
std::string compressedByTextMeasure(const uint16_t (&g)[8]) {
    std::string t;
    char group[8];
    for (int i = 0; i < 8; i++) {
        std::snprintf(group, sizeof(group), i ? ":%x" : "%x", g[i]);
        t += group;
    }
    // Starting from 2 skips a lone zero group at either end ("0:" or ":0"). A lone one in the
    // middle, ":0:", gives 3 and is stopped by the test for 4 below; two groups give at least 4.
    size_t bestPos = 0, bestLen = 2;
    for (size_t i = 0; i < t.size(); i++) {
        // Runs may start at the beginning or at a colon; otherwise the zeros ending a group such
        // as a0 would be counted in.
        if (i != 0 && t[i] != ':') continue;
        size_t n = 0;
        while (i + n < t.size() && (t[i + n] == ':' || t[i + n] == '0')) n++;
        // Strictly greater, so the first of equal runs is kept.
        if (n > bestLen) {
            bestPos = i;
            bestLen = n;
        }
    }
    if (bestLen >= 4) t.replace(bestPos, bestLen, "::");
    return t;
}

// Every placement of zero groups, with non-zero groups that carry zero
// digits of their own, against the measure taken on the text.
TEST(Ipv6AdrToString, AgreesWithTheTextMeasureForEveryZeroPattern) {
    const uint16_t fills[] = {0x1, 0xa0, 0x1000, 0xffff, 0x100, 0xbeef, 0x10, 0xf};
    for (unsigned mask = 0; mask < 256; mask++) {
        for (unsigned shift = 0; shift < 8; shift++) {
            uint16_t g[8];
            Ipv6adr a;
            for (int i = 0; i < 8; i++) {
                // Bit i of mask makes group i zero. The shift rotates the fill values through the
                // positions, so the digits next to a run vary too.
                g[i] = (mask >> i) & 1 ? 0 : fills[(unsigned(i) + shift) % 8];
                a.bytes[2 * i] = uint8_t(g[i] >> 8);
                a.bytes[2 * i + 1] = uint8_t(g[i]);
            }
            // This form is printed with a dotted tail, which the text model does not produce.
            if ((mask & 0x1F) == 0x1F && g[5] == 0xffff) continue; // IPv4-mapped form
            EXPECT_EQ(show6(a), compressedByTextMeasure(g)) << std::hex << mask << " " << shift;
        }
    }
}

TEST(IpAdrToString, DispatchesOnFamily) {
    Ipadr a{};
    a.family = IP4;
    a.bytes[0] = 198;
    a.bytes[1] = 51;
    a.bytes[2] = 100;
    a.bytes[3] = 7;
    a.bytes[4] = 0xaa; // beyond the IPv4 address: ignored
    char buf[IPV6_STRLEN];
    EXPECT_STREQ((Ip_AdrToString(&a, buf), buf), "198.51.100.7");

    a.family = IP6;
    a.v6 = v6("fe80::1");
    char *end = Ip_AdrToString(&a, buf);
    EXPECT_STREQ(buf, "fe80::1");
    EXPECT_EQ(end, buf + 7);

    // A value that is neither family must give null, with the buffer left as it was.
    a.family = static_cast<Ipfamily>(2);
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(Ip_AdrToString(&a, buf), nullptr);
    EXPECT_EQ(buf[0], 'x');
}

// The first '.' decides: "192." has it at index 3 and is read as IPv4, "1234." has it at index 4
// and is tried as IPv6, where it fails.
TEST(IpStringToAdr, ChoosesFamilyByDotPosition) {
    const struct {
        const char *text;
        int rc;
        Ipfamily family;
    } cases[] = {
        {"1.2.3.4", 0, IP4},
        {"192.0.2.255", 0, IP4},
        {"::ffff:192.0.2.1", 0, IP6}, // '.' too late: IPv6
        {"2001:db8::", 0, IP6},
        {"1234.1.1.1", -1, IP6}, // no '.' in the first four: tried as IPv6
        {"1.2.3", -1, IP4},
        {"256.1.1.1", -1, IP4},
        {"", -1, IP6},
        {"fe80::1%eth0", -1, IP6},
    };
    for (const auto &c : cases) {
        Ipadr a{};
        // A marker outside the expected families, so that a write on failure shows. In rows with
        // rc -1 the family column is not compared.
        a.family = static_cast<Ipfamily>(7);
        EXPECT_EQ(Ip_StringToAdr(c.text, &a), c.rc) << c.text;
        if (c.rc == 0)
            EXPECT_EQ(a.family, c.family) << c.text;
        else
            EXPECT_EQ(int(a.family), 7) << c.text << ": family left alone on failure";
    }

    Ipadr a{};
    ASSERT_EQ(Ip_StringToAdr("10.20.30.40", &a), 0);
    EXPECT_EQ(a.bytes[0], 10);
    EXPECT_EQ(a.bytes[3], 40);
    ASSERT_EQ(Ip_StringToAdr("2001:db8::7", &a), 0);
    EXPECT_EQ(std::memcmp(a.v6.bytes, v6("2001:db8::7").bytes, 16), 0);
}

TEST(IpStringToAdr, PerFamilyParsersRejectTheOtherFamily) {
    Ipv4adr a4;
    Ipv6adr a6;
    EXPECT_EQ(Ipv4_StringToAdr("::1", &a4), -1);
    EXPECT_EQ(Ipv4_StringToAdr("127.0.0.1", &a4), 0);
    EXPECT_EQ(a4.bytes[0], 127);
    EXPECT_EQ(Ipv6_StringToAdr("127.0.0.1", &a6), -1);
    EXPECT_EQ(Ipv6_StringToAdr("::1", &a6), 0);
    EXPECT_EQ(a6.bytes[15], 1);
}

} // namespace
