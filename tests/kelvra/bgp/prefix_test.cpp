/*
 * Tests how BGP prefixes are read from wire data and converted to and from text. Byte runs are
 * built by hand, walked with an iterator, and compared as lists of text together with the status
 * the walk stopped on, since a null result alone does not tell the end of the data from damage.
 * The multiprotocol walk goes through a plain run first and then continues into the routes of one
 * attribute, which can switch address family on the way. The remaining tests cover the text
 * conversions, including which bytes of the output they leave untouched.
 */
#include "kelvra/bgp/prefix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvra/sys/err.h"
#include "support/fixture.h"

namespace {

using fx::Bytes;
using fx::Writer;

// Read this straight after the call under test, since a later library call may put another code in
// its place.
int status() {
    return Bgp_GetErrStat(nullptr);
}

// Prefix texts of a run, with the status the walk ended on.
struct Walk {
    std::vector<std::string> prefixes;
    int code;
};

// Walks a run in its raw form. The iterator returns an untyped pointer because the element layout
// depends on addPath, so the cast has to follow the same flag that was given to Bgp_StartPrefixes.
Walk walkRaw(Afi afi, const Bytes &run, bool addPath) {
    Prefixiter it{};
    EXPECT_EQ(Bgp_StartPrefixes(&it, afi, SAFI_UNICAST, run.data(), run.size(), addPath), 0);
    Walk w;
    while (const void *p = Bgp_NextPrefix(&it)) {
        char buf[APPFX_STRLEN];
        if (addPath)
            Bgp_ApPrefixToString(afi, static_cast<const ApRawPrefix *>(p), buf);
        else
            Bgp_PrefixToString(afi, static_cast<const RawPrefix *>(p), buf);
        w.prefixes.push_back(buf);
    }
    // The loop ends on null both at the end of the run and at a damaged prefix; only the status
    // tells the two apart.
    w.code = status();
    return w;
}

// Takes the iterator by reference so that the caller can inspect nextAttr and afi afterwards, or
// start from an iterator that has already advanced.
Walk walkMp(Prefixiter &it) {
    Walk w;
    while (Prefix *p = Bgp_NextMpPrefix(&it)) {
        char buf[APPFX_STRLEN];
        if (p->isAddPath)
            Bgp_ApPrefixToString(p->afi, PfxApRaw(p), buf);
        else
            Bgp_PrefixToString(p->afi, PfxRaw(p), buf);
        // Family and path identifier form are taken from each prefix, not from the caller, because
        // they can change between the run and the attribute. The m marks multicast routes, which
        // would otherwise print like unicast ones.
        w.prefixes.push_back(std::string(p->safi == SAFI_MULTICAST ? "m " : "") + buf);
    }
    w.code = status();
    return w;
}

using V = std::vector<std::string>;

TEST(StartPrefixes, RejectsUnsupportedFamilies) {
    const uint8_t data[1] = {0};
    const struct {
        Afi afi;
        Safi safi;
        int code;
    } cases[] = {
        {AFI_IP, SAFI_UNICAST, BGP_ENOERR},
        {AFI_IP6, SAFI_MULTICAST, BGP_ENOERR},
        {Bgp_WireAfi(3), SAFI_UNICAST, BGP_EAFIUNSUP},
        {1, SAFI_UNICAST, BGP_EAFIUNSUP}, // host-order 1 is not the wire AFI on this host
        {AFI_IP, 0, BGP_ESAFIUNSUP},
        {AFI_IP6, 128, BGP_ESAFIUNSUP},
    };
    for (const auto &c : cases) {
        Prefixiter it{};
        // The row's code also gives the return value: a zero code expects 0 and a nonzero one
        // expects -1.
        EXPECT_EQ(Bgp_StartPrefixes(&it, c.afi, c.safi, data, 1, 0), c.code ? -1 : 0);
        EXPECT_EQ(status(), c.code);
    }
}

TEST(NextPrefix, WalksRunsAndReportsDamage) {
    // An element is a width byte followed by just enough address bytes, with a four-byte path
    // identifier in front under add-path. A width of 24 with two bytes left is truncation. The v4
    // row with width 33 supplies the five bytes that width would need, so only the range check can
    // reject it.
    const struct {
        const char *name;
        Afi afi;
        bool addPath;
        Bytes run;
        V want;
        int code;
    } cases[] = {
        {"empty", AFI_IP, false, {}, {}, BGP_ENOERR},
        {"three v4",
         AFI_IP,
         false,
         Writer().prefix4("10.0.0.0/8").prefix4("192.168.1.0/24").prefix4("0.0.0.0/0").take(),
         {"10.0.0.0/8", "192.168.1.0/24", "0.0.0.0/0"},
         BGP_ENOERR},
        {"host bits kept", AFI_IP, false, {12, 10, 0xff}, {"10.255.0.0/12"}, BGP_ENOERR},
        {"cut in last prefix",
         AFI_IP,
         false,
         Writer().prefix4("10.0.0.0/8").u8(24).u8(192).u8(0).take(),
         {"10.0.0.0/8"},
         BGP_ETRUNCPFX},
        {"v4 width 33", AFI_IP, false, {33, 1, 2, 3, 4, 5}, {}, BGP_EBADPFXWIDTH},
        {"v4 width 128", AFI_IP, false, Writer().u8(128).fill(0, 16).take(), {}, BGP_EBADPFXWIDTH},
        {"v6 width 128",
         AFI_IP6,
         false,
         Writer().prefix6("2001:db8::1/128").prefix6("::/0").take(),
         {"2001:db8::1/128", "::/0"},
         BGP_ENOERR},
        {"v6 width 129", AFI_IP6, false, Writer().u8(129).fill(0, 17).take(), {}, BGP_EBADPFXWIDTH},
        {"add-path",
         AFI_IP,
         true,
         Writer().u32(7).prefix4("192.0.2.0/24").u32(4294967295u).prefix4("0.0.0.0/0").take(),
         {"7 192.0.2.0/24", "4294967295 0.0.0.0/0"},
         BGP_ENOERR},
        {"add-path header cut", AFI_IP, true, {0, 0, 0, 1}, {}, BGP_ETRUNCPFX},
        {"add-path prefix cut", AFI_IP, true, {0, 0, 0, 1, 16, 10}, {}, BGP_ETRUNCPFX},
        {"add-path bad width", AFI_IP, true, {0, 0, 0, 1, 40, 1, 2, 3, 4, 5}, {}, BGP_EBADPFXWIDTH},
    };
    for (const auto &c : cases) {
        Walk w = walkRaw(c.afi, c.run, c.addPath);
        EXPECT_EQ(w.prefixes, c.want) << c.name;
        EXPECT_EQ(w.code, c.code) << c.name;
    }
}

TEST(NextPrefix, FailureDoesNotAdvance) {
    const Bytes run = Writer().prefix4("10.0.0.0/8").u8(24).u8(1).take();
    Prefixiter it{};
    ASSERT_EQ(Bgp_StartPrefixes(&it, AFI_IP, SAFI_UNICAST, run.data(), run.size(), 0), 0);
    // The first result is the start of the run itself: raw prefixes point into the caller's
    // buffer, which must stay alive while they are used.
    EXPECT_EQ(Bgp_NextPrefix(&it), run.data());
    // The position after the good prefix. The damaged one asks for three address bytes and has
    // one, so repeated calls must give the same error and leave the iterator here.
    const uint8_t *stuck = it.cur;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Bgp_NextPrefix(&it), nullptr);
        EXPECT_EQ(status(), BGP_ETRUNCPFX);
        EXPECT_EQ(it.cur, stuck);
    }
}

// Shared between the error callback and the test below, since the callback is a plain function and
// cannot capture locals.
std::string lastFunc;
void recordFunc(int, Srcloc *loc, void *) {
    // Either the location or its function name may be null; both cases become an empty string,
    // which matches neither expected name.
    lastFunc = loc && loc->func ? loc->func : "";
}

TEST(NextPrefix, ReportsUnderItsOwnName) {
    Bgp_SetErrFunc(recordFunc, nullptr);
    const uint8_t bad[] = {40};
    Prefixiter it{};
    Bgp_StartPrefixes(&it, AFI_IP, 9, bad, 1, 0);
    EXPECT_EQ(lastFunc, "Bgp_StartPrefixes");
    // Starting succeeds even though the width 40 is too large for IPv4, because widths are
    // examined only when the walk reaches them. The error therefore has to come from
    // Bgp_NextPrefix.
    Bgp_StartPrefixes(&it, AFI_IP, SAFI_UNICAST, bad, 1, 0);
    Bgp_NextPrefix(&it);
    EXPECT_EQ(lastFunc, "Bgp_NextPrefix");
    // The callback is global to the library, so it is taken out again to keep later tests from
    // calling it.
    Bgp_SetErrFunc(nullptr, nullptr);
}

// MP attribute with a next hop, as in an UPDATE.
Bytes mpReach(unsigned afi, unsigned safi, const Bytes &nlri) {
    // The value holds family, subfamily, a next hop preceded by its length, one reserved zero byte
    // and then the routes. The parser has to step over the next hop to find them.
    Bytes v =
        Writer().u16(afi).u8(safi).begin(1).ipv6("2001:db8::ff").end().u8(0).bytes(nlri).take();
    return fx::attribute(0x80, 14, v);
}

Bytes mpUnreach(unsigned afi, unsigned safi, const Bytes &routes) {
    // Withdrawn routes have no next hop, so they follow the subfamily byte directly.
    return fx::attribute(0x80, 15, Writer().u16(afi).u8(safi).bytes(routes).take());
}

// Starts on the plain IPv4 run and attaches the attribute that follows it. The iterator keeps
// pointers into both buffers and copies neither, so the caller must keep them alive during the
// walk. An empty attr becomes null, meaning that nothing follows the run.
Prefixiter mpIter(const Bytes &run, const Bytes &attr, bool addPath) {
    Prefixiter it{};
    EXPECT_EQ(Bgp_StartPrefixes(&it, AFI_IP, SAFI_UNICAST, run.data(), run.size(), addPath), 0);
    it.nextAttr = attr.empty() ? nullptr : attr.data();
    return it;
}

TEST(NextMpPrefix, ContinuesIntoTheMultiprotocolRoutes) {
    const Bytes v4 = Writer().prefix4("10.0.0.0/8").prefix4("172.16.0.0/12").take();
    const Bytes attr = mpReach(2, 1, Writer().prefix6("2001:db8::/32").prefix6("::/0").take());
    Prefixiter it = mpIter(v4, attr, false);
    Walk w = walkMp(it);
    EXPECT_EQ(w.prefixes, (V{"10.0.0.0/8", "172.16.0.0/12", "2001:db8::/32", "::/0"}));
    EXPECT_EQ(w.code, BGP_ENOERR);
    // Moving on to the attribute consumes the link, so its routes cannot be walked twice, and the
    // iterator now carries the attribute's family.
    EXPECT_EQ(it.nextAttr, nullptr);
    EXPECT_EQ(it.afi, AFI_IP6);
}

TEST(NextMpPrefix, DecodedFieldsAndAddPath) {
    const Bytes v4 = Writer().u32(0x01020304).prefix4("192.0.2.0/24").take();
    const Bytes attr = mpUnreach(1, 2, Writer().u32(9).prefix4("198.51.100.0/22").take());
    Prefixiter it = mpIter(v4, attr, true);

    Prefix *p = Bgp_NextMpPrefix(&it);
    ASSERT_NE(p, nullptr);
    // The decoded prefix lives inside the iterator, so its fields have to be checked before the
    // next step can overwrite them.
    EXPECT_EQ(p, &it.pfx);
    EXPECT_EQ(p->isAddPath, 1);
    EXPECT_EQ(Afi(p->afi), AFI_IP);
    EXPECT_EQ(p->safi, SAFI_UNICAST);
    // The path identifier keeps its wire byte order, so it is compared as bytes; as a host integer
    // the value would depend on the machine.
    const uint8_t wirePathId[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(&PfxApRaw(p)->pathId, wirePathId, 4), 0);
    EXPECT_EQ(p->width, 24);
    EXPECT_EQ(p->bytes[0], 192);
    EXPECT_EQ(p->bytes[2], 2);

    // The walk resumes after the prefix taken above, so only the attribute's route remains. Its
    // subfamily 2 is multicast, hence the m in front of the path identifier 9.
    Walk w = walkMp(it);
    EXPECT_EQ(w.prefixes, V{"m 9 198.51.100.0/22"});
    EXPECT_EQ(w.code, BGP_ENOERR);

    // Without ADD_PATH the identifier reads as zero even after one was set.
    const Bytes plain = Writer().prefix4("10.0.0.0/8").take();
    it = mpIter(plain, {}, false);
    // Plants a nonzero identifier first, so the zero expected below must have been written by the
    // call and cannot be left over from initialisation.
    it.pfx.pathId = 0xffffffff;
    p = Bgp_NextMpPrefix(&it);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->isAddPath, 0);
    EXPECT_EQ(uint32_t(p->pathId), 0u);
}

// An exhausted run and one that was empty from the start must behave alike: the first call already
// returns a route from the attribute.
TEST(NextMpPrefix, EmptyRunGoesStraightToTheAttribute) {
    const Bytes attr = mpUnreach(2, 1, Writer().prefix6("2001:db8:1::/48").take());
    Prefixiter it = mpIter({}, attr, false);
    Walk w = walkMp(it);
    EXPECT_EQ(w.prefixes, V{"2001:db8:1::/48"});
    EXPECT_EQ(w.code, BGP_ENOERR);
}

TEST(NextMpPrefix, AttributeFaults) {
    const Bytes v4 = Writer().prefix4("10.0.0.0/8").take();
    Bytes v4Cut = v4;
    // A width of 8 promises one address byte and the run ends there, so the walk fails before it
    // gets to the attribute.
    v4Cut.push_back(8); // width byte without its address byte
    const struct {
        const char *name;
        const Bytes &run;
        Bytes attr;
        int code;
        // Tells whether nextAttr is still set after the fault. A rejected attribute header leaves
        // it in place, as does a fault in the run before it. Once the header is accepted the link
        // is gone, even if the routes then prove damaged, as with width 64 followed by only two
        // bytes.
        bool attrKept;
    } cases[] = {
        {"safi 128", v4, mpUnreach(1, 128, {}), BGP_ESAFIUNSUP, true},
        {"afi 3", v4, mpUnreach(3, 1, {}), BGP_EAFIUNSUP, true},
        {"not mp", v4, fx::attribute(0x40, 1, {0}), BGP_EBADATTRTYPE, true},
        {"too short", v4, fx::attribute(0x80, 15, {0, 1}), BGP_ETRUNCATTR, true},
        {"reach without next hop", v4, fx::attribute(0x80, 14, {0, 2, 1}), BGP_ETRUNCATTR, true},
        {"mp routes damaged", v4, mpUnreach(2, 1, {64, 0x20, 0x01}), BGP_ETRUNCPFX, false},
        {"run damaged first", v4Cut, mpUnreach(2, 1, {}), BGP_ETRUNCPFX, true},
    };
    for (const auto &c : cases) {
        Prefixiter it = mpIter(c.run, c.attr, false);
        Walk w = walkMp(it);
        // The good prefix ahead of the fault must still be delivered in each row, whatever comes
        // after it.
        EXPECT_EQ(w.prefixes, V{"10.0.0.0/8"}) << c.name;
        EXPECT_EQ(w.code, c.code) << c.name;
        EXPECT_EQ(it.nextAttr != nullptr, c.attrKept) << c.name;
    }
}

TEST(PrefixToString, Forms) {
    const struct {
        Afi afi;
        Bytes raw;
        const char *want;
    } cases[] = {
        {AFI_IP, {8, 10}, "10.0.0.0/8"},
        {AFI_IP, {0}, "0.0.0.0/0"},
        {AFI_IP, {32, 255, 255, 255, 255}, "255.255.255.255/32"},
        {AFI_IP, {9, 10, 255}, "10.255.0.0/9"}, // host bits printed as they are
        {AFI_IP6, {0}, "::/0"},
        {AFI_IP6, {32, 0x20, 0x01, 0x0d, 0xb8}, "2001:db8::/32"},
        {AFI_IP6, Writer().u8(128).fill(0xff, 16).take(),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
    };
    for (const auto &c : cases) {
        char buf[PFX_STRLEN];
        char *end =
            Bgp_PrefixToString(c.afi, reinterpret_cast<const RawPrefix *>(c.raw.data()), buf);
        EXPECT_STREQ(buf, c.want);
        // The result points at the terminating zero, which lets a caller append text without
        // measuring the string again.
        EXPECT_EQ(end, buf + std::strlen(c.want));
    }
}

TEST(PrefixToString, LongestTextsFitTheBuffers) {
    const Bytes ap = Writer().u32(4294967295u).u8(128).fill(0xff, 16).take();
    char buf[APPFX_STRLEN];
    char *end =
        Bgp_ApPrefixToString(AFI_IP6, reinterpret_cast<const ApRawPrefix *>(ap.data()), buf);
    EXPECT_STREQ(buf, "4294967295 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");
    // The longest text is 10 digits, a space, 39 address characters and 4 for /128, making 54.
    // With the terminator that is 55, which must equal APPFX_STRLEN exactly.
    EXPECT_EQ(size_t(end - buf) + 1, APPFX_STRLEN);
}

TEST(PrefixToString, UnsupportedFamilyWritesNothing) {
    const Bytes raw = {8, 10};
    const Bytes ap = {0, 0, 0, 1, 8, 10};
    for (Afi afi : {Afi(0), Bgp_WireAfi(3), Afi(1)}) {
        char buf[APPFX_STRLEN];
        // The filler shows whether a refused call touched the buffer. A caller must check for null
        // before using it, because no empty string is written.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(Bgp_PrefixToString(afi, reinterpret_cast<const RawPrefix *>(raw.data()), buf),
                  nullptr);
        EXPECT_EQ(Bgp_ApPrefixToString(afi, reinterpret_cast<const ApRawPrefix *>(ap.data()), buf),
                  nullptr);
        EXPECT_EQ(buf[0], 'x');
    }
}

TEST(StringToPrefix, AcceptsAndRejects) {
    const struct {
        const char *text;
        int rc;
        Afi afi;
        unsigned width;
        Bytes bytes; // the PfxLen(width) stored bytes
    } cases[] = {
        {"10.0.0.0/8", 0, AFI_IP, 8, {10}},
        {"10.0.0.0", 0, AFI_IP, 32, {10, 0, 0, 0}},
        {"10.255.0.0/9", 0, AFI_IP, 9, {10, 255}},
        {"0.0.0.0/0", 0, AFI_IP, 0, {}},
        {"192.0.2.1/+24", 0, AFI_IP, 24, {192, 0, 2}},
        {"192.0.2.1/032", 0, AFI_IP, 32, {192, 0, 2, 1}}, // decimal, not octal
        {"2001:db8::", 0, AFI_IP6, 128, Writer().ipv6("2001:db8::").take()},
        {"2001:db8::/32", 0, AFI_IP6, 32, {0x20, 0x01, 0x0d, 0xb8}},
        {"::ffff:1.2.3.4/96", 0, AFI_IP6, 96, Writer().fill(0, 10).u16(0xffff).take()},
        {"10.0.0.0/33", -1, 0, 0, {}},
        {"::/129", -1, 0, 0, {}},
        {"10.0.0.0/-8", -1, 0, 0, {}},
        {"10.0.0.0/-0", -1, 0, 0, {}},
        {"10.0.0.0/8x", -1, 0, 0, {}},
        {"10.0.0.0/", -1, 0, 0, {}},
        {"10.0.0.0/+", -1, 0, 0, {}},
        {"10.0.0.0/++8", -1, 0, 0, {}},
        {"10.0.0.0/ 8", -1, 0, 0, {}},
        {"10.0.0.0/0x8", -1, 0, 0, {}},
        {"10.0.0.0/99999999999", -1, 0, 0, {}},
        {"10.0.0/8", -1, 0, 0, {}},
        {"1234.0.0.0/8", -1, 0, 0, {}},
        {"", -1, 0, 0, {}},
        {"/8", -1, 0, 0, {}},
        {"fe80::1%eth0/64", -1, 0, 0, {}},
    };
    for (const auto &c : cases) {
        Prefix p;
        // Filling the struct with a known byte makes it visible which fields the parser writes and
        // which it leaves alone.
        std::memset(&p, 0xee, sizeof p);
        ASSERT_EQ(Bgp_StringToPrefix(c.text, &p), c.rc) << c.text;
        // After a failure nothing is promised about the contents of p, so the remaining columns of
        // rejected rows are placeholders.
        if (c.rc != 0) continue;
        EXPECT_EQ(p.isAddPath, 0) << c.text;
        EXPECT_EQ(Afi(p.afi), c.afi) << c.text;
        EXPECT_EQ(p.width, c.width) << c.text;
        ASSERT_EQ(PfxLen(c.width), c.bytes.size()) << c.text;
        EXPECT_EQ(Bytes(p.bytes, p.bytes + c.bytes.size()), c.bytes) << c.text;
        // Fields it does not own are left as they were.
        EXPECT_EQ(p.safi, 0xee) << c.text;
        EXPECT_EQ(uint32_t(p.pathId), 0xeeeeeeeeu) << c.text;
        // The first byte past the prefix must keep the filler, so callers cannot count on zeros
        // there. A full 128-bit prefix has no such byte, and reading it would run past the array.
        if (c.bytes.size() < 16) {
            EXPECT_EQ(p.bytes[c.bytes.size()], 0xee) << c.text;
        }
    }
}

TEST(StringToPrefix, VeryLongTextIsRejected) {
    // Far longer than any valid prefix text, so the length alone must lead to a -1 result.
    std::string text(5000, '1');
    Prefix p;
    EXPECT_EQ(Bgp_StringToPrefix(text.c_str(), &p), -1);
    text = "::" + std::string(200, '0') + "1/64"; // not a valid address either way
    EXPECT_EQ(Bgp_StringToPrefix(text.c_str(), &p), -1);
}

TEST(StringToPrefix, RoundTripsThroughText) {
    // The samples are already in the form the printer produces, with compressed zeros and a dotted
    // tail for the mapped address. Another spelling of the same prefix would parse but fail the
    // string comparison.
    for (const char *t :
         {"203.0.113.0/24", "2001:db8:0:1::/64", "::1/128", "::ffff:192.0.2.0/120"}) {
        Prefix p;
        ASSERT_EQ(Bgp_StringToPrefix(t, &p), 0) << t;
        char buf[PFX_STRLEN];
        Bgp_PrefixToString(p.afi, PfxRaw(&p), buf);
        EXPECT_STREQ(buf, t);
    }
}

} // namespace
