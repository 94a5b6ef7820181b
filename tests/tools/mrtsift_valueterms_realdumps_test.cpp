// The value terms over real RIB dumps, against Debian's bgpdump: each RIB
// entry is one line of `bgpdump -m` and one line of mrtsift, so the number
// of entries a filter passes is counted from bgpdump's fields by a
// predicate written here. Large communities, which that bgpdump does not
// print, are checked against the communities field mrtsift prints for
// every message of an update dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

#include "run.h"

namespace {

using Fields = std::vector<std::string>;

// An empty field in the middle keeps its place, so later indexes stay right: "a||b" gives "a", "",
// "b". A separator at the very end adds no empty field and an empty text gives no fields, so a
// caller must not count on trailing ones.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string f; std::getline(in, f, sep);) out.push_back(f);
    return out;
}

// Gathers the standard output of a shell command. If popen fails the result is empty, and the exit
// status from pclose is dropped, so callers judge a failure by the output alone.
std::string capture(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool haveBgpdump() {
    return std::system("command -v bgpdump >/dev/null 2>&1") == 0;
}

// Every `bgpdump -m` line as its fields: 5 prefix, 6 AS path, 7 origin,
// 8 next hop, 10 MED (absent values print as 0).
std::vector<Fields> bgpdumpLines(const std::string &dump) {
    std::vector<Fields> lines;
    std::istringstream in(capture("bgpdump -m '" + dump + "' 2>/dev/null"));
    for (std::string line; std::getline(in, line);) lines.push_back(split(line, '|'));
    return lines;
}

// Counts newlines, which relies on one line for each entry that passes. A failed run that prints
// nothing counts as 0, and expectCounts notices it because it also asks for an expected count
// above 0.
size_t mrtsiftCount(const std::string &dump, const std::vector<std::string> &filter) {
    std::vector<std::string> args = {dump};
    args.insert(args.end(), filter.begin(), filter.end());
    const std::string out = fx::run(MRTSIFT_BIN, args).out;
    return size_t(std::count(out.begin(), out.end(), '\n'));
}

// The path's tokens: AS numbers, "{a,b}" sets, "(..)" and "[..]" for the
// confederation segments.
std::vector<std::string> pathTokens(const Fields &f) {
    std::vector<std::string> t;
    std::istringstream in(f[6]);
    for (std::string w; in >> w;) t.push_back(w);
    return t;
}

// Drops confederation segments from the end of the path and looks at the token that is then last:
// "64500 701 [65102]" has the origin 701. If that token is a set, one listed member is enough. An
// empty path has no origin and passes no list.
bool originIn(const Fields &f, const std::set<std::string> &asns) {
    auto t = pathTokens(f);
    while (!t.empty() && (t.back()[0] == '(' || t.back()[0] == '[')) t.pop_back();
    if (t.empty()) return false;
    std::string last = t.back();
    if (last[0] != '{') return asns.count(last) > 0;
    for (const auto &a : split(last.substr(1, last.size() - 2), ','))
        if (asns.count(a)) return true;
    return false;
}

// A set is one token whatever its size, so "64500 {65001,65002}" has length 2.
size_t pathLength(const Fields &f) {
    size_t n = 0;
    for (const auto &t : pathTokens(f))
        if (t[0] != '(' && t[0] != '[') n++;
    return n;
}

unsigned prefixLength(const Fields &f) {
    return unsigned(std::stoul(f[5].substr(f[5].find('/') + 1)));
}

unsigned long number(const std::string &s) {
    return std::stoul(s);
}

// One condition stated twice: as words for mrtsift and as a predicate over bgpdump's fields. The
// two must be kept in step, because only their counts are compared.
struct Case {
    std::vector<std::string> filter;
    std::function<bool(const Fields &)> passes;
};

void expectCounts(const std::string &name, const std::vector<Case> &cases) {
    const std::string mrtDir = fx::dataDir();
    if (mrtDir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    if (!haveBgpdump()) GTEST_SKIP() << "bgpdump not installed";
    const std::string dump = mrtDir + "/" + name;
    const auto lines = bgpdumpLines(dump);
    // An empty or very short listing, such as a failed bgpdump leaves, stops the helper here
    // before any filter runs.
    ASSERT_GT(lines.size(), 1000u);
    for (const auto &c : cases) {
        std::string words;
        for (const auto &w : c.filter) words += w + " ";
        const size_t expected = size_t(std::count_if(lines.begin(), lines.end(), c.passes));
        // The expected count must lie strictly between none and all. Otherwise a term that is
        // ignored, or one that fails everything, could agree with bgpdump by chance.
        EXPECT_GT(expected, 0u) << words;
        EXPECT_LT(expected, lines.size()) << words;
        EXPECT_EQ(mrtsiftCount(dump, c.filter), expected) << words;
    }
}

TEST(MrtsiftValueTermsRealDumps, Ipv4TableDumpAgreesWithBgpdump) {
    expectCounts(
        "bview.20020722.2337.gz",
        {
            {{"-origin-as", "(", "3356", "701", ")"},
             [](const Fields &f) {
                 return originIn(f, {"3356", "701"});
             }},
            {{"-origin-as", "1-1000"},
             [](const Fields &f) {
                 // The predicate runs for each line of the dump, so the thousand strings are built
                 // once, on the first call. Both ends are included, as in the range 1-1000.
                 static const std::set<std::string> s = [] {
                     std::set<std::string> v;
                     for (int i = 1; i <= 1000; i++) v.insert(std::to_string(i));
                     return v;
                 }();
                 return originIn(f, s);
             }},
            {{"-path-length", "-ge", "5"}, [](const Fields &f) { return pathLength(f) >= 5; }},
            {{"-path-length", "2"}, [](const Fields &f) { return pathLength(f) == 2; }},
            {{"-prefix-length", "17-20"},
             [](const Fields &f) { return prefixLength(f) >= 17 && prefixLength(f) <= 20; }},
            {{"-med", ">", "0"}, [](const Fields &f) { return number(f[10]) > 0; }},
            {{"-origin", "egp"}, [](const Fields &f) { return f[7] == "EGP"; }},
            {{"-nexthop", "193.203.0.0/24", "-not", "-nexthop", "193.203.0.1"},
             [](const Fields &f) {
                 return f[8].starts_with("193.203.0.") && f[8] != "193.203.0.1";
             }},
            {{"-origin-as", "701", "-or", "-path-length", "<", "2"},
             [](const Fields &f) { return originIn(f, {"701"}) || pathLength(f) < 2; }},
        });
}

// The MED case starts at 1 because bgpdump prints an absent MED as 0: with a bound of 0 the
// predicate would pass such lines, while mrtsift fails them. The next-hop /32 is checked as text,
// since it covers exactly the first two groups of the address.
TEST(MrtsiftValueTermsRealDumps, Ipv6RibAgreesWithBgpdump) {
    expectCounts(
        "rib6.20151101.0600_firstMB.bz2",
        {
            {{"-origin-as", "6939"}, [](const Fields &f) { return originIn(f, {"6939"}); }},
            {{"-path-length", "3"}, [](const Fields &f) { return pathLength(f) == 3; }},
            {{"-prefix-length", "48"}, [](const Fields &f) { return prefixLength(f) == 48; }},
            {{"-med", "-ge", "1"}, [](const Fields &f) { return number(f[10]) >= 1; }},
            {{"-origin", "incomplete"}, [](const Fields &f) { return f[7] == "INCOMPLETE"; }},
            {{"-nexthop", "2001:b08::/32"},
             [](const Fields &f) { return f[8].starts_with("2001:b08:"); }},
        });
}

// The large communities of a line's communities field, as their three parts.
std::vector<std::vector<std::string>> largeCommunities(const std::string &line) {
    const auto fields = split(line, '|');
    std::vector<std::vector<std::string>> out;
    // A line with fewer than eight fields has no communities to read, and split also leaves out an
    // empty field at the end.
    std::istringstream ws(fields.size() > 7 ? fields[7] : "");
    for (std::string c; ws >> c;) {
        auto parts = split(c, ':');
        // Standard communities have two parts and are left out here.
        if (parts.size() == 3) out.push_back(parts);
    }
    return out;
}

TEST(MrtsiftValueTermsRealDumps, LargeCommunitiesAgreeWithPrintedCommunities) {
    const std::string mrtDir = fx::dataDir();
    if (mrtDir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::string dump = mrtDir + "/rrc01.updates.20241001.0055.gz";
    auto all = fx::run(MRTSIFT_BIN, {dump});
    ASSERT_EQ(all.status, 0) << all.err;

    // Items are three parts with "*" for any; "all of" is set inclusion
    // as no two items can be satisfied by one community here.
    using Items = std::vector<std::vector<std::string>>;
    struct Case {
        std::string term;
        Items items;
    } cases[] = {
        {"-communities", {{"35280", "64999", "*"}}},
        {"-communities", {{"*", "400", "1107"}, {"14114", "403", "*"}}},
        {"-all-communities", {{"14114", "400", "*"}, {"*", "*", "1200"}}},
    };
    for (const auto &c : cases) {
        const bool any = c.term == "-communities";
        std::vector<std::string> words = {dump, c.term, "("};
        for (const auto &i : c.items) words.push_back(i[0] + ":" + i[1] + ":" + i[2]);
        words.push_back(")");

        // Built in the order of the unfiltered output, so the comparison below also covers the
        // order and full text of the lines.
        std::string expected;
        std::istringstream in(all.out);
        for (std::string line; std::getline(in, line);) {
            if (line[0] == '#') { // state changes are printed unfiltered
                expected += line + "\n";
                continue;
            }
            const auto present = largeCommunities(line);
            // Counts satisfied items, not communities: two communities that fit one item add 1, so
            // equality with the number of items means that each item was met.
            size_t found = 0;
            for (const auto &item : c.items) {
                bool has = std::any_of(present.begin(), present.end(), [&](const auto &p) {
                    for (int k = 0; k < 3; k++)
                        if (item[k] != "*" && item[k] != p[k]) return false;
                    return true;
                });
                found += has ? 1 : 0;
            }
            if (any ? found > 0 : found == c.items.size()) expected += line + "\n";
        }
        auto r = fx::run(MRTSIFT_BIN, words);
        // Requires a '+' in the expected text, so two empty outputs cannot pass as agreement.
        EXPECT_NE(expected.find('+'), std::string::npos) << words[2] << " " << words[3];
        EXPECT_EQ(r.out, expected) << words[2] << " " << words[3];
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
