// The value terms end to end: -origin-as, -path-length, -prefix-length,
// -med, -local-pref, -origin, -nexthop, -ext-communities and the large
// communities of -communities and -all-communities. Each route of the
// table below is one UPDATE, or one RIB entry, named by its prefix; a case
// lists the prefixes a filter passes, written by hand from the route's
// attributes. Then the operand files, every diagnostic, and the code the
// terms compile to.
#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// Objects at this level are initialised from top to bottom, and updates and ribs below are built
// during that time from dir and routes. Both must therefore stay above them.
const std::string dir = fx::tempDir();

// AS_PATH from segments (1 AS_SET, 2 AS_SEQUENCE, 3 AS_CONFED_SEQUENCE, 4
// AS_CONFED_SET), 4-byte numbers.
Bytes asPath(const std::vector<std::pair<uint8_t, std::vector<uint32_t>>> &segments) {
    // Each segment is a type byte, the number of ASes (not bytes) and the numbers, so {2, {64500,
    // 3356}} becomes 02 02 and eight more bytes. The one-byte count limits a segment to 255 ASes.
    // Without segments the attribute has an empty value: a path of length 0, which is not the same
    // as no AS_PATH.
    fx::Writer w;
    for (const auto &[type, asns] : segments) {
        w.u8(type).u8(uint8_t(asns.size()));
        for (uint32_t a : asns) w.u32(a);
    }
    return fx::attribute(0x40, 2, w.take());
}

Bytes u32Attr(uint8_t code, uint32_t v) {
    return fx::attribute(code == 4 ? 0x80 : 0x40, code, fx::Writer().u32(v).take());
}
Bytes med(uint32_t v) {
    return u32Attr(4, v);
}
Bytes localPref(uint32_t v) {
    return u32Attr(5, v);
}

// EXTENDED_COMMUNITY from 8-byte values.
Bytes ext(std::vector<uint64_t> values) {
    fx::Writer w;
    for (uint64_t v : values) w.u64(v);
    return fx::attribute(0xC0, 16, w.take());
}

Bytes large(std::vector<std::array<uint32_t, 3>> values) {
    fx::Writer w;
    for (const auto &v : values) w.u32(v[0]).u32(v[1]).u32(v[2]);
    return fx::attribute(0xC0, 32, w.take());
}

Bytes communities(std::vector<std::pair<uint16_t, uint16_t>> values) {
    fx::Writer w;
    for (auto [hi, lo] : values) w.u16(hi).u16(lo);
    return fx::attribute(0xC0, 8, w.take());
}

// attrs leaves the next hops out because their encoding depends on the dump: makeDump adds them as
// NEXT_HOP or as one of two forms of MP_REACH_NLRI.
struct Route {
    std::string prefix;   // IPv6 when it holds ':'
    Bytes attrs;          // without next hops
    std::string nextHops; // IPv4: NEXT_HOP; IPv6: MP_REACH_NLRI, space-separated
};

// The order here is the order of the printed lines, and r0 to r6 below name the routes by
// position. r5 has no attribute but its next hop, and r6 has an AS_PATH without segments, so the
// cases can tell an absent value from a zero one. Extended communities are raw 64-bit values:
// 0x0002FDE800000064 is type 0, subtype 2, AS 0xFDE8 = 65000 and 0x64 = 100, or rt:65000:100.
// 0x0202FA56EA000007 holds a four-octet AS, 0xFA56EA00 = 4200000000, and the number 7.
const std::vector<Route> routes = {
    {"10.0.0.0/24",
     fx::concat({fx::origin(0), asPath({{2, {64500, 3356}}}), med(50), localPref(100),
                 ext({0x0002FDE800000064}), communities({{65000, 1}})}),
     "192.0.2.1"},
    {"10.0.1.0/25",
     fx::concat({fx::origin(1), asPath({{2, {64500, 174, 3356, 15169}}}), localPref(200),
                 ext({0x0202FA56EA000007, 0x0203000000010002}),
                 large({{64500, 1, 100}, {64500, 2, 200}})}),
     "192.0.2.9"},
    {"10.2.0.0/16",
     fx::concat({fx::origin(2), asPath({{2, {64500}}, {1, {65001, 65002}}}), med(0),
                 ext({0x0103C00002010005}), large({{64501, 1, 100}}), communities({{65000, 1}})}),
     "198.51.100.1"},
    {"10.3.0.1/32",
     fx::concat({fx::origin(0), asPath({{3, {65100, 65101}}, {2, {64500, 701}}, {4, {65102}}}),
                 med(4294967295u), localPref(0), ext({0x4300000000000001})}),
     "198.51.100.77"},
    {"2001:db8::/32",
     fx::concat({fx::origin(0), asPath({{2, {64500, 4200000000u}}}), med(10), localPref(100),
                 large({{64500, 1, 300}})}),
     "2001:db8::1 fe80::1"},
    {"10.5.0.0/24", fx::concat({}), "192.0.2.1"},
    {"11.0.0.0/8", fx::concat({fx::origin(0), asPath({})}), "192.0.2.1"},
};

Bytes addresses(const std::string &text) {
    Bytes out;
    std::istringstream in(text);
    for (std::string a; in >> a;) {
        Bytes b = fx::addr6(a);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The routes as BGP4MP messages, or as TABLE_DUMPV2 RIB
// entries of one peer.
std::string makeDump(bool rib) {
    // RIB entries name their peer by its index in the peer table, so the table must be the first
    // record. The UPDATE dump needs none and starts empty.
    Bytes dump = rib ? fx::peerIndexTable({{"192.0.2.1", 64500, true}}) : Bytes{};
    for (const Route &r : routes) {
        const bool v6 = r.prefix.find(':') != std::string::npos;
        Bytes nlri =
            v6 ? fx::Writer().prefix6(r.prefix).take() : fx::Writer().prefix4(r.prefix).take();
        Bytes attrs = r.attrs;
        // An IPv4 next hop is a NEXT_HOP attribute in both dumps. An IPv6 one goes into
        // MP_REACH_NLRI: a RIB entry holds just the next hops, as the record itself names the
        // prefix, while an UPDATE needs the full attribute with address family 2 (IPv6),
        // subsequent family 1 (unicast) and the prefix.
        if (!v6)
            attrs = fx::concat({attrs, fx::nextHop(r.nextHops)});
        else if (rib)
            attrs = fx::concat({attrs, fx::mpReachAbbrev(addresses(r.nextHops))});
        else
            attrs = fx::concat({attrs, fx::mpReachFull(2, 1, addresses(r.nextHops), nlri)});
        Bytes record;
        // Record subtype 2 is RIB_IPV4_UNICAST and 4 is RIB_IPV6_UNICAST. The entry refers to peer
        // 0, the only one in the table. In an IPv6 UPDATE the plain NLRI field stays empty, as the
        // prefix is already in MP_REACH_NLRI.
        if (rib)
            record =
                fx::ribRecord(v6 ? 4 : 2, r.prefix, {fx::ribEntry({0, 1600000000, {}, attrs})});
        else
            record = fx::bgp4mpRecord(
                {}, fx::bgpMessage(fx::UPDATE, fx::updateBody({}, attrs, v6 ? Bytes{} : nlri)),
                1600000000);
        dump = fx::concat({dump, record});
    }
    std::string path = dir + (rib ? "/values.rib.mrt" : "/values.upd.mrt");
    fx::writeFile(path, dump);
    return path;
}

const std::string updates = makeDump(false), ribs = makeDump(true);

fx::RunResult sift(const std::vector<std::string> &args) {
    auto r = fx::run(MRTSIFT_BIN, args, "", "", "mrtsift");
    fx::replaceAll(r.err, dir, "D");
    return r;
}

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += w + " ";
    return s;
}

// The prefix field of every line printed.
std::vector<std::string> passing(const std::vector<std::string> &filter, bool rib) {
    std::vector<std::string> args = {rib ? ribs : updates};
    args.insert(args.end(), filter.begin(), filter.end());
    auto r = sift(args);
    EXPECT_EQ(r.err, "") << joined(filter);
    EXPECT_EQ(r.status, 0) << joined(filter);
    std::vector<std::string> v;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // The prefix is the text between the first and the second '|'. On a line without any, find
        // returns npos and npos + 1 is 0, so the whole line is returned and shows up as a
        // mismatch.
        size_t a = line.find('|') + 1;
        v.push_back(line.substr(a, line.find('|', a) - a));
    }
    return v;
}

// selected is compared as an ordered list, so its prefixes must stand in the order of routes.
struct Selection {
    std::vector<std::string> words;
    std::vector<std::string> selected;
};

void expectSelections(const std::vector<Selection> &cases) {
    for (bool rib : {false, true}) {
        SCOPED_TRACE(rib ? "RIB entries" : "UPDATE messages");
        for (const auto &c : cases) EXPECT_EQ(passing(c.words, rib), c.selected) << joined(c.words);
    }
}

const std::string r0 = "10.0.0.0/24", r1 = "10.0.1.0/25", r2 = "10.2.0.0/16", r3 = "10.3.0.1/32",
                  r4 = "2001:db8::/32", r5 = "10.5.0.0/24", r6 = "11.0.0.0/8";

// r3 has the path (65100 65101) 64500 701 [65102]; the closing confederation set is skipped, so
// its origin is 701 and 65102 finds nothing. The full range 0-4294967295 leaves out r5, which has
// no AS_PATH, and r6, whose path is empty. A term without a value to test fails, so -not lets both
// of them through.
TEST(MrtsiftValueTerms, OriginAs) {
    expectSelections({
        {{"-origin-as", "3356"}, {r0}},
        {{"-origin-as", "15169"}, {r1}},
        {{"-origin-as", "64500"}, {}}, // first, never last
        // Any AS of a final AS_SET; confederation segments are passed over.
        {{"-origin-as", "65001"}, {r2}},
        {{"-origin-as", "65002"}, {r2}},
        {{"-origin-as", "701"}, {r3}},
        {{"-origin-as", "65102"}, {}},
        {{"-origin-as", "AS4200000000"}, {r4}},
        {{"-origin-as", "(", "3356", "701", "15169", ")"}, {r0, r1, r3}},
        // Range edges, and ranges that overlap or touch.
        {{"-origin-as", "3357-15169"}, {r1}},
        {{"-origin-as", "3356-3356"}, {r0}},
        {{"-origin-as", "(", "702-3355", "15170-65000", ")"}, {}},
        {{"-origin-as", "(", "1-700", "700-701", "702-3356", ")"}, {r0, r3}},
        {{"-origin-as", "0-4294967295"}, {r0, r1, r2, r3, r4}},
        {{"-origin-as", "()"}, {}},
        {{"-not", "-origin-as", "3356"}, {r1, r2, r3, r4, r5, r6}},
    });
}

// Lengths behind the expected lists: r0 2, r1 4, r2 1 + 1 for its set = 2, r3 2, r4 2 and r6 0. An
// absent value fails != as well as =, and only -not in front of the term selects it: -not -med -ge
// 0 finds r1, r5 and r6, the routes without MED. Ranges include both ends. The cases at 0, 128 and
// 4294967295 hold the edges, where a bound moved by one could wrap around: < 0 must select
// nothing.
TEST(MrtsiftValueTerms, Comparisons) {
    expectSelections({
        // Path length: an AS_SET counts one, confederation segments nothing.
        {{"-path-length", "=", "2"}, {r0, r2, r3, r4}},
        {{"-path-length", "-eq", "4"}, {r1}},
        {{"-path-length", "0"}, {r6}},
        {{"-path-length", "<", "2"}, {r6}},
        {{"-path-length", "-gt", "2"}, {r1}},
        {{"-path-length", "!=", "2"}, {r1, r6}}, // no AS_PATH fails
        {{"-path-length", "1-3"}, {r0, r2, r3, r4}},
        // Prefix length; IPv6 prefixes too.
        {{"-prefix-length", ">=", "25"}, {r1, r3, r4}},
        {{"-prefix-length", "-le", "16"}, {r2, r6}},
        {{"-prefix-length", "<", "0"}, {}},
        {{"-prefix-length", ">", "128"}, {}},
        {{"-prefix-length", "32"}, {r3, r4}},
        {{"-prefix-length", "-ne", "24-32"}, {r2, r6}},
        // MED: a message without one fails every comparison.
        {{"-med", "=", "0"}, {r2}},
        {{"-med", "!=", "50"}, {r2, r3, r4}},
        {{"-med", "-lt", "50"}, {r2, r4}},
        {{"-med", "<=", "50"}, {r0, r2, r4}},
        {{"-med", ">", "4294967294"}, {r3}},
        {{"-med", ">=", "4294967295"}, {r3}},
        {{"-med", "10-50"}, {r0, r4}},
        {{"-med", "=", "11-49"}, {}},
        {{"-not", "-med", "-ge", "0"}, {r1, r5, r6}},
        {{"-local-pref", "100"}, {r0, r4}},
        {{"-local-pref", "-ge", "100"}, {r0, r1, r4}},
        {{"-local-pref", "=", "0"}, {r3}},
        {{"-local-pref", "!=", "100"}, {r1, r3}},
        {{"-origin", "igp"}, {r0, r3, r4, r6}},
        {{"-origin", "EGP"}, {r1}},
        {{"-origin", "incomplete"}, {r2}},
    });
}

TEST(MrtsiftValueTerms, NextHopsAndExtendedCommunities) {
    expectSelections({
        {{"-nexthop", "192.0.2.1"}, {r0, r5, r6}},
        {{"-nexthop", "198.51.100.0/24"}, {r2, r3}},
        {{"-nexthop", "198.51.100.77/32"}, {r3}},
        {{"-nexthop", "2001:db8::1"}, {r4}},
        {{"-nexthop", "fe80::/10"}, {r4}}, // the link-local next hop
        {{"-nexthop", "2001:db8::2"}, {}},
        {{"-nexthop", "(", "192.0.2.9", "::/0", ")"}, {r1, r4}},
        {{"-nexthop", "0.0.0.0/0"}, {r0, r1, r2, r3, r5, r6}},
        {{"-nexthop", "()"}, {}},
        // Two-octet AS route targets match either AS encoding.
        {{"-ext-communities", "rt:65000:100"}, {r0}},
        {{"-ext-communities", "RT:4200000000:7"}, {r1}},
        {{"-ext-communities", "soo:1:2"}, {r1}},
        {{"-ext-communities", "rt:1:2"}, {}},
        {{"-ext-communities", "soo:192.0.2.1:5"}, {r2}},
        {{"-ext-communities", "rt:192.0.2.1:5"}, {}},
        {{"-ext-communities", "0x4300:1"}, {r3}},
        {{"-ext-communities", "0x0002:fde800000064"}, {r0}},
        {{"-ext-communities", "(", "0x0002:fde80065", "soo:192.0.2.1:5", "rt:65000:100", ")"},
         {r0, r2}},
        {{"-ext-communities", "()"}, {}},
    });
}

// An item of -all-communities need not have a community to itself: 64500:1:100 in r1 satisfies
// both 64500:*:100 and 64500:1:*. A two-part operand is not a shortened large one: in the list
// with 64500:1, r1 and r4 come from 64500:*:* alone.
TEST(MrtsiftValueTerms, LargeCommunities) {
    expectSelections({
        {{"-communities", "64500:1:100"}, {r1}},
        {{"-communities", "64500:*:100"}, {r1}},
        {{"-communities", "*:1:100"}, {r1, r2}},
        {{"-communities", "64500:*:*"}, {r1, r4}},
        {{"-communities", "*:*:300"}, {r4}},
        {{"-communities", "64500:1:*"}, {r1, r4}},
        {{"-communities", "4294967295:1:100"}, {}},
        // Mixed with standard communities, which match COMMUNITY only.
        {{"-communities", "(", "65000:1", "*:*:300", ")"}, {r0, r2, r4}},
        {{"-communities", "(", "64500:1", "64500:*:*", ")"}, {r1, r4}},
        {{"-all-communities", "(", "64500:1:100", "64500:2:*", ")"}, {r1}},
        {{"-all-communities", "(", "64500:*:100", "64500:1:*", ")"}, {r1}},
        {{"-all-communities", "(", "64500:*:*", "*:*:300", ")"}, {r4}},
        {{"-all-communities", "(", "64500:1:100", "64500:3:*", ")"}, {}},
        {{"-all-communities", "(", "65000:1", "64501:1:100", ")"}, {r2}},
        {{"-all-communities", "(", "65000:1", "64500:1:100", ")"}, {}},
    });
}

// Terms side by side mean the same as -and, as the two rows that give r0 show. In the row with igp
// or egp, the group selects r0, r1, r3, r4 and r6; taking away length 2 (r0, r2, r3, r4) leaves r1
// and r6. The negated group covers r0, r1, r5 and r6 by next hop and r3 by community, which leaves
// r2 and r4.
TEST(MrtsiftValueTerms, CombinedWithTheOperators) {
    expectSelections({
        {{"-origin-as", "3356", "-or", "-med", "0"}, {r0, r2}},
        {{"-prefix-length", "-lt", "25", "-and", "-local-pref", "100"}, {r0}},
        {{"-prefix-length", "-lt", "25", "-local-pref", "100"}, {r0}},
        {{"(", "-origin", "igp", "-or", "-origin", "egp", ")", "-and", "-not", "-path-length", "2"},
         {r1, r6}},
        {{"!", "(", "-nexthop", "192.0.2.0/24", "-or", "-ext-communities", "0x4300:1", ")"},
         {r2, r4}},
        {{"-communities", "*:*:300", "-or", "(", "-origin-as", "701", "-med", ">", "4", ")"},
         {r3, r4}},
        {{"-exact", "10.2.0.0/16", "-or", "-path-length", "4"}, {r1, r2}},
    });
}

// A route that crossed a two-octet AS speaker: AS_PATH holds AS_TRANS
// where AS4_PATH holds the real numbers, and the effective path merges
// the two; so do the origin and the length.
TEST(MrtsiftValueTerms, EffectivePathOfATwoOctetMessage) {
    fx::Writer as4;
    as4.u8(2).u8(2).u32(4200000001u).u32(4200000002u);
    // Three ASes in AS_PATH against two in AS4_PATH: the merge keeps the first 3 - 2 = 1 and
    // appends the AS4_PATH, which gives 64500 4200000001 4200000002. Hence the origin 4200000002
    // and the length 3, with 23456 (AS_TRANS) gone.
    Bytes attrs = fx::concat({fx::origin(0), fx::asPath2({64500, 23456, 23456}),
                              fx::attribute(0xC0, 17, as4.take()), fx::nextHop("192.0.2.1")});
    fx::Bgp4mpSpec spec;
    spec.subtype = 1; // BGP4MP_MESSAGE: two-octet AS numbers
    Bytes nlri = fx::Writer().prefix4("10.7.0.0/24").take();
    std::string path = dir + "/as2.mrt";
    fx::writeFile(
        path, fx::bgp4mpRecord(spec, fx::bgpMessage(fx::UPDATE, fx::updateBody({}, attrs, nlri))));
    struct Case {
        std::vector<std::string> words;
        bool passes;
    } cases[] = {
        {{"-origin-as", "4200000002"}, true},
        {{"-origin-as", "23456"}, false},
        {{"-path-length", "3"}, true},
        {{"-path-length", "-gt", "3"}, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {path};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = sift(args);
        EXPECT_EQ(r.out.empty(), !c.passes) << joined(c.words);
        EXPECT_EQ(r.err, "") << joined(c.words);
    }
}

// A RIB entry whose attribute list is damaged part of the way: the terms
// see the attributes in front of the damage, whether the entry is rebuilt
// (a term of MP_REACH_NLRI makes it so) or answered from its attributes.
TEST(MrtsiftValueTerms, DamagedRibEntryReadsAsRebuilt) {
    const Bytes cut = {0x40, 5, 10, 0, 0}; // LOCAL_PREF claiming 10 bytes, holding 2
    // The damaged attribute must come last, so that ORIGIN, AS_PATH, MED and NEXT_HOP in front of
    // it can still be read.
    Bytes dump = fx::concat({
        fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
        fx::ribRecord(2, "10.8.0.0/16",
                      {fx::ribEntry({0,
                                     1600000000,
                                     {},
                                     fx::concat({fx::origin(1), asPath({{2, {64500, 3356}}}),
                                                 med(7), fx::nextHop("192.0.2.1"), cut})})}),
    });
    std::string path = dir + "/damaged.mrt";
    fx::writeFile(path, dump);
    // Of the form X or not X, so it is true for each entry and cannot change the selection. It
    // only adds a term that has the entry rebuilt first.
    const std::vector<std::string> rebuilt = {
        "-and", "(", "-attr", "MP_REACH_NLRI", "-or", "!", "-attr", "MP_REACH_NLRI", ")"};
    // LOCAL_PREF lies in the damage: absent for every term.
    const struct {
        std::vector<std::string> filter;
        bool passes;
    } cases[] = {
        {{"-origin", "egp"}, true},
        {{"-med", "7"}, true},
        {{"-local-pref", "0"}, false},
        {{"-origin-as", "3356"}, true},
        {{"-not", "-local-pref", "-ge", "0"}, true},
    };
    // Each filter runs plain and then with the addition, and both runs must agree in output,
    // errors and status. The error text itself is not fixed here, only that it does not depend on
    // how the entry was read.
    for (const auto &c : cases) {
        std::vector<std::string> args = {path};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        auto a = sift(args);
        args.insert(args.end(), rebuilt.begin(), rebuilt.end());
        auto b = sift(args);
        EXPECT_EQ(a.out, b.out) << joined(c.filter);
        EXPECT_EQ(a.out.empty(), !c.passes) << joined(c.filter);
        EXPECT_EQ(a.err, b.err) << joined(c.filter);
        EXPECT_EQ(a.status, b.status) << joined(c.filter);
    }
}

TEST(MrtsiftValueTerms, ListFiles) {
    // Entries may be separated by blanks or newlines, with comments of both C++ kinds between
    // them. Each entry finds one route: 3356 r0, 15169 r1, 65001-65001 r2 and AS701 r3.
    std::string asns = fx::putText(dir, "asns.txt",
                                   "// customer cone\n3356 15169\n/* a range */ 65001-65001\n"
                                   "AS701\n");
    std::string hops =
        fx::putText(dir, "hops.txt", "192.0.2.9 // a comment\nfe80::/10\n\n198.51.100.77/32\n");
    std::string exts = fx::putText(dir, "exts.txt", "soo:192.0.2.1:5 /* x */\nrt:65000:100\n");
    // Blanks around the colons are accepted in a file: the first entry is 64500:*:300, which finds
    // r4. The standard community on the next line finds r0 and r2.
    std::string lcs = fx::putText(dir, "large.txt", "64500 : * : 300\n65000:1 // standard\n");
    // A file of nothing but comments is an empty list, not an error, and matches no route, like
    // the operand ().
    std::string empty = fx::putText(dir, "empty.txt", "// nothing\n");
    expectSelections({
        {{"-origin-as", asns}, {r0, r1, r2, r3}},
        {{"-nexthop", hops}, {r1, r3, r4}},
        {{"-ext-communities", exts}, {r0, r2}},
        {{"-communities", lcs}, {r0, r2, r4}},
        {{"-origin-as", empty}, {}},
        {{"-nexthop", empty}, {}},
    });
}

// A word that is no operator is read as the value, which is why =< is reported as a bad number.
// After < only a single number is taken, not a range. A four-octet AS or an IPv4 address fills 4
// of the 6 bytes behind type and subtype, which leaves 2 for the number, so 65536 is the first
// value refused.
TEST(MrtsiftValueTerms, WordErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"-origin-as"}, "Unexpected match expression end after '-origin-as'"},
        {{"-origin-as", "x"}, "-origin-as: x: Expected AS number (0 to 4294967295) or range 'N-M'"},
        {{"-origin-as", "4294967296"},
         "-origin-as: 4294967296: Expected AS number (0 to 4294967295) or range 'N-M'"},
        {{"-origin-as", "-5"},
         "-origin-as: -5: Expected AS number (0 to 4294967295) or range 'N-M'"},
        {{"-origin-as", "5-"}, "-origin-as: 5-: Expected AS number (0 to 4294967295) after '-'"},
        {{"-origin-as", "9-8"}, "-origin-as: 9-8: AS number range ends before it starts"},
        {{"-med"}, "Unexpected match expression end after '-med'"},
        {{"-med", "<"}, "Unexpected match expression end after '<'"},
        {{"-med", "<", "x"}, "-med: x: Expected a number from 0 to 4294967295"},
        {{"-med", "=<", "5"}, "-med: =<: Expected a number from 0 to 4294967295"},
        {{"-med", "<", "1-2"}, "-med: 1-2: Expected a number from 0 to 4294967295"},
        {{"-local-pref", "4294967296"},
         "-local-pref: 4294967296: Expected a number from 0 to 4294967295"},
        {{"-prefix-length", "129"}, "-prefix-length: 129: Expected a number from 0 to 128"},
        {{"-path-length", "5-3"}, "-path-length: 5-3: Range ends before it starts"},
        {{"-origin", "igpx"}, "-origin: igpx: Expected igp, egp or incomplete"},
        {{"-nexthop", "192.0.2.300"},
         "-nexthop: 192.0.2.300: Expected IPv4 or IPv6 address or prefix"},
        {{"-nexthop", "(", "10.0.0.0/33", ")"},
         "-nexthop: 10.0.0.0/33: Expected IPv4 or IPv6 address or prefix"},
        {{"-ext-communities", "65000:1"},
         "-ext-communities: 65000:1: Expected 'rt:', 'soo:' or '0x' extended community"},
        {{"-ext-communities", "rt:65000"},
         "-ext-communities: rt:65000: Expected 'ASN:N' or 'IPv4:N' after the community kind"},
        {{"-ext-communities", "rt:4200000000:65536"},
         "-ext-communities: rt:4200000000:65536: Expected a number below 65536 after a four-octet "
         "ASN"},
        {{"-ext-communities", "soo:1.2.3:1"},
         "-ext-communities: soo:1.2.3:1: Bad IPv4 address of the global administrator"},
        {{"-ext-communities", "soo:1.2.3.4:65536"},
         "-ext-communities: soo:1.2.3.4:65536: Expected a number below 65536 after an IPv4 "
         "address"},
        {{"-ext-communities", "0x10203:1"},
         "-ext-communities: 0x10203:1: Expected '0xTTSS:HEX' with 1 to 4 hexadecimal digits of "
         "type "
         "and subtype"},
        {{"-ext-communities", "0x0002:1234567890abc"},
         "-ext-communities: 0x0002:1234567890abc: Expected 1 to 12 hexadecimal digits of value "
         "after ':'"},
        {{"-communities", "1:2:3:4"},
         "-communities: 1:2:3:4: Expected numeric value or '*' for LARGE_COMMUNITY second local "
         "data "
         "part"},
        {{"-communities", "4294967296:1:1"},
         "-communities: 4294967296:1:1: Expected numeric value or '*' for LARGE_COMMUNITY global "
         "administrator"},
        {{"-all-communities", "1::1"},
         "-all-communities: 1::1: Expected numeric value or '*' for LARGE_COMMUNITY first local "
         "data part"},
        {{"-communities", "*:*:*"},
         "-communities: *:*:*: At least one part of a LARGE_COMMUNITY must be defined"},
    };
    for (const auto &c : cases) {
        // A valid dump is given in each case, so empty output and status 1 show that a bad filter
        // ends the run before any record is printed.
        std::vector<std::string> args = {updates};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = sift(args);
        EXPECT_EQ(r.err, "mrtsift: ERROR: " + c.message + "\n") << joined(c.words);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(MrtsiftValueTerms, FileErrors) {
    struct Case {
        std::string term;
        std::string contents;
        std::string diagnostic; // after the file name
    } cases[] = {
        {"-origin-as", "3356\n// fine\n  70x1\n",
         "3: ERROR: 70x1: Expected AS number (0 to 4294967295) or range 'N-M'"},
        {"-origin-as", "1 2\n3-1\n", "2: ERROR: 3-1: AS number range ends before it starts"},
        {"-origin-as", std::string("1\n2\0\n3", 5), "2: ERROR: NUL byte (0x00) found in text"},
        {"-nexthop", "10.0.0.1\n\n10.0.0.0/40\n",
         "3: ERROR: 10.0.0.0/40: Expected IPv4 or IPv6 address or prefix"},
        {"-nexthop", "fe80::1\nfe80::g\n",
         "2: ERROR: fe80::g: Expected IPv4 or IPv6 address or prefix"},
        {"-ext-communities", "rt:1:1\nsoo:x:1\n",
         "2: ERROR: soo:x:1: Bad ASN of the global administrator"},
        {"-communities", "1:2:3\n1:2:x\n",
         "2: ERROR: 1:2:x: Expected numeric value or '*' for LARGE_COMMUNITY second local data "
         "part"},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string name = "bad" + std::to_string(n++) + ".txt";
        std::string path = fx::putText(dir, name, c.contents);
        auto r = sift({updates, c.term, path});
        EXPECT_EQ(r.err, "D/" + name + ":" + c.diagnostic +
                             "\n\nmrtsift: Terminating on unrecoverable parsing error.\n")
            << c.contents;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// Fixes the instructions themselves, so a change in the generated code shows up even if the
// results stay the same. Numeric comparisons become one RANGE test: the low digit of its operand
// tells the quantity (0 prefix length, 1 path length, 2 MED, 3 LOCAL_PREF), and 0x80 is added for
// an inequality, so LOCAL_PREF != 5 has 0x83. An empty list becomes LOADU 0, a constant failure.
// With next hops of one address family, LOADN stands in for the other family's list.
TEST(MrtsiftValueTerms, Code) {
    using P = std::vector<std::string>;
    // With both community kinds, -communities leaves the block by CPASS at the first hit and
    // otherwise ends with LOADU 0, while -all-communities fails by ORFAIL at the first miss and
    // otherwise ends with LOADU 1.
    struct Case {
        std::vector<std::string> words;
        P prog;
    } cases[] = {
        {{"-origin-as", "3356"}, {"LOADK K[0]", "ORIGAS", "ORFAIL", "END"}},
        {{"-origin-as", "()"}, {"LOADU 0", "ORFAIL", "END"}},
        {{"-med", "<", "5"}, {"LOADK K[0]", "RANGE 0x02", "ORFAIL", "END"}},
        {{"-local-pref", "!=", "5"}, {"LOADK K[0]", "RANGE 0x83", "ORFAIL", "END"}},
        {{"-prefix-length", "24"}, {"LOADK K[0]", "RANGE 0x00", "ORFAIL", "END"}},
        {{"-path-length", "-ne", "1-2"}, {"LOADK K[0]", "RANGE 0x81", "ORFAIL", "END"}},
        {{"-origin", "incomplete"}, {"ORIGIN 0x02", "ORFAIL", "END"}},
        {{"-nexthop", "10.0.0.1"}, {"LOADK K[0]", "LOADN", "NHOP", "ORFAIL", "END"}},
        {{"-nexthop", "(", "::1", "10.0.0.1", ")"},
         {"LOADK K[1]", "LOADK K[0]", "NHOP", "ORFAIL", "END"}},
        {{"-ext-communities", "rt:1:1"}, {"LOADK K[0]", "XCOMTC", "ORFAIL", "END"}},
        {{"-communities", "1:1:1"}, {"LOADK K[0]", "LCOMTC", "ORFAIL", "END"}},
        {{"-all-communities", "1:*:1"}, {"LOADK K[0]", "ALCOMT", "ORFAIL", "END"}},
        // Both kinds: a block that the first deciding test leaves.
        {{"-communities", "(", "1:1", "1:1:1", ")"},
         {"BLK", "LOADK K[0]", "COMTCH", "CPASS", "LOADK K[1]", "LCOMTC", "CPASS", "LOADU 0",
          "ENDBLK", "ORFAIL", "END"}},
        {{"-all-communities", "(", "1:1", "1:1:1", ")"},
         {"BLK", "LOADK K[0]", "ACOMTC", "ORFAIL", "LOADK K[1]", "ALCOMT", "ORFAIL", "LOADU 1",
          "ENDBLK", "ORFAIL", "END"}},
        {{"-med", "1", "-or", "-not", "-origin", "igp"},
         {"LOADK K[0]", "RANGE 0x02", "CPASS", "ORIGIN 0x00", "ORPASS", "LOADU 1", "CFAIL", "END"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--dump-bytecode", "--"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = sift(args);
        EXPECT_EQ(fx::programOf(r.err), c.prog) << joined(c.words) << "\n" << r.err;
        EXPECT_EQ(r.status, 0);
    }
    // The operand comments name the quantity and the ORIGIN value.
    auto r = sift({"--dump-bytecode", "--", "-local-pref", "!=", "5", "-origin", "egp"});
    // The second column is the instruction word, opcode in the low byte and operand in the high
    // byte: 0x831d is opcode 0x1d, RANGE, with 0x83, and 0x011e is ORIGIN with 1. Names are padded
    // to six characters, so the spaces behind END belong to the expected text. Each of the two
    // terms ends in its own ORFAIL, so the first that fails decides.
    EXPECT_EQ(r.err, "00001: 0x0004 LOADK  K[0]\n"
                     "00002: 0x831d RANGE  0x83                          ; LOCAL_PREF outside\n"
                     "00003: 0x000c ORFAIL\n"
                     "00004: 0x011e ORIGIN 0x01                          ; EGP\n"
                     "00005: 0x000c ORFAIL\n"
                     "00006: 0x0019 END   \n");
}

} // namespace
