// The -peer term end to end: which messages and RIB entries each peer
// expression selects (addresses of both families, ASNs of both widths,
// negations, the address-and-ASN form, lists and peer files), the code it
// compiles to, and every diagnostic. Expected lines are written by hand
// from the output format rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// The dump and the term files go here. It has to stay above dumpPath, whose initializer uses it:
// globals of one source file are initialized from top to bottom.
const std::string dir = fx::tempDir();

// Returns the path of the new file, which the tests pass as the operand of -peer.
std::string put(const std::string &name, const std::string &text) {
    return fx::putText(dir, name, text);
}

// The temporary directory differs between runs, so its name in the diagnostics becomes "D" and
// expected errors can be written as "D/list.txt:3: ...". Standard output is left as it is.
fx::RunResult sift(const std::vector<std::string> &args) {
    auto r = fx::run(MRTSIFT_BIN, args, "", "", "mrtsift");
    fx::replaceAll(r.err, dir, "D");
    return r;
}

// A record of the dump together with the exact line that mrtsift prints for it when the filter
// passes it.
struct Message {
    Bytes record;
    std::string line;
};

// A KEEPALIVE from a peer; subtype 4 carries a four-octet peer AS, 1 a
// two-octet one.
Message keepalive(const std::string &addr, uint32_t asn, uint16_t subtype, uint32_t ts) {
    // The local address follows the family of the peer address, since a record holds both in one
    // family; a colon in the text marks IPv6. The last field of the expected line is 1 for subtype
    // 4 and 0 for the two-octet form.
    fx::Bgp4mpSpec spec;
    spec.subtype = subtype;
    spec.peerAs = asn;
    spec.peerAddr = addr;
    spec.localAddr = addr.find(':') != std::string::npos ? "2001:db8::2" : "192.0.2.254";
    return {fx::bgp4mpRecord(spec, fx::bgpMessage(fx::KEEPALIVE, {}), ts),
            "@||||||||" + addr + " " + std::to_string(asn) + "|" + std::to_string(ts) + "|" +
                (subtype == 4 ? "1" : "0") + "\n"};
}

// Used by the initializer of messages below, so it has to be defined before it.
const Bytes ribAttrs =
    fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("198.51.100.9")});

// The messages by name, in dump order: a RIB entry from a two-octet peer
// of the peer index table, and a legacy Zebra KEEPALIVE.
const std::vector<std::pair<std::string, Message>> messages = {
    {"v4a", keepalive("192.0.2.1", 65000, 4, 1)},
    {"v4a/65001", keepalive("192.0.2.1", 65001, 4, 2)},
    {"v4b/as2", keepalive("192.0.2.2", 65000, 1, 3)},
    {"v6", keepalive("2001:db8::1", 4200000000u, 4, 4)},
    {"mapped", keepalive("::ffff:192.0.2.1", 65000, 4, 5)},
    {"rib",
     {fx::concat({fx::peerIndexTable({{"198.51.100.1", 64500, false}}),
                  fx::ribRecord(2, "10.1.0.0/16", {fx::ribEntry({0, 6, std::nullopt, ribAttrs})})}),
      "=|10.1.0.0/16|64500|198.51.100.9|i||||198.51.100.1 64500|6|1\n"}},
    {"zebra",
     {fx::zebraRecord(7, {}, 65002, "192.0.2.3", 64501, "192.0.2.254", 7),
      "@||||||||192.0.2.3 65002|7|0\n"}},
};

// Joins the records in the order of messages, which puts the peer index table directly before the
// RIB record that needs it. This runs before main, after dir and messages are ready.
const std::string dumpPath = [] {
    Bytes all;
    for (const auto &[name, m] : messages) all.insert(all.end(), m.record.begin(), m.record.end());
    std::string path = dir + "/peers.mrt";
    fx::writeFile(path, all);
    return path;
}();

// The outer loop runs over the messages, so the lines come out in dump order whatever the order of
// the names. A name that matches no message adds nothing, so a misspelt one shows up as a failed
// comparison or, for an expected empty output, not at all.
std::string linesOf(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &[name, m] : messages)
        for (const auto &n : names)
            if (n == name) out += m.line;
    return out;
}

// The complement of a selection, in dump order; allBut({}) names the whole dump.
std::vector<std::string> allBut(const std::vector<std::string> &excluded) {
    std::vector<std::string> out;
    for (const auto &[name, m] : messages)
        if (std::find(excluded.begin(), excluded.end(), name) == excluded.end())
            out.push_back(name);
    return out;
}

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += "[" + w + "]";
    return s;
}

// A filter, the names of the messages it must pass, and the expected standard error, empty unless
// the case gives a warning.
struct Selection {
    std::vector<std::string> words;
    std::vector<std::string> selected;
    std::string err = "";
};

// Runs the cases over the shared dump. The status must be 0 even when nothing is selected or a
// warning is printed.
void expectSelections(const std::vector<Selection> &cases) {
    for (const auto &c : cases) {
        std::vector<std::string> args = {dumpPath};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = sift(args);
        EXPECT_EQ(r.out, linesOf(c.selected)) << joined(c.words);
        EXPECT_EQ(r.err, c.err) << joined(c.words);
        EXPECT_EQ(r.status, 0) << joined(c.words);
    }
}

TEST(MrtsiftPeer, AddressesAndAsns) {
    // An ASN is compared by value whatever its width in the record: 65000 finds v4a with four
    // octets and v4b/as2 with two. Addresses are compared by value too, so 2001:DB8:0::1 finds the
    // peer written as 2001:db8::1.
    expectSelections({
        {{"-peer", "192.0.2.1"}, {"v4a", "v4a/65001"}},
        {{"-peer", "65000"}, {"v4a", "v4b/as2", "mapped"}},
        {{"-peer", "+65000"}, {"v4a", "v4b/as2", "mapped"}},
        {{"-peer", "4200000000"}, {"v6"}},
        {{"-peer", "2001:DB8:0::1"}, {"v6"}},
        // RIB entries take the peer of the index table, Zebra records their own.
        {{"-peer", "198.51.100.1"}, {"rib"}},
        {{"-peer", "64500"}, {"rib"}},
        {{"-peer", "65002"}, {"zebra"}},
        // Families never match each other, not even through a mapped address.
        {{"-peer", "::ffff:192.0.2.1"}, {"mapped"}},
        {{"-peer", "192.0.2.9"}, {}},
        {{"-peer", "0"}, {}},
    });
}

TEST(MrtsiftPeer, NegationsAndBothConditions) {
    expectSelections({
        {{"-peer", "!192.0.2.1"}, allBut({"v4a", "v4a/65001"})},
        {{"-peer", "!65000"}, allBut({"v4a", "v4b/as2", "mapped"})},
        {{"-peer", "192.0.2.1 65000"}, {"v4a"}},
        {{"-peer", "192.0.2.1   65001"}, {"v4a/65001"}},
        {{"-peer", "192.0.2.1 !65000"}, {"v4a/65001"}},
        {{"-peer", "!192.0.2.1 65000"}, {"v4b/as2", "mapped"}},
        {{"-peer", "!192.0.2.1 !65000"}, allBut({"v4a", "v4a/65001", "v4b/as2", "mapped"})},
        {{"-peer", "192.0.2.2 65001"}, {}},
    });
}

TEST(MrtsiftPeer, ListsAndCombinations) {
    expectSelections({
        {{"-peer", "(", "192.0.2.2", "2001:db8::1", "65002", ")"}, {"v4b/as2", "v6", "zebra"}},
        // The first entry that holds decides.
        {{"-peer", "(", "!192.0.2.1", "65000", ")"}, allBut({"v4a/65001"})},
        {{"-peer", "(", "192.0.2.1 65001", "198.51.100.1 64500", ")"}, {"v4a/65001", "rib"}},
        {{"-peer", "()"}, {}},
        {{"-peer", "(", ")"}, {}},
        {{"-not", "-peer", "()"}, allBut({})},
        {{"-peer", "192.0.2.1", "-peer", "65001"}, {"v4a/65001"}},
        {{"-peer", "192.0.2.3", "-or", "-peer", "4200000000"}, {"v6", "zebra"}},
        {{"!", "-peer", "65000", "-peer", "192.0.2.1"}, {"v4a/65001"}},
    });
}

TEST(MrtsiftPeer, PeerFiles) {
    std::string list = put("list.txt", "// collectors\n192.0.2.2\n"
                                       "// the v6 one\n2001:db8::1 /* and */ 65002\n");
    // Passes the whole dump: a peer in AS 65000 fails "!65000" but passes "!4200000000", and v6
    // does the reverse.
    std::string negated = put("negated.txt", "192.0.2.2 !65000\n\t!4200000000");
    std::string empty = put("empty.txt", "");
    std::string comments = put("comments.txt", "/* none */\n");
    expectSelections({
        {{"-peer", list}, {"v4b/as2", "v6", "zebra"}},
        // "!" joins the next token, so this is "192.0.2.2 or not 65000 or not 4200000000".
        {{"-peer", negated}, allBut({})},
        {{"-peer", negated, "-peer", "!192.0.2.2"}, allBut({"v4b/as2"})},
        {{"-peer", empty}, {}},
        {{"-peer", comments}, {}},
        {{"-not", "-peer", empty}, allBut({})},
    });
}

TEST(MrtsiftPeer, AsTransWarnsAndMatches) {
    std::string file = put("trans.txt", "\n\n23456\n");
    expectSelections({
        {{"-peer", "23456"},
         {},
         "mrtsift: WARNING: -peer: '23456': AS_TRANS in peer match expression\n"},
        {{"-peer", "192.0.2.1 !23456"},
         {"v4a", "v4a/65001"},
         "mrtsift: WARNING: -peer: '192.0.2.1 !23456': AS_TRANS in peer match expression\n"},
        {{"-peer", file},
         {},
         "D/trans.txt:3: WARNING: '23456': AS_TRANS in peer match expression\n"},
    });
}

struct Failure {
    std::vector<std::string> words;
    std::string err;
};

// Fatal lexer errors end with the lexer's own notice.
const std::string lexerEnd = "\nmrtsift: Terminating on unrecoverable parsing error.\n";

// Passes "--" and the filter but no dump, since these errors come from compiling the filter.
// Nothing may reach standard output and the status must be 1.
void expectFailures(const std::vector<Failure> &cases) {
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = sift(args);
        EXPECT_EQ(r.err, c.err) << joined(c.words);
        EXPECT_EQ(r.out, "") << joined(c.words);
        EXPECT_EQ(r.status, 1) << joined(c.words);
    }
}

TEST(MrtsiftPeer, CommandLineErrors) {
    expectFailures({
        {{"-peer"}, "mrtsift: ERROR: Unexpected match expression end after '-peer'\n"},
        {{"-peer", "(", "192.0.2.1"},
         "mrtsift: ERROR: Unexpected match expression end after '192.0.2.1'\n"},
        {{"-peer", "192.0.2.300 65000"},
         "mrtsift: ERROR: -peer: Got '192.0.2.300' while expecting IP address\n"},
        {{"-peer", "!65000 65000"},
         "mrtsift: ERROR: -peer: Got '!65000' while expecting IP address\n"},
        {{"-peer", "192.0.2.1 65000x"}, "mrtsift: ERROR: -peer: Bad ASN '65000x'\n"},
        {{"-peer", "192.0.2.1 -1"}, "mrtsift: ERROR: -peer: Bad ASN '-1'\n"},
        {{"-peer", "192.0.2.1 4294967296"}, "mrtsift: ERROR: -peer: Bad ASN '4294967296'\n"},
        {{"-peer", "192.0.2.1 "}, "mrtsift: ERROR: -peer: Bad ASN ''\n"},
        {{"-peer", "192.0.2.1 !"}, "mrtsift: ERROR: -peer: Bad ASN '!'\n"},
        {{"-peer", "4294967296"},
         "mrtsift: ERROR: -peer: Got '4294967296' while expecting IP or ASN\n"},
        {{"-peer", "65000x"}, "mrtsift: ERROR: -peer: Got '65000x' while expecting IP or ASN\n"},
        {{"-peer", "-5"}, "mrtsift: ERROR: -peer: Got '-5' while expecting IP or ASN\n"},
        {{"-peer", "!"}, "mrtsift: ERROR: -peer: Got '!' while expecting IP or ASN\n"},
        {{"-peer", "!!65000"}, "mrtsift: ERROR: -peer: Got '!!65000' while expecting IP or ASN\n"},
        {{"-peer", "fe80::1%eth0"},
         "mrtsift: ERROR: -peer: Got 'fe80::1%eth0' while expecting IP or ASN\n"},
        {{"-peer", "(", "192.0.2.1", "bogus", ")"},
         "mrtsift: ERROR: -peer: Got 'bogus' while expecting IP or ASN\n"},
    });
}

TEST(MrtsiftPeer, FileErrors) {
    // Errors in a file name the line of the bad token. Here "!" needs whitespace before it, so
    // unlike on the command line it cannot be the first character: "!65000" is accepted as an
    // argument but rejected as the start of first.txt.
    expectFailures({
        {{"-peer", put("glued.txt", "192.0.2.1\n192.0.2.2!65000\n")},
         "D/glued.txt:2: ERROR: -peer: '!' following previous peer match expression requires "
         "space\n" +
             lexerEnd},
        {{"-peer", put("first.txt", "!65000\n")},
         "D/first.txt:1: ERROR: -peer: '!' following previous peer match expression requires "
         "space\n" +
             lexerEnd},
        {{"-peer", put("dangling.txt", "65000 !")},
         "D/dangling.txt:1: ERROR: Couldn't read expected token\n" + lexerEnd},
        {{"-peer", put("word.txt", "65000\n\nbogus\n")},
         "D/word.txt:3: ERROR: Got 'bogus' while expecting IP or ASN\n" + lexerEnd},
        {{"-peer", put("big.txt", "4294967296\n")},
         "D/big.txt:1: ERROR: Got '4294967296' while expecting IP or ASN\n" + lexerEnd},
    });
}

// Constants run out when other terms hold them; the heap runs out in a
// long enough peer file.
TEST(MrtsiftPeer, Limits) {
    // The 256 -exact terms leave no constant for the -peer term after them, so the error has to
    // name peer expressions although there is just one.
    std::vector<std::string> words;
    for (int i = 0; i < 256; i++) words.insert(words.end(), {"-exact", "10.0.0.0/8"});
    words.insert(words.end(), {"-peer", "65000"});
    expectFailures({{words, "mrtsift: ERROR: Too many peer match expressions\n"}});

    // The heap grows with the term files too: a long peer file compiles.
    std::string many;
    // The numbers stop at 4999, below 23456, so no AS_TRANS warning disturbs the check for empty
    // diagnostics.
    for (int i = 0; i < 5000; i++) many += std::to_string(i) + "\n";
    auto r = sift({"--", "-peer", put("many.txt", many)});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The listing through --dump-bytecode: MNEMONIC operand per line.
std::vector<std::string> program(const std::vector<std::string> &words) {
    // The listing arrives on standard error, which is why the lines are read from r.err.
    std::vector<std::string> args = {"--dump-bytecode", "--"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = sift(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
        // The search starts at column 9 to pass over the space after the colon and stop at the one
        // behind the instruction word. Without a match, npos + 1 is 0 and the whole line is kept.
        std::istringstream ws(line.substr(line.find(" ", 9) + 1)); // after ": 0xWWWW "
        std::string mnemonic, operand;
        ws >> mnemonic >> operand;
        // A ";" in the operand's place starts the listing's remark, so an instruction without
        // operand is reduced to its mnemonic.
        out.push_back(operand.empty() || operand == ";" ? mnemonic : mnemonic + " " + operand);
    }
    return out;
}

TEST(MrtsiftPeer, CompiledCode) {
    using P = std::vector<std::string>;
    EXPECT_EQ(program({"-peer", "192.0.2.1"}), (P{"LOADK K[0]", "CALL FN[1]", "ORFAIL", "END"}));
    // The list of two ASNs takes a single constant, K[1], and a single call, as one address does.
    // CPASS between the terms ends the filter early when the first one holds.
    EXPECT_EQ(
        program({"-peer", "192.0.2.1", "-or", "-peer", "(", "65000", "65001", ")"}),
        (P{"LOADK K[0]", "CALL FN[1]", "CPASS", "LOADK K[1]", "CALL FN[1]", "ORFAIL", "END"}));
    // An empty list needs neither constant nor call: its result is known while compiling and is
    // loaded directly, as 0, or as 1 under -not.
    EXPECT_EQ(program({"-peer", "()"}), (P{"LOADU 0", "ORFAIL", "END"}));
    EXPECT_EQ(program({"-not", "-peer", "()"}), (P{"LOADU 1", "ORFAIL", "END"}));
}

} // namespace
