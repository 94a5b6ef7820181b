// --progress end to end: the meter appears on a terminal's standard error
// (a pseudo-terminal here), is erased at the end and leaves standard output
// as it is; on a pipe nothing appears.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run.h"

namespace {

struct PtyRun {
    std::string tty; // what reached the terminal (standard error)
    std::string out; // standard output, to a file
    int status = -1;
    double secs = 0;
};

PtyRun runWithStderrOnPty(const std::string &bin, const std::vector<std::string> &args) {
    PtyRun r;
    std::string outPath = fx::tempDir() + "/out";
    int master, slave;
    winsize wide{};
    wide.ws_col = 250; // room for the whole path of the input
    wide.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &wide) != 0) return r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(slave, 2);
        close(master);
        std::vector<char *> argv{const_cast<char *>(bin.c_str())};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(slave);
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;) r.tty.append(buf, size_t(n));
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = fx::readFile(outPath);
    return r;
}

// A dump that takes a good part of a second to read, so that the meter is
// drawn several times.
std::string bigDump() {
    std::string dir = fx::dataDir();
    return dir.empty() ? "" : dir + "/routeviews.route-views.jinx.ribs.1401487200.bz2";
}

TEST(Progress, MeterOnTheTerminalOnlyAndOutputUnchanged) {
    std::string dump = bigDump();
    if (dump.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    for (std::string bin : {MRTSIFT_BIN, NBRDUMP_BIN}) {
        auto plain = fx::run(bin, {dump});
        ASSERT_EQ(plain.status, 0) << bin;

        // One thread: threaded decompression can read it before the meter
        // is due twice.
        auto tty = runWithStderrOnPty(bin, {"-j", "1", "--progress", dump});
        EXPECT_EQ(tty.status, 0) << bin;
        EXPECT_EQ(tty.out, plain.out) << bin;
        // Redrawn lines, each with the figures, then erased.
        size_t draws = 0;
        for (size_t at = tty.tty.find('\r'); at != std::string::npos;
             at = tty.tty.find('\r', at + 1))
            draws++;
        EXPECT_GE(draws, 2u) << bin << tty.tty;
        EXPECT_LE(double(draws), tty.secs * 10 + 2) << bin;
        EXPECT_NE(tty.tty.find("routeviews.route-views.jinx.ribs.1401487200.bz2  "),
                  std::string::npos)
            << tty.tty;
        EXPECT_NE(tty.tty.find(" MiB of 3.8 MiB"), std::string::npos) << tty.tty;
        EXPECT_NE(tty.tty.find("% "), std::string::npos);
        EXPECT_NE(tty.tty.find(" rec/s  "), std::string::npos);
        EXPECT_NE(tty.tty.find(" left\x1b[K"), std::string::npos);
        EXPECT_TRUE(tty.tty.ends_with("\r\x1b[K")) << tty.tty;
        EXPECT_EQ(tty.tty.find('\n'), std::string::npos) << tty.tty;

        // Standard error on a pipe: no meter.
        auto piped = fx::run(bin, {"--progress", dump});
        EXPECT_EQ(piped.err, "") << bin;
        EXPECT_EQ(piped.out, plain.out) << bin;
        EXPECT_EQ(piped.status, 0);
    }
}

// A diagnostic in the middle of an input takes the meter's line: the line
// is erased first, so that the diagnostic starts at the left margin.
TEST(Progress, DiagnosticsGoOnALineOfTheirOwn) {
    std::string dump = bigDump();
    if (dump.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    // Standard input: the records of the dump, then a cut one.
    auto tty = runWithStderrOnPty("/bin/sh", {"-c", "{ bzcat '" + dump + "'; printf 'cut'; } | " +
                                                        MRTSIFT_BIN + " --progress"});
    EXPECT_EQ(tty.status, 1);
    size_t diag = tty.tty.find("mrtsift: -: I/O error while reading MRT dump");
    ASSERT_NE(diag, std::string::npos) << tty.tty;
    EXPECT_TRUE(tty.tty.ends_with("\r\n")) << tty.tty;
    EXPECT_EQ(tty.tty.find('\n'), tty.tty.size() - 1) << tty.tty; // one line, erased at its end
    if (diag > 0) {                                               // the meter was drawn
        EXPECT_NE(tty.tty.find("-  "), std::string::npos) << tty.tty;
        EXPECT_EQ(tty.tty.substr(diag - 4, 4), "\r\x1b[K") << tty.tty;
    }
}

TEST(Progress, NothingWithoutTheOption) {
    std::string dump = bigDump();
    if (dump.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    auto tty = runWithStderrOnPty(MRTSIFT_BIN, {dump, "-peer", "196.223.14.55"});
    EXPECT_EQ(tty.status, 0);
    EXPECT_EQ(tty.tty, "");
    EXPECT_NE(tty.out, "");
}

} // namespace
