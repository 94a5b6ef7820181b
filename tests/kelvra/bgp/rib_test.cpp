/*
 * Feeds a RIB entry, made of a prefix and an encoded attribute list, to the rebuild call and
 * compares the UPDATE message that comes out byte for byte with one assembled from fixture parts.
 * `makePfx` and `field` prepare the input, `encoded` and `update` the expected message, and `Msg`
 * holds the result and releases it. Besides the bytes, the tests check the message's flags and its
 * table of attribute offsets. The check calls, which build nothing, are run on the same entries
 * and must agree with the rebuild. The error handler and the last status are library state shared
 * by the tests, so a test that installs a handler takes it off again.
 */
#include "kelvra/bgp/rib.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kelvra/bgp/attribute.h"
#include "kelvra/base/mem.h"
#include "kelvra/sys/err.h"
#include "support/mrtfixture.h"

using fx::Bytes;

namespace {

int status() {
    return Bgp_GetErrStat(nullptr);
}

// Slots of the offset table, in table order.
enum { S_ORIGIN, S_ASPATH, S_NEXTHOP, S_ATOMIC, S_AGGR, S_COMM, S_MPREACH, S_MPUNREACH };

Prefix makePfx(std::string_view cidr, uint8_t safi = 1, std::optional<uint32_t> pathId = {}) {
    Prefix p{};
    bool v6 = cidr.find(':') != std::string_view::npos;
    p.afi = v6 ? AFI_IP6 : AFI_IP;
    p.safi = safi;
    Bytes enc = v6 ? fx::Writer().prefix6(cidr).take() : fx::Writer().prefix4(cidr).take();
    p.width = enc[0];
    std::memcpy(p.bytes, enc.data() + 1, enc.size() - 1);
    if (pathId) {
        p.isAddPath = 1;
        // The path id is held in network byte order, so that 0x01020304 lies in memory as 01 02 03
        // 04, just as it appears in front of the prefix in the message.
        uint32_t wire = htonl(*pathId);
        std::memcpy(reinterpret_cast<uint8_t *>(&p) + offsetof(Prefix, pathId), &wire, 4);
    }
    return p;
}

// Encoded prefix as the rebuilt message must carry it.
Bytes encoded(std::string_view cidr, std::optional<uint32_t> pathId = {}) {
    fx::Writer w;
    if (pathId) w.u32(*pathId);
    if (cidr.find(':') != std::string_view::npos)
        w.prefix6(cidr);
    else
        w.prefix4(cidr);
    return w.take();
}

// Attribute list as an entry stores it, behind its own 2-byte length. The rebuild gets only a
// pointer, so this length is what tells it where the list ends. Callers pass `.data()` of the
// temporary, which lives until the end of the full expression; keeping that pointer for a later
// statement would leave it dangling.
Bytes field(const Bytes &attrs) {
    return fx::Writer().u16(unsigned(attrs.size())).bytes(attrs).take();
}

// Expected UPDATE with an empty withdrawn section. `nlri` is the trailing IPv4 section; IPv6
// routes travel inside `attrs` instead, in MP_REACH_NLRI.
Bytes update(const Bytes &attrs, const Bytes &nlri = {}) {
    return fx::bgpMessage(fx::UPDATE, fx::updateBody({}, attrs, nlri));
}

// Owns one rebuilt message and clears it on scope exit, also when an ASSERT leaves the test early.
// The destructor runs as well on messages that were never built or were already cleared by hand.
// Do not copy it: both copies would clear the same buffer.
struct Msg {
    Bgpmsg m{};
    ~Msg() { Bgp_ClearMsg(&m); }
    Bytes bytes() const {
        if (!m.buf) return {};
        // The length comes from the big-endian field in bytes 16 and 17 of the BGP header, behind
        // the 16-byte marker, so the comparison covers the whole message and also proves that the
        // length field is right.
        return Bytes(m.buf, m.buf + (m.buf[16] << 8 | m.buf[17]));
    }
};

const Bytes nh6 = fx::addr6("2001:db8::1");
// 4200000000 does not fit in two bytes, so this path needs the 4-byte AS encoding, which the
// BGPF_AS4 flag on the rebuilt message announces.
const Bytes v4attrs =
    fx::concat({fx::origin(0), fx::asPath4({64500, 4200000000u}), fx::nextHop("192.0.2.1")});

TEST(RibRebuild, Ipv4EntryKeepsItsAttributesAndCarriesThePrefixAsNlri) {
    Prefix pfx = makePfx("10.20.0.0/15");
    Msg msg;
    ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(v4attrs).data(), &msg.m, BGPF_RIBV2), 0);
    EXPECT_EQ(msg.bytes(), update(v4attrs, encoded("10.20.0.0/15")));
    EXPECT_EQ(msg.m.flags, BGPF_AS4);
    size_t originSize = fx::origin(0).size();
    size_t pathSize = fx::asPath4({64500, 4200000000u}).size();
    for (size_t i = 0; i < BGP_ATTRTAB_LEN; i++) {
        // Offsets count from the first attribute, not from the start of the message, so ORIGIN
        // sits at 0. 0xFFFE marks a slot whose attribute the message does not contain.
        uint16_t want = i == S_ORIGIN    ? 0
                        : i == S_ASPATH  ? uint16_t(originSize)
                        : i == S_NEXTHOP ? uint16_t(originSize + pathSize)
                                         : 0xFFFE;
        EXPECT_EQ(msg.m.attrOffs[i], want) << "slot " << i;
    }
}

// An entry may hold MP_REACH_NLRI as just a next hop length and next hop, or in the full form.
// Either way the message must carry the full form with the entry's prefix as its NLRI; the
// 2001:db8:99::/48 stored in one case must vanish.
TEST(RibRebuild, MpReachIsRewrittenIntoTheUpdateForm) {
    Bytes origin = fx::origin(2);
    // Placed behind MP_REACH_NLRI so that it has to move when that attribute changes size. In the
    // first case the abbreviated attribute takes 20 bytes and the rebuilt one 31, so this one
    // moves from offset 24 to 35.
    Bytes lc = fx::attribute(0xC0, 32, Bytes(12, 7));
    Bytes nh6ll = fx::concat({nh6, fx::addr6("fe80::1")});
    struct Case {
        const char *name;
        uint8_t safi;
        std::optional<uint32_t> pathId;
        Bytes mpReach; // as the entry holds it
        Bytes hops;    // next hops the rebuilt attribute carries
    } cases[] = {
        {"abbreviated", 1, {}, fx::mpReachAbbrev(nh6), nh6},
        {"full form", 1, {}, fx::mpReachFull(2, 1, nh6, encoded("2001:db8:99::/48")), nh6},
        {"full form, 32-byte next hop", 1, {}, fx::mpReachFull(2, 1, nh6ll, {}), nh6ll},
        {"abbreviated, multicast", 2, {}, fx::mpReachAbbrev(nh6), nh6},
        {"abbreviated, add-path", 1, 77, fx::mpReachAbbrev(nh6), nh6},
        {"abbreviated, extended length",
         1,
         {},
         fx::attribute(0x90, 14, fx::Writer().u8(16).bytes(nh6).take()),
         nh6},
    };
    const char *prefix = "2001:db8:1::/48";
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes reach = fx::mpReachFull(2, c.safi, c.hops, encoded(prefix, c.pathId));
        Bytes want = fx::concat({origin, reach, lc});
        Prefix pfx = makePfx(prefix, c.safi, c.pathId);
        Msg msg;
        ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(fx::concat({origin, c.mpReach, lc})).data(),
                                        &msg.m, BGPF_RIBV2),
                  0)
            << Bgp_ErrorString(status());
        EXPECT_EQ(msg.bytes(), update(want));
        // The AS4 flag follows from BGPF_RIBV2, the add-path flag from the prefix having a path
        // id. A reader of the message needs the latter to know that four id bytes precede the
        // prefix.
        EXPECT_EQ(msg.m.flags, BGPF_AS4 | (c.pathId ? unsigned(BGPF_ADDPATH) : 0u));
        EXPECT_EQ(msg.m.attrOffs[S_MPREACH], origin.size());
        EXPECT_EQ(msg.m.attrOffs[11], origin.size() + reach.size()); // LARGE_COMMUNITY
    }
}

// Routers write IPv6 routes without a next hop (no attributes at all, or
// no MP_REACH_NLRI): the prefix still goes into an MP_REACH_NLRI, last, with
// an empty next hop, so that the message announces it.
TEST(RibRebuild, Ipv6EntryWithoutMpReachGetsOneWithoutNextHop) {
    Bytes comm = fx::attribute(0xC0, 8, Bytes{0xFD, 0xE8, 0, 1});
    Bytes plain = fx::concat({fx::asPath4({64500, 64501}), fx::origin(0), comm});
    const char *prefix = "2001:db8:ffb::/48";
    struct Case {
        const char *name;
        Bytes attrs;
        unsigned flags;
        std::optional<uint32_t> pathId;
        uint8_t safi;
    } cases[] = {
        {"no attributes", {}, BGPF_RIBV2, {}, 1},
        {"no attributes, add-path", {}, BGPF_RIBV2, 2, 1},
        {"path, origin, community", plain, BGPF_RIBV2, {}, 1},
        {"path, origin, community, add-path", plain, BGPF_RIBV2, 7, 1},
        {"multicast", plain, BGPF_RIBV2, {}, 2},
        {"TABLE_DUMP", plain, 0, {}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Prefix pfx = makePfx(prefix, c.safi, c.pathId);
        Bytes reach = fx::mpReachFull(2, c.safi, {}, encoded(prefix, c.pathId));
        unsigned shape = 0;
        ASSERT_EQ(Bgp_CheckRibEntry(&pfx, field(c.attrs).data(), c.flags, &shape), 0);
        // The shape describes the message to be built, not the stored list: none of these entries
        // has an MP_REACH_NLRI, yet the bit is set because the rebuild adds one.
        EXPECT_EQ(shape, unsigned(BGP_RIBSHAPE_MPREACH));
        Msg msg;
        ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(c.attrs).data(), &msg.m, c.flags), 0)
            << Bgp_ErrorString(status());
        EXPECT_EQ(msg.bytes(), update(fx::concat({c.attrs, reach})));
        // The added attribute goes behind all stored ones, so its offset equals the size of the
        // original list and the offsets of the others do not change.
        EXPECT_EQ(msg.m.attrOffs[S_MPREACH], c.attrs.size());
        EXPECT_EQ(msg.m.attrOffs[S_COMM], c.attrs.empty() ? 0xFFFE : plain.size() - comm.size());
    }
}

TEST(RibRebuild, AddPathIpv4PrefixCarriesItsPathId) {
    Prefix pfx = makePfx("198.51.100.0/24", 1, 0x01020304);
    Msg msg;
    ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(v4attrs).data(), &msg.m, BGPF_RIBV2), 0);
    EXPECT_EQ(msg.bytes(), update(v4attrs, encoded("198.51.100.0/24", 0x01020304)));
    EXPECT_EQ(msg.m.flags, BGPF_AS4 | BGPF_ADDPATH);

    // Without BGPF_RIBV2 (a TABLE_DUMP entry) there is no path id.
    Msg plain;
    ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(v4attrs).data(), &plain.m, 0), 0);
    EXPECT_EQ(plain.bytes(), update(v4attrs, encoded("198.51.100.0/24")));
    EXPECT_EQ(plain.m.flags, 0);
}

// BGPF_CLEARUNREACH keeps the attribute but empties it to its family, 3 bytes of AFI and SAFI,
// while BGPF_STRIPUNREACH removes it altogether. When both are given, stripping takes precedence.
TEST(RibRebuild, MpUnreachOptions) {
    Bytes unreach = fx::mpUnreach(2, 1, encoded("2001:db8:5::/48"));
    Bytes attrs = fx::concat({fx::origin(0), fx::mpReachAbbrev(nh6), unreach});
    Bytes rebuiltReach = fx::mpReachFull(2, 1, nh6, encoded("2001:db8::/32"));
    struct Case {
        const char *name;
        unsigned flags;
        Bytes unreachOut;
    } cases[] = {
        {"kept", BGPF_RIBV2, unreach},
        {"cleared", BGPF_RIBV2 | BGPF_CLEARUNREACH, Bytes{0x80, 15, 3, 0, 2, 1}},
        {"stripped", BGPF_RIBV2 | BGPF_STRIPUNREACH, {}},
        {"strip wins", BGPF_RIBV2 | BGPF_STRIPUNREACH | BGPF_CLEARUNREACH, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Prefix pfx = makePfx("2001:db8::/32");
        Msg msg;
        ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(attrs).data(), &msg.m, c.flags), 0);
        EXPECT_EQ(msg.bytes(), update(fx::concat({fx::origin(0), rebuiltReach, c.unreachOut})));
        // ORIGIN takes 4 bytes and the rebuilt MP_REACH_NLRI 29, so an MP_UNREACH_NLRI that is
        // kept or cleared starts at 33.
        EXPECT_EQ(msg.m.attrOffs[S_MPUNREACH],
                  c.unreachOut.empty() ? 0xFFFE : 4 + rebuiltReach.size());
    }
}

TEST(RibRebuild, TableDumpMpReach) {
    Bytes reach6 = fx::mpReachFull(2, 2, nh6, encoded("2001:db8:77::/48"));
    Bytes reach4 = fx::mpReachFull(1, 1, fx::addr4("192.0.2.1"), {});
    Prefix pfx = makePfx("2001:db8:1::/48");

    // The attribute's own SAFI is kept; its NLRI is replaced by the entry's prefix.
    Msg msg;
    ASSERT_EQ(
        Bgp_RebuildMsgFromRib(&pfx, field(fx::concat({fx::origin(0), reach6})).data(), &msg.m, 0),
        0);
    EXPECT_EQ(msg.bytes(),
              update(fx::concat(
                  {fx::origin(0), fx::mpReachFull(2, 2, nh6, encoded("2001:db8:1::/48"))})));
    EXPECT_EQ(msg.m.flags, 0);

    // An MP_REACH_NLRI of another family is left out: the entry has no
    // next hop then.
    Msg other;
    ASSERT_EQ(
        Bgp_RebuildMsgFromRib(&pfx, field(fx::concat({fx::origin(0), reach4})).data(), &other.m, 0),
        0);
    EXPECT_EQ(
        other.bytes(),
        update(fx::concat({fx::origin(0), fx::mpReachFull(2, 1, {}, encoded("2001:db8:1::/48"))})));

    // The reverse case, an IPv4 entry with an IPv6 MP_REACH_NLRI in front. Dropping it moves
    // ORIGIN from behind it to offset 0, and the prefix goes into the plain NLRI section.
    Prefix pfx4 = makePfx("10.0.0.0/8");
    Msg v4;
    ASSERT_EQ(
        Bgp_RebuildMsgFromRib(&pfx4, field(fx::concat({reach6, fx::origin(1)})).data(), &v4.m, 0),
        0);
    EXPECT_EQ(v4.bytes(), update(fx::origin(1), encoded("10.0.0.0/8")));
    EXPECT_EQ(v4.m.attrOffs[S_MPREACH], 0xFFFE);
    EXPECT_EQ(v4.m.attrOffs[S_ORIGIN], 0);
}

// A multiprotocol attribute that cannot be read is kept as the printer
// finds it, without a report: the entry's route with no next hop, an
// MP_UNREACH_NLRI without a family as it is.
TEST(RibRebuild, UnreadableMultiprotocolAttributesKeepTheRoute) {
    static int reports;
    // Counts error reports. The lambda must convert to a plain function pointer and so cannot
    // capture, which is why the counter is static.
    Bgp_SetErrFunc([](int, Srcloc *, void *) { reports++; }, nullptr);
    const Bytes v6 = encoded("2001:db8::/32"), v4 = encoded("10.0.0.0/8");
    // Abbreviated form with a byte to spare, which the printer reads too.
    const Bytes spare = fx::attribute(0x80, 14, fx::Writer().u8(16).bytes(nh6).u8(0).take());
    // Two bytes hold an AFI but no SAFI. Clearing has no complete family to keep here, so the
    // attribute is expected unchanged.
    const Bytes shortUnreach = fx::attribute(0x80, 15, Bytes{0, 1});
    const struct {
        const char *name;
        const char *prefix;
        Bytes attrs;
        unsigned flags;
        Bytes want;
    } cases[] = {
        {"empty MP_REACH_NLRI", "2001:db8::/32", fx::attribute(0x80, 14, {}), BGPF_RIBV2,
         update(fx::mpReachFull(2, 1, {}, v6))},
        {"abbreviated, a byte to spare", "2001:db8::/32", spare, BGPF_RIBV2,
         update(fx::mpReachFull(2, 1, nh6, v6))},
        // Read as the abbreviated form: a next hop of length 0.
        {"full form under strict", "2001:db8::/32", fx::mpReachFull(2, 1, nh6, {}),
         BGPF_RIBV2 | BGPF_STRICTMPREACH, update(fx::mpReachFull(2, 1, {}, v6))},
        {"full form of another family", "2001:db8::/32", fx::mpReachFull(1, 1, nh6, {}), BGPF_RIBV2,
         update(fx::mpReachFull(2, 1, {}, v6))},
        {"TABLE_DUMP MP_REACH_NLRI without a family", "10.0.0.0/8",
         fx::attribute(0x80, 14, Bytes{0, 1}), 0, update(fx::mpReachFull(1, 1, {}, v4))},
        {"TABLE_DUMP MP_REACH_NLRI without a next hop", "2001:db8::/32",
         fx::attribute(0x80, 14, Bytes{0, 2, 1, 40, 0}), 0, update(fx::mpReachFull(2, 1, {}, v6))},
        {"MP_UNREACH_NLRI of 2 bytes, cleared", "10.0.0.0/8", shortUnreach,
         BGPF_RIBV2 | BGPF_CLEARUNREACH, update(shortUnreach, v4)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Prefix pfx = makePfx(c.prefix);
        Msg msg;
        ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(c.attrs).data(), &msg.m, c.flags), 0);
        EXPECT_EQ(msg.bytes(), c.want);
        ASSERT_EQ(Bgp_CheckRibEntry(&pfx, field(c.attrs).data(), c.flags, nullptr), 0);
    }
    // The handler comes off before the refused width below, since that call is meant to fail and
    // is judged by its status instead.
    Bgp_SetErrFunc(nullptr, nullptr);
    EXPECT_EQ(reports, 0);

    // A width beyond the address is refused rather than copied past it.
    Prefix wide = makePfx("10.0.0.0/8");
    wide.width = 200;
    Msg msg;
    EXPECT_EQ(Bgp_RebuildMsgFromRib(&wide, field(fx::origin(0)).data(), &msg.m, 0), -1);
    EXPECT_EQ(status(), BGP_EBADPFXWIDTH);
    // A refused entry leaves the caller without a buffer.
    EXPECT_EQ(msg.m.buf, nullptr);
}

// Each entry is rebuilt twice, from its sound part alone and with the damage appended, and both
// messages must be equal. The second MP_REACH_NLRI ends the list, so the AS path behind it is lost
// too, unlike a repeated ORIGIN, which is skipped while the walk goes on.
TEST(RibRebuild, DamagedListKeepsWhatLiesBeforeTheDamage) {
    static int reports;
    Bgp_SetErrFunc([](int, Srcloc *, void *) { reports++; }, nullptr);
    const struct {
        const char *name;
        const char *prefix;
        Bytes sound, damage;
    } cases[] = {
        {"attribute list cut", "10.0.0.0/8", v4attrs, Bytes{0x40, 5}},
        {"attribute running past the list", "10.0.0.0/8", v4attrs, Bytes{0x40, 5, 9, 0}},
        {"second MP_REACH_NLRI", "2001:db8::/32",
         fx::concat({fx::origin(0), fx::mpReachAbbrev(nh6)}),
         fx::concat({fx::mpReachAbbrev(nh6), fx::asPath4({64500})})},
        // The prefix of an IPv6 entry still needs its MP_REACH_NLRI.
        {"IPv6 list cut", "2001:db8::/32", fx::origin(0), Bytes{0x80, 14, 20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Prefix pfx = makePfx(c.prefix);
        Msg want, got;
        ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(c.sound).data(), &want.m, BGPF_RIBV2), 0);
        ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(fx::concat({c.sound, c.damage})).data(), &got.m,
                                        BGPF_RIBV2),
                  0);
        EXPECT_EQ(got.bytes(), want.bytes());
        // Keeping part of a damaged list counts as success, so no error status may remain.
        EXPECT_EQ(status(), BGP_ENOERR);
    }
    Bgp_SetErrFunc(nullptr, nullptr);
    EXPECT_EQ(reports, 0);
}

TEST(RibRebuild, DuplicateAttributesKeepTheFirst) {
    Bytes attrs = fx::concat({fx::origin(0), fx::origin(2), fx::nextHop("192.0.2.1")});
    Prefix pfx = makePfx("10.0.0.0/8");
    Msg msg;
    ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(attrs).data(), &msg.m, BGPF_RIBV2), 0);
    EXPECT_EQ(msg.bytes(),
              update(fx::concat({fx::origin(0), fx::nextHop("192.0.2.1")}), encoded("10.0.0.0/8")));
    // The second ORIGIN is gone from the message, so NEXT_HOP follows the first one directly, at 4
    // instead of 8.
    EXPECT_EQ(msg.m.attrOffs[S_NEXTHOP], 4);
}

TEST(RibRebuild, ExtendedLengthFromDataLength256) {
    // D = 5 + N + P with P = 17 for a /128: N = 233 gives 255, N = 234 gives 256.
    for (unsigned n : {233u, 234u}) {
        SCOPED_TRACE(n);
        Bytes hops(n, 0xAB);
        Prefix pfx = makePfx("2001:db8::1/128");
        Msg msg;
        // The stored attribute uses the extended length form (0x90) in both rounds. The output
        // must choose its form from its own data length, so the round with 255 bytes goes back to
        // a 1-byte length.
        ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(fx::mpReachAbbrev(hops, 0x90)).data(), &msg.m,
                                        BGPF_RIBV2),
                  0);
        bool ext = n == 234;
        Bytes want =
            update(fx::mpReachFull(2, 1, hops, encoded("2001:db8::1/128"), ext ? 0x90 : 0x80));
        EXPECT_EQ(msg.bytes(), want);
        // Byte 23 is the flags byte of the first attribute: 19 bytes of BGP header, 2 of withdrawn
        // length and 2 of attribute length precede it. 0x10 is the extended length bit.
        EXPECT_EQ(msg.m.buf[23] & 0x10, ext ? 0x10 : 0);
    }
}

// Who reported the last fault.
struct Reporter {
    int code = 0;
    std::string func;
    // Registers this object as the handler's argument; the destructor removes the handler, so a
    // Reporter must not outlive its scope or overlap with another one.
    Reporter() { Bgp_SetErrFunc(record, this); }
    ~Reporter() { Bgp_SetErrFunc(nullptr, nullptr); }
    static void record(int code, Srcloc *loc, void *obj) {
        auto *r = static_cast<Reporter *>(obj);
        r->code = code;
        // The name is copied into a string, so it can be compared after the reporting call has
        // returned; a null name becomes an empty one.
        r->func = loc->func ? loc->func : "";
    }
};

// The expected names are those of library functions, so renaming or splitting one of them means
// updating this table. The first entry is too long for a 4096-byte message, the second has a width
// of 33 in a 32-bit family.
TEST(RibRebuild, FaultsAreReportedUnderTheirOwnNames) {
    Bytes big = fx::concat({fx::attribute(0xD0, 99, Bytes(4096, 1))});
    struct Case {
        const char *prefix;
        Bytes attrs;
        unsigned flags;
        int code;
        const char *func;
        uint8_t width = 0; // overrides the prefix's
    } cases[] = {
        {"10.0.0.0/8", big, BGPF_RIBV2, BGP_EOVRSIZ, "Bgp_EnsureMsgBuffer"},
        {"10.0.0.0/8", fx::origin(0), BGPF_RIBV2, BGP_EBADPFXWIDTH, "Bgp_RebuildMsgFromRib", 33},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.func);
        Prefix pfx = makePfx(c.prefix);
        if (c.width) pfx.width = c.width;
        Msg msg;
        Reporter r;
        EXPECT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(c.attrs).data(), &msg.m, c.flags), -1);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.func, c.func);
        // The check without building reports the same fault the same way.
        r.code = 0;
        // Both fields are emptied so that what the rebuild reported cannot satisfy the comparisons
        // for the check. Although it builds nothing, the check must name the same function, even
        // the one that sizes the buffer.
        r.func.clear();
        EXPECT_EQ(Bgp_CheckRibEntry(&pfx, field(c.attrs).data(), c.flags, nullptr), -1);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.func, c.func);
    }
}

TEST(RibRebuild, CheckTellsTheShapeOfTheMessageWithoutBuildingIt) {
    const Bytes v6attrs = fx::concat({fx::origin(0), fx::mpReachAbbrev(nh6)});
    const Bytes withUnreach = fx::concat({v4attrs, fx::mpUnreach(2, 1, encoded("2001:db8::/32"))});
    // One copy takes 2104 bytes. Two would need 4208 and break the 4096 limit, but with the repeat
    // left out the message has 23 + 2104 + 2 = 2129 bytes.
    const Bytes big2k = fx::attribute(0xD0, 99, Bytes(2100, 1));
    struct Case {
        const char *prefix;
        Bytes attrs;
        unsigned flags;
        unsigned shape;
    } cases[] = {
        {"10.0.0.0/8", v4attrs, BGPF_RIBV2, BGP_RIBSHAPE_PLAIN},
        // Damaged after the first attributes: kept in part, so not as stored.
        {"10.0.0.0/8", fx::concat({v4attrs, Bytes{0x40, 5}}), BGPF_RIBV2, 0},
        {"2001:db8::/32", v6attrs, BGPF_RIBV2, BGP_RIBSHAPE_MPREACH},
        {"10.0.0.0/8", withUnreach, BGPF_RIBV2 | BGPF_CLEARUNREACH, BGP_RIBSHAPE_MPUNREACH},
        {"10.0.0.0/8", withUnreach, BGPF_RIBV2 | BGPF_STRIPUNREACH, 0},
        // The repeat is left out, so the message fits in 4096 bytes.
        {"10.0.0.0/8", fx::concat({big2k, big2k}), BGPF_RIBV2, 0},
        // A TABLE_DUMP entry drops an MP_REACH_NLRI of another family.
        {"10.0.0.0/8", fx::concat({v4attrs, fx::mpReachFull(2, 1, nh6, {})}), 0, 0},
        {"10.0.0.0/8", fx::concat({v4attrs, fx::origin(1)}), BGPF_RIBV2, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        Prefix pfx = makePfx(c.prefix);
        // Starts with all bits set, so a check that forgot to write the shape would fail the
        // comparison.
        unsigned shape = ~0u;
        ASSERT_EQ(Bgp_CheckRibEntry(&pfx, field(c.attrs).data(), c.flags, &shape), 0);
        EXPECT_EQ(status(), BGP_ENOERR);
        // Without the offsets the check does not report BGP_RIBSHAPE_PLAIN, so that bit is masked
        // out of the expectation here and compared in full after the second call.
        EXPECT_EQ(shape, c.shape & ~unsigned(BGP_RIBSHAPE_PLAIN));
        // Asked for the offsets, the check tells a list kept as stored and
        // gives the table the rebuilt message holds.
        Bgpattrtab offs;
        ASSERT_EQ(Bgp_CheckRibEntryOffsets(&pfx, field(c.attrs).data(), c.flags, &shape, offs), 0);
        EXPECT_EQ(shape, c.shape);
        Msg msg;
        ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(c.attrs).data(), &msg.m, c.flags), 0);
        // The offsets are compared only for a list kept as stored; for the other shapes this test
        // makes no demand on the table.
        if (c.shape & BGP_RIBSHAPE_PLAIN) {
            for (size_t i = 0; i < BGP_ATTRTAB_LEN; i++) EXPECT_EQ(offs[i], msg.m.attrOffs[i]) << i;
        }
        // The shape bits must match what the built message really contains: an MP attribute has a
        // slot in the table exactly when its bit is set.
        EXPECT_EQ(msg.m.attrOffs[S_MPREACH] != BGP_ATTROFF_ABSENT,
                  (c.shape & BGP_RIBSHAPE_MPREACH) != 0);
        EXPECT_EQ(msg.m.attrOffs[S_MPUNREACH] != BGP_ATTROFF_ABSENT,
                  (c.shape & BGP_RIBSHAPE_MPUNREACH) != 0);
    }
}

struct CountingHeap {
    std::vector<size_t> sizes;
};
// Serves first allocations, growth and shrinking alike, since `realloc` with a null `oldp`
// allocates. `sizes` therefore lists the requests in the order they were made.
void *countingAlloc(void *allocp, size_t size, void *oldp) {
    static_cast<CountingHeap *>(allocp)->sizes.push_back(size);
    return std::realloc(oldp, size);
}
void countingFree(void *, void *p) {
    std::free(p);
}
const MemOps countingOps = {countingAlloc, countingFree};

TEST(RibRebuild, LongMessagesNeedExtendedMessages) {
    // 4100 bytes of attributes: past 4096 with the header.
    Bytes big = fx::attribute(0xD0, 99, Bytes(4096, 1));
    Bytes attrs = fx::concat({fx::origin(0), big});
    ASSERT_EQ(attrs.size(), 4104u);
    Prefix pfx = makePfx("10.0.0.0/8");

    CountingHeap heap;
    Msg msg;
    msg.m.allocp = &heap;
    msg.m.memOps = &countingOps;
    // The message would take 23 bytes of header and length fields, 4104 of attributes and 2 of
    // prefix, 4129 in all. Without BGPF_EXTMSG the limit is 4096, so it is refused.
    EXPECT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(attrs).data(), &msg.m, BGPF_RIBV2), -1);
    EXPECT_EQ(status(), BGP_EOVRSIZ);
    EXPECT_EQ(msg.m.buf, nullptr);

    // Drops whatever the refused call requested, so that the list checked below belongs to the
    // successful rebuild alone.
    heap.sizes.clear();
    ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(attrs).data(), &msg.m, BGPF_RIBV2 | BGPF_EXTMSG),
              0);
    Bytes want = update(attrs, encoded("10.0.0.0/8"));
    EXPECT_EQ(msg.bytes(), want);
    EXPECT_EQ(msg.m.flags, BGPF_AS4 | BGPF_EXTMSG);
    // First buffer, one growth, the final shrink.
    EXPECT_EQ(heap.sizes, (std::vector<size_t>{4096, 65535, want.size()}));
    Bgp_ClearMsg(&msg.m);

    // 65520 bytes of attributes fit their 2-byte section length, not an
    // extended message: what would take it past 65535 is left out, and the
    // route is kept.
    Bytes fits = fx::attribute(0xD0, 120, Bytes(1452, 3));
    // Each attribute gets its own type code, 100 to 114, because a repeated one would be left out
    // as a duplicate. With the first attribute's 1456 bytes, fifteen of 4004 make 61516.
    for (int i = 0; i < 15; i++)
        fits = fx::concat({fits, fx::attribute(0xD0, uint8_t(100 + i), Bytes(4000, 2))});
    const Bytes huge = fx::concat({fits, fx::attribute(0xD0, 115, Bytes(4000, 2)), fx::origin(1)});
    ASSERT_EQ(huge.size(), 65524u);
    // With code 115 the message would reach 23 + 61516 + 4004 = 65543 bytes, so that attribute is
    // dropped. The ORIGIN behind it still fits and must be kept: the rebuild goes on after leaving
    // one out.
    ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(huge).data(), &msg.m, BGPF_RIBV2 | BGPF_EXTMSG), 0);
    EXPECT_EQ(msg.bytes(), update(fx::concat({fits, fx::origin(1)}), encoded("10.0.0.0/8")));
    EXPECT_EQ(Bgp_CheckRibEntry(&pfx, field(huge).data(), BGPF_RIBV2 | BGPF_EXTMSG, nullptr), 0);
    Bgp_ClearMsg(&msg.m);
    // An IPv6 entry keeps its MP_REACH_NLRI behind them too.
    Prefix pfx6 = makePfx("2001:db8::/32");
    const Bytes huge6 =
        fx::concat({fits, fx::attribute(0xD0, 115, Bytes(3980, 2)), fx::mpReachAbbrev(nh6)});
    ASSERT_EQ(huge6.size(), 65520u);
    // Here code 115 alone would fit, 23 + 65500 = 65523 bytes, but the 29 bytes of the rebuilt
    // MP_REACH_NLRI would not fit behind it. The route matters more, so code 115 gives way to it.
    ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx6, field(huge6).data(), &msg.m, BGPF_RIBV2 | BGPF_EXTMSG),
              0);
    EXPECT_EQ(msg.bytes(),
              update(fx::concat({fits, fx::mpReachFull(2, 1, nh6, encoded("2001:db8::/32"))})));
}

TEST(RibRebuild, ArenaBufferIsShrunkInPlace) {
    static BgpbufStorage<16384> arena;
    Prefix pfx = makePfx("10.0.0.0/8");
    Msg msg;
    msg.m.allocp = arena.get();
    msg.m.memOps = Mem_BgpBufOps;
    ASSERT_EQ(Bgp_RebuildMsgFromRib(&pfx, field(v4attrs).data(), &msg.m, BGPF_RIBV2), 0);
    size_t len = msg.bytes().size();
    // The message starts 4 bytes into the arena and is still there after the final shrink, which
    // shows that it was not moved.
    EXPECT_EQ(msg.m.buf, arena.get()->base + 4);
    // The unused end of the first, larger buffer must be given back. The 3 extra bytes leave room
    // for rounding the size up to a multiple of 4.
    EXPECT_LE(arena.get()->pos, 4 + len + 3);
    Bgp_ClearMsg(&msg.m);
    // Clearing the only message returns its space, so the arena is empty again and can be reused
    // from the start.
    EXPECT_EQ(arena.get()->pos, 0u);
}

} // namespace
