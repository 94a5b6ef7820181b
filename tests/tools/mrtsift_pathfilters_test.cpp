// "-loops" and "-bogon-asn" end to end: which UPDATEs of a dump each one
// passes, by the AS path of each. One prefix per message names the case.
#include <gtest/gtest.h>

#include <sstream>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// AS_PATH from segments: type 1 is AS_SET, 2 AS_SEQUENCE; 4-byte numbers.
Bytes asPath(const std::vector<std::pair<uint8_t, std::vector<uint32_t>>> &segments) {
    fx::Writer w;
    for (const auto &[type, asns] : segments) {
        // The count is written as one byte, so a segment holds at most 255 numbers; with 256 the
        // count would wrap to 0 while the numbers still followed it. The longest path here has 41.
        w.u8(type).u8(uint8_t(asns.size()));
        for (uint32_t a : asns) w.u32(a);
    }
    return fx::attribute(0x40, 2, w.take());
}

Bytes seq(std::vector<uint32_t> asns) {
    return asPath({{2, asns}});
}

std::vector<uint32_t> distinct(uint32_t first, size_t n) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; i++) v.push_back(first + uint32_t(i));
    return v;
}

struct Case {
    const char *prefix;
    Bytes path; // empty: no AS_PATH at all
    bool loop, bogon;
};

std::vector<Case> cases() {
    // Numbers 1000 to 1039, so a path of 40 ASes in which none repeats.
    std::vector<uint32_t> longNoLoop = distinct(1000, 40);
    std::vector<uint32_t> longLoop = longNoLoop;
    longLoop.push_back(1001); // back to the second AS after 39 others
    std::vector<uint32_t> longPrepend = longNoLoop;
    // 1039 is already the last AS, so this repeat is adjacent and counts as prepending, not as a
    // loop, even at the end of a long path.
    longPrepend.push_back(1039);
    // Row order is the record order in the dump and the order of the expected lists. A loop needs
    // another AS between two occurrences (3356 174 3356), so 174 174 is none, while a member of an
    // AS_SET that comes back in the next segment is one. The bogon rows sit on both sides of the
    // range edges: 64495 is not a bogon and 64496 is, 131071 is and 131072 is not, 4199999999 is
    // not and 4200000000 is.
    return {
        {"10.0.0.0/24", seq({174, 3356, 15169}), false, false},
        {"10.0.1.0/24", seq({174, 174, 3356}), false, false},
        {"10.0.2.0/24", seq({3356, 174, 3356}), true, false},
        {"10.0.3.0/24", seq({174, 23456, 174}), true, true},
        {"10.0.4.0/24", asPath({{1, {174, 3356}}, {2, {174}}}), true, false},
        {"10.0.5.0/24", {}, false, false},
        {"10.0.6.0/24", seq(longNoLoop), false, false},
        {"10.0.7.0/24", seq(longLoop), true, false},
        {"10.0.8.0/24", seq(longPrepend), false, false},
        {"10.0.9.0/24", seq({174, 64495}), false, false},
        {"10.0.10.0/24", seq({174, 64496}), false, true},
        {"10.0.11.0/24", seq({131071}), false, true},
        {"10.0.12.0/24", seq({131072}), false, false},
        {"10.0.13.0/24", seq({4199999999u}), false, false},
        {"10.0.14.0/24", seq({4200000000u}), false, true},
        {"10.0.15.0/24", seq({0}), false, true},
    };
}

// The cases as BGP4MP messages, or as TABLE_DUMPV2 RIB entries of one peer.
std::string makeDump(bool rib) {
    // RIB entries refer to their peer by index, so the table that defines peer 0 has to come
    // before them in the dump.
    Bytes dump = rib ? fx::peerIndexTable({{"192.0.2.1", 64500, true}}) : Bytes{};
    fx::Bgp4mpSpec spec; // 4-byte AS numbers
    for (const auto &c : cases()) {
        Bytes attrs = fx::concat({fx::origin(0), c.path, fx::nextHop("192.0.2.1")});
        Bytes record;
        if (rib) {
            record = fx::ribRecord(2, c.prefix, {fx::ribEntry({0, 1600000000, {}, attrs})});
        } else {
            Bytes nlri = fx::Writer().prefix4(c.prefix).take();
            record = fx::bgp4mpRecord(
                spec, fx::bgpMessage(fx::UPDATE, fx::updateBody({}, attrs, nlri)), 1600000000);
        }
        dump = fx::concat({dump, record});
    }
    std::string path = fx::tempDir() + "/paths.mrt";
    fx::writeFile(path, dump);
    return path;
}

std::string dumpPath(bool rib) {
    // The first call builds both dumps, whichever is asked for; later calls reuse the files.
    static const std::string updates = makeDump(false), ribs = makeDump(true);
    return rib ? ribs : updates;
}

// The prefix of every line printed.
std::vector<std::string> passing(const std::vector<std::string> &filter, bool rib) {
    std::vector<std::string> args = {dumpPath(rib)};
    args.insert(args.end(), filter.begin(), filter.end());
    auto r = fx::run(MRTSIFT_BIN, args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> v;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        size_t a = line.find('|') + 1;
        v.push_back(line.substr(a, line.find('|', a) - a));
    }
    return v;
}

TEST(MrtsiftPathFilters, LoopsAndBogonsPassTheMessagesWhosePathHasThem) {
    std::vector<std::string> loops, bogons, either;
    for (const auto &c : cases()) {
        if (c.loop) loops.push_back(c.prefix);
        if (c.bogon) bogons.push_back(c.prefix);
        if (c.loop || c.bogon) either.push_back(c.prefix);
    }
    for (bool rib : {false, true}) {
        SCOPED_TRACE(rib ? "RIB entries" : "UPDATE messages");
        EXPECT_EQ(passing({"-loops"}, rib), loops);
        EXPECT_EQ(passing({"-bogon-asn"}, rib), bogons);
        EXPECT_EQ(passing({"-loops", "-or", "-bogon-asn"}, rib), either);
    }
}

} // namespace
