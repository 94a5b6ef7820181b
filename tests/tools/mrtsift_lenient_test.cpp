// Records that real writers get wrong and mrtsift reads right all the same:
// ADD_PATH routes in BGP4MP records of a subtype without ADD_PATH, and
// BGP4MP_ET records whose length leaves out their microseconds. The
// lenient reading applies only where every check agrees; anything else is
// damage as before.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// mrtsift OPTIONS DUMP FILTER...
fx::RunResult sift(const Bytes &dump, const std::vector<std::string> &options,
                   const std::vector<std::string> &filter = {}) {
    static std::string dir = fx::tempDir();
    static int n = 0;
    std::string path = dir + "/dump" + std::to_string(n++) + ".mrt";
    fx::writeFile(path, dump);
    std::vector<std::string> all = options;
    all.push_back(path);
    all.insert(all.end(), filter.begin(), filter.end());
    auto r = fx::run(MRTSIFT_BIN, all, "", "", "mrtsift");
    fx::replaceAll(r.err, path, "DUMP");
    return r;
}

Bytes update(const Bytes &withdrawn, const Bytes &attrs, const Bytes &nlri) {
    return fx::bgpMessage(fx::UPDATE, fx::updateBody(withdrawn, attrs, nlri));
}

const Bytes attrs = fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1")});
const fx::Bgp4mpSpec peer4; // subtype 4: AS4 messages without ADD_PATH

Bytes ipv6Peer(const Bytes &message, uint32_t time) {
    fx::Bgp4mpSpec v6 = peer4;
    v6.peerAddr = "2001:db8::1";
    v6.localAddr = "2001:db8::2";
    return fx::bgp4mpRecord(v6, message, time);
}

const std::string addPathWarning = "mrtsift: DUMP: WARNING: 1 UPDATE message read as ADD_PATH: its "
                                   "routes carry path identifiers that the BGP4MP record subtype "
                                   "does not announce\n";

TEST(MrtsiftLenient, AddPathRoutesInAPlainSubtypeAreReadAsAddPath) {
    // Path identifier 7, then 10.0.0.0/8: read plain, the identifier's bytes
    // are three /0 and a /7 that swallows the width of the next.
    const Bytes ap4 = fx::Writer().u32(7).prefix4("10.0.0.0/8").take();
    fx::Writer v6;
    v6.u32(1).prefix6("2001:db8:1::/48");
    const Bytes mp6 = fx::concat({fx::origin(0), fx::asPath4({64500}),
                                  fx::mpReachFull(2, 1, fx::addr6("2001:db8::9"), v6.take())});
    // Neither way: a prefix that runs past the end read plain, a path
    // identifier cut short read as ADD_PATH.
    const Bytes broken = fx::Writer().u32(7).prefix4("10.0.0.0/8").u8(33).take();
    struct Case {
        const char *name;
        Bytes dump;
        std::string out, err;
        int status;
    } cases[] = {
        {"IPv4 NLRI", fx::bgp4mpRecord(peer4, update({}, attrs, ap4), 1),
         "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500 7|1|1\n", addPathWarning, 0},
        {"withdrawn routes", fx::bgp4mpRecord(peer4, update(ap4, {}, {}), 1),
         "-|10.0.0.0/8|||||||192.0.2.1 64500 7|1|1\n", addPathWarning, 0},
        {"IPv6 MP_REACH_NLRI", ipv6Peer(update({}, mp6, {}), 1),
         "+|2001:db8:1::/48|64500|2001:db8::9|i||||2001:db8::1 64500 1|1|1\n", addPathWarning, 0},
        {"two messages, one warning",
         fx::concat({fx::bgp4mpRecord(peer4, update({}, attrs, ap4), 1),
                     fx::bgp4mpRecord(peer4, update(ap4, {}, {}), 2)}),
         "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500 7|1|1\n"
         "-|10.0.0.0/8|||||||192.0.2.1 64500 7|2|1\n",
         "mrtsift: DUMP: WARNING: 2 UPDATE messages read as ADD_PATH: their routes carry path "
         "identifiers that the BGP4MP record subtype does not announce\n",
         0},
        // Plain /0 routes read as ADD_PATH too (identifier 0, /0): plain
        // comes first.
        {"plain when plain reads",
         fx::bgp4mpRecord(peer4, update({}, attrs, fx::Writer().u32(0).u8(0).take()), 1),
         "+|0.0.0.0/0 0.0.0.0/0 0.0.0.0/0 0.0.0.0/0 0.0.0.0/0|64500|192.0.2.1|i||||192.0.2.1 "
         "64500|1|1\n",
         "", 0},
        {"damaged either way", fx::bgp4mpRecord(peer4, update({}, attrs, broken), 1),
         "+|0.0.0.0/0 0.0.0.0/0 0.0.0.0/0 8.0.0.0/7~CORRUPTED~192.0.2.1 64500|1|1\n",
         "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Truncated prefix\n", 1},
    };
    for (const auto &c : cases) {
        for (const char *jobs : {"1", "2"}) {
            auto r = sift(c.dump, {"-j", jobs});
            EXPECT_EQ(r.out, c.out) << c.name << " -j " << jobs;
            EXPECT_EQ(r.err, c.err) << c.name << " -j " << jobs;
            EXPECT_EQ(r.status, c.status) << c.name << " -j " << jobs;
        }
    }
}

// Every part of mrtsift reads the routes alike: the filter, the bgpdump
// and json formats; with batches of one record, one warning still.
TEST(MrtsiftLenient, FilterAndFormatsReadTheAddPathRoutes) {
    const Bytes ap4 = fx::Writer().u32(7).prefix4("10.0.0.0/8").take();
    const Bytes dump = fx::concat({fx::bgp4mpRecord(peer4, update({}, attrs, ap4), 1),
                                   fx::bgp4mpRecord(peer4, update({}, attrs, ap4), 2)});
    auto r = sift(dump, {}, {"-exact", "0.0.0.0/0"});
    EXPECT_EQ(r.out, "");
    r = sift(dump, {}, {"-exact", "10.0.0.0/8"});
    EXPECT_EQ(r.out, "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500 7|1|1\n"
                     "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500 7|2|1\n");
    r = sift(dump, {"--format", "bgpdump"});
    EXPECT_EQ(r.out, "BGP4MP_AP|1|A|192.0.2.1|64500|10.0.0.0/8|7|64500|IGP|192.0.2.1|0|0||NAG||\n"
                     "BGP4MP_AP|2|A|192.0.2.1|64500|10.0.0.0/8|7|64500|IGP|192.0.2.1|0|0||NAG||\n");
    r = sift(fx::bgp4mpRecord(peer4, update({}, attrs, ap4), 1), {"--format", "json"});
    EXPECT_EQ(r.out, "{\"kind\":\"announce\",\"type\":\"BGP4MP\",\"time\":1,\"microseconds\":0,"
                     "\"peer\":\"192.0.2.1\",\"peer_as\":64500,\"as4\":true,\"path_id\":7,"
                     "\"prefixes\":[\"10.0.0.0/8\"],"
                     "\"as_path\":[{\"type\":\"sequence\",\"asns\":[64500]}],"
                     "\"next_hops\":[\"192.0.2.1\"],\"origin\":\"IGP\"}\n");
    EXPECT_EQ(r.err, addPathWarning);

    setenv("MRTSIFT_BATCH_RECORDS", "1", 1);
    r = sift(dump, {"-j", "4"});
    unsetenv("MRTSIFT_BATCH_RECORDS");
    EXPECT_EQ(r.err, "mrtsift: DUMP: WARNING: 2 UPDATE messages read as ADD_PATH: their routes "
                     "carry path identifiers that the BGP4MP record subtype does not announce\n");
    EXPECT_EQ(r.status, 0);
}

// Every way the records are read: the one-thread loop, the pipeline
// cutting a stream, and the pipeline cutting a file read ahead in chunks
// (small ones, which the records straddle).
fx::RunResult siftEveryWay(const Bytes &dump, const char *what) {
    auto r = sift(dump, {"-j", "1"});
    for (const char *chunk : {"", "61"}) {
        if (*chunk) {
            setenv("MRTSIFT_FETCH_BYTES", "1", 1);
            setenv("MRTSIFT_FETCH_CHUNK", chunk, 1);
        }
        auto p = sift(dump, {"-j", "3"});
        unsetenv("MRTSIFT_FETCH_BYTES");
        unsetenv("MRTSIFT_FETCH_CHUNK");
        EXPECT_EQ(p.out, r.out) << what << " chunk: " << chunk;
        EXPECT_EQ(p.err, r.err) << what << " chunk: " << chunk;
        EXPECT_EQ(p.status, r.status) << what << " chunk: " << chunk;
    }
    return r;
}

TEST(MrtsiftLenient, EtRecordsWhoseLengthLeavesOutTheMicrosecondsAreReadWhole) {
    const Bytes msg = update({}, attrs, fx::Writer().prefix4("10.0.0.0/8").take());
    const Bytes keepalive = fx::bgpMessage(fx::KEEPALIVE, {});
    fx::Bgp4mpSpec state = peer4;
    state.subtype = 5;
    const std::string line1 = "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|1.000005|1\n";
    const std::string line2 = "+|10.0.0.0/8|64500|192.0.2.1|i||||192.0.2.1 64500|2.000006|1\n";

    auto r = siftEveryWay(fx::concat({fx::bgp4mpEtRecordUncounted(peer4, msg, 5, 1),
                                      fx::bgp4mpEtRecordUncounted(peer4, msg, 6, 2),
                                      fx::bgp4mpEtRecord(state, fx::stateChange(3, 6), 7, 3),
                                      fx::bgp4mpEtRecord(peer4, keepalive, 8, 4)}),
                          "uncounted");
    EXPECT_EQ(r.out, line1 + line2 + "#|3-6|||||||192.0.2.1 64500|3.000007|1\n" +
                         "@||||||||192.0.2.1 64500|4.000008|1\n");
    EXPECT_EQ(r.err, "mrtsift: DUMP: WARNING: 2 BGP4MP_ET records read whole: their length left "
                     "out the 4 bytes of their microseconds\n");
    EXPECT_EQ(r.status, 0);

    // The last record of the input, its uncounted bytes cut off: the input
    // ends inside it.
    Bytes cut = fx::bgp4mpEtRecordUncounted(peer4, msg, 5, 1);
    cut.resize(cut.size() - 4);
    r = siftEveryWay(fx::concat({fx::bgp4mpEtRecordUncounted(peer4, msg, 6, 2), cut}), "cut");
    EXPECT_EQ(r.out, line2);
    EXPECT_EQ(r.err, "mrtsift: DUMP: I/O error while reading MRT dump at byte 158: Unexpected end "
                     "of data\n"
                     "mrtsift: DUMP: WARNING: 1 BGP4MP_ET record read whole: its length left out "
                     "the 4 bytes of its microseconds\n");
    EXPECT_EQ(r.status, 1);

    // A message 2 bytes longer than its record: damage, as before, and the
    // record after it is read.
    Bytes longer = fx::bgp4mpEtRecord(peer4, msg, 5, 1);
    const size_t lengthAt = 12 + 4 + 20 + 16; // header, microseconds, BGP4MP header, marker
    longer[lengthAt + 1] = uint8_t(longer[lengthAt + 1] + 2);
    r = siftEveryWay(fx::concat({longer, fx::bgp4mpEtRecord(peer4, msg, 6, 2)}), "longer");
    EXPECT_EQ(r.out, "?|~CORRUPTED~192.0.2.1 64500|1.000005|1\n" + line2);
    EXPECT_EQ(r.err, "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Truncated BGP message\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
