// The prefix terms end to end: what -exact, -subnet, -supernet and -related
// select among announced, withdrawn and RIB routes of both families; prefix
// lists from words, "(" ... ")" with signs, and files; the code they compile
// to; and every diagnostic. Expected lines are written by hand from the
// output format rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// Namespace-scope constants in one file initialise from top to bottom, so this directory has to
// stand above dumpPath, whose initialiser writes routes.mrt into it.
const std::string dir = fx::tempDir();

std::string put(const std::string &name, const std::string &text) {
    return fx::putText(dir, name, text);
}

// Runs the tool once as a separate process. The temporary directory differs between runs, so it is
// replaced by "D" in the diagnostics, which lets expected text be fixed, as in "D/bad0.txt:1:
// ERROR: ...". Standard output is left as it was printed.
fx::RunResult sift(const std::vector<std::string> &args, const std::string &cwd = "") {
    auto r = fx::run(MRTSIFT_BIN, args, "", cwd, "mrtsift");
    fx::replaceAll(r.err, dir, "D");
    return r;
}

// An empty argument leaves that part of the UPDATE without entries. IPv6 routes travel inside the
// attributes, so for them both the withdrawn and the NLRI parts stay empty.
Bytes update(const Bytes &withdrawn, const Bytes &attrs, const Bytes &nlri) {
    return fx::bgpMessage(fx::UPDATE, fx::updateBody(withdrawn, attrs, nlri));
}

Bytes pfx4(const char *p) {
    fx::Writer w;
    w.prefix4(p);
    return w.take();
}

Bytes pfx6(const char *p) {
    fx::Writer w;
    w.prefix6(p);
    return w.take();
}

const Bytes attrs4 = fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1")});

// One message or entry of the dump, with the line it prints as.
struct Route {
    // May hold more than one MRT record: the RIB route needs its peer index table in front of it,
    // yet the pair prints as a single line.
    Bytes record;
    std::string line;
};

// Peer address and AS, which the records get from the fixture's defaults through the empty first
// argument of bgp4mpRecord. The timestamp is appended right after it.
const std::string trailer = "|192.0.2.1 64500|";

Route announce4(uint32_t ts, const char *p) {
    return {fx::bgp4mpRecord({}, update({}, attrs4, pfx4(p)), ts),
            std::string("+|") + p + "|64500|192.0.2.1|i|||" + trailer + std::to_string(ts) +
                "|1\n"};
}

Route withdraw4(uint32_t ts, const char *p) {
    return {fx::bgp4mpRecord({}, update(pfx4(p), {}, {}), ts),
            std::string("-|") + p + "||||||" + trailer + std::to_string(ts) + "|1\n"};
}

Route announce6(uint32_t ts, const char *p) {
    // attrs4 can't be reused here: for IPv6 unicast (AFI 2, SAFI 1) the next hop and the prefix
    // both sit in MP_REACH_NLRI, and the NLRI part of the UPDATE stays empty.
    Bytes attrs = fx::concat({fx::origin(0), fx::asPath4({64500}),
                              fx::mpReachFull(2, 1, fx::addr6("2001:db8::1"), pfx6(p))});
    return {fx::bgp4mpRecord({}, update({}, attrs, {}), ts),
            std::string("+|") + p + "|64500|2001:db8::1|i|||" + trailer + std::to_string(ts) +
                "|1\n"};
}

Route withdraw6(uint32_t ts, const char *p) {
    // An IPv6 withdrawal is itself an attribute, MP_UNREACH_NLRI, so it is passed in the place of
    // the attributes and not as the withdrawn part.
    return {fx::bgp4mpRecord({}, update({}, fx::mpUnreach(2, 1, pfx6(p)), {}), ts),
            std::string("-|") + p + "||||||" + trailer + std::to_string(ts) + "|1\n"};
}

// The routes by name; the dump holds them in this order, then a KEEPALIVE
// (never selected by a prefix term) and a RIB entry.
const std::vector<std::pair<std::string, Route>> routes = {
    {"+10/8", announce4(1, "10.0.0.0/8")},
    {"+10.1.2/24", announce4(2, "10.1.2.0/24")},
    {"+10.1.2/25", announce4(3, "10.1.2.0/25")},
    {"-10.1.2/24", withdraw4(4, "10.1.2.0/24")},
    {"+192/24", announce4(5, "192.0.2.0/24")},
    {"-192/24", withdraw4(6, "192.0.2.0/24")},
    {"+db8/32", announce6(7, "2001:db8::/32")},
    {"-db8:1/48", withdraw6(8, "2001:db8:1::/48")},
    {"keepalive",
     {fx::bgp4mpRecord({}, fx::bgpMessage(fx::KEEPALIVE, {}), 9), "@|||||||" + trailer + "9|1\n"}},
    {"=10.1/16",
     {fx::concat({fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
                  fx::ribRecord(2, "10.1.0.0/16", {fx::ribEntry({0, 10, std::nullopt, attrs4})})}),
      "=|10.1.0.0/16|64500|192.0.2.1|i|||" + trailer + "10|1\n"}},
};

// Built once, before any test runs, by a lambda called on the spot. Records are appended in the
// order of routes, which is also the order in which linesOf puts the expected lines.
const std::string dumpPath = [] {
    Bytes all;
    for (const auto &[name, r] : routes) all.insert(all.end(), r.record.begin(), r.record.end());
    std::string path = dir + "/routes.mrt";
    fx::writeFile(path, all);
    return path;
}();

std::string linesOf(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &[name, r] : routes)
        for (const auto &n : names)
            if (n == name) out += r.line;
    return out;
}

std::vector<std::string> filterArgs(const std::vector<std::string> &words) {
    std::vector<std::string> args = {dumpPath};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += w + " ";
    return s;
}

// Each word is one argument of the process, with no shell between, so parentheses need no quoting
// and "()" differs from "(" followed by ")".
struct Selection {
    std::vector<std::string> words;
    std::vector<std::string> selected;
};

// Runs the tool once per case. An expression that selects nothing still has to end with status 0
// and a silent standard error, as with -exact 10.1.2.3. The joined words label a failure, since
// the cases share these lines.
void expectSelections(const std::vector<Selection> &cases, const std::string &cwd = "") {
    for (const auto &c : cases) {
        auto r = sift(filterArgs(c.words), cwd);
        EXPECT_EQ(r.out, linesOf(c.selected)) << joined(c.words);
        EXPECT_EQ(r.err, "") << joined(c.words);
        EXPECT_EQ(r.status, 0) << joined(c.words);
    }
}

TEST(MrtsiftPrefix, RelationsSelectRoutes) {
    expectSelections({
        {{"-exact", "10.1.2.0/24"}, {"+10.1.2/24", "-10.1.2/24"}},
        // Within the list's prefix, equality included.
        {{"-subnet", "10.0.0.0/8"},
         {"+10/8", "+10.1.2/24", "+10.1.2/25", "-10.1.2/24", "=10.1/16"}},
        {{"-subnet", "10.1.2.0/25"}, {"+10.1.2/25"}},
        // Covering the list's prefix, equality included.
        {{"-supernet", "10.1.2.0/24"}, {"+10/8", "+10.1.2/24", "-10.1.2/24", "=10.1/16"}},
        // A host prefix without width.
        {{"-supernet", "10.1.2.3"},
         {"+10/8", "+10.1.2/24", "+10.1.2/25", "-10.1.2/24", "=10.1/16"}},
        {{"-exact", "10.1.2.3"}, {}},
        {{"-related", "10.1.0.0/16"},
         {"+10/8", "+10.1.2/24", "+10.1.2/25", "-10.1.2/24", "=10.1/16"}},
        {{"-related", "192.0.2.128/25"}, {"+192/24", "-192/24"}},
        // Families are compared only with their own kind.
        {{"-subnet", "2001:db8::/32"}, {"+db8/32", "-db8:1/48"}},
        {{"-supernet", "2001:db8:1:2::/64"}, {"+db8/32", "-db8:1/48"}},
        {{"-subnet", "0.0.0.0/0"},
         {"+10/8", "+10.1.2/24", "+10.1.2/25", "-10.1.2/24", "+192/24", "-192/24", "=10.1/16"}},
        {{"-subnet", "::/0"}, {"+db8/32", "-db8:1/48"}},
        {{"-exact", "(", "10.0.0.0/8", "2001:db8::/32", ")"}, {"+10/8", "+db8/32"}},
        {{"-exact", "10.0.0.0/8", "-or", "-exact", "2001:db8:1::/48"}, {"+10/8", "-db8:1/48"}},
        {{"-related", "10.0.0.0/8", "-not", "-exact", "10.1.2.0/24"},
         {"+10/8", "+10.1.2/25", "=10.1/16"}},
    });
}

TEST(MrtsiftPrefix, SignsPickTheSide) {
    expectSelections({
        {{"-exact", "(", "+10.1.2.0/24", "-192.0.2.0/24", ")"}, {"+10.1.2/24", "-192/24"}},
        {{"-exact", "(", "-10.1.2.0/24", ")"}, {"-10.1.2/24"}},
        {{"-exact", "+10.1.2.0/24"}, {"+10.1.2/24"}},
        // RIB entries count as announced.
        {{"-subnet", "+10.0.0.0/8"}, {"+10/8", "+10.1.2/24", "+10.1.2/25", "=10.1/16"}},
        {{"-subnet", "-10.0.0.0/8"}, {"-10.1.2/24"}},
        {{"-related", "(", "-2001:db8::/32", "+10.1.2.0/25", ")"},
         {"+10/8", "+10.1.2/24", "+10.1.2/25", "-db8:1/48", "=10.1/16"}},
    });
}

TEST(MrtsiftPrefix, EmptyListIsFalse) {
    std::string empty = put("empty.txt", "");
    std::string comments = put("comments.txt", "// nothing\n/* here */\n");
    // Includes the KEEPALIVE. An empty list is false for each message, so its negation has to let
    // through even those that carry no prefix.
    std::vector<std::string> every;
    for (const auto &[name, r] : routes) every.push_back(name);
    expectSelections({
        {{"-exact", "()"}, {}},
        {{"-related", "(", ")"}, {}},
        {{"-subnet", empty}, {}},
        {{"-supernet", comments}, {}},
        {{"-not", "-exact", "()"}, every},
    });
}

TEST(MrtsiftPrefix, ListFiles) {
    // Entries are separated by blanks, not by line ends: the third line holds two. Blanks may also
    // stand around "/" and between a sign and its prefix.
    std::string mixed = put("mixed.txt", "10.0.0.0 / 8\n"
                                         "+2001:db8::/32 // announced only\n"
                                         "-192.0.2.0/24 /* withdrawn only */ -\t2001:db8:1::/48\n");
    // The address without a width counts as a /32. With -supernet it already finds the five 10.x
    // routes, the withdrawn one included because it has no sign; with -exact only the signed /16
    // matches, through the RIB entry.
    std::string host = put("host.txt", "10.1.2.3\n+10.1.0.0/16\n");
    expectSelections({
        {{"-exact", mixed}, {"+10/8", "-192/24", "+db8/32", "-db8:1/48"}},
        {{"-supernet", host}, {"+10/8", "+10.1.2/24", "+10.1.2/25", "-10.1.2/24", "=10.1/16"}},
        {{"-exact", host}, {"=10.1/16"}},
    });
}

TEST(MrtsiftPrefix, WordNamingAFileIsReadAsAList) {
    std::string cwd = dir + "/cwd";
    ASSERT_EQ(mkdir(cwd.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((cwd + "/10.0.0.0").c_str(), 0777), 0);
    put("cwd/10.0.0.0/8", "192.0.2.0/24");
    expectSelections({{{"-exact", "10.0.0.0/8"}, {"+192/24", "-192/24"}},
                      {{"-exact", "(", "10.0.0.0/8", ")"}, {"+10/8"}}},
                     cwd);
}

std::vector<std::string> program(const std::string &listing) {
    return fx::programOf(listing);
}

// Each test loads two operands, IPv4 first and IPv6 second, with LOADN for a family that has no
// trie. A "-" entry yields operand 0x05 and a "+" entry 0x02. Where both sides are present, JNZ 3
// spans the three instructions of the second test, so that a match on the first goes straight to
// ORFAIL. Tries are not shared between terms: the last row loads K[1] for a prefix K[0] already
// has.
TEST(MrtsiftPrefix, Code) {
    using P = std::vector<std::string>;
    struct Case {
        std::vector<std::string> words;
        P prog;
    } cases[] = {
        {{"-exact", "(", "+10.0.0.0/8", "-192.0.2.0/24", ")"},
         {"LOADK K[0]", "LOADN", "EXCT 0x05", "JNZ 3", "LOADK K[1]", "LOADN", "EXCT 0x02", "ORFAIL",
          "END"}},
        // Unsigned entries share one trie per family.
        {{"-subnet", "(", "10.0.0.0/8", "2001:db8::/32", ")"},
         {"LOADK K[1]", "LOADK K[0]", "SUBN 0x05", "JNZ 3", "LOADK K[1]", "LOADK K[0]", "SUBN 0x02",
          "ORFAIL", "END"}},
        {{"-supernet", "+2001:db8::/32"}, {"LOADN", "LOADK K[0]", "SUPN 0x02", "ORFAIL", "END"}},
        {{"-related", "-10.0.0.0/8"}, {"LOADK K[0]", "LOADN", "RELT 0x05", "ORFAIL", "END"}},
        {{"-exact", "()"}, {"LOADU 0", "ORFAIL", "END"}},
        {{"-not", "-exact", "()"}, {"LOADU 1", "ORFAIL", "END"}},
        // Tries are numbered in the order the compiler makes them.
        {{"-exact", "10.0.0.0/8", "-exact", "+10.0.0.0/8"},
         {"LOADK K[0]", "LOADN", "EXCT 0x05", "JNZ 3", "LOADK K[0]", "LOADN", "EXCT 0x02", "ORFAIL",
          "LOADK K[1]", "LOADN", "EXCT 0x02", "ORFAIL", "END"}},
    };
    for (const auto &c : cases) {
        // The "--" divides the options from the expression. The listing is read from standard
        // error, where program() reduces it to one string per instruction.
        std::vector<std::string> args = {"--dump-bytecode", "--"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = sift(args);
        EXPECT_EQ(program(r.err), c.prog) << joined(c.words) << "\n" << r.err;
        EXPECT_EQ(r.status, 0);
    }
}

TEST(MrtsiftPrefix, WordErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"-exact"}, "Unexpected match expression end after '-exact'"},
        {{"-subnet", "("}, "Unexpected match expression end after '('"},
        {{"-subnet", "(", "10.0.0.0/8"}, "Unexpected match expression end after '10.0.0.0/8'"},
        {{"-subnet", "10.0.0.0/33"}, "-subnet: Bad prefix '10.0.0.0/33'"},
        {{"-exact", "+banana"}, "-exact: Bad prefix 'banana'"},
        {{"-supernet", "-"}, "-supernet: Bad prefix ''"},
        {{"-related", "(", "-10.0.0.0/8", "(10.0.0.0/8", ")"},
         "-related: Bad prefix '(10.0.0.0/8'"},
        {{"-exact", "(10.0.0.0/8)"}, "-exact: Bad prefix '(10.0.0.0/8)'"},
        {{"-exact", "10.0.0.0/8", "-or", "-supernet", "2001:db8::/129"},
         "-supernet: Bad prefix '2001:db8::/129'"},
    };
    for (const auto &c : cases) {
        auto r = sift(filterArgs(c.words));
        EXPECT_EQ(r.err, "mrtsift: ERROR: " + c.message + "\n") << joined(c.words);
        // The dump is valid and named on the command line, so empty output shows that the
        // expression is refused before any route is printed.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(MrtsiftPrefix, FileErrors) {
    struct Case {
        std::string contents;
        std::string diagnostic; // with the file's line
    } cases[] = {
        {"*10.0.0.0/8", "1: ERROR: Read '*' while expecting '+' or '-'"},
        {"10.0.0.0/8 +", "1: ERROR: Couldn't read expected token"},
        {"10.0.0.0/8\n\nfoo", "3: ERROR: Read 'foo' while expecting internet address value"},
        {"\"10.0.0.0/8\"", "1: ERROR: Read '10.0.0.0/8' while expecting internet address value"},
        {"8", "1: ERROR: Read '8' while expecting internet address value"},
        {"10.0.0.0/33\n10.1.0.0/16", "1: ERROR: Bad network prefix '10.0.0.0/33'"},
        {"10.0.0.256", "1: ERROR: Bad network prefix '10.0.0.256'"},
        {"10.0.0.0/x", "1: ERROR: Read 'x' while expecting numeric token"},
        {"10.0.0.0/", "1: ERROR: Reached end while expecting numeric token"},
        {"10.0.0.0/8 @", "1: ERROR: Syntax error"},
        {"10.0.0", "1: ERROR: IPv4 address should have 3 dots"},
        {"::1%eth0", "1: ERROR: Read '%' while expecting '+' or '-'"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A file name per case lets the expected diagnostic show which contents were read.
        std::string name = "bad" + std::to_string(n++) + ".txt";
        std::string path = put(name, c.contents);
        auto r = sift(filterArgs({"-exact", path}));
        EXPECT_EQ(r.err, "D/" + name + ":" + c.diagnostic +
                             "\n\nmrtsift: Terminating on unrecoverable parsing error.\n")
            << c.contents;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// A sysfs attribute claims a size of a page and reads back a few bytes.
TEST(MrtsiftPrefix, ShortReadOfAFileIsFatal) {
    const std::string path = "/sys/kernel/uevent_seqnum";
    struct stat st;
    // The error needs a file that yields fewer bytes than stat reports. With a size of zero, equal
    // sizes or no such file it can't be provoked, so the test is skipped.
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0 ||
        fx::readFile(path).size() == size_t(st.st_size))
        GTEST_SKIP() << "no file here whose size and contents disagree";
    auto r = sift(filterArgs({"-related", path}));
    EXPECT_EQ(r.err, "mrtsift: ERROR: -related: Short read from file '" + path + "'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

} // namespace
