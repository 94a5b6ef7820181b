// The manual pages against the programs: every command of their EXAMPLES
// sections runs on the real dumps and works, and the options and filter
// terms that --help lists are the ones the pages describe.
//
// An example is a literal block (.Bd -literal ... .Ed) of the EXAMPLES
// section whose lines begin with "$ "; the lines after one that do not are
// its continuation. All commands of one block run in turn in one shell, in
// a folder that holds links to the real dumps, with the built programs
// first in PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "run.h"

namespace {

namespace fs = std::filesystem;

struct Example {
    std::string page; // "mrtsift"
    int number;       // from 1, in page order
    std::string script;
};

// Test names and failure messages show the page and number, not the text.
void PrintTo(const Example &e, std::ostream *os) {
    *os << e.page << "(1) example " << e.number;
}

std::string pagePath(const std::string &page) {
    return std::string(KELVRA_SOURCE_DIR) + "/doc/" + page + ".1";
}

std::vector<std::string> pageLines(const std::string &page) {
    std::ifstream f(pagePath(page));
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

// The text of a literal line as the reader sees it.
std::string unescape(const std::string &roff) {
    std::string s;
    for (size_t i = 0; i < roff.size(); i++) {
        if (roff[i] != '\\' || i + 1 == roff.size()) {
            s += roff[i];
            continue;
        }
        char c = roff[++i];
        if (c == 'e')
            s += '\\';
        else if (c == '-')
            s += '-';
        else if (c != '&')
            s += std::string("\\") + c;
    }
    return s;
}

std::vector<Example> examplesOf(const std::string &page) {
    std::vector<Example> out;
    bool inExamples = false, inBlock = false;
    std::string script;
    for (const auto &l : pageLines(page)) {
        if (l.rfind(".Sh ", 0) == 0) inExamples = l == ".Sh EXAMPLES";
        if (!inExamples) continue;
        if (l.rfind(".Bd -literal", 0) == 0) {
            inBlock = true;
            script.clear();
        } else if (inBlock && l == ".Ed") {
            inBlock = false;
            if (!script.empty()) out.push_back({page, int(out.size()) + 1, script});
        } else if (inBlock) {
            std::string text = unescape(l);
            if (text.rfind("$ ", 0) == 0)
                script += text.substr(2) + "\n";
            else if (!script.empty())
                script += text + "\n";
        }
    }
    return out;
}

std::vector<Example> allExamples() {
    std::vector<Example> all;
    for (const char *page : {"mrtsift", "nbrdump", "mrtsift-dask"}) {
        auto some = examplesOf(page);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

// One command of the page's own program, without a pipe or a second
// command: what it prints are the program's lines.
bool printsStraight(const Example &e) {
    if (e.script.rfind(e.page + " ", 0) != 0) return false;
    char quote = 0;
    for (size_t i = 0; i + 1 < e.script.size(); i++) {
        char c = e.script[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '|' || c == ';' || c == '&' || c == '>' ||
                   (c == '\n' && e.script[i - 1] != '\\')) {
            return false;
        }
    }
    return true;
}

class ManExample : public testing::TestWithParam<Example> {};

TEST_P(ManExample, RunsOnTheRealDumps) {
    const Example &e = GetParam();
    std::string shared = fx::dataDir();
    if (shared.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);

    std::string dir = fx::tempDir();
    for (const auto &f : fs::directory_iterator(shared))
        fs::create_symlink(f.path(), dir + "/" + f.path().filename().string());
    std::string path =
        fs::path(MRTSIFT_BIN).parent_path().string() + ":" +
        fs::path(NBRDUMP_BIN).parent_path().string() + ":" + KELVRA_SOURCE_DIR +
        "/tools/mrtsift-dask:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);

    // Dask warns about ports of its own when another cluster runs on the
    // machine, and about what other clusters left in its folder; the
    // examples do not depend on either.
    setenv("PYTHONWARNINGS", "ignore", 1);
    setenv("DASK_TEMPORARY_DIRECTORY", fx::tempDir().c_str(), 1);

    auto r = fx::run("/bin/sh", {"-ec", e.script}, "", dir, "sh");
    EXPECT_EQ(r.status, 0) << e.script << r.err;
    // The cluster driver ends with its summary on standard error.
    if (e.page == "mrtsift-dask")
        EXPECT_TRUE(std::regex_match(r.err, std::regex("(mrtsift-dask: [^\n]*\n)+")))
            << e.script << r.err;
    else
        EXPECT_EQ(r.err, "") << e.script;
    ASSERT_NE(r.out, "") << e.script;

    // A command that prints straight to the terminal shows the programs'
    // own lines.
    if (!printsStraight(e)) return;
    std::istringstream lines(r.out);
    std::regex shape = e.page == "nbrdump" ? std::regex(R"([0-9a-f.:]+ \d+\|[01])")
                                           : std::regex(R"([-+=#>!@^<?]\|([^|]*\|){9,10}[01])");
    for (std::string l; std::getline(lines, l);)
        ASSERT_TRUE(std::regex_match(l, shape)) << e.script << l;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManExample, testing::ValuesIn(allExamples()),
                         [](const testing::TestParamInfo<Example> &i) {
                             std::string page = i.param.page;
                             std::replace(page.begin(), page.end(), '-', '_');
                             return page + "_" + std::to_string(i.param.number);
                         });

// Guards the extraction: with no example found the suite above would pass
// without running anything.
TEST(ManPages, ExamplesAreFoundInBothPages) {
    EXPECT_GE(examplesOf("mrtsift").size(), 10u);
    EXPECT_GE(examplesOf("nbrdump").size(), 3u);
    EXPECT_GE(examplesOf("mrtsift-dask").size(), 1u);
}

// The flags that the ".It" lines of a page name between two headings.
std::set<std::string> flagsOfPage(const std::string &page, const std::string &from,
                                  const std::string &to) {
    std::set<std::string> flags;
    bool in = false;
    std::regex flag(R"(Fl (\S+))");
    for (const auto &l : pageLines(page)) {
        if (l == from)
            in = true;
        else if (l == to)
            in = false;
        if (!in || l.rfind(".It ", 0) != 0) continue;
        for (std::sregex_iterator m(l.begin(), l.end(), flag), end; m != end; ++m)
            flags.insert("-" + unescape((*m)[1].str()));
    }
    return flags;
}

TEST(ManPages, DescribeEveryOptionOfTheHelp) {
    for (std::string prog : {"mrtsift", "nbrdump"}) {
        auto r = fx::run(prog == "mrtsift" ? MRTSIFT_BIN : NBRDUMP_BIN, {"--help"});
        auto documented = flagsOfPage(prog, ".Sh DESCRIPTION", ".Sh FILTER EXPRESSIONS");
        std::istringstream help(r.out);
        // Option rows: "  -r, --only-refs<TAB>...", "      --progress<TAB>...", "  -o
        // <file><TAB>...".
        std::regex option(R"(^ +(-[^-\s])?(?:, )? *(--[a-z-]+)?[^\t]*\t)");
        int rows = 0;
        for (std::string l; std::getline(help, l);) {
            std::smatch m;
            if (!std::regex_search(l, m, option)) continue;
            rows++;
            bool found = (m[1].matched && documented.count(m[1].str())) ||
                         (m[2].matched && documented.count(m[2].str()));
            EXPECT_TRUE(found) << prog << ": " << l;
        }
        EXPECT_GE(rows, 4) << prog;
    }
}

// The cluster driver's page and its argparse help ("  --out DIR  ...")
// name the same options.
TEST(ManPages, DaskPageDescribesTheOptionsOfItsHelp) {
    auto r =
        fx::run("/usr/bin/python3",
                {std::string(KELVRA_SOURCE_DIR) + "/tools/mrtsift-dask/mrtsift-dask", "--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> listed;
    std::istringstream help(r.out.substr(r.out.find("\noptions:")));
    std::regex option(R"(^  (-[^-\s], )?(--[a-z-]+))");
    for (std::string l; std::getline(help, l);) {
        std::smatch m;
        if (std::regex_search(l, m, option)) listed.insert(m[2].str());
    }
    std::set<std::string> documented;
    for (const auto &f : flagsOfPage("mrtsift-dask", ".Sh DESCRIPTION", ".Sh FILES"))
        if (f.rfind("--", 0) == 0) documented.insert(f);
    EXPECT_EQ(listed, documented);
    EXPECT_GE(listed.size(), 5u);
}

TEST(ManPages, DescribeEveryFilterTermOfTheHelp) {
    auto r = fx::run(MRTSIFT_BIN, {"--help"});
    std::string notes = r.out.substr(r.out.find("Filter terms"));
    std::set<std::string> listed;
    std::istringstream help(notes);
    std::regex term(R"(^  (-[a-z-]+))");
    for (std::string l; std::getline(help, l);) {
        std::smatch m;
        if (std::regex_search(l, m, term)) listed.insert(m[1].str());
    }
    auto documented = flagsOfPage("mrtsift", ".Ss Terms", ".Ss Lists and files");
    EXPECT_EQ(listed, documented);
    EXPECT_GE(listed.size(), 13u);
}

} // namespace
