// Hostile and unusual filters end to end: deep nesting is refused before
// it can exhaust the stack, a zero byte in a term file is an error rather
// than the end of the list, and IPv6 addresses that begin with a letter
// read in term files as on the command line.
#include <gtest/gtest.h>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// Made on the first call and kept, so that the dump and the term files land in one directory,
// whose name the test replaces by D in the diagnostics.
const std::string &dir() {
    static const std::string d = fx::tempDir();
    return d;
}

// A RIB of three IPv6 routes from two peers; every entry holds a next hop.
const std::string &dumpPath() {
    static const std::string path = [] {
        Bytes attrs = fx::concat(
            {fx::origin(0), fx::asPath4({64500}), fx::mpReachAbbrev(fx::addr6("2001:db8::1"))});
        auto entry = [&](uint16_t peer) { return fx::ribEntry({peer, 1600000000, {}, attrs}); };
        std::string p = dir() + "/rib.mrt";
        fx::writeFile(p, fx::concat({
                             fx::peerIndexTable({{"fd02::10", 64500}, {"192.0.2.1", 64501}}),
                             fx::ribRecord(4, "fc00:1::/32", {entry(0)}),
                             fx::ribRecord(4, "fe80::/10", {entry(1)}),
                             fx::ribRecord(4, "2001:db8::/32", {entry(0), entry(1)}),
                         }));
        return p;
    }();
    return path;
}

// The cases join these lines in dump order: peer 0 gives fc00 + doc0, peer 1 gives fe80 + doc1.
const std::string fc00 = "=|fc00:1::/32|64500|2001:db8::1|i||||fd02::10 64500|1600000000|1\n";
const std::string fe80 = "=|fe80::/10|64500|2001:db8::1|i||||192.0.2.1 64501|1600000000|1\n";
const std::string doc0 = "=|2001:db8::/32|64500|2001:db8::1|i||||fd02::10 64500|1600000000|1\n";
const std::string doc1 = "=|2001:db8::/32|64500|2001:db8::1|i||||192.0.2.1 64501|1600000000|1\n";

std::string repeat(const std::string &word, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += word;
    return s;
}

std::vector<std::string> words(const std::string &word, int n) {
    return std::vector<std::string>(size_t(n), word);
}

// nested(2, {"-peer", "64501"}) gives ( ( -peer 64501 ) ), with each parenthesis a word of its
// own.
std::vector<std::string> nested(int depth, const std::vector<std::string> &inner) {
    std::vector<std::string> v = words("(", depth);
    v.insert(v.end(), inner.begin(), inner.end());
    for (int i = 0; i < depth; i++) v.push_back(")");
    return v;
}

// The whole literal, zero bytes included.
template <size_t N> std::string withNul(const char (&text)[N]) {
    // N counts the terminator added to the literal, so N - 1 drops that one and keeps the zero
    // bytes inside. A string built from the bare pointer would end at the first of them.
    return std::string(text, N - 1);
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The diagnostic in front ends its own line, so the leading line break leaves an empty line
// between the two.
const std::string fatalParse = "\nmrtsift: Terminating on unrecoverable parsing error.\n";

TEST(MrtsiftDefectsFilter, HostileAndUnusualFilters) {
    // fc00:1::/32 lies in fc00::/7 and fe80::/10 equals its entry, so -subnet passes both, while
    // 2001:db8::/32 is in none of the four. The last entry has to be read with its plus sign and
    // capitals but matches nothing in the dump.
    const std::string prefixes =
        fx::putText(dir(), "bogons.txt", "fc00::/7\nfe80::/10\nff00::/8\n+FEC0::/10\n");
    const std::string peers = fx::putText(dir(), "peers.txt", "fd02::10\nfe80::1\n");
    const std::string nulPrefixes =
        fx::putText(dir(), "nul-prefixes.txt", withNul("10.0.0.0/8\n\0\n2001:db8::/32\n"));
    const std::string nulPeers =
        fx::putText(dir(), "nul-peers.txt", withNul("192.0.2.1\n\0fd02::10\n"));
    // The blank after \0 is needed: \065 would be read as one octal escape, the character 5, and
    // no zero byte would be left there.
    const std::string nulCommunities =
        fx::putText(dir(), "nul-communities.txt", withNul("65000:1\n65000:2 \0 65000:3"));
    const std::string nesting = "mrtsift: ERROR: At '%s': Expression nesting limit (1000 levels) "
                                "reached, please simplify the input expression\n";
    auto nestingError = [&](const char *word) {
        std::string s = nesting;
        s.replace(s.find("%s"), 2, word);
        return s;
    };
    // The chain ends in an open -or, which the -peer term appended in its case completes. RIB
    // entries are not OPEN messages, so that last term alone decides.
    std::vector<std::string> chain; // as long as the operation limit allows
    for (int i = 0; i < 4000; i++) chain.insert(chain.end(), {"-type", "OPEN", "-or"});
    // The limit is met from both sides: 1000 levels pass and 1001 fail, and 500 negations around
    // 500 groups still pass. The nesting error names the word that went too deep.
    struct Case {
        const char *name;
        std::vector<std::string> filter;
        std::string out, err;
        int status;
    } cases[] = {
        // Nesting.
        {"1000 groups", nested(1000, {"-peer", "64501"}), fe80 + doc1, "", 0},
        {"1000 negations", cat(words("!", 1000), {"-peer", "64501"}), fe80 + doc1, "", 0},
        {"groups inside negations", cat(words("-not", 500), nested(500, {"-peer", "64501"})),
         fe80 + doc1, "", 0},
        {"1001 groups", nested(1001, {"-peer", "64501"}), "", nestingError("("), 1},
        {"1001 negations", cat(words("-not", 1001), {"-peer", "64501"}), "", nestingError("-not"),
         1},
        {"50000 groups", nested(50000, {"-peer", "64501"}), "", nestingError("("), 1},
        {"50000 unclosed groups", words("(", 50000), "", nestingError("("), 1},
        {"a long flat chain", cat(chain, {"-peer", "64501"}), fe80 + doc1, "", 0},
        {"50000 groups in an AS path expression",
         {"-aspath", repeat("(", 50000) + "64500" + repeat(")", 50000)},
         "",
         "mrtsift: ERROR: AS PATH Regexp compilation failed\n"
         "mrtsift: hint: -aspath: more than 31 groups, at character 32\n",
         1},
        // A zero byte in a term file.
        {"NUL in a prefix file",
         {"-exact", nulPrefixes},
         "",
         "D/nul-prefixes.txt:2: ERROR: NUL byte (0x00) found in text\n" + fatalParse,
         1},
        {"NUL in a peer file",
         {"-peer", nulPeers},
         "",
         "D/nul-peers.txt:2: ERROR: NUL byte (0x00) found in text\n" + fatalParse,
         1},
        {"NUL in a community file",
         {"-communities", nulCommunities},
         "",
         "D/nul-communities.txt:2: ERROR: NUL byte (0x00) found in text\n" + fatalParse,
         1},
        // IPv6 beginning with a letter, in files and on the command line.
        {"bogon prefix file", {"-subnet", prefixes}, fc00 + fe80, "", 0},
        {"bogon prefixes given inline",
         {"-subnet", "(", "fc00::/7", "fe80::/10", ")"},
         fc00 + fe80,
         "",
         0},
        {"peer file", {"-peer", peers}, fc00 + doc0, "", 0},
        {"peer given inline", {"-peer", "fd02::10"}, fc00 + doc0, "", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fx::run(MRTSIFT_BIN, cat({dumpPath()}, c.filter), "", "", "mrtsift");
        fx::replaceAll(r.err, dir(), "D");
        // A refused filter has to leave the output empty: the error must come before any route is
        // printed.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

} // namespace
