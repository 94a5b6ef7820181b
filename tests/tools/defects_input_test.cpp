// End-to-end table of how both programs treat their inputs and outputs:
// record lengths beyond the bound, record types never decoded, nbrdump on
// a dump cut after its peer index table, closed standard descriptors, an
// output that is one of the inputs, and BGP4MP_ET microseconds of a second
// or more. Every case compares stdout, stderr and the exit status exactly;
// the programs run under /bin/sh, so that a case can close descriptors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "kelvra/bgp/mrt.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

const std::string dir = fx::tempDir();

std::string put(const std::string &name, const Bytes &data) {
    fx::writeFile(dir + "/" + name, data);
    return dir + "/" + name;
}

// A header whose length field claims `length` bytes, followed by `present`
// of them.
Bytes claiming(uint16_t type, uint32_t length, size_t present) {
    fx::Writer w;
    w.u32(1600000000).u16(type).u16(1).u32(length).fill(0x5A, present);
    return w.take();
}

const Bytes keepalive = fx::bgpMessage(fx::KEEPALIVE, {});
fx::Bgp4mpSpec stateSpec() {
    fx::Bgp4mpSpec s;
    s.subtype = 5;
    return s;
}
std::string keepaliveLine(const std::string &time) {
    return "@||||||||192.0.2.1 64500|" + time + "|1\n";
}

const std::vector<fx::PeerSpec> peers = {
    {"192.0.2.1", 65551, true}, {"2001:db8::1", 64500, false}, {"198.51.100.7", 64511, true}};
const std::string peerLines = "192.0.2.1 65551|1\n2001:db8::1 64500|0\n198.51.100.7 64511|1\n";

Bytes ribFor(uint16_t peer, const char *prefix) {
    Bytes attrs = fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1")});
    return fx::ribRecord(2, prefix, {fx::ribEntry({peer, 1600000000, std::nullopt, attrs})});
}
const std::string ribLine10 = "=|10.0.0.0/8|64500|192.0.2.1|i||||198.51.100.7 64511|1600000000|1\n";

Bytes cut(Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

// --- Inputs (written once) ---------------------------------------------------

const std::string oneMessage = put("one.mrt", fx::bgp4mpRecord({}, keepalive, 1600000000));
// A sound message, a length of 2^32 - 1 with bytes behind it, and a sound
// message that must not be read: the length leaves no record boundary.
const std::string hugeLength =
    put("huge.mrt", fx::concat({fx::bgp4mpRecord({}, keepalive, 1600000000),
                                claiming(fx::T_BGP4MP, 0xFFFFFFFFu, 4096),
                                fx::bgp4mpRecord({}, keepalive, 1600000001)}));
// One byte over the bound, every byte present, of a type never decoded;
// written when first asked for, not on every listing of the tests.
const std::string &justOver() {
    static const std::string path =
        put("over.mrt", claiming(99, uint32_t(MRT_MAXRECLEN + 1), MRT_MAXRECLEN + 1));
    return path;
}
// Records of types neither program decodes (OSPFv2, ISIS), one of 1 MiB.
const std::string undecoded =
    put("undecoded.mrt",
        fx::concat({fx::mrtRecord(1, 11, 0, Bytes(100, 0x11)), fx::peerIndexTable(peers),
                    fx::mrtRecord(2, 32, 0, Bytes(1 << 20, 0x22)), ribFor(2, "10.0.0.0/8")}));
const std::string tableThenHuge =
    put("table-huge.mrt",
        fx::concat({fx::peerIndexTable(peers), claiming(fx::T_TABLE_DUMPV2, 0x40000000u, 100)}));
// Peer index table, a RIB record naming peer 2, a RIB record cut short.
const std::string cutAfterTable =
    put("cut-rib.mrt", fx::concat({fx::peerIndexTable(peers), ribFor(2, "10.0.0.0/8"),
                                   cut(ribFor(0, "10.1.0.0/16"), 5)}));
// A whole table, then a second one cut short: the first is the one held.
const std::string cutInSecondTable =
    put("cut-table.mrt", fx::concat({fx::peerIndexTable(peers), ribFor(1, "10.0.0.0/8"),
                                     cut(fx::peerIndexTable({{"203.0.113.1", 1, false}}), 3)}));
const std::string et =
    put("et.mrt",
        fx::concat({fx::bgp4mpEtRecord({}, keepalive, 1000000, 1600000000),
                    fx::bgp4mpEtRecord(stateSpec(), fx::stateChange(1, 6), 0xFFFFFFFFu, 1600000000),
                    fx::bgp4mpEtRecord({}, keepalive, 999999, 1600000000),
                    fx::bgp4mpEtRecord({}, keepalive, 0, 1600000001)}));

const std::string etStates =
    put("et-states.mrt",
        fx::concat({fx::bgp4mpEtRecord(stateSpec(), fx::stateChange(1, 6), 0xFFFFFFFFu, 1600000000),
                    fx::bgp4mpEtRecord(stateSpec(), fx::stateChange(1, 6), 999999, 1600000000)}));

const std::string same = put("same.mrt", fx::bgp4mpRecord({}, keepalive, 1600000000));
const std::string sameLink = [] {
    std::string link = dir + "/same-link.mrt";
    if (::link(same.c_str(), link.c_str()) != 0) std::abort();
    return link;
}();
const Bytes sameBytes = fx::bgp4mpRecord({}, keepalive, 1600000000);

const std::string sift = MRTSIFT_BIN;
const std::string nbr = NBRDUMP_BIN;
const std::string out = dir + "/out.txt";

std::string diag(const std::string &prog, const std::string &input, const std::string &text) {
    return prog + ": " + input + ": " + text + "\n";
}
// The record's offset is that of its header.
std::string tooLong(size_t at) {
    return "SKIPPING REST OF INPUT: MRT record length exceeds 16 MiB (record at byte " +
           std::to_string(at) + ")";
}
// Every case here is cut at the end of its file.
std::string cutAtEnd(const std::string &path) {
    return "I/O error while reading MRT dump at byte " +
           std::to_string(std::filesystem::file_size(path)) + ": Unexpected end of data";
}
const size_t messageSize = fx::bgp4mpRecord({}, keepalive).size();
const size_t tableSize = fx::peerIndexTable(peers).size();
const std::string badMicro =
    "SKIPPING MRT RECORD: BGP4MP_ET record has microseconds field out of range";
std::string refused(const std::string &prog, const std::string &output, const std::string &input) {
    return prog + ": ERROR: Output file \"" + output + "\" is the input \"" + input +
           "\": refusing to overwrite it\n";
}

struct Case {
    const char *name;
    std::string bin;
    std::vector<std::string> args;
    std::string redirect; // shell redirections of the program's descriptors
    std::string out;
    std::string err;
    int status;
    std::string outFile = "-"; // expected content of `out`, "-" not checked
};

void runCases(const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(out.c_str());
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + c.redirect, c.bin};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = fx::run("/bin/sh", args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        if (c.outFile != "-") {
            EXPECT_EQ(fx::readFile(out), c.outFile);
        }
    }
}

TEST(InputDefects, RecordLengthBeyondTheBoundEndsTheInputUnread) {
    runCases({
        {"claims 4 GiB: the run goes on with the next input",
         sift,
         {hugeLength, oneMessage},
         "",
         keepaliveLine("1600000000") + keepaliveLine("1600000000"),
         diag("mrtsift", hugeLength, tooLong(messageSize)),
         1},
        {"one byte over, all of it present, type never decoded",
         sift,
         {justOver()},
         "",
         "",
         diag("mrtsift", justOver(), tooLong(0)),
         1},
        {"undecoded records are stepped over silently", sift, {undecoded}, "", ribLine10, "", 0},
        {"nbrdump prints the table before the length",
         nbr,
         {tableThenHuge},
         "",
         peerLines,
         diag("nbrdump", tableThenHuge, tooLong(tableSize)),
         1},
        {"nbrdump steps over undecoded records",
         nbr,
         {"-r", undecoded},
         "",
         "198.51.100.7 64511|1\n",
         "",
         0},
    });
}

TEST(InputDefects, NbrdumpPrintsTheTablesReadBeforeACut) {
    runCases({
        {"cut in a RIB record",
         nbr,
         {cutAfterTable},
         "",
         peerLines,
         diag("nbrdump", cutAfterTable, cutAtEnd(cutAfterTable)),
         1},
        {"cut in a RIB record, only references read before it",
         nbr,
         {"-r", cutAfterTable},
         "",
         "198.51.100.7 64511|1\n",
         diag("nbrdump", cutAfterTable, cutAtEnd(cutAfterTable)),
         1},
        {"cut in the second table",
         nbr,
         {"-r", cutInSecondTable},
         "",
         "2001:db8::1 64500|0\n",
         diag("nbrdump", cutInSecondTable, cutAtEnd(cutInSecondTable)),
         1},
        {"the next input is still read",
         nbr,
         {cutAfterTable, cutAfterTable},
         "",
         peerLines + peerLines,
         diag("nbrdump", cutAfterTable, cutAtEnd(cutAfterTable)) +
             diag("nbrdump", cutAfterTable, cutAtEnd(cutAfterTable)),
         1},
    });
}

TEST(InputDefects, ClosedStandardDescriptorsAreNeverTheOutput) {
    runCases({
        {"mrtsift, standard error closed: no diagnostic in the -o file",
         sift,
         {"-o", out, hugeLength},
         "2>&-",
         "",
         "",
         1,
         keepaliveLine("1600000000")},
        {"nbrdump, standard error closed",
         nbr,
         {"-o", out, cutAfterTable},
         "2>&-",
         "",
         "",
         1,
         peerLines},
        {"standard input closed: reads as empty, not as the -o file",
         sift,
         {"-o", out, "-"},
         "<&-",
         "",
         "",
         0,
         ""},
        {"standard output closed: the lines go nowhere, without an error",
         sift,
         {oneMessage},
         ">&-",
         "",
         "",
         0},
    });
}

TEST(InputDefects, OutputThatIsAnInputIsRefusedBeforeItIsTruncated) {
    runCases({
        {"same name", sift, {"-o", same, same}, "", "", refused("mrtsift", same, same), 1},
        {"hard link, second input",
         sift,
         {"-o", sameLink, oneMessage, same},
         "",
         "",
         refused("mrtsift", sameLink, same),
         1},
        {"standard input redirected from it",
         sift,
         {"-o", same},
         "< " + same,
         "",
         refused("mrtsift", same, "-"),
         1},
        {"with a filter after the inputs",
         sift,
         {"-o", same, same, "-type", "UPDATE"},
         "",
         "",
         refused("mrtsift", same, same),
         1},
        {"nbrdump", nbr, {"-o", same, same}, "", "", refused("nbrdump", same, same), 1},
        {"not a regular file: never refused",
         sift,
         {"-o", "/dev/null", "/dev/null"},
         "",
         "",
         "",
         0},
    });
    EXPECT_EQ(fx::readFile(same), std::string(sameBytes.begin(), sameBytes.end()));
}

TEST(InputDefects, EtMicrosecondsOfASecondOrMoreAreDamageNotTime) {
    const std::string bad = diag("mrtsift", et, badMicro) + diag("mrtsift", et, badMicro);
    runCases({
        {"unfiltered",
         sift,
         {et},
         "",
         keepaliveLine("1600000000.999999") + keepaliveLine("1600000001"),
         bad,
         1},
        // Folded, 2^32 - 1 microseconds would be 4294 seconds later.
        {"-timestamp agrees with the printed time",
         sift,
         {et, "-timestamp", ">1600000000.999999"},
         "",
         keepaliveLine("1600000001"),
         bad,
         1},
        // State changes pass every filter and print in every format.
        {"--format bgpdump",
         sift,
         {"--format", "bgpdump", etStates, "-timestamp", ">1600000001"},
         "",
         "BGP4MP_ET|1600000000.999999|STATE|192.0.2.1|64500|1|6\n",
         diag("mrtsift", etStates, badMicro),
         1},
        {"-timestamp at the microsecond",
         sift,
         {et, "-timestamp", "1600000000.999999"},
         "",
         keepaliveLine("1600000000.999999"),
         bad,
         1},
    });
}

} // namespace
