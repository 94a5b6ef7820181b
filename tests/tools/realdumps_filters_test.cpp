// Filters over every real dump beside the project: a filter loses nothing
// that printing shows. One that is always true prints what no filter
// prints; a term and its negation split the unfiltered lines between them,
// state changes (which pass every filter) going to both.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "run.h"

namespace {

namespace fs = std::filesystem;

// The .xz files hold the data of another file again.
std::vector<std::string> dumps() {
    std::vector<std::string> v;
    std::string dir = fx::dataDir();
    // An empty result tells both tests that there is no data, and they answer it with
    // FX_MISSING_DATA.
    if (dir.empty()) return v;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() != ".md" && e.path().extension() != ".xz")
            v.push_back(e.path().string());
    // directory_iterator gives no fixed order; sorted, the runs and their messages come in the
    // same order each time.
    std::sort(v.begin(), v.end());
    return v;
}

fx::RunResult sift(const std::string &path, const std::vector<std::string> &filter) {
    // The input goes first and the filter behind it, since mrtsift takes filter terms only after
    // its input files.
    std::vector<std::string> args = {path};
    args.insert(args.end(), filter.begin(), filter.end());
    return fx::run(MRTSIFT_BIN, args, "", "", "mrtsift");
}

// Equal lines stay, each as often as it was printed, so results compare as multisets and a doubled
// or dropped line shows.
std::vector<std::string> sortedLines(const std::string &out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    std::sort(v.begin(), v.end());
    return v;
}

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

TEST(RealDumpsFilters, AlwaysTrueFiltersPrintWhatNoFilterPrints) {
    auto files = dumps();
    if (files.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    // The entries hold for every record by a bound, by a term or its negation, or by negating a
    // contradiction. 4294967295 is 2^32 - 1, the largest value the 32-bit seconds of an MRT header
    // can hold, so that bound excludes nothing.
    const std::vector<std::vector<std::string>> alwaysTrue = {
        {"-timestamp", ">=0"},
        {"-exact", "2001:db8::/32", "-or", "-not", "-exact", "2001:db8::/32"},
        {"-not", "(", "-attr", "ORIGIN", "-and", "!", "-attr", "ORIGIN", ")"},
        {"(", "-aspath", "3356", "-or", "!", "-aspath", "3356", ")", "-and", "-timestamp",
         "<=4294967295"},
    };
    for (const auto &path : files) {
        std::string name = fs::path(path).filename();
        // A dump with errors of its own still serves: the filtered run has to repeat its messages
        // and status, not succeed.
        auto plain = sift(path, {});
        for (const auto &filter : alwaysTrue) {
            auto r = sift(path, filter);
            EXPECT_TRUE(r.out == plain.out) << name << ": " << joined(filter) << ": outputs differ";
            EXPECT_EQ(r.err, plain.err) << name << ": " << joined(filter);
            EXPECT_EQ(r.status, plain.status) << name << ": " << joined(filter);
        }
    }
}

TEST(RealDumpsFilters, TermAndNegationSplitTheUnfilteredLines) {
    auto files = dumps();
    if (files.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::vector<std::vector<std::string>> terms = {
        {"-subnet", "(", "0.0.0.0/2", "2000::/4", ")"},
        {"-aspath", "3356|^65"},
        {"-communities", "(", "*:666", "NO_EXPORT", ")"},
        {"-peer", "(", "193.203.0.54", "6939", "2001:db8::1", ")"},
        {"-timestamp", ">=1401487201"},
        {"-loops", "-or", "-bogon-asn"},
    };
    for (const auto &path : files) {
        std::string name = fs::path(path).filename();
        auto plain = sift(path, {});
        // A line starting with # is printed by both runs, so it is wanted twice: 10 lines with 3
        // of them make 13. The loop below walks a fresh list, as push_back() into the one being
        // walked would invalidate its iterators.
        std::vector<std::string> want = sortedLines(plain.out);
        for (const auto &line : sortedLines(plain.out))
            if (line.starts_with("#")) want.push_back(line);
        std::sort(want.begin(), want.end());
        for (const auto &term : terms) {
            auto yes = sift(path, term);
            // Without the parentheses -not would take only the first term: -not -loops -or
            // -bogon-asn passes every record with a bogon ASN, and so does the plain term.
            std::vector<std::string> negated = {"-not", "("};
            negated.insert(negated.end(), term.begin(), term.end());
            negated.push_back(")");
            auto no = sift(path, negated);
            // A line that neither run prints makes this list shorter than `want`, one wrongly
            // printed by both makes it longer.
            std::vector<std::string> got = sortedLines(yes.out + no.out);
            EXPECT_TRUE(got == want) << name << ": " << joined(term) << ": " << got.size()
                                     << " lines for " << want.size();
        }
    }
}

} // namespace
