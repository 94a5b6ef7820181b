// Both programs over every real dump beside the project: properties that
// must hold on real data. Expected counts come from an independent walk of
// the MRT framing of the decompressed file (decompressed by the system's
// own zcat/bzcat/xzcat), not from the programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "run.h"

namespace {

namespace fs = std::filesystem;

std::string decompressed(const std::string &path) {
    std::string cmd;
    if (path.ends_with(".gz"))
        cmd = "zcat";
    else if (path.ends_with(".bz2"))
        cmd = "bzcat";
    else if (path.ends_with(".xz"))
        cmd = "xzcat";
    else
        return fx::readFile(path);
    std::string out;
    FILE *p = popen((cmd + " '" + path + "' 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

uint32_t be(const std::string &s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | uint8_t(s[at + i]);
    return v;
}

struct Counts {
    size_t ribEntries = 0; // entries of TABLE_DUMPV2 RIB records and TABLE_DUMP records
    size_t peers = 0;      // entries of all peer index tables
};

// Complete records only: a record cut by the end of the data is not counted.
Counts walk(const std::string &d) {
    Counts c;
    for (size_t at = 0; at + 12 <= d.size();) {
        uint16_t type = uint16_t(be(d, at + 4, 2)), sub = uint16_t(be(d, at + 6, 2));
        size_t len = be(d, at + 8, 4);
        if (at + 12 + len > d.size()) break;
        size_t b = at + 12;
        if (type == 12) {
            c.ribEntries++;
        } else if (type == 13 && sub == 1 && len >= 8) {
            size_t viewLen = be(d, b + 4, 2);
            if (6 + viewLen + 2 <= len) c.peers += be(d, b + 6 + viewLen, 2);
        } else if (type == 13 && ((sub >= 2 && sub <= 5) || (sub >= 8 && sub <= 11))) {
            size_t w = uint8_t(d[b + 4]);
            size_t cnt = b + 5 + (w + 7) / 8;
            if (cnt + 2 <= b + len) c.ribEntries += be(d, cnt, 2);
        } else if (type == 13 && (sub == 6 || sub == 12)) {
            size_t w = uint8_t(d[b + 7]);
            size_t cnt = b + 8 + (w + 7) / 8;
            if (cnt + 2 <= b + len) c.ribEntries += be(d, cnt, 2);
        }
        at += 12 + len;
    }
    return c;
}

size_t countPrefix(const std::string &out, char kind) {
    size_t n = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == kind) n++;
    return n;
}

// Known damage in real files, as the MANIFEST describes it, and data that
// the decoders refuse by design. Maps each file to its diagnostics (text
// after "prog: path: ") with their counts, and to the RIB entries they cost.
struct Damage {
    std::map<std::string, int> diags;
    size_t lostEntries = 0;
    size_t ribEntries = 0;  // when set: the count the walk cannot make itself
    bool readRight = false; // the diagnostics only warn of a lenient reading: exit status 0
};

const std::map<std::string, Damage> &knownDamage() {
    static const std::map<std::string, Damage> m = {
        // ADD_PATH routes in a BGP4MP subtype without ADD_PATH, read as such.
        {"bird6_bgp",
         {{{"WARNING: 6 UPDATE messages read as ADD_PATH: their routes carry path identifiers "
            "that the BGP4MP record subtype does not announce",
            1}},
          0,
          0,
          true}},
        // VPNv4 (SAFI 128) routes inside MP_REACH_NLRI.
        {"openbgpd_bgp",
         {{{"WARNING: CORRUPT BGP MESSAGE: Unsupported Subsequent Address Family Identifier", 6}}}},
        {"quagga_bgp",
         {{{"WARNING: CORRUPT BGP MESSAGE: Unsupported Subsequent Address Family Identifier", 6}}}},
        {"openbgpd_rib_table-v2",
         {{{"SKIPPING BGP MESSAGE: Unsupported Subsequent Address Family Identifier", 2}}, 2}},
        // A 4-octet AGGREGATOR in a TABLE_DUMP (2-octet) entry.
        {"openbgpd_rib_table",
         {{{"WARNING: CORRUPT BGP MESSAGE: Malformed AGGREGATOR attribute", 1}}}},
        // Cut inside its last record.
        // bzcat drops the partial last block of this cut file, so the walk
        // undercounts; the count is the MANIFEST's, made from all the data.
        {"rib6.20151101.0600_firstMB.bz2",
         {{{"I/O error while reading MRT dump at byte 12132997: Unexpected end of compressed data",
            1}},
          0,
          149578}},
        // Torn writes: the last header announces 3694573824 bytes.
        {"updates.20000325.0345.gz",
         {{{"WARNING: CORRUPT BGP MESSAGE: Truncated BGP message", 1},
           {"SKIPPING REST OF INPUT: MRT record length exceeds 16 MiB (record at byte 15024)",
            1}}}},
        // Odd bodies with intact framing.
        {"updates.20001104.0124.gz",
         {{{"SKIPPING BGP MESSAGE: Unsupported Address Family Identifier", 42},
           {"SKIPPING MRT RECORD: Truncated MRT record", 21}}}},
    };
    return m;
}

std::vector<std::string> dumps() {
    std::vector<std::string> v;
    std::string dir = fx::dataDir();
    if (dir.empty()) return v;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() != ".md") v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
}

std::map<std::string, int> diagnostics(const std::string &err, const std::string &prefix) {
    std::map<std::string, int> m;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        m[line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "UNEXPECTED " + line]++;
    return m;
}

TEST(RealDumps, MrtsiftPrintsEveryEntryWithWellFormedLines) {
    auto files = dumps();
    if (files.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    for (const auto &path : files) {
        std::string name = fs::path(path).filename();
        auto r = fx::run(MRTSIFT_BIN, {path}, "", "", "mrtsift");
        Damage expected;
        if (auto it = knownDamage().find(name); it != knownDamage().end()) expected = it->second;

        EXPECT_EQ(diagnostics(r.err, "mrtsift: " + path + ": "), expected.diags) << name;
        EXPECT_EQ(r.status, expected.diags.empty() || expected.readRight ? 0 : 1) << name;

        size_t entries =
            expected.ribEntries ? expected.ribEntries : walk(decompressed(path)).ribEntries;
        EXPECT_EQ(countPrefix(r.out, '='), entries - expected.lostEntries) << name;

        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            size_t bars = std::count(line.begin(), line.end(), '|');
            bool marked = line.find("~CORRUPTED~") != std::string::npos;
            size_t want = line[0] == '?' ? 11 : 10;
            if (marked ? bars > want : bars != want) {
                ADD_FAILURE() << name << ": malformed line: " << line;
                break;
            }
            if (!line.ends_with("|0") && !line.ends_with("|1")) {
                ADD_FAILURE() << name << ": bad flag field: " << line;
                break;
            }
        }
    }
}

TEST(RealDumps, CompressedFormsPrintTheSameAsEachOther) {
    std::string dir = fx::dataDir();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    for (auto [a, b] : {std::pair{"routeviews.route-views.jinx.ribs.1401487200.bz2",
                                  "routeviews.route-views.jinx.ribs.1401487200.xz"},
                        {"updates.20160811.1600.gz", "updates.20160811.1600.xz"}}) {
        auto ra = fx::run(MRTSIFT_BIN, {dir + "/" + a});
        auto rb = fx::run(MRTSIFT_BIN, {dir + "/" + b});
        EXPECT_EQ(ra.status, 0);
        EXPECT_TRUE(ra.out == rb.out) << a << " and " << b << " differ";
        // And the plain form, read from standard input.
        auto rp = fx::run(MRTSIFT_BIN, {}, decompressed(dir + "/" + b));
        EXPECT_TRUE(ra.out == rp.out) << a << " and its plain form differ";
    }
}

// Filters of prefix, path, peer and time terms and of the attributes a
// rebuild keeps as they are answer RIB entries their prefixes cannot touch
// without rebuilding them; a term that reads MP_REACH_NLRI keeps every
// entry on the rebuilding path. Both ways must print and report the same.
TEST(RealDumps, PrefixFiltersGiveTheSameResultOnEveryPath) {
    auto files = dumps();
    if (files.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    std::vector<std::vector<std::string>> filters = {
        {"-exact", "(", "1.0.0.0/24", "2001:db8::/32", ")"},
        {"-not", "-subnet", "(", "0.0.0.0/2", "2000::/4", ")"},
        {"-supernet", "1.0.4.0/24", "-or", "-related", "2a00::/12"},
        {"-loops", "-or", "-bogon-asn", "-or", "-aspath", "1299 .* 3356", "-or", "-peer",
         "196.223.14.55"},
    };
    // The value terms, as one word list each.
    for (const char *text :
         {"-origin-as ( 3356 6939 64512-65534 ) -or -path-length -gt 8 -or -communities ( 3356:* "
          "*:*:100 ) -or -all-communities ( 2914:410 2914:1203 ) -or -ext-communities ( "
          "rt:3356:1 0x0002:0d1c00000001 )",
          "-med 1-100 -or -local-pref -ge 100 -or -origin egp -or -attr ATOMIC_AGGREGATE -or ( "
          "-prefix-length -lt 16 ) -or -prefix-length 47-48 -and -not -path-length 3"}) {
        std::istringstream in(text);
        filters.emplace_back();
        for (std::string w; in >> w;) filters.back().push_back(w);
    }
    const std::vector<std::string> readsAttrs = {
        "-and", "(", "-attr", "MP_REACH_NLRI", "-or", "!", "-attr", "MP_REACH_NLRI", ")"};
    for (const auto &path : files) {
        // Update dumps hold no RIB entries; the .xz RIB is the .bz2 one again.
        if (path.find("updates") != std::string::npos || path.ends_with(".xz")) continue;
        std::string name = fs::path(path).filename();
        for (const auto &filter : filters) {
            std::vector<std::string> args = {path};
            args.insert(args.end(), filter.begin(), filter.end());
            auto r = fx::run(MRTSIFT_BIN, args);
            args.insert(args.end(), readsAttrs.begin(), readsAttrs.end());
            auto f = fx::run(MRTSIFT_BIN, args);
            EXPECT_TRUE(r.out == f.out) << name << ": " << filter[0] << ": outputs differ";
            EXPECT_EQ(r.err, f.err) << name << ": " << filter[0];
            EXPECT_EQ(r.status, f.status) << name << ": " << filter[0];
        }
    }
}

TEST(RealDumps, NbrdumpPrintsOnePeerLinePerPeerIndexEntry) {
    auto files = dumps();
    if (files.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    for (const auto &path : files) {
        std::string name = fs::path(path).filename();
        auto r = fx::run(NBRDUMP_BIN, {path}, "", "", "nbrdump");
        Counts c = walk(decompressed(path));
        size_t lines = size_t(std::count(r.out.begin(), r.out.end(), '\n'));
        if (name == "updates.20000325.0345.gz") { // torn writes, no peer table
            EXPECT_EQ(r.err, "nbrdump: " + path +
                                 ": SKIPPING REST OF INPUT: MRT record length exceeds 16 MiB "
                                 "(record at byte 15024)\n");
            continue;
        }
        if (name == "rib6.20151101.0600_firstMB.bz2") {
            // Cut inside a RIB record: the table read whole before it is
            // printed, then the cut reported.
            EXPECT_EQ(lines, c.peers) << name;
            EXPECT_EQ(r.err, "nbrdump: " + path +
                                 ": I/O error while reading MRT dump at byte 12132997: Unexpected "
                                 "end of compressed data\n");
            EXPECT_EQ(r.status, 1) << name;
            continue;
        }
        EXPECT_EQ(lines, c.peers) << name;
        if (name == "openbgpd_rib_table-v2") {
            // Its two RIB_GENERIC records carry VPNv4 (SAFI 128) entries.
            EXPECT_EQ(r.err, "nbrdump: " + path +
                                 ": SKIPPING MRT RECORD: Unsupported Subsequent Address Family "
                                 "Identifier\n" +
                                 "nbrdump: " + path +
                                 ": SKIPPING MRT RECORD: Unsupported Subsequent Address Family "
                                 "Identifier\n");
            continue;
        }
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.status, 0) << name;
        // Every line: address, space, AS number, "|", width flag.
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            auto sp = line.find(' '), bar = line.find('|');
            ASSERT_TRUE(sp != std::string::npos && bar > sp && bar + 2 == line.size())
                << name << ": " << line;
        }
    }
}

} // namespace
