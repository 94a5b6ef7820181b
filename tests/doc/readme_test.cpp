// The README against the programs: every command of its ```sh blocks runs
// and works, and the GNU parallel recipe prints what one mrtsift run prints.
//
// A block runs as one shell script in a folder that holds the files the
// README names (rib.bz2, updates.gz, updates.mrt, archive/, /shared/ as
// shared/), with the built programs first in PATH. HOST stands for the
// scheduler's address (127.0.0.1 here) and 8786 for its port (a free one);
// "dask scheduler" and "dask worker" run in the background until the block
// ends. Blocks that build or install the project or its packages
// (scripts/dev, cmake, apt-get) are what .ci/run itself does, and are not
// run here.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "run.h"

namespace {

namespace fs = std::filesystem;

struct Block {
    int line;                          // of the opening fence, from 1
    std::vector<std::string> commands; // logical lines, continuations joined
};

void PrintTo(const Block &b, std::ostream *os) {
    *os << "README.md:" << b.line;
}

std::vector<Block> shBlocks() {
    std::ifstream f(std::string(KELVRA_SOURCE_DIR) + "/README.md");
    std::vector<Block> out;
    bool in = false;
    int n = 0;
    std::string pending;
    for (std::string l; std::getline(f, l);) {
        n++;
        if (!in && l == "```sh") {
            in = true;
            out.push_back({n, {}});
        } else if (in && l == "```") {
            in = false;
        } else if (in) {
            if (!l.empty() && l.back() == '\\') {
                pending += l.substr(0, l.size() - 1);
                continue;
            }
            out.back().commands.push_back(pending + l);
            pending.clear();
        }
    }
    return out;
}

bool builds(const Block &b) {
    for (const char *w : {"scripts/dev ", "cmake ", "apt-get ", "(cd build/"})
        if (b.commands.front().rfind(w, 0) == 0) return true;
    return false;
}

std::vector<Block> runnableBlocks() {
    std::vector<Block> v;
    for (auto &b : shBlocks())
        if (!builds(b)) v.push_back(b);
    return v;
}

// A command without its comment: what follows a '#' that starts a word
// outside quotes.
std::string withoutComment(const std::string &cmd) {
    char quote = 0;
    for (size_t i = 0; i < cmd.size(); i++) {
        char c = cmd[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '#' && (i == 0 || cmd[i - 1] == ' ')) {
            size_t end = cmd.find_last_not_of(' ', i - 1);
            return end == std::string::npos ? "" : cmd.substr(0, end + 1);
        }
    }
    return cmd;
}

int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// The folder of the files the README's commands name; "" when the real
// dumps are missing.
std::string readmeFolder() {
    const std::string data = fx::dataDir();
    if (data.empty()) return "";
    const std::string dir = fx::tempDir();
    const std::pair<const char *, const char *> links[] = {
        {"rib.bz2", "routeviews.route-views.jinx.ribs.1401487200.bz2"},
        {"updates.gz", "updates.20160811.1600.gz"},
        {"archive/ris.rrc06.updates.1401488100.gz", "ris.rrc06.updates.1401488100.gz"},
        {"archive/updates.20100722.2015.gz", "updates.20100722.2015.gz"},
        {"archive/updates.20160811.1600.gz", "updates.20160811.1600.gz"},
        {"archive/2024.10/updates.20241001.0055.gz", "rrc01.updates.20241001.0055.gz"},
        {"shared/archive/2002.07/bview.20020722.2337.gz", "bview.20020722.2337.gz"},
    };
    for (auto [name, file] : links) {
        const fs::path to = fs::path(dir) / name;
        fs::create_directories(to.parent_path());
        if (!fs::exists(fs::path(data) / file)) return "";
        fs::create_symlink(fs::path(data) / file, to);
    }
    fs::create_directory_symlink(fs::path(KELVRA_SOURCE_DIR) / "doc", fs::path(dir) / "doc");
    if (fx::run("/bin/sh", {"-c", "gzip -dc updates.gz > updates.mrt"}, "", dir).status != 0)
        return "";
    return dir;
}

void programsFirstInPath() {
    static const bool done = [] {
        std::string path =
            fs::path(MRTSIFT_BIN).parent_path().string() + ":" +
            fs::path(NBRDUMP_BIN).parent_path().string() + ":" + KELVRA_SOURCE_DIR +
            "/tools/mrtsift-dask:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
        // Dask warns about ports of its own when another cluster runs on the
        // machine, and about what other clusters left in its folder; the
        // commands do not depend on either.
        setenv("PYTHONWARNINGS", "ignore", 1);
        setenv("DASK_TEMPORARY_DIRECTORY", fx::tempDir().c_str(), 1);
        return true;
    }();
    (void)done;
}

std::string scriptOf(const Block &b, const std::string &dir) {
    const std::string port = std::to_string(freePort());
    std::string script =
        "servers=\n"
        "trap 'st=$?; [ -z \"$servers\" ] || kill $servers; wait; exit $st' EXIT\n";
    for (std::string cmd : b.commands) {
        fx::replaceAll(cmd, "HOST", "127.0.0.1");
        fx::replaceAll(cmd, "8786", port);
        fx::replaceAll(cmd, " /shared/", " " + dir + "/shared/");
        fx::replaceAll(cmd, "'/shared/", "'" + dir + "/shared/");
        if (cmd.rfind("dask scheduler ", 0) == 0 || cmd.rfind("dask worker ", 0) == 0)
            script += withoutComment(cmd) + " >/dev/null 2>&1 & servers=\"$servers $!\"\n";
        else
            script += cmd + "\n";
    }
    return script;
}

class ReadmeCommand : public testing::TestWithParam<Block> {};

TEST_P(ReadmeCommand, Runs) {
    const Block &b = GetParam();
    const std::string dir = readmeFolder();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    programsFirstInPath();
    const std::string script = scriptOf(b, dir);
    auto r = fx::run("/bin/sh", {"-ec", script}, "", dir, "sh");
    EXPECT_EQ(r.status, 0) << script << r.err;
    // The cluster driver ends with its summary on standard error.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("(mrtsift-dask: [^\n]*\n)*")))
        << script << r.err;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeCommand, testing::ValuesIn(runnableBlocks()),
                         [](const testing::TestParamInfo<Block> &i) {
                             return "line_" + std::to_string(i.param.line);
                         });

// Guards the extraction: with no block found the suite above would pass
// without running anything.
TEST(Readme, CommandBlocksAreFound) {
    EXPECT_GE(runnableBlocks().size(), 6u);
    EXPECT_GE(shBlocks().size() - runnableBlocks().size(), 3u);
}

// The recipe with a quoted, parenthesised filter prints what one mrtsift
// over the same inputs prints, and its exit status counts the inputs whose
// mrtsift failed.
TEST(Readme, ParallelRecipePrintsWhatOneRunPrints) {
    const std::string dir = readmeFolder();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    programsFirstInPath();
    std::string recipe;
    for (const auto &b : shBlocks())
        for (const auto &c : b.commands)
            if (c.rfind("parallel ", 0) == 0) recipe = c;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        recipe, m, std::regex(R"(parallel (?:-\S+ )*mrtsift (.*) \{\} (.*) ::: (.*) > (\S+))")))
        << recipe;
    const std::string options = m[1], filter = m[2], inputs = m[3], output = m[4];
    ASSERT_NE(filter.find("'('"), std::string::npos) << "the recipe's filter has no parentheses";

    auto r = fx::run("/bin/sh", {"-c", recipe}, "", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto one =
        fx::run("/bin/sh", {"-c", "mrtsift " + options + " " + inputs + " " + filter}, "", dir);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out, "");
    EXPECT_TRUE(fx::readFile(dir + "/" + output) == one.out) << recipe;

    std::string failing = recipe;
    fx::replaceAll(failing, " ::: " + inputs, " ::: " + inputs + " nosuch-1.gz nosuch-2.gz");
    r = fx::run("/bin/sh", {"-c", failing}, "", dir);
    EXPECT_EQ(r.status, 2) << failing;
    EXPECT_NE(r.err.find("nosuch-2.gz"), std::string::npos) << r.err;
}

} // namespace
