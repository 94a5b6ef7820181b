// Text output lines. Every expected line below is written out by hand from
// the line rules: kind | prefixes | AS path | next hops | origin | atomic
// aggregate | aggregator | communities | peer | time | flag.
#include "kelvra/bgp/dump_tessel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/sys/err.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;
using fx::Writer;

// --- Output capture ------------------------------------------------------------

struct Sink {
    // Bytes of the successful writes, joined in call order.
    std::string text;
    // Counts calls to SinkWrite, failed ones included, so a test can check how often the printer
    // flushed.
    int writes = 0;
    // When set, SinkWrite keeps nothing and returns -1, which lets a test follow a write error
    // back to the printer's caller.
    bool fail = false;
};

// Takes the Sink through the untyped stream pointer, so whoever passes sinkOps must pass a Sink as
// its stream. It accepts all n bytes at once and never makes a short write, which is why the byte
// count returned by a printer can be compared with text.size().
int64_t SinkWrite(void *streamp, const void *buf, size_t n) {
    auto *s = static_cast<Sink *>(streamp);
    s->writes++;
    if (s->fail) return -1;
    s->text.append(static_cast<const char *>(buf), n);
    return int64_t(n);
}

// Only the write slot is filled, so the printed text reaches a Sink through SinkWrite and no other
// way.
const StmOps sinkOps = {nullptr, SinkWrite, nullptr, nullptr, nullptr, nullptr};

// Records the BGP codes reported while printing; the printer relies on the
// callback returning.
std::vector<int> reported;
// SetUp does not clear this, so it means something only straight after a call that is known to
// report.
std::string reporter; // function of the latest report
// Keeps the codes in the order they arrive. Both the location and its function name may be null,
// and either case leaves reporter empty.
void RecordError(int code, Srcloc *loc, void *) {
    reported.push_back(code);
    reporter = loc && loc->func ? loc->func : "";
}

// Puts RecordError in place around each test, so that a test can check the printed text and the
// reported codes together. A test that prints several cases has to clear reported itself, because
// SetUp runs once per test and not once per case.
class TesselTest : public ::testing::Test {
protected:
    void SetUp() override {
        reported.clear();
        Bgp_SetErrFunc(RecordError, nullptr);
    }
    // Takes the recorder out again, so tests outside this fixture do not add to reported.
    void TearDown() override { Bgp_SetErrFunc(nullptr, nullptr); }
};

// A table with each slot set to unknown. Each printed message, record or RIB entry gets a new one,
// so that nothing noted about one attribute list is used for the next.
struct FreshTab {
    Bgpattrtab tab;
    FreshTab() { std::fill(std::begin(tab), std::end(tab), BGP_ATTROFF_UNKNOWN); }
};

// Prints a bare BGP message, with no record around it, so the peer and time columns stay empty.
// The last column follows the flags: 1 with BGPF_AS4, 0 without it.
std::string DumpMsg(const Bytes &msg, unsigned flags, const Bgpdumpfmt *fmt = Bgp_TesselFmt) {
    Sink sink;
    FreshTab t;
    int64_t rc = fmt->DumpMsg(msg.data(), flags, &sink, &sinkOps, t.tab);
    // The returned count must equal what reached the sink. This covers the case of no output at
    // all, where both are 0.
    EXPECT_EQ(rc, int64_t(sink.text.size()));
    return sink.text;
}

// Owns a parsed record for the length of a scope. The pointer from hdr() comes from rec and must
// not be used after the Record is gone.
struct Record {
    Mrtrecord rec{};
    explicit Record(const Bytes &data) {
        // A constructor cannot use the ASSERT macros, since they return from the function, so a
        // parse failure is noted here and the test runs on.
        EXPECT_EQ(Bgp_MrtFromBuf(&rec, data.data(), data.size()), 0);
    }
    ~Record() { Bgp_ClearMrt(&rec); }
    const Mrthdr *hdr() const { return Bgp_GetMrtHdr(&rec); }
};

// Prints a BGP4MP, Zebra or TABLE_DUMP record through its slot.
std::string DumpRecord(const Bytes &data) {
    Record r(data);
    Sink sink;
    FreshTab t;
    // The type in the record header picks the slot, and plain and extended timestamp BGP4MP
    // records share one. TABLE_DUMPV2 is left to DumpRibv2 because its lines also need a peer
    // table.
    switch (r.hdr()->type()) {
    case MRT_BGP4MP:
    case MRT_BGP4MP_ET:
        Bgp_TesselFmt->DumpBgp4mp(r.hdr(), &sink, &sinkOps, t.tab);
        break;
    case MRT_BGP:
        Bgp_TesselFmt->DumpZebra(r.hdr(), &sink, &sinkOps, t.tab);
        break;
    case MRT_TABLE_DUMP: {
        const Mrtribent *ent = Bgp_GetMrtRibHdr(&r.rec);
        // ASSERT_NE cannot be used in a function that returns a value, so the failure is noted
        // here and the test below keeps a null entry from the printer.
        EXPECT_NE(ent, nullptr);
        if (ent) Bgp_TesselFmt->DumpRib(r.hdr(), ent, &sink, &sinkOps, t.tab);
        break;
    }
    default:
        ADD_FAILURE() << "unexpected record type";
    }
    return sink.text;
}

// Prints every entry of a TABLE_DUMPV2 RIB record against a peer table.
std::string DumpRibv2(const Bytes &peerTable, const Bytes &rib) {
    // Both records must live until the loop ends: the entries come from r, while the peer that
    // each one names by index comes from peers.
    Record peers(peerTable), r(rib);
    Mrtribiterv2 it;
    EXPECT_EQ(Bgp_StartMrtRibEntriesv2(&it, &r.rec), 0);
    Sink sink;
    // One sink collects the lines of the whole record, in entry order.
    while (const Mrtribentv2 *ent = Bgp_NextRibEntryv2(&it)) {
        const Mrtpeerentv2 *peer = Bgp_GetMrtPeerByIndex(&peers.rec, ent->peerIndex());
        EXPECT_NE(peer, nullptr);
        if (!peer) break;
        // Made inside the loop because each entry carries its own attribute list.
        FreshTab t;
        Bgp_TesselFmt->DumpRibv2(r.hdr(), peer, ent, &sink, &sinkOps, t.tab);
    }
    return sink.text;
}

// --- Attribute builders ------------------------------------------------------------

struct Seg {
    // One of the AS_* segment types. It goes to the wire unchecked.
    uint8_t type;
    std::vector<uint32_t> asns;
};

// Encodes each segment as type, count and AS numbers. The count is in numbers, not bytes, and has
// one octet, so a segment holds at most 255. Two four-octet numbers give 2 + 2 * 4 = 10 bytes of
// data. Code 17 turns the same encoding into an AS4_PATH.
Bytes AsPath(const std::vector<Seg> &segs, bool as4 = true, uint8_t code = 2) {
    Writer w;
    for (const auto &s : segs) {
        w.u8(s.type).u8(unsigned(s.asns.size()));
        for (uint32_t a : s.asns) as4 ? w.u32(a) : w.u16(a);
    }
    return fx::attribute(0x40, code, w.data());
}

// Four octets per value, with the high half first on the wire. The flag octet 0xC0 means optional
// and transitive.
Bytes Communities(const std::vector<uint32_t> &values) {
    Writer w;
    for (uint32_t v : values) w.u32(v);
    return fx::attribute(0xC0, 8, w.data());
}

// Twelve octets per value: three four-octet numbers, written in array order.
Bytes LargeCommunities(const std::vector<std::array<uint32_t, 3>> &values) {
    Writer w;
    for (const auto &v : values) w.u32(v[0]).u32(v[1]).u32(v[2]);
    return fx::attribute(0xC0, 32, w.data());
}

// Gives 8 bytes of data with a four-octet AS number and 6 with a two-octet one. The printer checks
// that length against the message flags, so passing the wrong as4 is how the BGP_EBADAGGR case is
// made. Code 18 builds an AS4_AGGREGATOR.
Bytes Aggregator(uint32_t asn, std::string_view addr, bool as4, uint8_t code = 7) {
    Writer w;
    as4 ? w.u32(asn) : w.u16(asn);
    return fx::attribute(0xC0, code, w.ipv4(addr).data());
}

Bytes Prefixes4(std::initializer_list<std::string_view> cidrs) {
    Writer w;
    for (auto c : cidrs) w.prefix4(c);
    return w.take();
}

Bytes Prefixes6(std::initializer_list<std::string_view> cidrs) {
    Writer w;
    for (auto c : cidrs) w.prefix6(c);
    return w.take();
}

// ADD_PATH encoded prefixes: path identifier, then the prefix.
Bytes ApPrefixes(std::initializer_list<std::pair<uint32_t, std::string_view>> items) {
    Writer w;
    for (auto [id, c] : items) {
        w.u32(id);
        // A colon can only occur in an IPv6 prefix, so it is enough to choose the encoding.
        c.find(':') != std::string_view::npos ? w.prefix6(c) : w.prefix4(c);
    }
    return w.take();
}

// The arguments follow the wire order of the UPDATE body: withdrawn routes, path attributes, then
// announced prefixes. They are passed on as raw bytes, so damaged fields can be put in any of the
// three places.
Bytes Update(const Bytes &withdrawn, const Bytes &attrs, const Bytes &nlri) {
    return fx::bgpMessage(fx::UPDATE, fx::updateBody(withdrawn, attrs, nlri));
}

// Builds the value from its printed halves: Comm(65535, 65281) is 0xFFFF << 16 | 0xFF01 =
// 0xFFFFFF01, which prints as NO_EXPORT. The halves are unsigned, so shifting 65535 up by 16 does
// not overflow.
constexpr uint32_t Comm(unsigned hi, unsigned lo) {
    return hi << 16 | lo;
}

// The path uses four-octet numbers, so this set belongs in messages read with BGPF_AS4 or in
// record types that imply it. Two-octet records below use attrs2 instead.
const Bytes stdAttrs =
    fx::concat({fx::origin(0), fx::asPath4({64500, 64501}), fx::nextHop("192.0.2.1")});

// --- Attribute fields ----------------------------------------------------------------

struct FieldCase {
    const char *name;
    Bytes attrs;
    unsigned flags;
    std::string line; // of an UPDATE announcing 10.0.0.0/8
    // The single code the case must report. BGP_ENOERR stands for no report at all.
    int code = BGP_ENOERR;
};

// Each case announces the same single prefix, so differences between the lines come from the
// attributes and the flags alone. A full line has 11 columns, hence 10 bars, however few
// attributes are present.
TEST_F(TesselTest, AttributeFields) {
    // In the AS4_PATH case, three old numbers meet two new ones, so 3 - 2 = 1 leading number is
    // kept and the line reads 1 100000 200000. Large communities print after plain ones even where
    // their attribute comes first. A marker takes the place of the remaining columns: what follows
    // it is peer, time and flag, which for a bare message is ||1, so a marked line has fewer bars
    // than a full one.
    const FieldCase cases[] = {
        {"standard", stdAttrs, BGPF_AS4, "+|10.0.0.0/8|64500 64501|192.0.2.1|i||||||1\n"},
        {"no attributes", {}, BGPF_AS4, "+|10.0.0.0/8|||||||||1\n"},
        {"set between sequences",
         AsPath({{AS_SEQUENCE, {64500, 64501}}, {AS_SET, {64510, 64511}}, {AS_SEQUENCE, {64520}}}),
         BGPF_AS4, "+|10.0.0.0/8|64500 64501 {64510,64511} 64520||||||||1\n"},
        {"leading set", AsPath({{AS_SET, {64510, 64511}}, {AS_SEQUENCE, {64500}}}), BGPF_AS4,
         "+|10.0.0.0/8|{64510,64511} 64500||||||||1\n"},
        {"adjacent sets", AsPath({{AS_SET, {1, 2}}, {AS_SET, {3, 4}}, {AS_SEQUENCE, {5}}}),
         BGPF_AS4, "+|10.0.0.0/8|{1,2} {3,4} 5||||||||1\n"},
        {"trailing one-element set", AsPath({{AS_SEQUENCE, {1}}, {AS_SET, {2}}}), BGPF_AS4,
         "+|10.0.0.0/8|1 {2}||||||||1\n"},
        {"confederation segments without brackets",
         AsPath({{AS_CONFED_SEQUENCE, {1, 2}}, {AS_CONFED_SET, {3, 4}}, {AS_SEQUENCE, {5}}}),
         BGPF_AS4, "+|10.0.0.0/8|1 2 3 4 5||||||||1\n"},
        {"four-octet numbers above 2^31", AsPath({{AS_SEQUENCE, {4200000000u, 65536}}}), BGPF_AS4,
         "+|10.0.0.0/8|4200000000 65536||||||||1\n"},
        {"two-octet path", AsPath({{AS_SEQUENCE, {64500, 23456}}}, false), 0,
         "+|10.0.0.0/8|64500 23456||||||||0\n"},
        {"AS4_PATH replaces the AS_TRANS tail",
         fx::concat({AsPath({{AS_SEQUENCE, {1, 23456, 23456}}}, false),
                     AsPath({{AS_SEQUENCE, {100000, 200000}}}, true, 17)}),
         0, "+|10.0.0.0/8|1 100000 200000||||||||0\n"},
        {"origin EGP", fx::origin(1), BGPF_AS4, "+|10.0.0.0/8|||e||||||1\n"},
        {"origin INCOMPLETE", fx::origin(2), BGPF_AS4, "+|10.0.0.0/8|||?||||||1\n"},
        {"atomic aggregate", fx::attribute(0x40, 6, {}), BGPF_AS4, "+|10.0.0.0/8||||AT|||||1\n"},
        {"four-octet aggregator", Aggregator(64500, "192.0.2.9", true), BGPF_AS4,
         "+|10.0.0.0/8|||||64500 192.0.2.9||||1\n"},
        {"AS4_AGGREGATOR behind AS_TRANS",
         fx::concat({Aggregator(23456, "192.0.2.1", false),
                     Aggregator(4200000000u, "192.0.2.9", true, 18)}),
         0, "+|10.0.0.0/8|||||4200000000 192.0.2.9||||0\n"},
        {"community names and halves",
         Communities({Comm(64500, 100), Comm(65535, 65281), Comm(65535, 666), Comm(0, 0),
                      Comm(65535, 65284), Comm(65535, 0), Comm(65535, 10)}),
         BGPF_AS4,
         "+|10.0.0.0/8||||||64500:100 NO_EXPORT BLACKHOLE 0:0 NO_PEER PLANNED_SHUT 65535:10|||1\n"},
        {"community then large community",
         fx::concat({LargeCommunities({{64500, 1, 2}}), Communities({Comm(64500, 100)})}), BGPF_AS4,
         "+|10.0.0.0/8||||||64500:100 64500:1:2|||1\n"},
        {"large communities only", LargeCommunities({{64500, 1, 2}, {4200000000u, 3, 4}}), BGPF_AS4,
         "+|10.0.0.0/8||||||64500:1:2 4200000000:3:4|||1\n"},
        {"extended communities are not written", fx::attribute(0xC0, 16, Bytes(8, 1)), BGPF_AS4,
         "+|10.0.0.0/8|||||||||1\n"},

        // Faults: the marker follows what was written, then the trailer.
        {"origin 3", fx::concat({fx::asPath4({64500}), fx::origin(3)}), BGPF_AS4,
         "+|10.0.0.0/8|64500||~CORRUPTED~||1\n", BGP_ETRUNCATTR},
        {"origin of two bytes", fx::attribute(0x40, 1, {0, 0}), BGPF_AS4,
         "+|10.0.0.0/8|||~CORRUPTED~||1\n", BGP_ETRUNCATTR},
        {"atomic aggregate with data", fx::attribute(0x40, 6, {1}), BGPF_AS4,
         "+|10.0.0.0/8||||~CORRUPTED~||1\n", BGP_ETRUNCATTR},
        {"two-octet aggregator in a four-octet message", Aggregator(64500, "192.0.2.9", false),
         BGPF_AS4, "+|10.0.0.0/8|||||~CORRUPTED~||1\n", BGP_EBADAGGR},
        {"AS path cut inside its second segment",
         fx::attribute(
             0x40, 2,
             Writer().u8(AS_SEQUENCE).u8(1).u32(64500).u8(AS_SEQUENCE).u8(3).u32(1).u32(2).take()),
         BGPF_AS4, "+|10.0.0.0/8|64500~CORRUPTED~||1\n", BGP_ETRUNCATTR},
        {"NEXT_HOP of five bytes", fx::attribute(0x40, 3, {192, 0, 2, 1, 0}), BGPF_AS4,
         "+|10.0.0.0/8||~CORRUPTED~||1\n", BGP_ETRUNCATTR},
        {"partial community", fx::attribute(0xC0, 8, {0xFB, 0xF4, 0, 100, 0, 1}), BGPF_AS4,
         "+|10.0.0.0/8||||||64500:100~CORRUPTED~||1\n", BGP_ETRUNCATTR},
        {"attribute list ending in stray bytes", fx::concat({fx::origin(0), Bytes{0x40, 2}}),
         BGPF_AS4, "~CORRUPTED~||1\n", BGP_ETRUNCMSG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, otherwise the codes of earlier cases would make the comparisons below
        // fail.
        reported.clear();
        // The attribute bytes under test sit between an empty withdrawn field and one good prefix,
        // so any fault must come from the attributes.
        EXPECT_EQ(DumpMsg(Update({}, c.attrs, Prefixes4({"10.0.0.0/8"})), c.flags), c.line);
        if (c.code == BGP_ENOERR)
            EXPECT_TRUE(reported.empty());
        else
            EXPECT_EQ(reported, std::vector<int>{c.code});
    }
}

// The checks of the fields themselves report under the field writer's name.
TEST_F(TesselTest, FieldFaultsReportedAsDumpAttributes) {
    // Origin values end at 2, so 3 is the first bad one. The printed text is ignored because
    // AttributeFields already compares it. The name checked comes from the location given to the
    // callback, so moving this check into another function of the printer would fail the test.
    DumpMsg(Update({}, fx::origin(3), Prefixes4({"10.0.0.0/8"})), BGPF_AS4);
    EXPECT_EQ(reporter, "DumpAttributes");
    // ATOMIC_AGGREGATE carries no data, so a single byte is already a fault.
    DumpMsg(Update({}, fx::attribute(0x40, 6, {1}), Prefixes4({"10.0.0.0/8"})), BGPF_AS4);
    EXPECT_EQ(reporter, "DumpAttributes");
}

// Needs no fixture, since no error is expected from a plain name lookup.
TEST(CommunityNameTest, NamesOnlyWellKnownValues) {
    // CommunityName takes the value as it lies in a message, in network byte order. Writing the
    // bytes from high to low and copying them into an integer gives that form on a host of either
    // byte order.
    auto raw = [](uint32_t v) {
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        uint32_t r;
        std::memcpy(&r, b, 4);
        return r;
    };
    EXPECT_STREQ(CommunityName(raw(0xFFFFFF01)), "NO_EXPORT");
    EXPECT_STREQ(CommunityName(raw(0xFFFF029A)), "BLACKHOLE");
    EXPECT_STREQ(CommunityName(raw(0xFFFF0009)), "STANDBY_PE");
    // 65535:10 is the value right after STANDBY_PE, so this catches a name table that runs one too
    // far. The same value prints as 65535:10 in AttributeFields.
    EXPECT_EQ(CommunityName(raw(0xFFFF000A)), nullptr);
    EXPECT_EQ(CommunityName(raw(0x01FFFFFF)), nullptr); // byte-swapped NO_EXPORT
    EXPECT_EQ(CommunityName(raw(0)), nullptr);
}

// --- Message lines ----------------------------------------------------------------------

struct MsgCase {
    const char *name;
    // A whole message with its header, unlike FieldCase, which holds only the attributes.
    Bytes msg;
    unsigned flags;
    // May hold no line, one line or several, since an UPDATE can print a withdrawal and an
    // announcement.
    std::string text;
    int code = BGP_ENOERR;
};

// Builds the fixed 10-byte body of version, AS number, hold time, identifier and parameter length,
// then the parameters. The length has one octet, so parms must stay within 255 bytes. It is always
// right here; tests that need a wrong one change the finished message.
Bytes Open(const Bytes &parms) {
    Writer w;
    w.u8(4).u16(64500).u16(180).ipv4("192.0.2.1").u8(unsigned(parms.size())).bytes(parms);
    return fx::bgpMessage(fx::OPEN, w.take());
}

TEST_F(TesselTest, MessageLines) {
    // Parameter type 2 holds capabilities. Its length 8 covers the first one, code 1 with 4 bytes
    // of data (2 + 4), and the second, code 2 with none (2).
    const Bytes caps1 = Writer().u8(2).u8(8).u8(1).u8(4).u32(0x00010001).u8(2).u8(0).take();
    // A parameter that does not hold capabilities. The printer has to step over it and still find
    // those in caps2.
    const Bytes other = Writer().u8(5).u8(1).u8(0).take();
    // Length 10 is 6 + 2 + 2. Code 200 has no name in the printer and must come out as its decimal
    // number, between two named ones.
    const Bytes caps2 =
        Writer().u8(2).u8(10).u8(65).u8(4).u32(64500).u8(200).u8(0).u8(64).u8(0).take();
    // A global address and then a link-local one, 32 bytes in one next hop field. They print as
    // two next hops.
    const Bytes ipv6Hops = fx::concat({fx::addr6("2001:db8::1"), fx::addr6("fe80::1")});
    // The second prefix claims 24 bits, which need three octets, but only one follows. The first
    // prefix is good and still prints before the marker.
    const Bytes cutPrefix = Writer().prefix4("10.0.0.0/8").u8(24).u8(198).take();

    // Unknown message types add a column after the question mark: 7 prints as 7 and 200 as c8, so
    // these lines have 12 columns. In the overrun case the parameter holds 4 bytes, the last two
    // announcing 4 bytes of data that are not there. That line reports a fault but keeps all its
    // columns and has no marker. Two MP_REACH_NLRI attributes are found before the line starts, so
    // not even the plus sign is printed.
    const MsgCase cases[] = {
        {"KEEPALIVE", fx::bgpMessage(fx::KEEPALIVE, {}), 0, "@||||||||||0\n"},
        {"NOTIFICATION", fx::bgpMessage(fx::NOTIFICATION, {6, 2}), BGPF_AS4, "!||||||||||1\n"},
        {"ROUTE_REFRESH", fx::bgpMessage(fx::ROUTE_REFRESH, {0, 1, 0, 1}), 0, "^||||||||||0\n"},
        {"CLOSE", fx::bgpMessage(255, {}), 0, "<||||||||||0\n"},
        {"unknown type 7", fx::bgpMessage(7, {}), 0, "?|7||||||||||0\n"},
        {"unknown type in hexadecimal", fx::bgpMessage(200, {1}), 0, "?|c8||||||||||0\n"},
        {"OPEN with capabilities over two parameters", Open(fx::concat({caps1, other, caps2})), 0,
         ">|MULTIPROTOCOL ROUTE_REFRESH ASN32BIT 200 GRACEFUL_RESTART|||||||||0\n"},
        {"OPEN without parameters", Open({}), 0, ">||||||||||0\n"},
        {"OPEN whose capability overruns its parameter",
         Open(Writer().u8(2).u8(4).u8(2).u8(0).u8(1).u8(4).u8(9).u8(9).take()), 0,
         ">|ROUTE_REFRESH|||||||||0\n", BGP_ETRUNCMSG},
        {"OPEN body too short", fx::bgpMessage(fx::OPEN, {4, 0, 1}), 0, ">~CORRUPTED~||0\n",
         BGP_ETRUNCMSG},
        {"withdrawal and announcement",
         Update(Prefixes4({"192.0.2.0/24"}), stdAttrs, Prefixes4({"10.0.0.0/8", "172.16.0.0/12"})),
         BGPF_AS4,
         "-|192.0.2.0/24|64500 64501|192.0.2.1|i||||||1\n"
         "+|10.0.0.0/8 172.16.0.0/12|64500 64501|192.0.2.1|i||||||1\n"},
        {"End-of-RIB", Update({}, {}, {}), BGPF_AS4, ""},
        {"IPv4 NLRI then IPv6 MP_REACH_NLRI",
         Update(
             {},
             fx::concat({stdAttrs, fx::mpReachFull(2, 1, ipv6Hops, Prefixes6({"2001:db8::/32"}))}),
             Prefixes4({"10.0.0.0/8"})),
         BGPF_AS4,
         "+|10.0.0.0/8 2001:db8::/32|64500 64501|192.0.2.1 2001:db8::1 fe80::1|i||||||1\n"},
        {"MP_UNREACH_NLRI only",
         Update({}, fx::mpUnreach(2, 1, Prefixes6({"2001:db8:1::/48"})), {}), BGPF_AS4,
         "-|2001:db8:1::/48|||||||||1\n"},
        // RFC 8950: an IPv6 next hop for IPv4 routes.
        {"IPv6 next hop under AFI_IP",
         Update({}, fx::mpReachFull(1, 1, fx::addr6("2001:db8::1"), Prefixes4({"198.51.100.0/24"})),
                {}),
         BGPF_AS4, "+|198.51.100.0/24||2001:db8::1|||||||1\n"},

        {"withdrawn length overruns the body",
         fx::bgpMessage(fx::UPDATE, Writer().u16(10).u16(0).take()), BGPF_AS4, "~CORRUPTED~||1\n",
         BGP_ETRUNCMSG},
        {"NLRI cut inside its second prefix", Update({}, stdAttrs, cutPrefix), BGPF_AS4,
         "+|10.0.0.0/8~CORRUPTED~||1\n", BGP_ETRUNCPFX},
        {"a damaged withdrawal ends the message",
         Update(Writer().prefix4("192.0.2.0/24").u8(33).u32(0).take(), stdAttrs,
                Prefixes4({"10.0.0.0/8"})),
         BGPF_AS4, "-|192.0.2.0/24~CORRUPTED~||1\n", BGP_EBADPFXWIDTH},
        {"MP_REACH_NLRI of an unknown SAFI after the NLRI",
         Update({}, fx::mpReachFull(2, 128, ipv6Hops, Prefixes6({"2001:db8::/32"})),
                Prefixes4({"10.0.0.0/8"})),
         BGPF_AS4, "+|10.0.0.0/8~CORRUPTED~||1\n", BGP_ESAFIUNSUP},
        {"two MP_REACH_NLRI attributes",
         Update(
             {},
             fx::concat({fx::mpReachFull(2, 1, ipv6Hops, {}), fx::mpReachFull(2, 1, ipv6Hops, {})}),
             Prefixes4({"10.0.0.0/8"})),
         BGPF_AS4, "~CORRUPTED~||1\n", BGP_EDUPNLRI},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        // End-of-RIB expects an empty text, which DumpMsg also checks against a returned count of
        // 0.
        EXPECT_EQ(DumpMsg(c.msg, c.flags), c.text);
        if (c.code == BGP_ENOERR)
            EXPECT_TRUE(reported.empty());
        else
            EXPECT_EQ(reported, std::vector<int>{c.code});
    }
}

TEST_F(TesselTest, OpenLongerThanItsParametersIsMarked) {
    // P = 0 but one byte more in the body.
    Bytes msg = Open({});
    msg.push_back(0);
    // The length in the header must grow with the message, or the test would show a different
    // fault. The message has 19 + 10 + 1 = 30 bytes, so the low octet at offset 17 is enough and
    // the high one at 16 stays 0.
    msg[17] = uint8_t(msg.size());
    EXPECT_EQ(DumpMsg(msg, 0), ">~CORRUPTED~||0\n");
    EXPECT_EQ(reported, std::vector<int>{BGP_EBADOPENLEN});
}

TEST_F(TesselTest, ColourVariantMarksOnlyDamageInReverseVideo) {
    Bytes good = Update({}, stdAttrs, Prefixes4({"10.0.0.0/8"}));
    // Without damage both tables must give the same bytes, with no escape sequences anywhere.
    EXPECT_EQ(DumpMsg(good, BGPF_AS4, Bgp_TesselFmtWc), DumpMsg(good, BGPF_AS4));

    // A width octet of 24 with no address octets behind it, so the marker comes right after the
    // first prefix.
    Bytes bad = Update({}, stdAttrs, Writer().prefix4("10.0.0.0/8").u8(24).take());
    EXPECT_EQ(DumpMsg(bad, BGPF_AS4, Bgp_TesselFmtWc),
              "+|10.0.0.0/8~\x1b[7mCORRUPTED\x1b[27m~||1\n");

    // The record slots are shared: plain marker with either table.
    EXPECT_EQ(Bgp_TesselFmtWc->DumpBgp4mp, Bgp_TesselFmt->DumpBgp4mp);
    EXPECT_EQ(Bgp_TesselFmtWc->DumpRibv2, Bgp_TesselFmt->DumpRibv2);
    EXPECT_EQ(Bgp_TesselFmtWc->DumpRib, Bgp_TesselFmt->DumpRib);
    EXPECT_EQ(Bgp_TesselFmtWc->DumpZebra, Bgp_TesselFmt->DumpZebra);
}

// --- ADD_PATH ---------------------------------------------------------------------------

fx::Bgp4mpSpec AddPathPeer() {
    fx::Bgp4mpSpec s;
    s.subtype = BGP4MP_MESSAGE_AS4_ADDPATH;
    return s;
}

TEST_F(TesselTest, AddPathLinesPerPathIdentifier) {
    // Identifier 256 and 1: a sort on the wire bytes as a little-endian
    // number would put 256 first.
    Bytes announce = Update(
        {}, stdAttrs, ApPrefixes({{256, "10.1.0.0/16"}, {1, "10.2.0.0/16"}, {256, "10.3.0.0/16"}}));
    EXPECT_EQ(
        DumpRecord(fx::bgp4mpRecord(AddPathPeer(), announce, 1600000000)),
        "+|10.2.0.0/16|64500 64501|192.0.2.1|i||||192.0.2.1 64500 1|1600000000|1\n"
        "+|10.3.0.0/16 10.1.0.0/16|64500 64501|192.0.2.1|i||||192.0.2.1 64500 256|1600000000|1\n");

    // Plain and multiprotocol routes of one identifier share a line.
    Bytes withdraw =
        Update(ApPrefixes({{5, "10.1.0.0/16"}}),
               fx::mpUnreach(2, 1, ApPrefixes({{5, "2001:db8::/32"}, {2, "2001:db8:1::/48"}})), {});
    // The reverse order holds across both sources: the plain withdrawn route comes first in the
    // walk, so it prints after the multiprotocol one with the same identifier.
    EXPECT_EQ(DumpRecord(fx::bgp4mpRecord(AddPathPeer(), withdraw, 1600000000)),
              "-|2001:db8:1::/48|||||||192.0.2.1 64500 2|1600000000|1\n"
              "-|2001:db8::/32 10.1.0.0/16|||||||192.0.2.1 64500 5|1600000000|1\n");
    // Nothing clears the list in between, so this covers both records printed above.
    EXPECT_TRUE(reported.empty());
}

TEST_F(TesselTest, AddPathFaults) {
    // A damaged walk writes nothing before the marker.
    Bytes cut = Update({}, stdAttrs,
                       fx::concat({ApPrefixes({{1, "10.1.0.0/16"}}), Bytes{0, 0, 0, 2, 16, 10}}));
    // The second item has identifier 2 and a width of 16, but one address octet instead of two.
    // Routes are grouped by identifier before any line is written, so the good first route is lost
    // too, and the trailer shows identifier 0.
    EXPECT_EQ(DumpRecord(fx::bgp4mpRecord(AddPathPeer(), cut, 1600000000)),
              "~CORRUPTED~192.0.2.1 64500 0|1600000000|1\n");
    EXPECT_EQ(reported, std::vector<int>{BGP_ETRUNCPFX});

    // A fault in the attribute fields ends the message at the first line.
    reported.clear();
    Bytes badOrigin = Update({}, fx::concat({fx::asPath4({64500}), fx::origin(3)}),
                             ApPrefixes({{2, "10.1.0.0/16"}, {1, "10.2.0.0/16"}}));
    // Identifier 1 sorts first and gets the line with the marker. The attributes are shared by all
    // lines of the message, so identifier 2 would meet the same fault, and no line is printed for
    // it.
    EXPECT_EQ(DumpRecord(fx::bgp4mpRecord(AddPathPeer(), badOrigin, 1600000000)),
              "+|10.2.0.0/16|64500||~CORRUPTED~192.0.2.1 64500 1|1600000000|1\n");
    EXPECT_EQ(reported, std::vector<int>{BGP_ETRUNCATTR});
}

// --- Record lines -------------------------------------------------------------------------

struct RecordCase {
    const char *name;
    Bytes rec;
    std::string text;
    // No report does not mean no damage: some records below expect a marker in the text and still
    // leave the callback uncalled.
    int code = BGP_ENOERR;
};

// Gives a spec whose two addresses belong to the same family, chosen by a colon in the peer
// address. The AS number is left at the spec's default, which prints as 64500.
fx::Bgp4mpSpec Peer(uint16_t subtype, std::string addr = "192.0.2.1") {
    fx::Bgp4mpSpec s;
    s.subtype = subtype;
    s.peerAddr = addr;
    s.localAddr = addr.find(':') != std::string::npos ? "2001:db8::2" : "192.0.2.2";
    return s;
}

// Runs each record type through its slot. The last column follows the record's subtype or type and
// not the contents: 1 for the AS4 subtypes of BGP4MP, 0 for its other subtypes, Zebra and
// TABLE_DUMP. It is right even on a line that holds nothing but a marker.
TEST_F(TesselTest, RecordLines) {
    const uint32_t T = 1600000000;
    const Bytes keepalive = fx::bgpMessage(fx::KEEPALIVE, {});
    const Bytes stdUpdate = Update({}, fx::concat({stdAttrs, Communities({Comm(65535, 65281)})}),
                                   Prefixes4({"198.51.100.0/24"}));
    // The same attributes as in stdUpdate but with a two-octet path, as the Zebra and TABLE_DUMP
    // records need. Both forms must print the same path column.
    const Bytes attrs2 = fx::concat({fx::origin(0), fx::asPath2({64500, 64501}),
                                     fx::nextHop("192.0.2.1"), Communities({Comm(65535, 65281)})});
    Bytes badMarker = keepalive;
    // The 16 marker octets are all 0xFF in a good message, so changing one of them is enough.
    badMarker[3] = 0xFE;
    fx::TableDumpSpec td4;
    td4.prefix = "198.51.100.0/24";
    td4.originated = T;
    td4.attrs = attrs2;
    fx::TableDumpSpec td6;
    td6.prefix = "2001:db8::/32";
    td6.peerAddr = "2001:db8::1";
    td6.originated = T;
    // The next hop of an IPv6 route comes from MP_REACH_NLRI. Its prefix list is empty because the
    // prefix is in the record itself.
    td6.attrs = fx::concat(
        {fx::origin(0), fx::asPath2({64500}), fx::mpReachFull(2, 1, fx::addr6("2001:db8::2"), {})});
    fx::TableDumpSpec tdWide;
    tdWide.originated = T;
    Bytes wide = fx::tableDumpRecord(tdWide, T);
    // In the TABLE_DUMP body, two octets of view, two of sequence and four of IPv4 prefix come
    // before the width, which puts it at offset 8. 33 is the first width IPv4 cannot have.
    wide[MRT_HDRSIZ + 8] = 33; // prefix width

    const RecordCase cases[] = {
        {"BGP4MP_ET KEEPALIVE with 5 microseconds",
         fx::bgp4mpEtRecord(Peer(BGP4MP_MESSAGE_AS4), keepalive, 5, T),
         "@||||||||192.0.2.1 64500|1600000000.000005|1\n"},
        // Damage the BGP4MP accessors refuse; printed anyway, it adds no
        // seconds.
        {"BGP4MP_ET microseconds of a second or more",
         fx::bgp4mpEtRecord(Peer(BGP4MP_MESSAGE), keepalive, 2500000, T),
         "@||||||||192.0.2.1 64500|1600000000|0\n"},
        {"BGP4MP UPDATE", fx::bgp4mpRecord(Peer(BGP4MP_MESSAGE_AS4), stdUpdate, T),
         "+|198.51.100.0/24|64500 64501|192.0.2.1|i|||NO_EXPORT|192.0.2.1 64500|1600000000|1\n"},
        {"BGP4MP IPv6 peer",
         fx::bgp4mpRecord(Peer(BGP4MP_MESSAGE_LOCAL, "2001:db8::1"), keepalive, T),
         "@||||||||2001:db8::1 64500|1600000000|0\n"},
        {"state change AS4",
         fx::bgp4mpRecord(Peer(BGP4MP_STATE_CHANGE_AS4), fx::stateChange(3, 6), T),
         "#|3-6|||||||192.0.2.1 64500|1600000000|1\n"},
        {"state change of an IPv6 peer",
         fx::bgp4mpRecord(Peer(BGP4MP_STATE_CHANGE, "2001:db8::1"), fx::stateChange(1, 2), T),
         "#|1-2|||||||2001:db8::1 64500|1600000000|0\n"},
        {"state change without its states",
         fx::bgp4mpRecord(Peer(BGP4MP_STATE_CHANGE_AS4), {0, 3}, T),
         "#|~CORRUPTED~192.0.2.1 64500|1600000000|1\n"},
        {"BGP4MP subtype 2", fx::bgp4mpRecord(Peer(2), {}, T),
         "?|||||||||192.0.2.1 64500|1600000000|0\n"},
        {"message of type 7", fx::bgp4mpRecord(Peer(BGP4MP_MESSAGE), fx::bgpMessage(7, {}), T),
         "?|7||||||||192.0.2.1 64500|1600000000|0\n"},
        {"embedded message with a bad marker",
         fx::bgp4mpRecord(Peer(BGP4MP_MESSAGE_AS4), badMarker, T),
         "?|~CORRUPTED~192.0.2.1 64500|1600000000|1\n", BGP_EBADMARKER},
        {"embedded message cut short",
         fx::bgp4mpRecord(Peer(BGP4MP_MESSAGE_AS4), Bytes(stdUpdate.begin(), stdUpdate.end() - 1),
                          T),
         "?|~CORRUPTED~192.0.2.1 64500|1600000000|1\n", BGP_ETRUNCMSG},
        {"BGP4MP record shorter than its header",
         fx::mrtRecord(T, MRT_BGP4MP, BGP4MP_MESSAGE_AS4, Bytes(10, 0)),
         "~CORRUPTED~0.0.0.0 0|1600000000|1\n"},
        {"BGP4MP record cut inside the addresses",
         fx::mrtRecord(T, MRT_BGP4MP, BGP4MP_MESSAGE,
                       Writer().u16(64500).u16(64501).u16(0).u16(2).fill(0, 20).take()),
         "~CORRUPTED~0.0.0.0 0|1600000000|0\n"},

        {"Zebra KEEPALIVE",
         fx::zebraRecord(ZEBRA_KEEPALIVE, {}, 64500, "192.0.2.1", 64501, "192.0.2.2", T),
         "@||||||||192.0.2.1 64500|1600000000|0\n"},
        {"Zebra state change", fx::zebraStateRecord(1, 3, 64500, "192.0.2.1", T),
         "#|1-3|||||||192.0.2.1 64500|1600000000|0\n"},
        {"Zebra UPDATE",
         fx::zebraRecord(ZEBRA_UPDATE, fx::updateBody({}, attrs2, Prefixes4({"198.51.100.0/24"})),
                         64500, "192.0.2.1", 64501, "192.0.2.2", T),
         "+|198.51.100.0/24|64500 64501|192.0.2.1|i|||NO_EXPORT|192.0.2.1 64500|1600000000|0\n"},
        {"Zebra OPEN",
         fx::zebraRecord(ZEBRA_OPEN, Writer().u8(4).u16(64500).u16(180).u32(1).u8(0).take(), 64500,
                         "192.0.2.1", 64501, "192.0.2.2", T),
         ">||||||||192.0.2.1 64500|1600000000|0\n"},
        {"Zebra SYNC", fx::zebraRecord(ZEBRA_SYNC, {}, 64500, "192.0.2.1", 64501, "192.0.2.2", T),
         "?|||||||||192.0.2.1 64500|1600000000|0\n"},

        {"TABLE_DUMP IPv4", fx::tableDumpRecord(td4, T),
         "=|198.51.100.0/24|64500 64501|192.0.2.1|i|||NO_EXPORT|192.0.2.1 64500|1600000000|0\n"},
        {"TABLE_DUMP IPv6", fx::tableDumpRecord(td6, T),
         "=|2001:db8::/32|64500|2001:db8::2|i||||2001:db8::1 64500|1600000000|0\n"},
        {"TABLE_DUMP prefix wider than its family", wide,
         "=|~CORRUPTED~192.0.2.1 64500|1600000000|0\n", BGP_EBADPFXWIDTH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per record, so the codes belong to this case alone.
        reported.clear();
        EXPECT_EQ(DumpRecord(c.rec), c.text);
        if (c.code == BGP_ENOERR)
            EXPECT_TRUE(reported.empty());
        else
            EXPECT_EQ(reported, std::vector<int>{c.code});
    }
}

TEST_F(TesselTest, Ribv2Lines) {
    const uint32_t T = 1600000000;
    // The first peer is stored with a two-octet AS number, the second with a four-octet one. This
    // affects only the peer table: lines of both peers end in 1.
    const Bytes peers =
        fx::peerIndexTable({{"192.0.2.1", 64500, false}, {"2001:db8::1", 4200000000u, true}});
    const Bytes attrs4 = fx::concat({stdAttrs, Communities({Comm(65535, 65281)})});
    // RIB entries hold MP_REACH_NLRI in a short form, with just the next hop length and addresses,
    // since family and prefix are known from the record.
    const Bytes attrs6 = fx::concat(
        {fx::origin(0),
         fx::mpReachAbbrev(fx::concat({fx::addr6("2001:db8::2"), fx::addr6("fe80::1")}))});

    // One line per entry, with the prefix repeated. The time is the one of the entry, so the
    // second line shows 1600000001.
    EXPECT_EQ(DumpRibv2(peers, fx::ribRecord(RIB_IPV4_UNICAST, "198.51.100.0/24",
                                             {fx::ribEntry({0, T, std::nullopt, attrs4}),
                                              fx::ribEntry({1, T + 1, std::nullopt, attrs4})})),
              "=|198.51.100.0/24|64500 64501|192.0.2.1|i|||NO_EXPORT|192.0.2.1 64500|1600000000|1\n"
              "=|198.51.100.0/24|64500 64501|192.0.2.1|i|||NO_EXPORT|2001:db8::1 "
              "4200000000|1600000001|1\n");
    EXPECT_EQ(DumpRibv2(peers, fx::ribRecord(RIB_IPV6_UNICAST, "2001:db8::/32",
                                             {fx::ribEntry({1, T, std::nullopt, attrs6})})),
              "=|2001:db8::/32||2001:db8::2 fe80::1|i||||2001:db8::1 4200000000|1600000000|1\n");
    // The path identifier of the entry, 7, follows the peer's AS number, as in ADD_PATH messages.
    EXPECT_EQ(DumpRibv2(peers, fx::ribRecord(RIB_IPV4_UNICAST_ADDPATH, "10.0.0.0/8",
                                             {fx::ribEntry({0, T, 7, stdAttrs})})),
              "=|10.0.0.0/8|64500 64501|192.0.2.1|i||||192.0.2.1 64500 7|1600000000|1\n");
    // A generic record names its family itself, here AFI 2 and SAFI 1, and must print the same
    // line as the IPv6 unicast record with this entry.
    EXPECT_EQ(DumpRibv2(peers, fx::ribGenericRecord(RIB_GENERIC, 2, 1,
                                                    Writer().prefix6("2001:db8::/32").take(),
                                                    {fx::ribEntry({1, T, std::nullopt, attrs6})})),
              "=|2001:db8::/32||2001:db8::2 fe80::1|i||||2001:db8::1 4200000000|1600000000|1\n");
    EXPECT_TRUE(reported.empty());

    // Damaged attribute fields end the fields without a marker; the fields
    // left are empty, so the columns stay in place.
    const Bytes badOrigin =
        fx::concat({fx::asPath4({64500}), fx::nextHop("192.0.2.1"), fx::origin(3)});
    // The bad origin comes last in the list and also prints after path and next hop, so those two
    // columns are kept. This differs from UPDATE lines, where the same fault leaves a marker.
    EXPECT_EQ(DumpRibv2(peers, fx::ribRecord(RIB_IPV4_UNICAST, "10.0.0.0/8",
                                             {fx::ribEntry({0, T, std::nullopt, badOrigin})})),
              "=|10.0.0.0/8|64500|192.0.2.1|||||192.0.2.1 64500|1600000000|1\n");
    EXPECT_EQ(reported, std::vector<int>{BGP_ETRUNCATTR});
}

// RIB lines come from one walk over the entry's attributes when it can take
// them; everything else must print exactly what the lookups of the general
// code print, and report what they report.
TEST_F(TesselTest, Ribv2FieldsFromOneWalkOrTheLookups) {
    const uint32_t T = 1600000000;
    const Bytes peers = fx::peerIndexTable(
        {{"192.0.2.1", 64500}, {"192.0.2.1", 64501}, {"c000:201::", 64500}, {"2001:db8::1", 1}});
    // What a line of peer 0 ends with. The lines of the other peers are written out in full.
    const std::string trailer = "192.0.2.1 64500|1600000000|1\n";
    const Bytes asPathAttr = fx::asPath4({64500, 64501});
    struct Case {
        const char *name;
        Bytes attrs;
        // Six columns, hence five bars: path, next hops, origin, atomic aggregate, aggregator,
        // communities.
        std::string fields; // between the prefix and the trailer
        int code = BGP_ENOERR;
    } cases[] = {
        {"first of repeated attributes", fx::concat({fx::origin(1), asPathAttr, fx::origin(0)}),
         "64500 64501||e|||"},
        {"AS4_PATH combined",
         fx::concat({AsPath({{AS_SEQUENCE, {1, 23456, 23456}}}),
                     AsPath({{AS_SEQUENCE, {100000, 200000}}}, true, 17)}),
         "1 100000 200000|||||"},
        {"AS4_PATH ignored after a trustworthy AGGREGATOR",
         fx::concat({AsPath({{AS_SEQUENCE, {1, 23456}}}), Aggregator(64500, "192.0.2.9", true),
                     Aggregator(100000, "192.0.2.8", true, 18),
                     AsPath({{AS_SEQUENCE, {100000}}}, true, 17)}),
         "1 23456||||64500 192.0.2.9|"},
        {"stray bytes after the attributes", fx::concat({stdAttrs, Bytes{0x40, 2}}), "|||||",
         BGP_ETRUNCMSG},
        {"second MP_REACH_NLRI",
         fx::concat({stdAttrs, fx::mpReachAbbrev(fx::addr4("192.0.2.7")),
                     fx::mpReachAbbrev(fx::addr4("192.0.2.8"))}),
         "|||||", BGP_EDUPNLRI},
        {"next hops cut short",
         fx::concat({asPathAttr, fx::origin(0), fx::attribute(0x80, 14, {8, 192, 0, 2, 7})}),
         "64500 64501|||||", BGP_ETRUNCATTR},
        {"large community cut short",
         fx::concat({fx::origin(0), fx::attribute(0xC0, 32, Bytes(13, 1))}),
         "||i|||16843009:16843009:16843009", BGP_ETRUNCATTR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        // Of two origins the first counts, so 1 prints as e. An AGGREGATOR with an AS number other
        // than 23456 makes both AS4 attributes void, so the path stays 1 23456. A damaged list or
        // a repeated MP_REACH_NLRI empties all six columns, while a fault inside one field keeps
        // those before it: next hops cut short leave the path but drop the origin. Thirteen octets
        // of 1 make one whole large community, each part 0x01010101 = 16843009, and one stray
        // byte.
        EXPECT_EQ(DumpRibv2(peers, fx::ribRecord(RIB_IPV4_UNICAST, "10.0.0.0/8",
                                                 {fx::ribEntry({0, T, std::nullopt, c.attrs})})),
                  "=|10.0.0.0/8|" + c.fields + "|" + trailer);
        if (c.code == BGP_ENOERR)
            EXPECT_TRUE(reported.empty());
        else
            EXPECT_EQ(reported, std::vector<int>{c.code});
    }

    // A path whose text cannot fit in the buffer goes through the writer's
    // flushes instead.
    reported.clear();
    Writer path;
    std::string text;
    for (unsigned seg = 0; seg < 4; seg++) {
        // A segment counts its numbers in one octet, so 255 is the most it can hold and a longer
        // path needs several segments. Adjacent sequences print as one run separated by spaces.
        path.u8(AS_SEQUENCE).u8(255);
        for (unsigned i = 0; i < 255; i++) {
            // Starting at 4000000000 gives each number ten digits and still fits in 32 bits: the
            // largest is 4000003254. With the spaces, the 1020 numbers make 1020 * 11 - 1 = 11219
            // characters.
            const uint32_t asn = 4000000000u + seg * 1000 + i;
            path.u32(asn);
            text += (text.empty() ? "" : " ") + std::to_string(asn);
        }
    }
    // Guards the purpose of the case: with a shorter text the path would fit, and the flushes
    // would not be tested.
    ASSERT_GT(text.size(), 8192u);
    // The path takes 4 * (2 + 255 * 4) = 4088 bytes, too many for a one-octet attribute length, so
    // the flag octet 0x50 adds the extended length bit. The origin behind it shows that the fields
    // after a flush still land in their columns.
    const Bytes longPath = fx::concat({fx::attribute(0x50, 2, path.take()), fx::origin(0)});
    EXPECT_EQ(DumpRibv2(peers, fx::ribRecord(RIB_IPV4_UNICAST, "10.0.0.0/8",
                                             {fx::ribEntry({0, T, std::nullopt, longPath})})),
              "=|10.0.0.0/8|" + text + "||i||||" + trailer);

    // Peers that agree in part of what the trailer shows still get their own.
    EXPECT_EQ(
        DumpRibv2(peers, fx::ribRecord(RIB_IPV4_UNICAST, "10.0.0.0/8",
                                       {fx::ribEntry({0, T, std::nullopt, {}}),
                                        fx::ribEntry({1, T, std::nullopt, {}}),
                                        fx::ribEntry({2, T, std::nullopt, {}}),
                                        fx::ribEntry({0, T, std::nullopt, {}})})),
        "=|10.0.0.0/8|||||||" + trailer + "=|10.0.0.0/8|||||||192.0.2.1 64501|1600000000|1\n" +
            "=|10.0.0.0/8|||||||c000:201:: 64500|1600000000|1\n" + "=|10.0.0.0/8|||||||" + trailer);
    // Also covers the long path, since the list was last cleared before it. The four entries above
    // end by returning to peer 0, so a trailer kept from the entry before would show up there as
    // well.
    EXPECT_TRUE(reported.empty());
}

// --- Buffering -------------------------------------------------------------------------------

TEST_F(TesselTest, OneWritePerRecordAndWriteErrors) {
    // Two identifiers, so the message prints two lines and the single write below cannot come from
    // there being just one.
    Bytes announce = Update({}, stdAttrs, ApPrefixes({{2, "10.1.0.0/16"}, {1, "10.2.0.0/16"}}));
    Record r(fx::bgp4mpRecord(AddPathPeer(), announce, 1600000000));
    FreshTab t;
    Sink sink;
    int64_t rc = Bgp_TesselFmt->DumpBgp4mp(r.hdr(), &sink, &sinkOps, t.tab);
    // Both lines must leave in the same call. Writing line by line would give 2 here.
    EXPECT_EQ(sink.writes, 1);
    EXPECT_EQ(rc, int64_t(sink.text.size()));
    EXPECT_EQ(std::count(sink.text.begin(), sink.text.end(), '\n'), 2);

    Sink broken;
    broken.fail = true;
    // The same record is printed again, so the table filled by the first run is not used a second
    // time.
    FreshTab t2;
    // The error of the sink comes back as -1 and not as a count of the bytes tried.
    EXPECT_EQ(Bgp_TesselFmt->DumpBgp4mp(r.hdr(), &broken, &sinkOps, t2.tab), -1);
}

// Lines longer than the output buffer come out whole, with and without
// ADD_PATH (the latter needs the large record set of extended messages).
TEST_F(TesselTest, LinesLongerThanTheBuffer) {
    // The same 2000 prefixes go into both messages, once plain and once with identifiers, so texts
    // serves to build both expected outputs.
    Writer plain, addPath;
    std::vector<std::string> texts;
    for (unsigned i = 0; i < 2000; i++) {
        std::string cidr =
            "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
        texts.push_back(cidr);
        // A /24 takes 4 bytes, or 8 with its identifier, so the messages hold 8000 and 16000 bytes
        // of prefixes. Both are above the 4096 bytes of an ordinary BGP message.
        plain.prefix4(cidr);
        // Identifiers alternate between 0 and 1, so each of the two lines has to gather 1000
        // prefixes spread over the whole message.
        addPath.u32(i % 2).prefix4(cidr);
    }
    // The columns from path to communities, with the bar that comes before the peer.
    const std::string tail = "|64500 64501|192.0.2.1|i||||";

    std::string expected = "+|";
    for (size_t i = 0; i < texts.size(); i++) expected += (i ? " " : "") + texts[i];
    expected += tail + "192.0.2.1 64500|1600000000|1\n";
    // Makes sure the line really is longer than the buffer, as the test needs.
    ASSERT_GT(expected.size(), 8192u);
    EXPECT_EQ(DumpRecord(fx::bgp4mpRecord(Peer(BGP4MP_MESSAGE_AS4),
                                          Update({}, stdAttrs, plain.take()), 1600000000)),
              expected);

    std::string lines;
    for (unsigned id = 0; id < 2; id++) {
        lines += "+|";
        bool first = true;
        // Counts from 1999 down to 0, because routes of one identifier print in reverse message
        // order. The test and the decrement are one step, so the unsigned index does not wrap
        // inside the body.
        for (size_t i = texts.size(); i-- > 0;) {
            if (i % 2 != id) continue;
            lines += (first ? "" : " ") + texts[i];
            first = false;
        }
        lines += tail + "192.0.2.1 64500 " + std::to_string(id) + "|1600000000|1\n";
    }
    EXPECT_EQ(DumpRecord(fx::bgp4mpRecord(AddPathPeer(), Update({}, stdAttrs, addPath.take()),
                                          1600000000)),
              lines);
    EXPECT_TRUE(reported.empty());
}

// --- Damaged bytes -----------------------------------------------------------------------------

// Every cut and every overwritten byte of an UPDATE inside a record: the
// record buffer is allocated to its exact size, so the sanitizer build catches
// any read past it; each printed line still ends with the trailer.
TEST_F(TesselTest, DamagedUpdatesStayInsideTheRecord) {
    // Holds the attributes that fill each printed column, plus multiprotocol routes both ways, so
    // the damage below falls into the reading code of all of them.
    const Bytes attrs = fx::concat(
        {fx::origin(0), AsPath({{AS_SEQUENCE, {64500, 64501}}, {AS_SET, {64510, 64511}}}),
         fx::nextHop("192.0.2.1"), Aggregator(64500, "192.0.2.9", true),
         Communities({Comm(64500, 100), Comm(65535, 65281)}), LargeCommunities({{64500, 1, 2}}),
         fx::mpReachFull(2, 1, fx::concat({fx::addr6("2001:db8::1"), fx::addr6("fe80::1")}),
                         Prefixes6({"2001:db8::/32"})),
         fx::mpUnreach(2, 1, Prefixes6({"2001:db8:1::/48"}))});
    struct Variant {
        uint16_t subtype;
        Bytes msg;
    };
    const Variant variants[] = {
        {BGP4MP_MESSAGE_AS4,
         Update(Prefixes4({"192.0.2.0/24"}), attrs, Prefixes4({"10.0.0.0/8", "172.16.0.0/12"}))},
        {BGP4MP_MESSAGE_AS4_ADDPATH, Update(ApPrefixes({{1, "192.0.2.0/24"}}), attrs,
                                            ApPrefixes({{2, "10.0.0.0/8"}, {1, "172.16.0.0/12"}}))},
    };
    // Checks only how each line ends, since the middle depends on which byte was hit. The ending
    // is the same for whole and for marked lines. Damage that leaves nothing to print passes too,
    // and reported codes are not looked at.
    auto check = [](uint16_t subtype, const Bytes &msg) {
        std::string text = DumpRecord(fx::bgp4mpRecord(Peer(subtype), msg, 1600000000));
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            EXPECT_TRUE(line.ends_with("|1600000000|1")) << line;
    };
    for (const auto &v : variants) {
        SCOPED_TRACE(v.subtype);
        // Starts at 19, the size of the header, so the first cut leaves an empty body and the last
        // one lacks a single byte.
        for (size_t n = size_t(19); n < v.msg.size(); n++) {
            Bytes cut(v.msg.begin(), v.msg.begin() + ptrdiff_t(n));
            // The length in the header is set to the cut size. Left as it was, it would get the
            // message refused as cut short before any of its fields were read.
            cut[16] = uint8_t(n >> 8);
            cut[17] = uint8_t(n);
            check(v.subtype, cut);
        }
        // The header is left alone, so marker, length and type stay good and the damage reaches
        // the UPDATE body.
        for (size_t at = 19; at < v.msg.size(); at++) {
            // In a length or width octet these give nothing, the largest value and 128. In a flag
            // octet they clear all bits, set all bits or set just the top one.
            for (uint8_t b : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80)}) {
                Bytes bad = v.msg;
                bad[at] = b;
                check(v.subtype, bad);
            }
        }
    }
}

// --- Real dumps ------------------------------------------------------------------------------

Bytes ReadFile(const std::filesystem::path &p) {
    // A file that cannot be opened gives an empty result, which the caller has to check for.
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Prints every record of the uncompressed dumps as the filter tool does
// without a filter. Some of them hold data their own record types contradict
// (ADD_PATH prefixes under a plain subtype, VPN routes, a four-octet
// AGGREGATOR in TABLE_DUMP): every such line must come with exactly one
// report, and every other line must have all its fields.
TEST_F(TesselTest, RealDumpsPrintWellFormedLines) {
    std::filesystem::path dir = KELVRA_TEST_DATA_DIR;
    if (!std::filesystem::is_directory(dir)) FX_MISSING_DATA(dir);

    struct Dump {
        const char *name;
        // Counted from the text below: a line counts as damaged when its number of columns is
        // wrong.
        size_t damaged; // lines known to be marked
        // Can be higher than damaged, because a fault in the fields of a TABLE_DUMPV2 entry is
        // reported but leaves no marker.
        size_t reports; // faults reported while printing
    };
    // openbgpd_rib_table: one damaged RIB line, printed unmarked. bird6_bgp:
    // ADD_PATH routes in records that do not say so; the printer reads what
    // the record says (the engine reads them right, see mrtsift_lenient_test).
    for (auto [name, damaged, reports] :
         {Dump{"bird-mrtdump_bgp", 0, 0}, Dump{"bird6_bgp", 6, 6}, Dump{"quagga_bgp", 6, 6},
          Dump{"bird-mrtdump_rib", 0, 0}, Dump{"quagga_rib", 0, 0},
          Dump{"openbgpd_rib_table", 0, 1}, Dump{"openbgpd_rib_table-v2", 0, 0},
          Dump{"openbgpd_rib_table-mp", 0, 0}}) {
        SCOPED_TRACE(name);
        Bytes data = ReadFile(dir / name);
        ASSERT_FALSE(data.empty());
        Sink sink;
        // The latest peer index table. It has to outlive the loop pass that read it, since the RIB
        // records after it look up their peers here.
        Mrtrecord peers{};
        size_t printReports = 0;
        // Clears the list before each print and adds up after it, so codes reported while parsing
        // records or walking entries are not counted.
        auto print = [&](auto &&call) {
            reported.clear();
            call();
            printReports += reported.size();
        };
        for (size_t off = 0; off + MRT_HDRSIZ <= data.size();) {
            // Hands over the rest of the file. The parser takes the one record at its start, and
            // the length in that record's header tells where the next begins.
            Record r(Bytes(data.begin() + ptrdiff_t(off), data.end()));
            const Mrthdr *h = r.hdr();
            // Done before the switch, so a record that is skipped there still moves the loop on.
            off += MRT_HDRSIZ + h->length();
            FreshTab t;
            switch (h->type()) {
            case MRT_BGP4MP:
            case MRT_BGP4MP_ET:
                print([&] { Bgp_TesselFmt->DumpBgp4mp(h, &sink, &sinkOps, t.tab); });
                break;
            case MRT_BGP:
                print([&] { Bgp_TesselFmt->DumpZebra(h, &sink, &sinkOps, t.tab); });
                break;
            case MRT_TABLE_DUMP:
                if (const Mrtribent *ent = Bgp_GetMrtRibHdr(&r.rec))
                    print([&] { Bgp_TesselFmt->DumpRib(h, ent, &sink, &sinkOps, t.tab); });
                break;
            case MRT_TABLE_DUMPV2: {
                if (h->subtype() == PEER_INDEX_TABLE) {
                    // Ownership moves in three steps: free the table held so far, copy the new
                    // record over it, then blank r.rec. Without the last step the destructor of r
                    // would release what peers now holds.
                    Bgp_ClearMrt(&peers);
                    peers = r.rec;
                    r.rec = Mrtrecord{};
                    break;
                }
                // A RIB header the library refuses (a VPN SAFI) drops the record.
                Mrtribiterv2 it;
                if (Bgp_StartMrtRibEntriesv2(&it, &r.rec) != 0) break;
                while (const Mrtribentv2 *ent = Bgp_NextRibEntryv2(&it)) {
                    const Mrtpeerentv2 *peer = Bgp_GetMrtPeerByIndex(&peers, ent->peerIndex());
                    ASSERT_NE(peer, nullptr);
                    // Each entry has attributes of its own, so the table made for the record is
                    // not enough here.
                    FreshTab et;
                    print([&] { Bgp_TesselFmt->DumpRibv2(h, peer, ent, &sink, &sinkOps, et.tab); });
                }
                break;
            }
            }
        }
        // peers is a plain record without a destructor of its own, so the last table is freed by
        // hand.
        Bgp_ClearMrt(&peers);

        std::istringstream in(sink.text);
        size_t lines = 0, cut = 0;
        for (std::string line; std::getline(in, line); lines++) {
            SCOPED_TRACE(line);
            EXPECT_TRUE(line.ends_with("|0") || line.ends_with("|1"));
            // One more than the number of bars, since no bar ends a line.
            size_t fields = size_t(std::count(line.begin(), line.end(), '|')) + 1;
            // A question mark line has a column for the message type, which makes 12 instead of
            // 11. A marker replaces the columns still to come, so a marked line falls short of its
            // number.
            if (fields != (line[0] == '?' ? 12u : 11u)) cut++;
        }
        // Keeps a dump from passing with no output at all, which would also count no damaged
        // lines.
        EXPECT_GT(lines, 0u);
        EXPECT_EQ(cut, damaged);
        EXPECT_EQ(printReports, reports);
    }
}

} // namespace
