// The community terms end to end: -communities (any listed community) and
// -all-communities (every one) over messages with known COMMUNITY values;
// the text forms (names, hexadecimal codes, hi:lo, "*" halves), lists from
// words, "(" ... ")" and files, the reductions that change what -all
// requires, every diagnostic, and the code the terms compile to. Expected
// lines are written by hand from the output format rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// One folder for the whole file, created during static initialisation. Variables in a single
// source file are initialised from top to bottom, so `dir` has to stay above `dumpPath`, whose
// initialiser writes into it.
const std::string dir = fx::tempDir();

// `name` may contain a subfolder, as in "cwd/65000:100"; the caller creates that folder first.
std::string put(const std::string &name, const std::string &text) {
    return fx::putText(dir, name, text);
}

// The temporary folder changes from run to run. Replacing it with "D" in stderr lets the tests
// expect fixed texts such as "D/bad0.txt:1: ERROR: ...". stdout is returned as printed.
fx::RunResult sift(const std::vector<std::string> &args, const std::string &cwd = "") {
    auto r = fx::run(MRTSIFT_BIN, args, "", cwd, "mrtsift");
    fx::replaceAll(r.err, dir, "D");
    return r;
}

// Keeps a record next to the line it must print, so that the expected output of a filter can be
// put together from the names of the routes that pass.
struct Route {
    Bytes record;
    std::string line;
};

// How the default peer of bgp4mpRecord, written {} below, is printed. The timestamp and the
// closing "|1" are added after it by the users of this string.
const std::string trailer = "|192.0.2.1 64500|";

// An announcement of 10.0.<ts>.0/24 carrying the communities {hi, lo}; a
// null list leaves COMMUNITY out. `shown` is the field as printed.
Route announce(uint32_t ts, const std::vector<std::pair<uint16_t, uint16_t>> *comms,
               const std::string &shown) {
    Bytes attrs = fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1")});
    if (comms) {
        fx::Writer w;
        // A community is four bytes on the wire, high half first: 65000:100 becomes FD E8 00 64.
        for (auto [hi, lo] : *comms) w.u16(hi).u16(lo);
        // Flags 0xC0 mean optional and transitive, and type 8 is COMMUNITY. The null check is what
        // separates a route without the attribute from one with an empty attribute, a difference
        // the filters can see.
        attrs = fx::concat({attrs, fx::attribute(0xC0, 8, w.data())});
    }
    std::string prefix = "10.0." + std::to_string(ts) + ".0/24";
    fx::Writer nlri;
    nlri.prefix4(prefix);
    Bytes msg = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, attrs, nlri.data()));
    return {fx::bgp4mpRecord({}, msg, ts), "+|" + prefix + "|64500|192.0.2.1|i|||" + shown +
                                               trailer + std::to_string(ts) + "|1\n"};
}

// Takes the list by value so that the pointer given to announce stays valid during the call;
// announce does not keep it.
Route withCommunities(uint32_t ts, std::vector<std::pair<uint16_t, uint16_t>> comms,
                      const std::string &shown) {
    return announce(ts, &comms, shown);
}

// The test data behind the hand-written selections. c1 and c2 differ in the low half only, c5 and
// c6 hold competing matches for wildcards, c7 has 65000 and 100 in two separate communities, c8
// has no COMMUNITY, and the last message is not an UPDATE. 65535:65281 is 0xFFFFFF01 and prints as
// NO_EXPORT. A new route must be added to `everything` and to each selection it passes, negated
// ones included.
const std::vector<std::pair<std::string, Route>> routes = {
    {"c1", withCommunities(1, {{65000, 100}}, "65000:100")},
    {"c2", withCommunities(2, {{65000, 200}}, "65000:200")},
    {"c3", withCommunities(3, {{65000, 100}, {65535, 65281}}, "65000:100 NO_EXPORT")},
    {"c4", withCommunities(4, {{65001, 5}}, "65001:5")},
    {"c5", withCommunities(5, {{7, 1}, {1, 5}, {65000, 100}}, "7:1 1:5 65000:100")},
    {"c6", withCommunities(6, {{7, 5}, {65000, 100}}, "7:5 65000:100")},
    {"c7", withCommunities(7, {{65000, 1}, {2, 100}}, "65000:1 2:100")},
    {"c8", announce(8, nullptr, "")},
    {"keepalive",
     {fx::bgp4mpRecord({}, fx::bgpMessage(fx::KEEPALIVE, {}), 9), "@|||||||" + trailer + "9|1\n"}},
};

// Writes the records in table order, once, before any test runs. It reads both `dir` and `routes`
// and therefore must be defined after them.
const std::string dumpPath = [] {
    Bytes all;
    for (const auto &[name, r] : routes) all.insert(all.end(), r.record.begin(), r.record.end());
    std::string path = dir + "/communities.mrt";
    fx::writeFile(path, all);
    return path;
}();

// The outer loop runs over `routes`, so lines come out in dump order however the names are
// ordered. A name that matches no route adds nothing, so a misspelt one shows as a missing
// expected line.
std::string linesOf(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &[name, r] : routes)
        for (const auto &n : names)
            if (n == name) out += r.line;
    return out;
}

// For failure messages, to tell which filter was being run.
std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += w + " ";
    return s;
}

// The dump goes first because filter terms are accepted after the input names.
fx::RunResult siftDump(const std::vector<std::string> &words, const std::string &cwd = "") {
    std::vector<std::string> args = {dumpPath};
    args.insert(args.end(), words.begin(), words.end());
    return sift(args, cwd);
}

// A filter, and the names of the routes that must pass it.
struct Selection {
    std::vector<std::string> words;
    std::vector<std::string> selected;
};

// Compares the complete output, so a route wrongly let through fails a case just as a missing one
// does.
void expectSelections(const std::vector<Selection> &cases, const std::string &cwd = "") {
    for (const auto &c : cases) {
        auto r = siftDump(c.words, cwd);
        EXPECT_EQ(r.out, linesOf(c.selected)) << joined(c.words);
        EXPECT_EQ(r.err, "") << joined(c.words);
        EXPECT_EQ(r.status, 0) << joined(c.words);
    }
}

// What a filter that is true for any message lets through, including c8 without communities and
// the KEEPALIVE.
const std::vector<std::string> everything = {"c1", "c2", "c3", "c4",       "c5",
                                             "c6", "c7", "c8", "keepalive"};

// The hexadecimal form is the 32-bit value: 65000 is 0xFDE8 and 100 is 0x64, so 0xFDE80064 selects
// the same routes as 65000:100. A half may carry a plus sign. BLACKHOLE is a known name that no
// route carries, so it selects nothing without being an error.
TEST(MrtsiftCommunities, FormsOfOneCommunity) {
    expectSelections({
        {{"-communities", "65000:100"}, {"c1", "c3", "c5", "c6"}},
        {{"-communities", "+65001:+5"}, {"c4"}},
        {{"-communities", "65000:*"}, {"c1", "c2", "c3", "c5", "c6", "c7"}},
        {{"-communities", "*:5"}, {"c4", "c5", "c6"}},
        // Names are case-insensitive; names, codes and halves agree.
        {{"-communities", "NO_EXPORT"}, {"c3"}},
        {{"-communities", "no_export"}, {"c3"}},
        {{"-communities", "0xFFFFFF01"}, {"c3"}},
        {{"-communities", "0Xffffff01"}, {"c3"}},
        {{"-communities", "65535:65281"}, {"c3"}},
        {{"-communities", "0xFDE80064"}, {"c1", "c3", "c5", "c6"}},
        {{"-communities", "BLACKHOLE"}, {}},
    });
}

// In the 7:* case, c5 passes because 7:1, 1:5 and 65000:100 satisfy one item each, while c6 fails
// because 7:5 is used up by 7:* and nothing is left for *:5. The single word "()" makes the term
// constant, so it passes or drops even messages without COMMUNITY. The two words "(" and ")" form
// an empty list that still looks for the attribute, which is why c8 and the KEEPALIVE fail there.
TEST(MrtsiftCommunities, AnyAndAll) {
    std::vector<std::string> many = {"-communities", "("};
    for (int i = 1; i <= 400; i++) many.push_back("3:" + std::to_string(i));
    // 401 items in all. No route has a 3:x community, so c4 can pass through the last item alone,
    // which must have survived the growth of the array.
    many.insert(many.end(), {"65001:5", ")"});
    expectSelections({
        {{"-communities", "(", "1:1", "2:100", ")"}, {"c7"}},
        {{"-communities", "(", "65000:*", "65000:100", ")"}, {"c1", "c2", "c3", "c5", "c6", "c7"}},
        {{"-all-communities", "(", "65000:100", "NO_EXPORT", ")"}, {"c3"}},
        // Duplicates count once.
        {{"-all-communities", "(", "65000:100", "65000:100", ")"}, {"c1", "c3", "c5", "c6"}},
        // A community counts for at most one item.
        {{"-all-communities", "(", "65000:*", "*:100", ")"}, {"c7"}},
        // A wildcard implied by a listed full value is dropped, so that
        // value alone satisfies both.
        {{"-all-communities", "(", "65000:100", "65000:*", ")"}, {"c1", "c3", "c5", "c6"}},
        // Reduces to 65000:100, 7:* and *:5; 7:5 counts for 7:* only.
        {{"-all-communities", "(", "7:*", "65000:*", "*:5", "*:100", "65000:100", ")"}, {"c5"}},
        {{"-communities", "()"}, {}},
        {{"-all-communities", "()"}, everything},
        {{"-not", "-communities", "()"}, everything},
        {{"-all-communities", "(", ")"}, {"c1", "c2", "c3", "c4", "c5", "c6", "c7"}},
        {{"-communities", "(", ")"}, {}},
        {{"-not", "-communities", "65000:*"}, {"c4", "c8", "keepalive"}},
    });
    // The array grows past its first 256 items, twice.
    auto r = siftDump(many);
    EXPECT_EQ(r.out, linesOf({"c4"}));
    EXPECT_EQ(r.status, 0);
}

// In a file, blanks around ':' and both comment styles are allowed, so two.txt holds 65001:5,
// which selects c4, and *:200, which selects c2. wild.txt gives the same result as the words
// 65000:* and *:100 in parentheses.
TEST(MrtsiftCommunities, ListFiles) {
    std::string two = put("two.txt", "65001 : 5\n// comment\n*:200 /* and another */\n");
    std::string empty = put("empty.txt", "");
    std::string wild = put("wild.txt", "65000:*\n*:100\n");
    expectSelections({
        {{"-communities", two}, {"c2", "c4"}},
        {{"-all-communities", wild}, {"c7"}},
        {{"-communities", empty}, {}},
        // Unlike "()", an empty file still needs a COMMUNITY attribute.
        {{"-all-communities", empty}, {"c1", "c2", "c3", "c4", "c5", "c6", "c7"}},
    });
}

TEST(MrtsiftCommunities, WordNamingAFileIsReadAsAList) {
    std::string cwd = dir + "/cwd";
    // An ASSERT, because the file written next needs this folder.
    ASSERT_EQ(mkdir(cwd.c_str(), 0777), 0);
    // The file's name reads as one community and its contents as another, so the selected routes
    // tell which of the two was used: c4 for the contents, c1, c3, c5 and c6 for the name. Inside
    // parentheses the word is not looked up as a file.
    put("cwd/65000:100", "65001:5");
    expectSelections({{{"-communities", "65000:100"}, {"c4"}},
                      {{"-communities", "(", "65000:100", ")"}, {"c1", "c3", "c5", "c6"}}},
                     cwd);
}

// The numbers are the first values past each limit: 65536 for a 16-bit half and 0x100000000 for a
// 32-bit code. "65000" is read as a high half, so what it lacks is the ':'. In "*5:1" the '*'
// already is the entire half, and the 5 stands where ':' is expected.
TEST(MrtsiftCommunities, WordErrors) {
    std::vector<std::string> exactTerms;
    // There is just one community term in this filter. The 256 -exact terms before it count
    // towards the same limit, so the community term is the one that no longer fits.
    for (int i = 0; i < 256; i++) exactTerms.insert(exactTerms.end(), {"-exact", "10.0.0.0/8"});
    std::vector<std::string> tooMany = exactTerms;
    tooMany.insert(tooMany.end(), {"-all-communities", "1:1"});

    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"-communities"}, "Unexpected match expression end after '-communities'"},
        {{"-communities", "(", "1:1"}, "Unexpected match expression end after '1:1'"},
        {{"-communities", "65536:1"},
         "-communities: 65536:1: Expected numeric value or '*' for COMMUNITY high order bytes"},
        {{"-communities", "-1:1"},
         "-communities: -1:1: Expected numeric value or '*' for COMMUNITY high order bytes"},
        {{"-communities", "+:1"},
         "-communities: +:1: Expected numeric value or '*' for COMMUNITY high order bytes"},
        {{"-all-communities", "1:65536"},
         "-all-communities: 1:65536: Expected numeric value or '*' for COMMUNITY low order bytes"},
        {{"-communities", "1:"},
         "-communities: 1:: Expected numeric value or '*' for COMMUNITY low order bytes"},
        {{"-communities", "65000"},
         "-communities: 65000: Expecting ':' after COMMUNITY high order bytes"},
        {{"-communities", "*5:1"},
         "-communities: *5:1: Expecting ':' after COMMUNITY high order bytes"},
        {{"-communities", "1:*x"},
         "-communities: 1:*x: Bad COMMUNITY, should be an hexadecimal code or "
         "'hivalue:lowvalue'"},
        {{"-communities", "(", "1:1", "*:*", ")"},
         "-communities: *:*: At least one between high order or low order bytes must be "
         "defined"},
        {{"-communities", "0x100000000"},
         "-communities: 0x100000000: Hexadecimal COMMUNITY code is out of range"},
        {{"-communities", "0x12g"},
         "-communities: 0x12g: Hexadecimal COMMUNITY code is out of range"},
        {{"-communities", "0x"}, "-communities: 0x: Hexadecimal COMMUNITY code is out of range"},
        {tooMany, "Too many community match expressions"},
    };
    for (const auto &c : cases) {
        auto r = siftDump(c.words);
        EXPECT_EQ(r.err, "mrtsift: ERROR: " + c.message + "\n") << joined(c.words);
        // The filter is compiled before the dump is read, so not even the unfiltered part of the
        // output may appear.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(MrtsiftCommunities, FileErrors) {
    struct Case {
        std::string contents;
        std::string diagnostic; // after the file name
    } cases[] = {
        // Names and codes need the command line.
        {"NO_EXPORT", "1: ERROR: Reached end while expecting punctuation token"},
        {"NO_EXPORT 65000:1", "1: ERROR: Read '65000' while expecting punctuation token"},
        {"NO_EXPORT;", "1: ERROR: Read ';' while expecting :"},
        {"1:1\n65000:", "2: ERROR: Couldn't read expected token"},
        {"1:1\n\n65536:1", "3: ERROR: 65536:1: Expected numeric value or '*' for COMMUNITY high "
                           "order bytes"},
        {"1:65536", "1: ERROR: 1:65536: Expected numeric value or '*' for COMMUNITY low order "
                    "bytes"},
        {"*:*", "1: ERROR: *:*: At least one between high order or low order bytes must be "
                "defined"},
        {"0x10:1", "1: ERROR: 0x10:1: Hexadecimal COMMUNITY code is out of range"},
        {"1:2 @", "1: ERROR: Syntax error"},
    };
    // Numbers the files so that a case does not reuse the file of another and the expected name
    // can be built from the same string.
    int n = 0;
    for (const auto &c : cases) {
        std::string name = "bad" + std::to_string(n++) + ".txt";
        std::string path = put(name, c.contents);
        auto r = siftDump({"-communities", path});
        // File errors end with a blank line and a closing message from the program, whereas word
        // errors are a single "mrtsift: ERROR: " line.
        EXPECT_EQ(r.err, "D/" + name + ":" + c.diagnostic +
                             "\n\nmrtsift: Terminating on unrecoverable parsing error.\n")
            << c.contents;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// The COMMUNITY values of a route line's communities field as {hi, lo}
// texts; names and large communities are left out.
std::vector<std::pair<std::string, std::string>> printedCommunities(const std::string &line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
    std::vector<std::pair<std::string, std::string>> out;
    // A line with fewer than eight fields counts as having no communities instead of being indexed
    // past its end.
    std::istringstream ws(fields.size() > 7 ? fields[7] : "");
    for (std::string c; ws >> c;) {
        size_t colon = c.find(':');
        // No colon means a name such as NO_EXPORT, and a second colon means a large community.
        // Since names are left out, the items tested below must not be communities that print as
        // names.
        if (colon == std::string::npos || c.find(':', colon + 1) != std::string::npos) continue;
        out.emplace_back(c.substr(0, colon), c.substr(colon + 1));
    }
    return out;
}

// Uses the unfiltered output as the reference: the dump is printed once without terms, the lines
// that should pass are picked by comparing text, and the filtered run must print exactly those.
// The matching is thus checked against a second, simpler implementation.
TEST(MrtsiftCommunities, RealDumpAgreesWithPrintedCommunities) {
    const std::string mrtDir = fx::dataDir();
    if (mrtDir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::string dump = mrtDir + "/updates.20160811.1600.gz";
    auto all = sift({dump});
    // Stops here on failure, as the expected lines are all derived from this output.
    ASSERT_EQ(all.status, 0) << all.err;

    // Items are {hi, lo} with "*" for any; none of them can be satisfied
    // by the same community, so "all" is plain set inclusion.
    using Items = std::vector<std::pair<std::string, std::string>>;
    // The three items of the -all-communities case have different high halves, so one community
    // cannot stand for two of them. In the first -communities case 8218:1200 would match both
    // items, which does no harm where one match is enough.
    struct Case {
        std::string term;
        Items items;
    } cases[] = {
        {"-communities", {{"8218", "*"}, {"*", "1200"}}},
        {"-communities", {{"51405", "352"}}},
        {"-all-communities", {{"7713", "*"}, {"24482", "2"}, {"65500", "*"}}},
    };
    for (const auto &c : cases) {
        bool any = c.term == "-communities";
        std::vector<std::string> words = {dump, c.term, "("};
        for (const auto &[hi, lo] : c.items) words.push_back(hi + ":" + lo);
        words.push_back(")");

        std::string expected;
        std::istringstream in(all.out);
        for (std::string line; std::getline(in, line);) {
            if (line[0] == '#') { // state changes are printed unfiltered
                expected += line + "\n";
                continue;
            }
            auto present = printedCommunities(line);
            size_t found = 0;
            for (const auto &item : c.items) {
                // The halves are compared as text, which works because the items are written in
                // the same decimal form as the output.
                bool has = std::any_of(present.begin(), present.end(), [&](const auto &p) {
                    return (item.first == "*" || p.first == item.first) &&
                           (item.second == "*" || p.second == item.second);
                });
                found += has ? 1 : 0;
            }
            // `found` counts satisfied items, not matching communities: one is enough for
            // -communities, while -all-communities needs as many as there are items.
            if (any ? found > 0 : found == c.items.size()) expected += line + "\n";
        }
        auto r = sift(words);
        // Guards against an empty comparison: if no announcement were expected, a filter that
        // drops every route would pass the next check unnoticed.
        EXPECT_NE(expected.find('+'), std::string::npos) << joined(words);
        EXPECT_EQ(r.out, expected) << joined(words);
        EXPECT_EQ(r.status, 0) << joined(words);
    }
}

// The listing without line numbers, instruction codes and notes, so that the cases below can name
// the instructions alone.
std::vector<std::string> program(const std::string &listing) {
    return fx::programOf(listing);
}

// A list is stored as a constant, numbered in order of appearance (K[0], K[1]), and then tested by
// COMTCH for any or ACOMTC for all. "()" needs no constant and becomes LOADU 0 or LOADU 1. A -not
// before it is folded into the value, so the program still ends in ORFAIL instead of CFAIL.
TEST(MrtsiftCommunities, Code) {
    using P = std::vector<std::string>;
    struct Case {
        std::vector<std::string> words;
        P prog;
    } cases[] = {
        {{"-communities", "1:1"}, {"LOADK K[0]", "COMTCH", "ORFAIL", "END"}},
        {{"-all-communities", "(", "1:1", "2:*", ")"}, {"LOADK K[0]", "ACOMTC", "ORFAIL", "END"}},
        {{"-communities", "()"}, {"LOADU 0", "ORFAIL", "END"}},
        {{"-all-communities", "()"}, {"LOADU 1", "ORFAIL", "END"}},
        {{"-not", "-communities", "()"}, {"LOADU 1", "ORFAIL", "END"}},
        {{"-communities", "1:1", "-or", "-all-communities", "2:2"},
         {"LOADK K[0]", "COMTCH", "CPASS", "LOADK K[1]", "ACOMTC", "ORFAIL", "END"}},
    };
    for (const auto &c : cases) {
        // "--" ends the options, so the words after it are read as filter terms and not as options
        // or input names.
        std::vector<std::string> args = {"--dump-bytecode", "--"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = sift(args);
        EXPECT_EQ(program(r.err), c.prog) << joined(c.words) << "\n" << r.err;
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
