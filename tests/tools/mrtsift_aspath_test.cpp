// The -aspath term end to end: which messages and RIB entries an expression
// selects (anchors, negation, groups, alternation, quantifiers, the merged
// AS4 path, sets), the warnings about parts that never match, every error,
// and the code the term compiles to. Expected lines are written by hand from
// the output format rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// Constants at namespace scope are initialised from top to bottom, and later ones depend on
// earlier ones: the routes use trailer, and dumpPath needs both this directory and the finished
// routes. Moving one above what it uses would read an object not yet constructed.
const std::string dir = fx::tempDir();

fx::RunResult sift(const std::vector<std::string> &args) {
    return fx::run(MRTSIFT_BIN, args, "", "", "mrtsift");
}

Bytes pfx4(const std::string &p) {
    fx::Writer w;
    w.prefix4(p);
    return w.take();
}

// AS_PATH from raw segments: {type, {ASNs}}, four-octet numbers.
Bytes asPathSegments(const std::vector<std::pair<uint8_t, std::vector<uint32_t>>> &segs) {
    fx::Writer w;
    for (const auto &[type, asns] : segs) {
        // A segment is its type, the count of its numbers and the numbers themselves. The count is
        // one octet, so more than 255 numbers would not fit. The set {65010, 65011} becomes 1, 2
        // and then two four-octet values.
        w.u8(type).u8(unsigned(asns.size()));
        for (uint32_t as : asns) w.u32(as);
    }
    return fx::attribute(0x40, 2, w.data());
}

// AS4_PATH with a single sequence segment (type 2). It carries the four-octet numbers for a
// two-octet speaker, and the merged path takes them in place of AS_TRANS.
Bytes as4Path(const std::vector<uint32_t> &sequence) {
    fx::Writer w;
    w.u8(2).u8(unsigned(sequence.size()));
    for (uint32_t as : sequence) w.u32(as);
    return fx::attribute(0xC0, 17, w.data());
}

struct Route {
    Bytes record;
    std::string line;
};

const std::string trailer = "|192.0.2.1 64500|";

// One announcement of `prefix` per AS path; `shown` is the path as printed.
Route announce(uint32_t ts, const std::string &prefix, const Bytes &asPath,
               const std::string &shown, uint16_t subtype = 4, const Bytes &extra = {}) {
    Bytes attrs = fx::concat({fx::origin(0), asPath, fx::nextHop("192.0.2.1"), extra});
    fx::Bgp4mpSpec def;
    // The subtype has to agree with how asPath was encoded: 4 goes with four-octet numbers, 1 with
    // two-octet ones. It also decides the last printed field, 1 for subtype 4 and 0 otherwise.
    def.subtype = subtype;
    Bytes msg = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, attrs, pfx4(prefix)));
    return {fx::bgp4mpRecord(def, msg, ts), "+|" + prefix + "|" + shown + "|192.0.2.1|i|||" +
                                                trailer + std::to_string(ts) + "|" +
                                                (subtype == 4 ? "1" : "0") + "\n"};
}

// The order here is the order of the dump and so of the expected output. The names are keys for
// linesOf(), and each route has its own timestamp, 1 to 12. In m8 the path 65000 23456 has its
// last number replaced by 200000; r11 holds two records, the peer table and the entry, but prints
// one line.
const std::vector<std::pair<std::string, Route>> routes = {
    {"a1", announce(1, "10.0.1.0/24", fx::asPath4({65000}), "65000")},
    {"a2", announce(2, "10.0.2.0/24", fx::asPath4({65000, 65001}), "65000 65001")},
    {"a3", announce(3, "10.0.3.0/24", fx::asPath4({65000, 65002, 65001}), "65000 65002 65001")},
    {"a4", announce(4, "10.0.4.0/24", fx::asPath4({64512, 65000}), "64512 65000")},
    {"a5", announce(5, "10.0.5.0/24", fx::asPath4({65001, 65000, 65001, 65000}),
                    "65001 65000 65001 65000")},
    {"a6", announce(6, "10.0.6.0/24", fx::asPath4({65000, 65000}), "65000 65000")},
    {"a7", announce(7, "10.0.7.0/24", fx::asPath4({}), "")},
    // Two-octet speaker: AS_TRANS stands for the AS4_PATH number.
    {"m8",
     announce(8, "10.0.8.0/24", fx::asPath2({65000, 23456}), "65000 200000", 1, as4Path({200000}))},
    {"s9", announce(9, "10.0.9.0/24", asPathSegments({{2, {65000}}, {1, {65010, 65011}}}),
                    "65000 {65010,65011}")},
    {"x10", announce(10, "10.0.10.0/24", fx::asPath4({65000, 4294967295}), "65000 4294967295")},
    {"r11",
     {fx::concat(
          {fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
           fx::ribRecord(2, "10.0.11.0/24",
                         {fx::ribEntry({0, 11, std::nullopt,
                                        fx::concat({fx::origin(0), fx::asPath4({65000, 65003}),
                                                    fx::nextHop("192.0.2.1")})})})}),
      "=|10.0.11.0/24|65000 65003|192.0.2.1|i|||" + trailer + "11|1\n"}},
    {"keepalive",
     {fx::bgp4mpRecord({}, fx::bgpMessage(fx::KEEPALIVE, {}), 12),
      "@|||||||" + trailer + "12|1\n"}},
};

const std::string dumpPath = [] {
    Bytes all;
    for (const auto &[name, r] : routes) all.insert(all.end(), r.record.begin(), r.record.end());
    std::string path = dir + "/paths.mrt";
    fx::writeFile(path, all);
    return path;
}();

// The outer loop runs over the routes, so lines come out in dump order however the names are
// listed: {"a4", "a1"} gives a1, then a4. A name that matches no route adds nothing, and one
// listed twice adds its line twice.
std::string linesOf(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &[name, r] : routes)
        for (const auto &n : names)
            if (n == name) out += r.line;
    return out;
}

// All routes but the KEEPALIVE, which has no AS path. The next list also lacks a7, whose path is
// empty.
const std::vector<std::string> allUpdates = {"a1", "a2", "a3", "a4",  "a5", "a6",
                                             "a7", "m8", "s9", "x10", "r11"};
const std::vector<std::string> with65000 = {"a1", "a2", "a3", "a4",  "a5",
                                            "a6", "m8", "s9", "x10", "r11"};

std::string repeat(const std::string &s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

fx::RunResult siftDump(const std::vector<std::string> &words) {
    std::vector<std::string> args = {dumpPath};
    args.insert(args.end(), words.begin(), words.end());
    return sift(args);
}

TEST(MrtsiftAsPath, ExpressionsSelectPaths) {
    // Without anchors an expression may match anywhere in the path; each number or "." takes one
    // ASN, and a quantifier applies to the item before it. So "^65000 .* 65001$" takes a2 with
    // nothing in the middle and a3 with 65002 there, and "^65000*$" takes the empty path a7 as
    // well as a1 and a6.
    struct Case {
        std::string expr;
        // Length decides several cases. s9 counts as three ASNs because its set gives both
        // numbers, so "^. .$" leaves it out. With 100 optional items and four required ones, only
        // a5, the one path of four, is long enough.
        std::vector<std::string> selected;
    } cases[] = {
        {"^65000", {"a1", "a2", "a3", "a6", "m8", "s9", "x10", "r11"}},
        {"65000$", {"a1", "a4", "a5", "a6"}},
        {"65000", with65000},
        {"^65000 65001$", {"a2"}},
        {"^65000 .* 65001$", {"a2", "a3"}},
        {"^. .$", {"a2", "a4", "a6", "m8", "x10", "r11"}},
        // Some ASN other than 65000: not the empty path, not 65000s only.
        {"!65000", {"a2", "a3", "a4", "a5", "m8", "s9", "x10", "r11"}},
        {"!!65000", with65000},
        {"!!!65000", {"a2", "a3", "a4", "a5", "m8", "s9", "x10", "r11"}},
        {"65002 !65000", {"a3"}},
        {"^(65000|65001)+$", {"a1", "a2", "a5", "a6"}},
        {"(65001|64512) 65000", {"a4", "a5"}},
        {"^65000 (65001|65003)$", {"a2", "r11"}},
        {"^65000 65002? 65001$", {"a2", "a3"}},
        {"^65000 (65002 65001)?$", {"a1", "a3"}},
        {"^65000*$", {"a1", "a6", "a7"}},
        {"^$", {"a7"}},
        // The anchors alone match every UPDATE, never a KEEPALIVE.
        {"^", allUpdates},
        {"$", allUpdates},
        // The merged path, not the two-octet AS_PATH.
        {"65000 200000", {"m8"}},
        {"23456", {}},
        // A set contributes each of its numbers in order.
        {"65000 65010 65011$", {"s9"}},
        {"4294967295$", {"x10"}},
        {"^0xFDE8$", {"a1"}},
        // More alternatives alive at once than the matcher's first attempt
        // holds, in the filter's small heap.
        {"^65000 (1|2|3|4|5|6|7|8|9|10|11|65001)$", {"a2"}},
        {"(1|2|3|4|5|6|7|8|9|10|11|12|64512)* 65000$", {"a1", "a4", "a5", "a6"}},
        // Punctuation counts as its first character.
        {"^...$", {"a1"}},
        {"!=65000", {"a2", "a3", "a4", "a5", "m8", "s9", "x10", "r11"}},
        {"^65000$||^64512", {"a1", "a4"}},
        // Spaces are optional between punctuation and numbers.
        {"^(65000|65001)(65001|65002)", {"a2", "a3"}},
        // Alternatives that pile up: every one stays alive at each step.
        {repeat(".* ", 30) + "65000", with65000},
        {"^ " + repeat(".? ", 100) + "$", allUpdates},
        {"^ " + repeat(".? ", 100) + ". . . . $", {"a5"}},
    };
    for (const auto &c : cases) {
        auto r = siftDump({"-aspath", c.expr});
        EXPECT_EQ(r.out, linesOf(c.selected)) << c.expr;
        EXPECT_EQ(r.err, "") << c.expr;
        EXPECT_EQ(r.status, 0) << c.expr;
    }
}

TEST(MrtsiftAsPath, CombinesWithOtherTerms) {
    // -not reverses the result of the whole term, so it brings in the KEEPALIVE and the empty
    // path. "!65000" inside an expression selects neither, because it asks for some ASN other than
    // 65000.
    auto r = siftDump({"-not", "-aspath", "65000"});
    EXPECT_EQ(r.out, linesOf({"a7", "keepalive"}));
    r = siftDump({"-aspath", "^65000$", "-or", "-aspath", "64512"});
    EXPECT_EQ(r.out, linesOf({"a1", "a4"}));
    // Two terms in a row must both hold, but set no order between them: a5 starts with 65001 and
    // still passes.
    r = siftDump({"-aspath", "65000", "-aspath", "65001"});
    EXPECT_EQ(r.out, linesOf({"a2", "a3", "a5"}));
}

// The expression shows whole only up to 32 characters, so this fits expressions of that length or
// less; for longer ones the cut text has to be written out.
std::string diag(const std::string &expr, const std::string &kind, const std::string &msg) {
    return "<AS PATH regexp: " + expr + ">:1: " + kind + ": " + msg + "\n";
}

TEST(MrtsiftAsPath, WarningsKeepTheExpressionAsWritten) {
    // A warning does not stop the run: the status stays 0 and the filter is still applied. "^
    // ^65001" selects a5 as if the second anchor were absent, while "65000 ^" runs but selects
    // nothing.
    struct Case {
        std::string expr;
        std::vector<std::string> warnings;
        std::vector<std::string> selected;
    } cases[] = {
        {"65000 ^", {"'^' following ASN term never matches"}, {}},
        {"65000 ^ ^", {"'^' following ASN term never matches", "Duplicate '^'"}, {}},
        {"^ ^65001", {"Duplicate '^'"}, {"a5"}},
        {"65001 $ $", {"Duplicate '$'"}, {"a2", "a3"}},
        {"$ 65000", {"ASN term following '$' never matches"}, {}},
        // Where start and end meet: the empty path.
        {"$ ^", {"'^' following '$' never matches"}, {"a7"}},
        // One warning per segment.
        {"$ 65000 65001", {"ASN term following '$' never matches"}, {}},
        // A new segment starts after "|", "(" and ")".
        {"65000$|^64512", {}, {"a1", "a4", "a5", "a6"}},
        {"(65001)^", {}, {}},
    };
    for (const auto &c : cases) {
        std::string err;
        for (const auto &w : c.warnings) err += diag(c.expr, "WARNING", w);
        auto r = siftDump({"-aspath", c.expr});
        EXPECT_EQ(r.err, err) << c.expr;
        EXPECT_EQ(r.out, linesOf(c.selected)) << c.expr;
        EXPECT_EQ(r.status, 0) << c.expr;
    }
}

TEST(MrtsiftAsPath, SyntaxErrorsEndBeforeReading) {
    // These are found while the expression is parsed. 4294967296 is 2^32, one above the largest
    // four-octet ASN, which x10 shows to be accepted.
    struct Case {
        std::string expr;
        std::string message;
    } cases[] = {
        {"(65000", "Missing ')' at end of match expression"},
        {"65000)", "Stray ')' in match expression"},
        {"65000 !", "Dangling '!' at end of match expression"},
        {"(65000 !)", "Dangling '!' at end of group"},
        {"!.", "Illegal use of '!' combined with '.' operator"},
        {"!(65000)", "Illegal '(' after '!' ASN modifier"},
        {"65000 !$", "Illegal '$' after '!' ASN modifier"},
        {"!^65000", "Illegal '^' after '!' ASN modifier"},
        {"65000 !|65001", "Alternative not allowed after '!'"},
        {"4294967296", "4294967296: ASN is out of range"},
        {"65000 foo", "Read 'foo' while expecting numeric token"},
        // Only one quantifier after an item.
        {"65000**", "Read '*' while expecting numeric token"},
        {"+65000", "Read '+' while expecting numeric token"},
        {"1.5", "Read '1.5' while expecting integer value"},
        // A number is never read as the "." operator.
        {".65000", "Read '.65000' while expecting integer value"},
        {"65000 @", "Syntax error"},
        {"", "Empty match expression"},
        {" /* nothing */ ", "Empty match expression"},
    };
    for (const auto &c : cases) {
        auto r = siftDump({"-aspath", c.expr});
        EXPECT_EQ(r.err, diag(c.expr, "ERROR", c.message) +
                             "\nmrtsift: Terminating on unrecoverable parsing error.\n")
            << c.expr;
        // The dump is named on the command line, yet nothing of it may be printed: the error ends
        // the run first.
        EXPECT_EQ(r.out, "") << c.expr;
        EXPECT_EQ(r.status, 1) << c.expr;
    }
}

TEST(MrtsiftAsPath, LongExpressionNameIsCut) {
    std::string expr = "65000 65001 65002 65003 65004 65005 !"; // 37 characters
    auto r = siftDump({"-aspath", expr});
    // The name is cut to its first 29 characters and three dots, 32 again in all: five numbers of
    // 5 digits and the 4 spaces between them make 29.
    EXPECT_EQ(r.err, "<AS PATH regexp: 65000 65001 65002 65003 65004...>:1: ERROR: Dangling "
                     "'!' at end of match expression\n"
                     "\nmrtsift: Terminating on unrecoverable parsing error.\n");
    // 32 characters still show whole.
    expr = "65000 65001 65002 65003 65004 6!";
    r = siftDump({"-aspath", expr});
    EXPECT_EQ(r.err, diag(expr, "ERROR", "Dangling '!' at end of match expression") +
                         "\nmrtsift: Terminating on unrecoverable parsing error.\n");
}

TEST(MrtsiftAsPath, CompileFailures) {
    std::string groups32, close32;
    for (int i = 0; i < 32; i++) groups32 += "(", close32 += ")";
    // Dropping one bracket from each string leaves 31 nested groups, the most that compiles.
    // groups32 fails at its last opening bracket, character 32.
    std::string groups31 = groups32.substr(1) + "65000" + close32.substr(1);
    std::string longPath;
    for (int i = 0; i < 100; i++) longPath += "65000 ";
    std::vector<std::string> exactTerms;
    // 256 constants, although the prefix is the same each time: equal values are not shared, or
    // the -aspath term added below would not be the 257th.
    for (int i = 0; i < 256; i++) exactTerms.insert(exactTerms.end(), {"-exact", "10.0.0.0/8"});

    // The expressions with a hint pass the syntax check and fail only when compiled, hence the
    // other message form: a "mrtsift: ERROR:" prefix and a position counted from 1. In "65000 |"
    // the bar is character 7.
    struct Case {
        std::vector<std::string> words;
        std::string message; // empty: compiles
    } cases[] = {
        {{"-aspath"}, "Unexpected match expression end after '-aspath'"},
        {{"-aspath", "()"},
         "AS PATH Regexp compilation failed\n"
         "mrtsift: hint: -aspath '()': empty group, at character 1"},
        {{"-aspath", "65000 |"},
         "AS PATH Regexp compilation failed\n"
         "mrtsift: hint: -aspath '65000 |': '|' with nothing after it, at character 7"},
        {{"-aspath", "|65000"},
         "AS PATH Regexp compilation failed\n"
         "mrtsift: hint: -aspath '|65000': '|' with nothing before it, at character 1"},
        {{"-aspath", groups32 + "65000" + close32},
         "AS PATH Regexp compilation failed\n"
         "mrtsift: hint: -aspath: more than 31 groups, at character 32"},
        {{"-aspath", groups31}, ""},
        // A long expression gets the heap room its automaton needs.
        {{"-aspath", longPath}, ""},
    };
    for (const auto &c : cases) {
        auto r = siftDump(c.words);
        EXPECT_EQ(r.err, c.message.empty() ? "" : "mrtsift: ERROR: " + c.message + "\n")
            << c.words.back();
        EXPECT_EQ(r.status, c.message.empty() ? 0 : 1) << c.words.back();
    }

    // The 257th constant.
    std::vector<std::string> words = exactTerms;
    words.insert(words.end(), {"-aspath", "65000"});
    auto r = siftDump(words);
    EXPECT_EQ(r.err, "mrtsift: ERROR: Maximum BGP VM variables limit hit: please try to simplify "
                     "the filtering expression\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

// The AS path field of a route line as its numbers, set members included.
std::vector<std::string> printedPath(const std::string &line) {
    std::string field = line.substr(0, line.find('|', line.find('|', 2) + 1));
    field = field.substr(field.find('|', 2) + 1);
    // Braces and commas become spaces, so "65000 {65010,65011}" splits into three numbers, in the
    // order in which a set contributes them to a match. An empty field gives an empty vector.
    for (char &ch : field)
        if (ch == '{' || ch == '}' || ch == ',') ch = ' ';
    std::istringstream in(field);
    std::vector<std::string> asns;
    for (std::string a; in >> a;) asns.push_back(a);
    return asns;
}

// Reads the dump once unfiltered, picks lines by a plain check on the printed path, and expects
// the filtered run to give the same text. The check does not go through the matcher, so the two
// results are reached in different ways.
TEST(MrtsiftAsPath, RealDumpAgreesWithPrintedPaths) {
    const std::string mrtDir = fx::dataDir();
    if (mrtDir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::string dump = mrtDir + "/updates.20160811.1600.gz";
    auto all = sift({dump});
    ASSERT_EQ(all.status, 0) << all.err;

    using Path = std::vector<std::string>;
    struct Case {
        std::string expr;
        // Lambdas without captures convert to this pointer. Those that use front(), back() or an
        // index test the size first, since a line with no AS path gives an empty vector.
        bool (*selects)(const Path &);
    } cases[] = {
        {"^8218", [](const Path &p) { return !p.empty() && p.front() == "8218"; }},
        {"3356$", [](const Path &p) { return !p.empty() && p.back() == "3356"; }},
        {"6939", [](const Path &p) { return std::find(p.begin(), p.end(), "6939") != p.end(); }},
        {"^8218 .* 3356$",
         [](const Path &p) { return p.size() >= 2 && p.front() == "8218" && p.back() == "3356"; }},
        {"^(. )?6939",
         [](const Path &p) {
             return (!p.empty() && p[0] == "6939") || (p.size() >= 2 && p[1] == "6939");
         }},
    };
    for (const auto &c : cases) {
        std::string expected;
        std::istringstream in(all.out);
        // Lines are collected in the order printed, so the comparison covers order too. A line
        // that starts with none of '#', '+' and '-', such as a KEEPALIVE, is not expected from the
        // filtered run.
        for (std::string line; std::getline(in, line);)
            // State changes are printed unfiltered.
            if (line[0] == '#' ||
                ((line[0] == '+' || line[0] == '-') && c.selects(printedPath(line))))
                expected += line + "\n";
        auto r = sift({dump, "-aspath", c.expr});
        EXPECT_FALSE(expected.empty()) << c.expr;
        EXPECT_EQ(r.out, expected) << c.expr;
        EXPECT_EQ(r.status, 0) << c.expr;
    }
}

std::vector<std::string> program(const std::string &listing) {
    return fx::programOf(listing);
}

TEST(MrtsiftAsPath, Code) {
    using P = std::vector<std::string>;
    // Constants are numbered in order of use, so the second expression loads K[1]. Negation has
    // CFAIL where the plain term has ORFAIL, and -or puts a CPASS after the first test.
    struct Case {
        std::vector<std::string> words;
        P prog;
    } cases[] = {
        {{"-aspath", "^65000"}, {"LOADK K[0]", "ASMTCH", "ORFAIL", "END"}},
        {{"-not", "-aspath", "65000"}, {"LOADK K[0]", "ASMTCH", "CFAIL", "END"}},
        {{"-aspath", "1", "-or", "-aspath", "2"},
         {"LOADK K[0]", "ASMTCH", "CPASS", "LOADK K[1]", "ASMTCH", "ORFAIL", "END"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--dump-bytecode", "--"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = sift(args);
        // The listing comes on stderr. The comparison here covers instruction names and operands;
        // the numbering, opcodes and padding are checked once, in the full text below.
        EXPECT_EQ(program(r.err), c.prog) << c.words.back() << "\n" << r.err;
        EXPECT_EQ(r.status, 0);
    }
    auto r = sift({"--dump-bytecode", "--", "-aspath", "65000"});
    EXPECT_EQ(r.err, "00001: 0x0004 LOADK  K[0]\n"
                     "00002: 0x0016 ASMTCH\n"
                     "00003: 0x000c ORFAIL\n"
                     "00004: 0x0019 END   \n");
}

} // namespace
