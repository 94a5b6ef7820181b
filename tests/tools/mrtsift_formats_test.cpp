// End-to-end tests of the bgpdump and json output formats on small dumps:
// the fields the default format leaves out, every kind of line, damaged
// data and the choice of the format. Expected lines are written out by hand
// from the layouts in the README.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// mrtsift OPTIONS DUMP FILTER...
fx::RunResult sift(const Bytes &dump, const std::vector<std::string> &options,
                   const std::vector<std::string> &filter = {}) {
    // Both statics live for the whole test program, so the calls share one directory while the
    // counter gives each dump its own file: dump0.mrt, then dump1.mrt and so on. A test can
    // therefore run the same bytes several times without one run touching another's input.
    static std::string dir = fx::tempDir();
    static int n = 0;
    std::string path = dir + "/dump" + std::to_string(n++) + ".mrt";
    fx::writeFile(path, dump);
    // The order of the arguments matters: options first, then the dump, then the filter terms. A
    // test that needs another order, several inputs or standard input calls fx::run itself.
    std::vector<std::string> all = options;
    all.push_back(path);
    all.insert(all.end(), filter.begin(), filter.end());
    auto r = fx::run(MRTSIFT_BIN, all, "", "", "mrtsift");
    // Messages on standard error name the input by its path, which changes with the directory and
    // the counter. Putting DUMP in its place lets the tests compare the whole text. Standard
    // output is left as it is.
    fx::replaceAll(r.err, path, "DUMP");
    return r;
}

// Runs one dump through the named format with no filter, so every message in it reaches the
// formatter. The name is passed on unchecked, which lets the last test use it for a format that
// does not exist.
fx::RunResult format(const char *name, const Bytes &dump) {
    return sift(dump, {"--format", name});
}

// Wraps the three parts of an UPDATE body in a complete BGP message. Any part may be empty: IPv6
// routes travel inside the attributes and leave the NLRI empty, and a pure withdrawal needs no
// NLRI either.
Bytes update(const Bytes &withdrawn, const Bytes &attrs, const Bytes &nlri) {
    return fx::bgpMessage(fx::UPDATE, fx::updateBody(withdrawn, attrs, nlri));
}

// Packs the prefixes one after another in the order given, with no path identifiers. ADD_PATH
// cases must write the identifier before each prefix themselves with fx::Writer.
Bytes nlri4(std::initializer_list<const char *> prefixes) {
    fx::Writer w;
    for (const char *p : prefixes) w.prefix4(p);
    return w.take();
}

// Four bytes holding v, used as the whole value of an attribute such as MED or as one piece of a
// longer one such as LARGE_COMMUNITY.
Bytes u32(uint32_t v) {
    return fx::Writer().u32(v).take();
}

// An AS_PATH of four-octet numbers: a sequence, a set, a confederation
// sequence and a confederation set.
Bytes mixedAsPath() {
    // Each segment is a type byte, a count of AS numbers and then the numbers. The counts are
    // written by hand, so adding a number to a segment means raising its count too, or the
    // attribute no longer parses.
    fx::Writer w;
    w.u8(2).u8(2).u32(64500).u32(64510);
    w.u8(1).u8(2).u32(64520).u32(64521);
    w.u8(3).u8(2).u32(64530).u32(64531);
    w.u8(4).u8(2).u32(64540).u32(64541);
    return fx::attribute(0x40, 2, w.take());
}

// Every attribute this project knows a field for, and one it does not.
Bytes allAttributes() {
    // The expected lines of two tests are spelled out from these values, so a change here must be
    // repeated there. The first byte of each attribute holds its flags: 0x40 well-known, 0x80
    // optional and 0xC0 optional transitive. The flags of the unknown attribute come back in json
    // as 192, which is 0xC0.
    return fx::concat({
        fx::origin(0), mixedAsPath(), fx::nextHop("192.0.2.9"),
        fx::attribute(0x80, 4, u32(50)),  // MED
        fx::attribute(0x40, 5, u32(200)), // LOCAL_PREF
        fx::attribute(0x40, 6, {}),       // ATOMIC_AGGREGATE
        fx::attribute(0xC0, 7, fx::concat({u32(64999), fx::addr4("192.0.2.99")})),
        fx::attribute(0xC0, 8, fx::concat({u32(0xFDE80001), u32(0xFFFFFF01)})), // COMMUNITY
        fx::attribute(0x80, 9, fx::addr4("10.0.0.7")),                          // ORIGINATOR_ID
        fx::attribute(0x80, 10, fx::concat({fx::addr4("10.0.0.8"), fx::addr4("10.0.0.9")})),
        fx::attribute(0xC0, 16, {0x00, 0x02, 0xFD, 0xE8, 0x00, 0x00, 0x00, 0x64}), // route target
        fx::attribute(0xC0, 32, fx::concat({u32(64500), u32(1), u32(2)})), // LARGE_COMMUNITY
        fx::attribute(0xC0, 35, u32(64777)),                               // OTC
        fx::attribute(0xC0, 240, {0xDE, 0xAD}),                            // unknown
    });
}

// The starting point for nearly every record below. It is const, so a test that needs another peer
// address, AS number or subtype changes a copy.
const fx::Bgp4mpSpec peer4; // AS4 messages, peer 192.0.2.1 AS 64500

// Returns a copy of peer4 that differs only in the record subtype. The tests use 1 for messages
// with two-octet AS numbers, 5 for state changes and 9 for ADD_PATH messages with four-octet
// numbers.
fx::Bgp4mpSpec peerSubtype(uint16_t subtype) {
    fx::Bgp4mpSpec s = peer4;
    s.subtype = subtype;
    return s;
}

// One UPDATE with a withdrawn prefix and two announced ones must give three lines, the withdrawal
// first. The attributes are repeated in full on each announcement, and the withdrawal ends after
// its prefix.
TEST(MrtsiftFormats, BgpdumpShowsEveryFieldOfItsLayoutOnePrefixPerLine) {
    Bytes dump = fx::bgp4mpRecord(
        peer4,
        update(nlri4({"10.9.0.0/16"}), allAttributes(), nlri4({"10.1.0.0/16", "10.2.0.0/16"})),
        1600000000);
    auto r = format("bgpdump", dump);
    // LOCAL_PREF comes before MED here, hence 200 and then 50. The community 0xFDE80001 splits
    // into 65000:1, while 0xFFFFFF01 is shown by its well-known name no-export. AG stands where
    // the other tests expect NAG, because ATOMIC_AGGREGATE is present.
    const std::string fields = "|64500 64510 {64520,64521} (64530 64531) [64540,64541]|IGP|"
                               "192.0.2.9|200|50|65000:1 no-export|AG|64999 192.0.2.99|\n";
    EXPECT_EQ(r.out, "BGP4MP|1600000000|W|192.0.2.1|64500|10.9.0.0/16\n"
                     "BGP4MP|1600000000|A|192.0.2.1|64500|10.1.0.0/16" +
                         fields + "BGP4MP|1600000000|A|192.0.2.1|64500|10.2.0.0/16" + fields);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(MrtsiftFormats, JsonShowsEveryAttribute) {
    Bytes dump =
        fx::bgp4mpRecord(peer4, update({}, allAttributes(), nlri4({"10.1.0.0/16"})), 1600000000);
    auto r = format("json", dump);
    // The whole line is compared, so the order of the keys is part of what is tested. Unlike
    // bgpdump, json keeps the well-known community numeric, 0xFFFFFF01 as 65535:65281, and shows
    // the attribute it has no name for as type, flags and hex bytes.
    EXPECT_EQ(
        r.out,
        "{\"kind\":\"announce\",\"type\":\"BGP4MP\",\"time\":1600000000,\"microseconds\":0,"
        "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true,\"prefixes\":[\"10.1.0.0/16\"],"
        "\"as_path\":[{\"type\":\"sequence\",\"asns\":[64500,64510]},"
        "{\"type\":\"set\",\"asns\":[64520,64521]},"
        "{\"type\":\"confed_sequence\",\"asns\":[64530,64531]},"
        "{\"type\":\"confed_set\",\"asns\":[64540,64541]}],"
        "\"next_hops\":[\"192.0.2.9\"],\"origin\":\"IGP\",\"atomic_aggregate\":true,"
        "\"aggregator\":{\"as\":64999,\"address\":\"192.0.2.99\"},"
        "\"communities\":[\"65000:1\",\"65535:65281\"],\"large_communities\":[\"64500:1:2\"],"
        "\"med\":50,\"local_pref\":200,\"originator_id\":\"10.0.0.7\","
        "\"cluster_list\":[\"10.0.0.8\",\"10.0.0.9\"],"
        "\"extended_communities\":[\"rt:65000:100\"],\"otc\":64777,"
        "\"other_attributes\":[{\"type\":240,\"flags\":192,\"value\":\"dead\"}]}\n");
    EXPECT_EQ(r.status, 0);
}

// One case per kind of line; OPEN and KEEPALIVE have none in bgpdump's
// layout.
TEST(MrtsiftFormats, BgpdumpLineKinds) {
    // Origin code 2 must read INCOMPLETE here and code 1 in attrs2 must read EGP; IGP, code 0,
    // comes from the IPv6 case. Between them the cases cover all three names.
    const Bytes attrs =
        fx::concat({fx::origin(2), fx::asPath4({64500, 64501}), fx::nextHop("192.0.2.1")});
    // The path holds two-octet numbers because TABLE_DUMP and the legacy BGP records carry them
    // that way. With the four-octet path of attrs these records would be misread.
    const Bytes attrs2 =
        fx::concat({fx::origin(1), fx::asPath2({65001}), fx::nextHop("192.0.2.1")});
    fx::Bgp4mpSpec v6 = peer4;
    v6.peerAddr = "2001:db8::1";
    v6.localAddr = "2001:db8::2";
    fx::Writer pfx6;
    pfx6.prefix6("2001:db8:1::/48");
    // The next hop field holds two addresses, a global one followed by a link-local one. The
    // expected line shows only 2001:db8:0:1::9, so a formatter that printed both or took the last
    // would fail.
    const Bytes mp6 = fx::concat(
        {fx::origin(0), fx::asPath4({64500}),
         fx::mpReachFull(2, 1, fx::concat({fx::addr6("2001:db8:0:1::9"), fx::addr6("fe80::9")}),
                         pfx6.take())});
    // An empty out means that the dump must produce no line at all. The loop still expects status
    // 0 and no message for it, so a kind of message that the layout cannot show is skipped quietly
    // and is not an error.
    struct Case {
        const char *name;
        Bytes dump;
        std::string out;
    } cases[] = {
        {"state change", fx::bgp4mpRecord(peerSubtype(5), fx::stateChange(3, 6), 1600000000),
         "BGP4MP|1600000000|STATE|192.0.2.1|64500|3|6\n"},
        {"extended time",
         fx::bgp4mpEtRecord(peer4, update({}, attrs, nlri4({"10.0.0.0/8"})), 42, 1600000000),
         "BGP4MP_ET|1600000000.000042|A|192.0.2.1|64500|10.0.0.0/8|64500 64501|INCOMPLETE|"
         "192.0.2.1|0|0||NAG||\n"},
        {"IPv6: the global next hop only, numbers 0 when absent",
         fx::bgp4mpRecord(v6, update({}, mp6, {}), 1600000000),
         "BGP4MP|1600000000|A|2001:db8::1|64500|2001:db8:1::/48|64500|IGP|2001:db8:0:1::9|0|0||"
         "NAG||\n"},
        {"ADD_PATH message",
         fx::bgp4mpRecord(peerSubtype(9),
                          update(fx::Writer().u32(7).prefix4("10.9.0.0/16").take(), attrs,
                                 fx::Writer().u32(5).prefix4("10.0.0.0/8").take()),
                          1600000000),
         "BGP4MP_AP|1600000000|W|192.0.2.1|64500|10.9.0.0/16|7\n"
         "BGP4MP_AP|1600000000|A|192.0.2.1|64500|10.0.0.0/8|5|64500 64501|INCOMPLETE|192.0.2.1|"
         "0|0||NAG||\n"},
        {"RIB entry: the record's time, not the entry's",
         fx::concat({fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
                     fx::ribRecord(2, "10.0.0.0/8", {fx::ribEntry({0, 1500000000, {}, attrs})}, {},
                                   1, 1600000000)}),
         "TABLE_DUMP2|1600000000|B|192.0.2.1|64500|10.0.0.0/8|64500 64501|INCOMPLETE|192.0.2.1|"
         "0|0||NAG||\n"},
        {"ADD_PATH RIB entry",
         fx::concat({fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
                     fx::ribRecord(8, "10.0.0.0/8", {fx::ribEntry({0, 1500000000, 3, attrs})}, {},
                                   1, 1600000000)}),
         "TABLE_DUMP2_AP|1600000000|B|192.0.2.1|64500|10.0.0.0/8|3|64500 64501|INCOMPLETE|"
         "192.0.2.1|0|0||NAG||\n"},
        {"TABLE_DUMP entry",
         fx::tableDumpRecord({.originated = 1500000000, .attrs = attrs2}, 1600000000),
         "TABLE_DUMP|1600000000|B|192.0.2.1|64500|10.0.0.0/8|65001|EGP|192.0.2.1|0|0||NAG||\n"},
        {"legacy BGP: withdrawal, announcement, state change",
         fx::concat({fx::zebraRecord(
                         1, fx::updateBody(nlri4({"10.9.0.0/16"}), attrs2, nlri4({"10.0.0.0/8"})),
                         64500, "192.0.2.1", 64501, "192.0.2.2", 1600000000),
                     fx::zebraStateRecord(1, 2, 64500, "192.0.2.1", 1600000001)}),
         "BGP|1600000000|W|192.0.2.1|64500|10.9.0.0/16\n"
         "BGP|1600000000|A|192.0.2.1|64500|10.0.0.0/8|65001|EGP|192.0.2.1|0|0||NAG||\n"
         "BGP|1600000001|STATE|192.0.2.1|64500|1|2\n"},
        {"OPEN and KEEPALIVE",
         fx::concat({fx::bgp4mpRecord(
                         peer4, fx::bgpMessage(fx::OPEN, {4, 0xFB, 0xF4, 0, 90, 10, 0, 0, 1, 0})),
                     fx::bgp4mpRecord(peer4, fx::bgpMessage(fx::KEEPALIVE, {}))}),
         ""},
    };
    // Each case runs as a process of its own, and its name is attached to every check, since a
    // failure inside the loop would otherwise not tell which case it came from.
    for (const auto &c : cases) {
        auto r = format("bgpdump", c.dump);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

// Without ORIGIN or a next hop, bgpdump's placeholders, whichever way the
// attributes are read; only a damaged field stays empty (see the damage
// test below), and the default format keeps the fields empty.
TEST(MrtsiftFormats, BgpdumpShowsPlaceholdersForAbsentOriginAndNextHop) {
    fx::Writer pfx6;
    pfx6.prefix6("2001:db8:1::/48");
    // The peer and local addresses are changed together, because one BGP4MP record has a single
    // address family for both.
    fx::Bgp4mpSpec v6 = peer4;
    v6.peerAddr = "2001:db8::1";
    v6.localAddr = "2001:db8::2";
    // Subtype 1 carries two-octet AS numbers, the setting in which AS4_PATH has a meaning. The
    // default format shows the difference in its last field, 0 for this record and 1 for the
    // others.
    fx::Bgp4mpSpec as2 = peerSubtype(1);
    as2.peerAs = 64501;
    const Bytes as4Path = fx::attribute(0xC0, 17, fx::Writer().u8(2).u8(1).u32(4200000000).take());
    struct Case {
        const char *name;
        Bytes dump;
        std::string bgpdump, tessel;
    } cases[] = {
        {"neither, plain attributes",
         fx::bgp4mpRecord(peer4, update({}, fx::asPath4({64500}), nlri4({"10.0.0.0/8"})), 1),
         "BGP4MP|1|A|192.0.2.1|64500|10.0.0.0/8|64500|INCOMPLETE|255.255.255.255|0|0||NAG||\n",
         "+|10.0.0.0/8|64500||||||192.0.2.1 64500|1|1\n"},
        {"no ORIGIN beside MP_REACH_NLRI",
         fx::bgp4mpRecord(
             v6, update({}, fx::mpReachFull(2, 1, fx::addr6("2001:db8::9"), pfx6.take()), {}), 1),
         "BGP4MP|1|A|2001:db8::1|64500|2001:db8:1::/48||INCOMPLETE|2001:db8::9|0|0||NAG||\n",
         "+|2001:db8:1::/48||2001:db8::9|||||2001:db8::1 64500|1|1\n"},
        {"neither beside AS4_PATH",
         fx::bgp4mpRecord(
             as2, update({}, fx::concat({fx::asPath2({23456}), as4Path}), nlri4({"10.0.0.0/8"})),
             1),
         "BGP4MP|1|A|192.0.2.1|64501|10.0.0.0/8|4200000000|INCOMPLETE|255.255.255.255|0|0||"
         "NAG||\n",
         "+|10.0.0.0/8|4200000000||||||192.0.2.1 64501|1|0\n"},
    };
    for (const auto &c : cases) {
        auto b = format("bgpdump", c.dump);
        EXPECT_EQ(b.out, c.bgpdump) << c.name;
        EXPECT_EQ(b.err, "") << c.name;
        EXPECT_EQ(b.status, 0) << c.name;
        EXPECT_EQ(format("tessel", c.dump).out, c.tessel) << c.name;
    }
}

// The message bytes can be followed into the keys. In OPEN, 0xFB 0xF4 is 64500, the next two bytes
// are the hold time 90, and capability 65 repeats the AS number in four bytes as 0000fbf4.
// ROUTE_REFRESH {0, 2, 0, 1} gives afi 2, subtype 0 and safi 1.
TEST(MrtsiftFormats, JsonMessageKinds) {
    struct Case {
        const char *name;
        Bytes dump;
        std::string out;
    } cases[] = {
        {"state change", fx::bgp4mpRecord(peerSubtype(5), fx::stateChange(3, 6), 1600000000),
         "\"kind\":\"state\",\"type\":\"BGP4MP\",\"time\":1600000000,\"microseconds\":0,"
         "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true,\"old_state\":3,\"new_state\":6"},
        {"OPEN",
         fx::bgp4mpRecord(peer4,
                          fx::bgpMessage(fx::OPEN, {4, 0xFB, 0xF4, 0, 90, 10, 0, 0, 1, 8, 2, 6, 65,
                                                    4, 0, 0, 0xFB, 0xF4}),
                          1600000000),
         "\"kind\":\"open\",\"type\":\"BGP4MP\",\"time\":1600000000,\"microseconds\":0,"
         "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true,\"version\":4,\"my_as\":64500,"
         "\"hold_time\":90,\"bgp_id\":\"10.0.0.1\","
         "\"capabilities\":[{\"code\":65,\"value\":\"0000fbf4\"}]"},
        {"NOTIFICATION", fx::bgp4mpRecord(peer4, fx::bgpMessage(fx::NOTIFICATION, {6, 2, 0xAB}), 1),
         "\"kind\":\"notification\",\"type\":\"BGP4MP\",\"time\":1,\"microseconds\":0,"
         "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true,\"code\":6,\"subcode\":2,"
         "\"data\":\"ab\""},
        {"KEEPALIVE at a microsecond",
         fx::bgp4mpEtRecord(peer4, fx::bgpMessage(fx::KEEPALIVE, {}), 1, 1),
         "\"kind\":\"keepalive\",\"type\":\"BGP4MP_ET\",\"time\":1,\"microseconds\":1,"
         "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true"},
        {"ROUTE_REFRESH",
         fx::bgp4mpRecord(peer4, fx::bgpMessage(fx::ROUTE_REFRESH, {0, 2, 0, 1}), 1),
         "\"kind\":\"route_refresh\",\"type\":\"BGP4MP\",\"time\":1,\"microseconds\":0,"
         "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true,\"afi\":2,\"subtype\":0,\"safi\":"
         "1"},
        {"RIB entry with a path identifier",
         fx::concat(
             {fx::peerIndexTable({{"2001:db8::1", 64500, true}}),
              fx::ribRecord(10, "2001:db8:1::/48",
                            {fx::ribEntry({0, 1500000000, 3,
                                           fx::concat({fx::origin(0), fx::mpReachAbbrev(fx::addr6(
                                                                          "2001:db8::9"))})})},
                            {}, 1, 1600000000)}),
         "\"kind\":\"rib\",\"type\":\"TABLE_DUMP_V2\",\"time\":1600000000,\"microseconds\":0,"
         "\"originated_time\":1500000000,\"peer\":\"2001:db8::1\",\"peer_as\":64500,\"as4\":true,"
         "\"path_id\":3,"
         "\"prefix\":\"2001:db8:1::/48\",\"as_path\":[],\"next_hops\":[\"2001:db8::9\"],"
         "\"origin\":\"IGP\""},
    };
    for (const auto &c : cases) {
        auto r = format("json", c.dump);
        // The outer braces and the newline are added here, so the cases hold only the keys.
        // Comparing the whole output also proves that each dump gives exactly one line.
        EXPECT_EQ(r.out, "{" + c.out + "}\n") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

TEST(MrtsiftFormats, JsonRibEntriesCarryTheRecordTimeAndTheOriginatedTime) {
    // A TABLE_DUMP entry holds two-octet AS numbers, so the path is built with asPath2 and the
    // line must say as4 false.
    const Bytes attrs = fx::concat({fx::origin(0), fx::asPath2({65001}), fx::nextHop("192.0.2.1")});
    auto r =
        format("json", fx::tableDumpRecord({.originated = 1500000000, .attrs = attrs}, 1600000000));
    // The two times differ on purpose: time is that of the record, 1600000000, and originated_time
    // that of the route, 1500000000. With equal values a mix-up of the two would pass unnoticed.
    EXPECT_EQ(r.out, "{\"kind\":\"rib\",\"type\":\"TABLE_DUMP\",\"time\":1600000000,"
                     "\"microseconds\":0,\"originated_time\":1500000000,\"peer\":\"192.0.2.1\","
                     "\"peer_as\":64500,\"as4\":false,\"prefix\":\"10.0.0.0/8\","
                     "\"as_path\":[{\"type\":\"sequence\",\"asns\":[65001]}],"
                     "\"next_hops\":[\"192.0.2.1\"],\"origin\":\"IGP\"}\n");
    EXPECT_EQ(r.status, 0);
}

// Withdrawn routes have no attributes, whatever the message carries for its
// announcements; a damaged list is still reported and marked on them.
TEST(MrtsiftFormats, JsonWithdrawalsCarryNoAttributes) {
    // The closing brace is left off, because the first part ends the object right after the
    // prefixes and the second adds the corrupted key before closing it.
    const std::string head = "{\"kind\":\"withdraw\",\"type\":\"BGP4MP\",\"time\":1,"
                             "\"microseconds\":0,\"peer\":\"192.0.2.1\",\"peer_as\":64500,"
                             "\"as4\":true,\"prefixes\":[\"10.9.0.0/16\"]";
    // Every attribute here appears on the announcement from the same message, which shows that
    // they were read and that the withdrawal leaves them out by choice.
    const Bytes attrs = fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1"),
                                    fx::attribute(0xC0, 8, u32(0xFDE80001)),
                                    fx::attribute(0xC0, 240, {0xDE, 0xAD})});
    auto r = format(
        "json",
        fx::bgp4mpRecord(peer4, update(nlri4({"10.9.0.0/16"}), attrs, nlri4({"10.1.0.0/16"})), 1));
    EXPECT_EQ(r.out,
              head + "}\n" +
                  "{\"kind\":\"announce\",\"type\":\"BGP4MP\",\"time\":1,\"microseconds\":0,"
                  "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true,"
                  "\"prefixes\":[\"10.1.0.0/16\"],"
                  "\"as_path\":[{\"type\":\"sequence\",\"asns\":[64500]}],"
                  "\"next_hops\":[\"192.0.2.1\"],\"origin\":\"IGP\",\"communities\":[\"65000:1\"],"
                  "\"other_attributes\":[{\"type\":240,\"flags\":192,\"value\":\"dead\"}]}\n");
    EXPECT_EQ(r.status, 0);

    // An ORIGIN of two bytes.
    const Bytes damaged = fx::concat({fx::asPath4({64500}), fx::attribute(0x40, 1, {0, 0})});
    // There is no NLRI this time, so the withdrawal is the only line that can carry the marker.
    // The warning and status 1 must appear even though the line shows no attributes.
    r = format("json", fx::bgp4mpRecord(peer4, update(nlri4({"10.9.0.0/16"}), damaged, {}), 1));
    EXPECT_EQ(r.out, head + ",\"corrupted\":true}\n");
    EXPECT_EQ(r.err, "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Truncated BGP attribute\n");
    EXPECT_EQ(r.status, 1);
}

// Each extended community in the words of -ext-communities, which then
// selects the message that carries it; the raw form for the types that
// term has no name for.
TEST(MrtsiftFormats, JsonExtendedCommunitiesReadAsTheFilterTermWritesThem) {
    // The text serves twice: as the string expected in json and as the argument given to
    // -ext-communities. Each value is 8 bytes: two for the type, then either a 2-byte number and a
    // 4-byte one, or an address or 4-byte number and a 2-byte one.
    struct Case {
        Bytes value;
        const char *text;
    } cases[] = {
        {fx::Writer().u8(0x00).u8(0x02).u16(65000).u32(100).take(), "rt:65000:100"},
        {fx::Writer().u8(0x00).u8(0x03).u16(64500).u32(4000000000).take(), "soo:64500:4000000000"},
        {fx::concat({{0x01, 0x02}, fx::addr4("192.0.2.1"), {0x00, 0x07}}), "rt:192.0.2.1:7"},
        {fx::concat({{0x01, 0x03}, fx::addr4("198.51.100.2"), {0xFF, 0xFF}}),
         "soo:198.51.100.2:65535"},
        {fx::Writer().u8(0x02).u8(0x02).u32(4200000000).u16(9).take(), "rt:4200000000:9"},
        {fx::Writer().u8(0x02).u8(0x03).u32(4200000001).u16(0).take(), "soo:4200000001:0"},
        // Non-transitive route target, opaque, flow-spec rate: no names.
        {fx::Writer().u8(0x40).u8(0x02).u16(65000).u32(100).take(), "0x4002:fde800000064"},
        {{0x03, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}, "0x030c:000000000008"},
        {{0x80, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0x8006:000000000000"},
    };
    // Two inputs are built side by side. All the values go into one attribute to test json, and
    // each value also gets a message of its own, stamped 1, 2, 3 and so on, so that the filter's
    // choice can be told from the time.
    Bytes all, dump;
    uint32_t t = 0;
    for (const auto &c : cases) {
        all = fx::concat({all, c.value});
        const Bytes attrs =
            fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1"),
                        fx::attribute(0xC0, 16, c.value)});
        dump = fx::concat(
            {dump, fx::bgp4mpRecord(peer4, update({}, attrs, nlri4({"10.0.0.0/8"})), ++t)});
    }
    const Bytes attrs = fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1"),
                                    fx::attribute(0xC0, 16, all)});
    auto r = format("json", fx::bgp4mpRecord(peer4, update({}, attrs, nlri4({"10.0.0.0/8"})), 1));
    std::string texts;
    for (const auto &c : cases)
        texts += std::string(texts.empty() ? "" : ",") + "\"" + c.text + "\"";
    // The search text runs from the comma before the key to the brace that closes the object. The
    // list must therefore hold exactly these texts in this order and be the last key of the line.
    EXPECT_NE(r.out.find(",\"extended_communities\":[" + texts + "]}"), std::string::npos) << r.out;

    t = 0;
    for (const auto &c : cases) {
        auto m = sift(dump, {}, {"-ext-communities", c.text});
        EXPECT_EQ(m.out, "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|" +
                             std::to_string(++t) + "|1\n")
            << c.text;
        EXPECT_EQ(m.status, 0) << c.text;
    }
}

// A damaged attribute: the same report and status in every format, the
// marker in json, the field count kept in bgpdump.
TEST(MrtsiftFormats, DamagedAttributeIsReportedAlikeAndKeepsTheLayout) {
    // The position of the damage matters. The path and next hop come before the bad ORIGIN and are
    // shown by all three formats. MED follows it: bgpdump still shows 7, while tessel and json put
    // their marker in place of what is left.
    const Bytes attrs = fx::concat({fx::asPath4({64500}), fx::nextHop("192.0.2.1"),
                                    fx::attribute(0x40, 1, {0, 0}), // ORIGIN of two bytes
                                    fx::attribute(0x80, 4, u32(7))});
    Bytes dump = fx::bgp4mpRecord(peer4, update({}, attrs, nlri4({"10.0.0.0/8"})), 1600000000);
    auto t = format("tessel", dump);
    auto b = format("bgpdump", dump);
    auto j = format("json", dump);
    EXPECT_EQ(t.out, "+|10.0.0.0/8|64500|192.0.2.1|~CORRUPTED~192.0.2.1 64500|1600000000|1\n");
    const std::string err =
        "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Truncated BGP attribute\n";
    // Taking pointers avoids copying the results. The loop holds all formats to the same text and
    // status, so the choice of format cannot change how damage is reported.
    for (const auto *r : {&t, &b, &j}) {
        EXPECT_EQ(r->err, err);
        EXPECT_EQ(r->status, 1);
    }
    // The origin field is empty here and not INCOMPLETE, which tells a damaged ORIGIN from an
    // absent one. LOCAL_PREF is absent and so reads 0.
    EXPECT_EQ(b.out,
              "BGP4MP|1600000000|A|192.0.2.1|64500|10.0.0.0/8|64500||192.0.2.1|0|7||NAG||\n");
    EXPECT_EQ(j.out,
              "{\"kind\":\"announce\",\"type\":\"BGP4MP\",\"time\":1600000000,\"microseconds\":0,"
              "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true,\"prefixes\":[\"10.0.0.0/8\"],"
              "\"as_path\":[{\"type\":\"sequence\",\"asns\":[64500]}],"
              "\"next_hops\":[\"192.0.2.1\"],\"corrupted\":true}\n");
}

// The two messages differ in the last AS number of the path, and the pattern 3356$ is tied to the
// end of the path, so only the first may pass. The filter must pick the same one whichever format
// prints it.
TEST(MrtsiftFormats, FiltersPassTheSameMessagesInEveryFormat) {
    Bytes dump = fx::concat({
        fx::bgp4mpRecord(peer4,
                         update({},
                                fx::concat({fx::origin(0), fx::asPath4({64500, 3356}),
                                            fx::nextHop("192.0.2.1")}),
                                nlri4({"10.0.0.0/8"})),
                         1),
        fx::bgp4mpRecord(
            peer4,
            update({},
                   fx::concat({fx::origin(0), fx::asPath4({64500, 174}), fx::nextHop("192.0.2.1")}),
                   nlri4({"10.1.0.0/16"})),
            2),
    });
    auto b = sift(dump, {"--format", "bgpdump"}, {"-aspath", "3356$"});
    EXPECT_EQ(b.out, "BGP4MP|1|A|192.0.2.1|64500|10.0.0.0/8|64500 3356|IGP|192.0.2.1|0|0||NAG||\n");
    auto j = sift(dump, {"--format", "json"}, {"-aspath", "3356$"});
    // The prefix shows that the right message passed, and the single newline below that nothing
    // else did. The exact json layout is left to the tests above.
    EXPECT_NE(j.out.find("\"prefixes\":[\"10.0.0.0/8\"]"), std::string::npos);
    EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1);
}

// --source: the input's name as a last field or key, escaped where it
// could break the line; every thread count gives the same lines.
TEST(MrtsiftFormats, SourceEndsEveryLineWithTheNameOfItsInput) {
    const std::string dir = fx::tempDir();
    const Bytes dump = fx::bgp4mpRecord(peerSubtype(5), fx::stateChange(3, 6), 1600000000);
    // The names aim at what each layout must escape: the field separator and the percent sign,
    // then a quote, a backslash, a control byte and a byte that is not valid UTF-8. In C++ a hex
    // escape runs on as long as hex digits follow, so the dot after \xff is what ends it.
    const std::vector<std::string> names = {"a.mrt", "b|100%.mrt", "q\"\\\x01\xff.mrt"};
    for (const auto &n : names) fx::writeFile(dir + "/" + n, dump);
    struct Case {
        const char *format;
        std::string line; // with NAME for the name
        std::vector<std::string> texts;
    } cases[] = {
        {"tessel",
         "#|3-6|||||||192.0.2.1 64500|1600000000|1|NAME\n",
         {"a.mrt", "b%7C100%25.mrt", "q\"\\%01\xff.mrt"}},
        {"bgpdump",
         "BGP4MP|1600000000|STATE|192.0.2.1|64500|3|6|NAME\n",
         {"a.mrt", "b%7C100%25.mrt", "q\"\\%01\xff.mrt"}},
        {"json",
         "{\"kind\":\"state\",\"type\":\"BGP4MP\",\"time\":1600000000,\"microseconds\":0,"
         "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true,\"old_state\":3,"
         "\"new_state\":6,\"source\":\"NAME\"}\n",
         {"a.mrt", "b|100%.mrt", "q\\\"\\\\\\u0001\\ufffd.mrt"}},
    };
    for (const auto &c : cases) {
        std::string expected;
        for (const auto &t : c.texts) {
            // A fresh copy for each name, because replaceAll changes the string and the pattern is
            // needed again with NAME still in it.
            std::string line = c.line;
            fx::replaceAll(line, "NAME", t);
            expected += line;
        }
        // With three inputs and three threads the files may finish in any order, yet the output
        // must follow the order of the arguments, exactly as with one thread.
        for (const char *jobs : {"1", "3"}) {
            std::vector<std::string> args = {"--source", "--format", c.format, "-j", jobs};
            // The names are given without their directory, since the field repeats the input's
            // name as it was given; a full path would put the temporary directory into every
            // expected line.
            args.insert(args.end(), names.begin(), names.end());
            auto r = fx::run(MRTSIFT_BIN, args, "", dir, "mrtsift");
            EXPECT_EQ(r.out, expected) << c.format << " -j " << jobs;
            EXPECT_EQ(r.err, "") << c.format;
            EXPECT_EQ(r.status, 0) << c.format;
        }
    }
    // Standard input is "-"; a line of a message holding many prefixes
    // gets the name once, at its end.
    const Bytes many = fx::bgp4mpRecord(
        peer4,
        update({}, fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1")}),
               nlri4({"10.1.0.0/16", "10.2.0.0/16"})),
        1);
    // No input is named, so the dump goes in through standard input as the third argument of
    // fx::run.
    auto r = fx::run(MRTSIFT_BIN, {"--source", "--format", "bgpdump"},
                     std::string(many.begin(), many.end()), "", "mrtsift");
    // Without --source these lines would end in NAG||. The option adds one more separator and the
    // name after that, so the earlier fields keep their places.
    EXPECT_EQ(r.out, "BGP4MP|1|A|192.0.2.1|64500|10.1.0.0/16|64500|IGP|192.0.2.1|0|0||NAG|||-\n"
                     "BGP4MP|1|A|192.0.2.1|64500|10.2.0.0/16|64500|IGP|192.0.2.1|0|0||NAG|||-\n");
}

TEST(MrtsiftFormats, TesselIsTheDefaultAndAnUnknownNameIsAUsageError) {
    Bytes dump = fx::bgp4mpRecord(peerSubtype(5), fx::stateChange(3, 6), 1600000000);
    // The two runs are compared with each other and not with a written line, so this checks only
    // that leaving out --format means tessel. The layout itself is covered by other tests.
    EXPECT_EQ(format("tessel", dump).out, sift(dump, {}).out);
    auto r = format("xml", dump);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mrtsift: Unknown output format: xml (formats: tessel, bgpdump, json)\n");
    EXPECT_EQ(r.status, 1);
    // Nothing is created for the output either.
    const std::string out = fx::tempDir() + "/out";
    // The bad name comes together with an output file. The run must fail with status 1, and the
    // file must not exist afterwards, not even empty, so the format has to be checked before the
    // output is opened.
    EXPECT_EQ(sift(dump, {"--format", "xml", "-o", out}).status, 1);
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
