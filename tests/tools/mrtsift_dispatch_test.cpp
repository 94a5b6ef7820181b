// End-to-end tests of record dispatch: which records and entries are
// filtered and printed, what is published for the filter, and how damaged
// entries are skipped one by one. Expected lines are written out by hand
// from the output format rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// Writes the dump to a file of its own and runs the program on it, with the path first and the
// filter words after it. The counter gives a new name to each call, so a test may run several
// dumps without one overwriting another.
fx::RunResult sift(const Bytes &dump, const std::vector<std::string> &filter = {}) {
    static std::string dir = fx::tempDir();
    static int n = 0;
    std::string path = dir + "/dump" + std::to_string(n++) + ".mrt";
    fx::writeFile(path, dump);
    std::vector<std::string> args = {path};
    args.insert(args.end(), filter.begin(), filter.end());
    auto r = fx::run(MRTSIFT_BIN, args, "", "", "mrtsift");
    // Diagnostics name the input: make them independent of the temp path.
    fx::replaceAll(r.err, path, "DUMP");
    return r;
}

// Attributes of a sound IPv4 route with four-byte AS numbers. ORIGIN 0 is printed as i, and the
// expected lines rely on that.
Bytes attrs4(std::vector<uint32_t> path, const char *nh) {
    return fx::concat({fx::origin(0), fx::asPath4(path), fx::nextHop(nh)});
}

// The std::nullopt says that the entry has no path identifier. Tests that need one call
// fx::ribEntry themselves and give it as the third value.
Bytes entry(uint16_t peer, uint32_t t, const Bytes &attrs) {
    return fx::ribEntry({peer, t, std::nullopt, attrs});
}

Bytes update(const Bytes &withdrawn, const Bytes &attrs, const Bytes &nlri) {
    return fx::bgpMessage(fx::UPDATE, fx::updateBody(withdrawn, attrs, nlri));
}

Bytes nlri4(std::initializer_list<const char *> prefixes) {
    fx::Writer w;
    for (const char *p : prefixes) w.prefix4(p);
    return w.take();
}

const std::vector<fx::PeerSpec> tenPeers = [] {
    std::vector<fx::PeerSpec> v;
    for (int i = 0; i < 10; i++)
        v.push_back({"192.0.2." + std::to_string(i + 1), 64500u + i, true});
    return v;
}();

TEST(MrtsiftDispatch, StateChangesArePrintedWhateverTheFilter) {
    fx::Bgp4mpSpec msg; // AS4 message subtype, peer 192.0.2.1 AS 64500
    // A copy of the message spec, so both records name the same peer. Subtype 5 is the BGP4MP
    // state change with four-byte AS numbers.
    fx::Bgp4mpSpec state = msg;
    state.subtype = 5;
    Bytes dump = fx::concat({
        fx::bgp4mpRecord(state, fx::stateChange(3, 6), 1600000000),
        fx::bgp4mpRecord(msg, update({}, attrs4({64500}, "192.0.2.1"), nlri4({"10.0.0.0/8"})),
                         1600000001),
    });
    // The UPDATE fails this filter and is dropped. The state change is no BGP message that could
    // be of type OPEN, yet its line is still expected, and the exit status stays 0.
    auto r = sift(dump, {"-type", "OPEN"});
    EXPECT_EQ(r.out, "#|3-6|||||||192.0.2.1 64500|1600000000|1\n");
    EXPECT_EQ(r.status, 0);
    auto all = sift(dump);
    EXPECT_EQ(all.out, "#|3-6|||||||192.0.2.1 64500|1600000000|1\n"
                       "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1600000001|1\n");
}

// An entry holds just an index into the peer table, so without a table its peer is unknown and the
// record is given up. The record after the table is printed as usual, but the exit status still
// tells of the loss.
TEST(MrtsiftDispatch, RibRecordBeforeThePeerTableIsSkipped) {
    Bytes dump = fx::concat({
        fx::ribRecord(2, "10.0.0.0/8", {entry(0, 1600000000, attrs4({64500}, "192.0.2.1"))}),
        fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
        fx::ribRecord(2, "10.1.0.0/16", {entry(0, 1600000001, attrs4({64500}, "192.0.2.1"))}),
    });
    // Run once without a filter and once with one that RIB entries pass, as they count as UPDATEs.
    // Both ways through the program have to give the same lines, diagnostics and status. Other
    // tests below use the same pair.
    for (const auto &filter :
         {std::vector<std::string>{}, std::vector<std::string>{"-type", "UPDATE"}}) {
        auto r = sift(dump, filter);
        EXPECT_EQ(r.out, "=|10.1.0.0/16|64500|192.0.2.1|i||||192.0.2.1 64500|1600000001|1\n");
        EXPECT_EQ(r.err,
                  "mrtsift: DUMP: SKIPPING TABLE_DUMPV2 RECORD - No PEER_INDEX_TABLE found yet\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(MrtsiftDispatch, SecondPeerTableReplacesTheFirst) {
    Bytes dump = fx::concat({
        fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
        fx::ribRecord(2, "10.0.0.0/8", {entry(0, 1600000000, attrs4({64500}, "192.0.2.1"))}),
        fx::peerIndexTable({{"2001:db8::7", 65007, false}}),
        fx::ribRecord(2, "10.0.0.0/8", {entry(0, 1600000000, attrs4({65007}, "192.0.2.7"))}),
    });
    const std::string expected =
        "=|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1600000000|1\n"
        "=|10.0.0.0/8|65007|192.0.2.7|i||||2001:db8::7 65007|1600000000|1\n";
    EXPECT_EQ(sift(dump).out, expected);
    EXPECT_EQ(sift(dump, {"-type", "UPDATE"}).out, expected);
}

// Index 9999 is far beyond the ten peers. The entry stands between two sound ones on purpose: the
// reader must still step over its attributes to find the third entry, and the one bad index gives
// one diagnostic.
TEST(MrtsiftDispatch, BadPeerIndexDropsOnlyThatEntry) {
    Bytes dump = fx::concat({
        fx::peerIndexTable(tenPeers),
        fx::ribRecord(2, "10.0.0.0/8",
                      {entry(0, 1600000000, attrs4({64500}, "192.0.2.1")),
                       entry(9999, 1600000000, attrs4({64501}, "192.0.2.2")),
                       entry(2, 1600000000, attrs4({64502}, "192.0.2.3"))}),
    });
    const std::string expected = "=|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1600000000|1\n"
                                 "=|10.0.0.0/8|64502|192.0.2.3|i||||192.0.2.3 64502|1600000000|1\n";
    for (const auto &filter :
         {std::vector<std::string>{}, std::vector<std::string>{"-type", "UPDATE"}}) {
        auto r = sift(dump, filter);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err,
                  "mrtsift: DUMP: SKIPPING BGP MESSAGE: Peer entry index is out of bounds\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(MrtsiftDispatch, DamagedEntryAttributesAreFilteredAsTheyArePrinted) {
    // An empty MP_REACH_NLRI is of neither form: its next hop is empty.
    Bytes v6ok = fx::concat(
        {fx::origin(0), fx::asPath4({64500}), fx::mpReachAbbrev(fx::addr6("2001:db8::1"))});
    // The line of this entry keeps the AS path but shows neither next hop nor origin, though
    // ORIGIN stands first in the list. The sound entry after it must print in full.
    Bytes v6bad = fx::concat({fx::origin(0), fx::asPath4({64500}), fx::attribute(0x80, 14, {})});
    Bytes dump = fx::concat({
        fx::peerIndexTable({{"2001:db8::1", 64500, true}}),
        fx::ribRecord(4, "2001:db8::/32",
                      {entry(0, 1600000000, v6bad), entry(0, 1600000001, v6ok)}),
    });
    auto r = sift(dump, {"-type", "UPDATE"});
    EXPECT_EQ(r.out, "=|2001:db8::/32|64500||||||2001:db8::1 64500|1600000000|1\n"
                     "=|2001:db8::/32|64500|2001:db8::1|i||||2001:db8::1 64500|1600000001|1\n");
    EXPECT_EQ(r.err, "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Truncated BGP attribute\n");
    EXPECT_EQ(r.status, 1);
}

// Routers such as BIRD store IPv6 routes without MP_REACH_NLRI: no next hop,
// at times no attributes at all. Filters see their prefix, path and
// communities as for any route, and print them as unfiltered.
TEST(MrtsiftDispatch, Ipv6EntriesWithoutNextHopAreFilteredAsTheyArePrinted) {
    const Bytes comm = fx::attribute(0xC0, 8, Bytes{0xFD, 0xE8, 0, 1}); // 65000:1
    // ORIGIN 2 is printed as a question mark, and the next hop in front of it stays empty, which
    // gives the two bars after the path in the expected lines.
    const Bytes noHop = fx::concat({fx::asPath4({64500, 64511}), fx::origin(2), comm});
    const Bytes withHop = fx::concat(
        {fx::origin(0), fx::asPath4({64500}), fx::mpReachAbbrev(fx::addr6("2001:db8::1"))});
    // Peer 1 is :: with AS 0 and has to work as any other peer. Subtype 4 holds plain IPv6 unicast
    // entries, subtype 10 those with a path identifier, which is printed after the peer's AS:
    // "64500 7" is AS 64500, path 7.
    const Bytes dump = fx::concat({
        fx::peerIndexTable({{"2001:db8::1", 64500, true}, {"::", 0, true}}),
        fx::ribRecord(4, "2001:db8:ffb::/48", {entry(1, 1600000000, {})}),
        fx::ribRecord(10, "2001:db8:1::/48",
                      {fx::ribEntry({1, 1600000001, 2, {}}),
                       fx::ribEntry({0, 1600000002, 7, noHop}),
                       fx::ribEntry({0, 1600000003, 8, withHop})}),
        fx::ribRecord(4, "2001:db8:2::/48", {entry(0, 1600000004, noHop)}),
    });
    // In dump order: the index of a line is also the last digit of its time. The numbers in the
    // cases below refer to it.
    const std::string lines[] = {
        "=|2001:db8:ffb::/48|||||||:: 0|1600000000|1\n",
        "=|2001:db8:1::/48|||||||:: 0 2|1600000001|1\n",
        "=|2001:db8:1::/48|64500 64511||?|||65000:1|2001:db8::1 64500 7|1600000002|1\n",
        "=|2001:db8:1::/48|64500|2001:db8::1|i||||2001:db8::1 64500 8|1600000003|1\n",
        "=|2001:db8:2::/48|64500 64511||?|||65000:1|2001:db8::1 64500|1600000004|1\n",
    };
    // Missing attributes are not damage: even the entry with an empty list gives no warning and
    // leaves the status at 0.
    auto r = sift(dump);
    EXPECT_EQ(r.out, lines[0] + lines[1] + lines[2] + lines[3] + lines[4]);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // Reading an attribute keeps every entry off the shortcut of prefix
    // and path filters.
    const std::vector<std::string> readsAttrs = {"-and", "(",     "-attr",  "ORIGIN", "-or",
                                                 "!",    "-attr", "ORIGIN", ")"};
    struct Case {
        std::vector<std::string> filter;
        std::vector<int> passing;
    } cases[] = {
        {{"-timestamp", ">=0"}, {0, 1, 2, 3, 4}},
        {{"-exact", "2001:db8:ffb::/48"}, {0}},
        {{"-subnet", "2001:db8:1::/48"}, {1, 2, 3}},
        {{"-not", "-supernet", "2001:db8:2::/64"}, {0, 1, 2, 3}},
        {{"-related", "2001:db8:2::/47"}, {4}},
        {{"-peer", "::"}, {0, 1}},
        {{"-aspath", "64511$"}, {2, 4}},
        {{"-communities", "65000:1"}, {2, 4}},
        {{"-type", "UPDATE", "-not", "-attr", "AS_PATH"}, {0, 1}},
        {{"-loops", "-or", "-bogon-asn"}, {2, 3, 4}},
    };
    for (auto &c : cases) {
        std::string want;
        for (int i : c.passing) want += lines[i];
        // The added group is true for any message, so it may change the way an entry is answered
        // but not the answer. It needs no parentheses around the filter in front: "a or b" with a
        // true term joined to b by -and is still "a or b".
        for (bool rebuilt : {false, true}) {
            auto filter = c.filter;
            if (rebuilt) filter.insert(filter.end(), readsAttrs.begin(), readsAttrs.end());
            SCOPED_TRACE(c.filter[0] + (rebuilt ? " (rebuilt)" : ""));
            auto f = sift(dump, filter);
            EXPECT_EQ(f.out, want);
            EXPECT_EQ(f.err, "");
            EXPECT_EQ(f.status, 0);
        }
    }
}

// Entries that no prefix of a prefix-only filter can touch are answered
// without being filtered one by one; they must come out exactly as through
// the filter, damaged ones included; so must the entries that a filter
// reading kept attributes (ORIGIN, MED, ...) runs on a small UPDATE of their
// own. Adding a term that reads MP_REACH_NLRI keeps every entry on the
// filtering path, for comparison.
TEST(MrtsiftDispatch, PrefixFiltersTreatUnrelatedEntriesAsTheyFilterThem) {
    const Bytes v6ok = fx::concat(
        {fx::origin(0), fx::asPath4({64500}), fx::mpReachAbbrev(fx::addr6("2001:db8::1"))});
    const Bytes v4ok = attrs4({64500}, "192.0.2.1");
    // The record's time is not set here, and the expected lines show it as 0. A lower bound on
    // -timestamp therefore shuts out both of these records.
    fx::TableDumpSpec td;
    td.prefix = "10.9.0.0/16";
    td.attrs = fx::concat({fx::origin(1), fx::asPath2({64500}), fx::nextHop("192.0.2.1")});
    // Copied after the prefix and attributes are set, so the two records differ in the cut
    // MP_REACH_NLRI alone: two bytes, too few even for its family fields and next hop length.
    fx::TableDumpSpec tdBad = td;
    tdBad.attrs = fx::concat({td.attrs, fx::attribute(0x80, 14, Bytes{0, 1})});
    // Entry times count up from 1600000000, so the last digit tells the entries apart. The one at
    // 1600000003 points to peer 5 of a table of two and cannot be printed by any filter.
    Bytes dump = fx::concat({
        fx::peerIndexTable({{"192.0.2.1", 64500, true}, {"2001:db8::1", 64500, true}}),
        fx::ribRecord(2, "10.0.0.0/8",
                      {entry(0, 1600000000, v4ok),
                       // MP_REACH_NLRI of neither form.
                       entry(0, 1600000001, fx::concat({v4ok, fx::attribute(0x80, 14, {})})),
                       // Kept MP_UNREACH_NLRI: always filtered.
                       entry(0, 1600000002, fx::concat({v4ok, fx::mpUnreach(2, 1, {})})),
                       entry(5, 1600000003, v4ok)}),
        fx::ribRecord(4, "2001:db8::/32",
                      // No next hop: a route all the same.
                      {entry(1, 1600000004, fx::concat({fx::origin(0), fx::asPath4({64500})})),
                       entry(1, 1600000005, v6ok)}),
        fx::ribRecord(2, "192.0.2.0/24", {entry(0, 1600000006, v4ok)}),
        fx::tableDumpRecord(td),
        fx::tableDumpRecord(tdBad),
    });
    // A term and its negation, true for any message. Joined by -and, it leaves the result of the
    // filter in front as it was.
    const std::vector<std::string> readsAttrs = {
        "-and", "(", "-attr", "MP_REACH_NLRI", "-or", "!", "-attr", "MP_REACH_NLRI", ")"};
    // Damaged entries are filtered, and reported when printed.
    const std::string badPeer = "mrtsift: DUMP: SKIPPING BGP MESSAGE: Peer entry index is out of "
                                "bounds\n";
    const std::string damaged = "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Truncated BGP "
                                "attribute\n";
    const std::string v4Damaged = "=|10.0.0.0/8|64500|192.0.2.1|||||192.0.2.1 64500|1600000001|1\n";
    const std::string tdDamaged = "=|10.9.0.0/16|64500|192.0.2.1|||||192.0.2.1 64500|0|0\n";
    struct Case {
        std::vector<std::string> filter;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-exact", "192.0.2.0/24"},
         "=|192.0.2.0/24|64500|192.0.2.1|i||||192.0.2.1 64500|1600000006|1\n",
         badPeer},
        // The AS path of every entry is a documentation AS number.
        {{"-not", "-bogon-asn", "-or", "-exact", "192.0.2.0/24"},
         "=|192.0.2.0/24|64500|192.0.2.1|i||||192.0.2.1 64500|1600000006|1\n",
         badPeer},
        // Peer and time are read from the entry, not from any message.
        {{"-peer", "2001:db8::1"},
         "=|2001:db8::/32|64500||i||||2001:db8::1 64500|1600000004|1\n"
         "=|2001:db8::/32|64500|2001:db8::1|i||||2001:db8::1 64500|1600000005|1\n",
         badPeer},
        {{"-exact", "192.0.2.0/24", "-or", "(", "-timestamp", ">=1600000002", "-timestamp",
          "<1600000006", ")"},
         "=|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1600000002|1\n"
         "=|2001:db8::/32|64500||i||||2001:db8::1 64500|1600000004|1\n"
         "=|2001:db8::/32|64500|2001:db8::1|i||||2001:db8::1 64500|1600000005|1\n"
         "=|192.0.2.0/24|64500|192.0.2.1|i||||192.0.2.1 64500|1600000006|1\n",
         badPeer},
        {{"-origin", "egp", "-or", "-exact", "192.0.2.0/24", "-or", "-med", "5"},
         "=|192.0.2.0/24|64500|192.0.2.1|i||||192.0.2.1 64500|1600000006|1\n"
         "=|10.9.0.0/16|64500|192.0.2.1|e||||192.0.2.1 64500|0|0\n" +
             tdDamaged,
         badPeer + damaged},
        {{"-prefix-length", "-ge", "16"},
         "=|2001:db8::/32|64500||i||||2001:db8::1 64500|1600000004|1\n"
         "=|2001:db8::/32|64500|2001:db8::1|i||||2001:db8::1 64500|1600000005|1\n"
         "=|192.0.2.0/24|64500|192.0.2.1|i||||192.0.2.1 64500|1600000006|1\n"
         "=|10.9.0.0/16|64500|192.0.2.1|e||||192.0.2.1 64500|0|0\n" +
             tdDamaged,
         badPeer + damaged},
        {{"-not", "-exact", "192.0.2.0/24"},
         "=|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1600000000|1\n" + v4Damaged +
             "=|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1600000002|1\n"
             "=|2001:db8::/32|64500||i||||2001:db8::1 64500|1600000004|1\n"
             "=|2001:db8::/32|64500|2001:db8::1|i||||2001:db8::1 64500|1600000005|1\n"
             "=|10.9.0.0/16|64500|192.0.2.1|e||||192.0.2.1 64500|0|0\n" +
             tdDamaged,
         damaged + badPeer + damaged},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.filter[0]);
        auto r = sift(dump, c.filter);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The entry with the bad peer index is reported whatever the filter, so the status is 1
        // even where no damaged entry passes.
        EXPECT_EQ(r.status, 1);
        // The same filter with the true group added, compared with the first run. A difference
        // means that the shorter way and the full filtering disagree on some entry.
        auto filtered = c.filter;
        filtered.insert(filtered.end(), readsAttrs.begin(), readsAttrs.end());
        auto f = sift(dump, filtered);
        EXPECT_EQ(f.out, r.out);
        EXPECT_EQ(f.err, r.err);
        EXPECT_EQ(f.status, r.status);
    }
}

// Entries answered from their stored list: a peer repeating a list over a
// run of prefixes, next hops of IPv4 entries and of IPv6 ones (without
// MP_REACH_NLRI too), a list damaged part of the way, a repeated NEXT_HOP.
TEST(MrtsiftDispatch, EntriesOfARepeatedListAreAnsweredAsTheyAreFiltered) {
    // MED is a four-byte number, here 5. It stands last in the list, so a filter on it has to read
    // past the other attributes.
    const Bytes med5 = fx::attribute(0x80, 4, Bytes{0, 0, 0, 5});
    const Bytes list = fx::concat({attrs4({64500}, "192.0.2.1"), med5});
    const Bytes v6 = fx::concat(
        {fx::origin(0), fx::asPath4({64500}), fx::mpReachAbbrev(fx::addr6("2001:db8::1"))});
    // The first three entries have the very same list on different prefixes. The fourth adds the
    // flags and type of an attribute but no length, the fifth a second NEXT_HOP. Of the IPv6
    // entries, the one at 1600000005 has no next hop at all.
    Bytes dump = fx::concat({
        fx::peerIndexTable({{"192.0.2.1", 64500, true}, {"2001:db8::1", 64500, true}}),
        fx::ribRecord(2, "10.0.0.0/8", {entry(0, 1600000000, list)}),
        fx::ribRecord(2, "10.1.0.0/16", {entry(0, 1600000001, list)}),
        fx::ribRecord(2, "10.2.0.0/16",
                      {entry(0, 1600000002, list),
                       entry(0, 1600000003, fx::concat({list, Bytes{0x40, 5}})),
                       entry(0, 1600000004, fx::concat({list, fx::nextHop("198.51.100.1")}))}),
        fx::ribRecord(4, "2001:db8::/32",
                      {entry(1, 1600000005, fx::concat({fx::origin(0), fx::asPath4({64500})})),
                       entry(1, 1600000006, v6)}),
    });
    const std::string damaged =
        "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Truncated BGP message\n";
    // The damaged entry 3 passes on next hop and MED, since both stand in front of the cut. Entry
    // 4 goes with its first next hop, 192.0.2.1. Entry 5 matches no -nexthop term, so it fails
    // "2001:db8::/32" and passes the negated one.
    struct Case {
        std::vector<std::string> filter;
        std::vector<int> times; // of the entries printed, less 1600000000
    } cases[] = {
        {{"-nexthop", "192.0.2.1"}, {0, 1, 2, 3, 4}},
        {{"-nexthop", "2001:db8::/32"}, {6}},
        {{"-not", "-nexthop", "192.0.2.0/24"}, {5, 6}},
        {{"-med", "5", "-and", "-not", "-exact", "10.1.0.0/16"}, {0, 2, 3, 4}},
        {{"-med", "5", "-and", "-timestamp", ">=1600000001"}, {1, 2, 3, 4}},
        {{"-communities", "1:1", "-or", "-med", "5"}, {0, 1, 2, 3, 4}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.filter[1]);
        auto r = sift(dump, c.filter);
        std::string times;
        // The text searched for is the bar and the first eight digits of the time, so the
        // character at at + 10 is the tenth and last digit: "|1600000004" gives 4. This works for
        // offsets 0 to 9. Adding 9 moves past the match, or the loop would find it again.
        for (size_t at = 0; (at = r.out.find("|16000000", at)) != std::string::npos; at += 9)
            times += std::to_string(r.out[at + 10] - '0') + " ";
        std::string want;
        for (int t : c.times) want += std::to_string(t) + " ";
        EXPECT_EQ(times, want) << r.out;
        // Entry 3 is the one damaged entry of the dump. Its warning and the exit status 1 are due
        // when it is printed and not when the filter drops it.
        const bool printsDamaged = std::find(c.times.begin(), c.times.end(), 3) != c.times.end();
        EXPECT_EQ(r.err, printsDamaged ? damaged : "");
        EXPECT_EQ(r.status, printsDamaged ? 1 : 0);
    }
}

// Answers kept for a list, or for the attributes a filter reads, serve
// only entries they hold for: a list seen before with another prefix
// length, family or path identifier, lists that share the MED but not the
// path, and the other way round.
TEST(MrtsiftDispatch, RememberedAnswersHoldOnlyForWhatTheyWereFoundFor) {
    // Lists A and B share the MED but not the path, B and C the path but not the MED. An answer
    // kept under one of the two alone would be wrong for one of the lists.
    const Bytes med5 = fx::attribute(0x80, 4, Bytes{0, 0, 0, 5});
    const Bytes med6 = fx::attribute(0x80, 4, Bytes{0, 0, 0, 6});
    const Bytes listA = fx::concat({attrs4({64500}, "192.0.2.1"), med5});
    const Bytes listB = fx::concat({attrs4({64500, 64501}, "192.0.2.1"), med5});
    const Bytes listC = fx::concat({attrs4({64500, 64501}, "192.0.2.1"), med6});
    // List A comes back with the lengths 8, 24 and 32, in the other family and, at 1600000007,
    // with a path identifier. List B comes back with 16, 48 and 8. An answer that depended on the
    // prefix must not be taken from an earlier entry.
    const Bytes dump = fx::concat({
        fx::peerIndexTable({{"192.0.2.1", 64500, true}, {"2001:db8::1", 64500, true}}),
        fx::ribRecord(2, "10.0.0.0/8", {entry(0, 1600000000, listA)}),
        fx::ribRecord(2, "10.1.0.0/24", {entry(0, 1600000001, listA)}),
        fx::ribRecord(2, "10.2.0.0/16", {entry(0, 1600000002, listB)}),
        fx::ribRecord(2, "10.3.0.0/16", {entry(0, 1600000003, listC)}),
        fx::ribRecord(4, "2001:db8::/32", {entry(1, 1600000004, listA)}),
        fx::ribRecord(4, "2001:db8:1::/48", {entry(1, 1600000005, listB)}),
        fx::ribRecord(2, "11.0.0.0/8", {entry(0, 1600000006, listB)}),
        fx::ribRecord(8, "12.0.0.0/8", {fx::ribEntry({0, 1600000007, 7, listA})}),
    });
    // The cases mix terms on the prefix with terms on the attributes. For "-origin-as 64500
    // -prefix-length -le 24" list A gives entries 0, 1, 4 and 7, and the length then drops 4, a
    // /32. For "-prefix-length -lt 12" the three /8 routes pass, though their lists are also found
    // on longer prefixes.
    struct Case {
        std::vector<std::string> filter;
        std::vector<int> times; // of the entries printed, less 1600000000
    } cases[] = {
        {{"-prefix-length", "-lt", "12"}, {0, 6, 7}},
        {{"-prefix-length", "-gt", "30"}, {4, 5}},
        {{"-med", "5"}, {0, 1, 2, 4, 5, 6, 7}},
        {{"-not", "-med", "5"}, {3}},
        {{"-med", "5", "-prefix-length", "-lt", "12"}, {0, 6, 7}},
        {{"-med", "6", "-or", "-prefix-length", "48"}, {3, 5}},
        {{"-origin-as", "64501"}, {2, 3, 5, 6}},
        {{"-origin-as", "64500", "-prefix-length", "-le", "24"}, {0, 1, 7}},
    };
    for (auto &c : cases) {
        // The trace takes the whole filter, because several cases begin with the same words.
        std::string name;
        for (auto &w : c.filter) name += w + " ";
        SCOPED_TRACE(name);
        auto r = sift(dump, c.filter);
        std::string times;
        // Takes the last digit of each ten-digit time, as in the test above, so offsets must stay
        // below 10.
        for (size_t at = 0; (at = r.out.find("|16000000", at)) != std::string::npos; at += 9)
            times += std::to_string(r.out[at + 10] - '0') + " ";
        std::string want;
        for (int t : c.times) want += std::to_string(t) + " ";
        EXPECT_EQ(times, want) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The microseconds field is a fraction of the header's second: a value of
// a second or more is damage of its record, never extra seconds.
TEST(MrtsiftDispatch, EtMicrosecondsOfASecondOrMoreAreDamage) {
    fx::Bgp4mpSpec spec;
    Bytes msg = update({}, attrs4({64500}, "192.0.2.1"), nlri4({"10.0.0.0/8"}));
    // 999999 is the largest fraction allowed and 7 has to be padded to six digits, .000007. Had
    // the 2500000 been carried over, the first record would show a time of 1600000002.5. Instead
    // it is skipped, and the two records behind it are still read.
    Bytes dump = fx::concat({fx::bgp4mpEtRecord(spec, msg, 2500000, 1600000000),
                             fx::bgp4mpEtRecord(spec, msg, 999999, 1600000000),
                             fx::bgp4mpEtRecord(spec, msg, 7, 1600000000)});
    auto r = sift(dump);
    EXPECT_EQ(r.out, "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1600000000.999999|1\n"
                     "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1600000000.000007|1\n");
    EXPECT_EQ(r.err, "mrtsift: DUMP: SKIPPING MRT RECORD: BGP4MP_ET record has microseconds field "
                     "out of range\n");
    EXPECT_EQ(r.status, 1);
}

TEST(MrtsiftDispatch, LargeCommunityAfterMpReachIsReadFromTheStoredEntry) {
    fx::Writer large;
    // Three numbers of four bytes make one large community, printed as 64500:1:2.
    large.u32(64500).u32(1).u32(2);
    // In a RIB entry MP_REACH_NLRI holds just the next hop, not the full form of an UPDATE. The
    // community stands behind it, so a reader that takes the wrong form or length would lose it.
    Bytes attrs = fx::concat({fx::origin(0), fx::asPath4({64500}),
                              fx::mpReachAbbrev(fx::addr6("2001:db8::1")),
                              fx::attribute(0xc0, 32, large.data())});
    Bytes dump = fx::concat({fx::peerIndexTable({{"2001:db8::1", 64500, true}}),
                             fx::ribRecord(4, "2001:db8::/32", {entry(0, 1600000000, attrs)})});
    const std::string expected =
        "=|2001:db8::/32|64500|2001:db8::1|i|||64500:1:2|2001:db8::1 64500|1600000000|1\n";
    // One filter that does not look at the community, one that does and no filter at all have to
    // give the same line.
    EXPECT_EQ(sift(dump, {"-type", "UPDATE"}).out, expected);
    EXPECT_EQ(sift(dump, {"-attr", "LARGE_COMMUNITY"}).out, expected);
    EXPECT_EQ(sift(dump).out, expected);
}

// Entries whose rebuilt attribute list differs from the stored one before
// the attributes the line needs print the same with and without a filter.
TEST(MrtsiftDispatch, RebuildThatChangesTheListEarlyPrintsTheStoredEntry) {
    fx::Writer comm;
    // The u suffix matters: 65000 shifted by 16 bits is 4259840000, more than a signed 32-bit int
    // can hold.
    comm.u32(65000u << 16 | 1);
    Bytes community = fx::attribute(0xc0, 8, comm.data());
    // ORIGIN appears twice, so a list rebuilt with one of them would have the later attributes at
    // other offsets than the stored one. The line shows one origin, and the repetition gives no
    // warning.
    Bytes dupOrigin = fx::concat(
        {fx::origin(0), fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1"), community});
    fx::TableDumpSpec td;
    td.originated = 1600000000;
    td.attrs = fx::concat(
        {fx::origin(0), fx::origin(0), fx::asPath2({64500}), fx::nextHop("192.0.2.1"), community});
    fx::TableDumpSpec tdmp = td;
    fx::Writer nlri6;
    nlri6.prefix6("2001:db8::/32");
    tdmp.attrs =
        fx::concat({fx::origin(0), fx::asPath2({64500}), fx::nextHop("192.0.2.1"),
                    fx::mpReachFull(2, 1, fx::addr6("2001:db8::1"), nlri6.data()), community});
    struct Case {
        Bytes dump;
        std::string line;
    } cases[] = {
        {fx::concat({fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
                     fx::ribRecord(2, "10.0.0.0/8", {entry(0, 1600000000, dupOrigin)})}),
         "=|10.0.0.0/8|64500|192.0.2.1|i|||65000:1|192.0.2.1 64500|1600000000|1\n"},
        {fx::tableDumpRecord(td),
         "=|10.0.0.0/8|64500|192.0.2.1|i|||65000:1|192.0.2.1 64500|1600000000|0\n"},
        {fx::tableDumpRecord(tdmp),
         "=|10.0.0.0/8|64500|192.0.2.1 2001:db8::1|i|||65000:1|192.0.2.1 64500|1600000000|0\n"},
    };
    for (const auto &c : cases) {
        for (const auto &filter :
             {std::vector<std::string>{}, std::vector<std::string>{"-type", "UPDATE"}}) {
            auto r = sift(c.dump, filter);
            EXPECT_EQ(r.out, c.line);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
    }
}

// Such an entry names no route: only its peer, time and type are read.
TEST(MrtsiftDispatch, TableDumpPrefixWiderThanItsFamilyIsFilteredAsItIsPrinted) {
    fx::Writer body; // IPv4 entry announcing width 33
    // Written field by field to put the width 33 into an otherwise regular entry: view, sequence,
    // prefix, width, status, time, peer address and peer AS.
    body.u16(0).u16(0).ipv4("10.0.0.0").u8(33).u8(1).u32(1600000000).ipv4("192.0.2.1").u16(64500);
    // The attributes follow behind their two-byte length. They are sound and hold the path 64500,
    // so the outcome of the path filters below comes from the bad width.
    body.begin(2).bytes(fx::concat({fx::origin(0), fx::asPath2({64500})})).end();
    Bytes dump = fx::mrtRecord(1600000000, 12, 1, body.data());
    for (const auto &filter : {std::vector<std::string>{},
                               {"-type", "UPDATE"},
                               {"-peer", "192.0.2.1"},
                               {"!", "-aspath", "64500"}}) {
        // The negated path term passes, although 64500 is in the stored list: the path counts as
        // not read. The filters that look at type or peer pass as well, and the line and warning
        // are those of the run without a filter.
        auto r = sift(dump, filter);
        EXPECT_EQ(r.out, "=|~CORRUPTED~192.0.2.1 64500|1600000000|0\n");
        EXPECT_EQ(r.err, "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Bad prefix width\n");
        EXPECT_EQ(r.status, 1);
    }
    // The other half of the split: the plain path term drops the entry, and with it the warning
    // and the error status.
    auto r = sift(dump, {"-aspath", "64500"});
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(MrtsiftDispatch, LongFiltersGetTheirVmRoom) {
    Bytes dump = fx::concat(
        {fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
         fx::ribRecord(2, "10.0.0.0/8", {entry(0, 1600000000, attrs4({64500}, "192.0.2.1"))})});
    std::vector<std::string> filter;
    for (int i = 0; i < 200; i++) {
        if (i) filter.push_back("-or");
        filter.push_back("-exact");
        filter.push_back("198." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                         ".0/24");
    }
    // The one term that matches comes last, so the route is printed only if the filter is kept
    // whole and run to its end.
    filter.push_back("-or");
    filter.push_back("-exact");
    filter.push_back("10.0.0.0/8");
    auto r = sift(dump, filter);
    EXPECT_EQ(r.out, "=|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1600000000|1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(MrtsiftDispatch, ExtendedMessagesAreFilteredAndPrinted) {
    // An UPDATE of more than 4096 bytes: 1200 /24 withdrawals.
    fx::Writer withdrawn;
    for (int i = 0; i < 1200; i++) withdrawn.u8(24).u8(10).u8(i >> 8).u8(i & 0xff);
    Bytes msg = update(withdrawn.data(), {}, {});
    // Checks the premise of the test: a message of 4096 bytes or less would not need the extended
    // size.
    ASSERT_GT(msg.size(), 4096u);
    fx::Bgp4mpSpec spec;
    Bytes dump = fx::bgp4mpRecord(spec, msg, 1600000000);
    std::string prefixes;
    for (int i = 0; i < 1200; i++)
        prefixes += (i ? " 10." : "10.") + std::to_string(i >> 8) + "." + std::to_string(i & 0xff) +
                    ".0/24";
    const std::string expected = "-|" + prefixes + "|||||||192.0.2.1 64500|1600000000|1\n";
    for (const auto &filter :
         {std::vector<std::string>{}, std::vector<std::string>{"-type", "UPDATE"}}) {
        auto r = sift(dump, filter);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // A legacy Zebra record as long is printed whole; a filter takes it too.
    Bytes body(msg.begin() + 19, msg.end());
    // A Zebra record holds the UPDATE without its BGP header, so the 19 bytes of marker (16),
    // length (2) and type (1) were cut off above.
    Bytes zebra = fx::zebraRecord(1, body);
    auto plain = sift(zebra, {});
    // The filtered runs are compared with this output, so it must first be shown to hold all 1200
    // prefixes. Otherwise two outputs cut at the same place would pass as equal.
    ASSERT_NE(plain.out.find(prefixes), std::string::npos) << plain.out.substr(0, 200);
    for (const auto &filter : {std::vector<std::string>{"-type", "UPDATE"},
                               std::vector<std::string>{"-subnet", "10.0.0.0/8"}}) {
        auto z = sift(zebra, filter);
        EXPECT_EQ(z.out, plain.out);
        EXPECT_EQ(z.err, "");
        EXPECT_EQ(z.status, 0);
    }
}

TEST(MrtsiftDispatch, TableDumpAndZebraLines) {
    fx::TableDumpSpec td;
    // Two-byte AS numbers in the path. The lines of this dump end in 0, while those of the
    // four-byte records in the other tests end in 1.
    td.prefix = "10.0.0.0/8";
    td.originated = 1600000000;
    td.attrs = fx::concat({fx::origin(1), fx::asPath2({64500, 64501}), fx::nextHop("192.0.2.1")});
    // The message body alone, without a BGP header, as the Zebra record wants it.
    Bytes zmsg = fx::updateBody(
        {}, fx::concat({fx::origin(2), fx::asPath2({64500}), fx::nextHop("192.0.2.1")}),
        nlri4({"10.2.0.0/16"}));
    Bytes dump =
        fx::concat({fx::tableDumpRecord(td),
                    fx::zebraRecord(1, zmsg, 64500, "192.0.2.1", 64501, "192.0.2.2", 1600000005),
                    fx::zebraStateRecord(1, 2, 64500, "192.0.2.1", 1600000006)});
    const std::string expected =
        "=|10.0.0.0/8|64500 64501|192.0.2.1|e||||192.0.2.1 64500|1600000000|0\n"
        "+|10.2.0.0/16|64500|192.0.2.1|?||||192.0.2.1 64500|1600000005|0\n"
        "#|1-2|||||||192.0.2.1 64500|1600000006|0\n";
    EXPECT_EQ(sift(dump).out, expected);
    // Both routes have an ORIGIN and pass. The state change has no attributes and is printed all
    // the same.
    EXPECT_EQ(sift(dump, {"-attr", "ORIGIN"}).out, expected);
}

TEST(MrtsiftDispatch, WriteErrorsEndTheProgram) {
    Bytes dump = fx::concat(
        {fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
         fx::ribRecord(2, "10.0.0.0/8", {entry(0, 1600000000, attrs4({64500}, "192.0.2.1"))})});
    std::string path = fx::tempDir() + "/d.mrt";
    fx::writeFile(path, dump);
    // Writes to /dev/full fail with "No space left on device" on Linux, which gives a full disk
    // without filling one. The program is run directly because the option has to stand in front of
    // the input path, where sift puts nothing.
    auto r = fx::run(MRTSIFT_BIN, {"-o", "/dev/full", path}, "", "", "mrtsift");
    // The diagnostic must name the output and the system's reason. The dump gives a single short
    // line, so the error has to be noticed even when so little is written.
    EXPECT_EQ(r.err, "mrtsift: Terminate called in response to an unrecoverable system error\n"
                     "\t[Sys_Fwrite()]: write() to \"/dev/full\" failed: No space left on "
                     "device.\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
