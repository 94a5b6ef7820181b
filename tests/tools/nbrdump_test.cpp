// End-to-end tests of nbrdump: peer lines, --only-refs, several tables,
// damaged records and inputs, exit status.
#include <gtest/gtest.h>

#include "compress.h"
#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// Runs the built nbrdump with these arguments and this text as its standard input, and hands back
// its output, diagnostics and exit status for the tests to compare. With no file among the
// arguments the program reads the input text, which is empty unless a test passes some.
fx::RunResult nbr(const std::vector<std::string> &args, const std::string &input = "") {
    return fx::run(NBRDUMP_BIN, args, input, "", "nbrdump");
}

// The directory is made on the first call and shared by every later one in the process, so each
// test needs its own file names or it would overwrite another's dump. The returned path also
// serves to build the expected diagnostics, which quote it.
std::string put(const std::string &name, const Bytes &data) {
    static std::string dir = fx::tempDir();
    fx::writeFile(dir + "/" + name, data);
    return dir + "/" + name;
}

// Only the peer index varies; the attributes stay the same because nbrdump's output depends on
// which table positions the entries name, not on their routes.
Bytes entryFor(uint16_t peer) {
    return fx::ribEntry({peer, 0, std::nullopt, fx::concat({fx::origin(0), fx::asPath4({64500})})});
}

// Positions 0, 1 and 2 here are the indices that entryFor() names. 65551 and 4200000000 exceed
// 65535 and so need four octets, while 64500 fits in two; the flag comes out as the digit after
// the bar.
const std::vector<fx::PeerSpec> threePeers = {
    {"192.0.2.1", 65551, true},
    {"2001:db8::1", 64500, false},
    {"198.51.100.7", 4200000000u, true},
};

// Must follow threePeers in content and order, since the tests compare whole outputs against it.
const std::string threeLines = "192.0.2.1 65551|1\n"
                               "2001:db8::1 64500|0\n"
                               "198.51.100.7 4200000000|1\n";

TEST(Nbrdump, HelpText) {
    auto r = nbr({"--help"});
    // The text is compared byte for byte, tabs included, so a change to any option or its wording
    // in the program has to be made here as well.
    EXPECT_EQ(
        r.out,
        "Usage: nbrdump [OPTIONS...] [FILES...]\n"
        "MRT TABLE_DUMPV2 Peer Index Table inspection tool\n"
        "\n"
        "Reads MRT dumps in various formats, and inspects the\n"
        "MRT TABLE_DUMPV2 peer index table, and prints it to stdout.\n"
        "If - is found inside FILES, then input is read from stdin.\n"
        "If no FILES arguments are provided, then input\n"
        "is implicitly expected from stdin.\n"
        "Dumps may be plain or gzip, bzip2, xz or zstd compressed,\n"
        "known by their extension, or else by their content.\n"
        "Inputs may also be http:// or https:// URLs, and --collector\n"
        "with --from and --until reads the files of the RIS and\n"
        "RouteViews archives for a time window.\n"
        "Any diagnostic message is logged to stderr.\n"
        "\n"
        "  -r, --only-refs\tOnly dump peers referenced by RIBs\n"
        "  -o <file>\tWrite output to file\n"
        "      --progress\tShow a progress meter on stderr when it is a terminal\n"
        "      --version\tPrint the program name and version\n"
        "  -j, --jobs=N\tUse N threads (default: what the input pays for, at most the usable cores "
        "and 8)\n"
        "      --collector=NAMES\tRead the archive files of these collectors (rrc00,route-views2)\n"
        "      --from=TIME\tStart of the time window (any -timestamp form)\n"
        "      --until=TIME\tEnd of the time window (excluded)\n"
        "      --ribs\tOnly the RIB snapshots of the window\n"
        "      --updates\tOnly the update files of the window\n"
        "      --list\tPrint the chosen files' URLs instead of reading them\n"
        "      --archive-url=NAME=URL\tBase URL (or folder) of the ris or routeviews archive\n"
        "      --cache=DIR\tKeep downloaded files in DIR and reuse them\n"
        "      --cacert=FILE\tAlso trust the CA certificates in FILE\n"
        "      --connect-timeout=SECS\tGive up connecting after SECS (default 30)\n"
        "      --stall-timeout=SECS\tA transfer without a byte for SECS is broken (default 60)\n"
        "      --retries=N\tResume a broken transfer up to N times (default 5)\n"
        "      --max-download=BYTES\tRefuse a body longer than BYTES (default 64 GiB)\n"
        "  -h, --help\tPrint this help message\n"
        "  -?\tEquivalent to -h\n"
        "\n"
        "Each output line is one peer: ADDRESS ASN|AS4 (1 for a four-octet ASN).\n"
        "See: man nbrdump\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Nbrdump, VersionIsTheProgramNameAndTheProjectVersion) {
    auto r = nbr({"--version"});
    EXPECT_EQ(r.out, std::string("nbrdump ") + KELVRA_VERSION + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The thread count is checked as mrtsift checks it, and changes nothing of
// what is printed.
TEST(Nbrdump, JobsOption) {
    // One value below the range, one that is no number and one above 256; each must stop the run
    // before anything is printed.
    for (const char *bad : {"0", "x", "300"}) {
        auto r = nbr({"-j", bad});
        EXPECT_EQ(r.err, std::string("nbrdump: Option -j/--jobs takes a number of threads from 1 "
                                     "to 256: ") +
                             bad + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    std::string path = put("jobs.mrt", fx::concat({fx::peerIndexTable(threePeers)}));
    auto one = nbr({"-j", "1", path});
    auto many = nbr({"--jobs=8", path});
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    // Comparing the two runs with each other would also pass if both were wrong in the same way,
    // so one of them is held against the known lines.
    EXPECT_EQ(one.out, threeLines);
}

TEST(Nbrdump, EveryPeerOrOnlyReferencedOnes) {
    // Peer 1 is named by no entry and peer 2 by two records. With only-refs, peer 1 must therefore
    // vanish and peer 2 still appear just once, in table order.
    Bytes dump = fx::concat({fx::peerIndexTable(threePeers),
                             fx::ribRecord(2, "10.0.0.0/8", {entryFor(0), entryFor(2)}),
                             fx::ribRecord(2, "10.1.0.0/16", {entryFor(2)})});
    std::string path = put("rib.mrt", dump);
    auto all = nbr({path});
    EXPECT_EQ(all.out, threeLines);
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(all.status, 0);
    for (const char *opt : {"-r", "--only-refs"}) {
        auto refs = nbr({opt, path});
        EXPECT_EQ(refs.out, "192.0.2.1 65551|1\n198.51.100.7 4200000000|1\n") << opt;
        EXPECT_EQ(refs.status, 0);
    }
    // From standard input, and compressed.
    EXPECT_EQ(nbr({}, std::string(dump.begin(), dump.end())).out, threeLines);
    EXPECT_EQ(nbr({put("rib.gz", fx::gzip(dump))}).out, threeLines);
    EXPECT_EQ(nbr({put("rib.bz2", fx::bzip2(dump))}).out, threeLines);
    EXPECT_EQ(nbr({put("rib.xz", fx::xz(dump))}).out, threeLines);
}

TEST(Nbrdump, TableWithoutRibRecordsPrintsNothingWithOnlyRefs) {
    std::string path = put("table.mrt", fx::peerIndexTable(threePeers));
    EXPECT_EQ(nbr({"-r", path}).out, "");
    // The same file without -r prints its peers, which shows that the empty output above comes
    // from the missing references and not from an unreadable table.
    EXPECT_EQ(nbr({path}).out, threeLines);
}

TEST(Nbrdump, ReferencesDoNotLeakIntoTheNextTable) {
    std::vector<fx::PeerSpec> second = {{"203.0.113.1", 1, false}, {"203.0.113.2", 2, false}};
    Bytes dump =
        fx::concat({fx::peerIndexTable(threePeers), fx::ribRecord(2, "10.0.0.0/8", {entryFor(1)}),
                    fx::peerIndexTable(second), fx::ribRecord(2, "10.0.0.0/8", {entryFor(0)})});
    auto r = nbr({"-r", put("two.mrt", dump)});
    EXPECT_EQ(r.out, "2001:db8::1 64500|0\n203.0.113.1 1|0\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Nbrdump, OutOfRangePeerIndexWarnsAndCounts) {
    // Five peers make 0 to 4 the valid indices, so 4 is the last good one and 7 is outside. The
    // bad entry comes first, so the printed line also shows that the rest of the record is still
    // read.
    std::vector<fx::PeerSpec> five(5, {"192.0.2.9", 9, false});
    Bytes dump = fx::concat(
        {fx::peerIndexTable(five), fx::ribRecord(2, "10.0.0.0/8", {entryFor(7), entryFor(4)})});
    std::string path = put("range.mrt", dump);
    auto r = nbr({"-r", path});
    EXPECT_EQ(r.out, "192.0.2.9 9|0\n");
    EXPECT_EQ(r.err, "nbrdump: " + path +
                         ": WARNING: CORRUPT MRT RECORD: Peer index '7' is out of range\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Nbrdump, RibRecordBeforeAnyTableIsSkipped) {
    // Index 0 has no table to refer to when this record is met. It costs a diagnostic and exit
    // status 1, but the table after it is still printed.
    Bytes dump =
        fx::concat({fx::ribRecord(2, "10.0.0.0/8", {entryFor(0)}), fx::peerIndexTable(threePeers)});
    std::string path = put("early.mrt", dump);
    auto r = nbr({path});
    EXPECT_EQ(r.out, threeLines);
    EXPECT_EQ(r.err, "nbrdump: " + path +
                         ": SKIPPING TABLE_DUMPV2 RECORD - No PEER_INDEX_TABLE found yet\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Nbrdump, ReadErrorKeepsTheHeldTable) {
    Bytes dump =
        fx::concat({fx::peerIndexTable(threePeers), fx::ribRecord(2, "10.0.0.0/8", {entryFor(0)})});
    // Leaves the RIB record shorter than its header announces. The reported position is where the
    // data ends, hence the new size in the expected message.
    dump.resize(dump.size() - 3);
    std::string cut = put("cut.mrt", dump);
    std::string good = put("good.mrt", fx::peerIndexTable(threePeers));
    auto r = nbr({cut, good});
    // The lines appear twice: once for the table held when the cut was met, once for the intact
    // second file, which is read despite the earlier error. The status stays 1 all the same.
    EXPECT_EQ(r.out, threeLines + threeLines);
    EXPECT_EQ(r.err, "nbrdump: " + cut + ": I/O error while reading MRT dump at byte " +
                         std::to_string(dump.size()) + ": Unexpected end of data\n");
    EXPECT_EQ(r.status, 1);
}

// PEER_INDEX_TABLE record with `announced` peers of type 0 (IPv4, two-octet
// AS), 192.0.2.N in AS 64500 + N, of which the last is cut to `lastBytes`.
Bytes rawTable(unsigned announced, unsigned entries, size_t lastBytes = 11) {
    fx::Writer w;
    // The announced count is written independently of the number of entries that follow, so a test
    // can make the two disagree.
    w.ipv4("10.0.0.1").u16(0).u16(announced);
    for (unsigned i = 0; i < entries; i++) {
        fx::Writer e;
        e.u8(0).ipv4("10.0.0.1").u8(192).u8(0).u8(2).u8(i & 0xff).u16(64500 + (i & 0xff));
        Bytes b = e.take();
        if (i + 1 == entries) b.resize(lastBytes);
        w.bytes(b);
    }
    return fx::mrtRecord(1000, 13, 1, w.data());
}

TEST(Nbrdump, DamagedTableDoesNotCostTheNextOne) {
    // Five octets leave the second entry its type and identifier but no address. The whole first
    // entry is not printed either, and the RIB record's index 0 is resolved against the later
    // table.
    Bytes dump = fx::concat({rawTable(2, 2, 5), fx::peerIndexTable(threePeers),
                             fx::ribRecord(2, "10.0.0.0/8", {entryFor(0)})});
    std::string path = put("damaged-first.mrt", dump);
    auto r = nbr({path});
    EXPECT_EQ(r.out, threeLines);
    EXPECT_EQ(r.err, "nbrdump: " + path +
                         ": SKIPPING MRT RECORD: Truncated peer entry in TABLE_DUMPV2 Peer Index "
                         "Table record\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Nbrdump, TableWithMoreEntriesThanIndicesCanName) {
    // A 16-bit peer index reaches 65535 at most, so the last of the 70000 entries cannot be
    // referenced. The header announces only 2, yet all 70000 are expected below: the entries
    // present decide, not the count.
    std::string path = put("huge.mrt", rawTable(2, 70000));
    auto refs = nbr({"-r", path});
    EXPECT_EQ(refs.out, "");
    auto all = nbr({path});
    EXPECT_EQ(size_t(std::count(all.out.begin(), all.out.end(), '\n')), 70000u);
}

TEST(Nbrdump, DumpWithoutTablesPrintsNothing) {
    // Records of another MRT type are passed over silently with status 0, unlike a RIB record that
    // lacks its table.
    fx::Bgp4mpSpec spec;
    spec.subtype = 5;
    auto r = nbr({put("updates.mrt", fx::bgp4mpRecord(spec, fx::stateChange(1, 2)))});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Nbrdump, MissingInputAndBadOutput) {
    auto r = nbr({"/nonexistent/x.mrt"});
    EXPECT_EQ(r.err, "nbrdump: /nonexistent/x.mrt: Can't open file: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
    // No input is named here, so the failure to open the output is the only thing reported.
    r = nbr({"-o", "/nonexistent/out"});
    EXPECT_EQ(r.err, "nbrdump: ERROR: Can't open output file \"/nonexistent/out\"\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Nbrdump, OutputFile) {
    std::string in = put("o.mrt", fx::peerIndexTable(threePeers));
    std::string out = fx::tempDir() + "/peers.txt";
    auto r = nbr({"-o", out, in});
    // With -o the peer lines go to the file alone, and standard output must stay empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fx::readFile(out), threeLines);
}

} // namespace
