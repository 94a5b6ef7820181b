// End-to-end tests of mrtsift stopped by a signal: the output ends after a
// whole line that a complete run also prints, at any moment, thread count
// and format, and the process ends by the signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

extern char **environ;

// ThreadSanitizer keeps its own handler under the program's: a signal
// raised again from the handler does not reach the default action there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif
#else
constexpr bool kTsan = false;
#endif

namespace {

using fx::Bytes;

struct Child {
    pid_t pid = -1;
    int wait() const {
        int st = 0;
        waitpid(pid, &st, 0);
        return st;
    }
};

// Starts mrtsift with `args`, standard output on `out` and standard input
// on `in` (descriptors; -1: /dev/null).
Child start(const std::vector<std::string> &args, int out, int in = -1) {
    std::vector<std::string> words = {"mrtsift"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, MRTSIFT_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

std::unordered_set<std::string> linesOf(const std::string &text) {
    std::unordered_set<std::string> set;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) set.insert(line);
    return set;
}

// The first line of `text` that `whole` does not have, or "".
std::string strayLine(const std::string &text, const std::unordered_set<std::string> &whole) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        if (!whole.count(line)) return line.empty() ? "(empty)" : line;
        at = nl + 1;
    }
    return "";
}

TEST(MrtsiftSignals, TermAtAnyMomentLeavesWholeLines) {
    const std::string data = fx::dataDir();
    if (data.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::string rib = data + "/bview.20020722.2337.gz";
    const std::string dir = fx::tempDir();
    const std::vector<std::string> formats = {"tessel", "bgpdump", "json"};
    for (const std::string &format : formats) {
        const auto whole = linesOf(fx::run(MRTSIFT_BIN, {"--format", format, rib}).out);
        ASSERT_GT(whole.size(), 1000u);
        std::vector<std::string> args = {"--format", format};
        for (int i = 0; i < 10; i++) args.push_back(rib);
        for (const char *jobs : {"1", "8"}) {
            for (int delayMs : {0, 3, 10, 25, 50, 90}) {
                // Standard output, or the -o file by turns.
                const std::string path = dir + "/out";
                std::vector<std::string> a = {"-j", jobs};
                a.insert(a.end(), args.begin(), args.end());
                const bool viaO = delayMs % 2 == 1;
                if (viaO) a.insert(a.begin(), {"-o", path});
                int fd = open(viaO ? "/dev/null" : path.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                Child c = start(a, fd);
                close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                kill(c.pid, SIGTERM);
                const int st = c.wait();
                const std::string what = format + " -j " + jobs + " after " +
                                         std::to_string(delayMs) + " ms" + (viaO ? " -o" : "");
                // Ended by the signal, or done before it came.
                if (WIFSIGNALED(st))
                    EXPECT_EQ(WTERMSIG(st), SIGTERM) << what;
                else
                    EXPECT_EQ(WEXITSTATUS(st), 0) << what;
                const std::string out = fx::readFile(path);
                if (!out.empty()) {
                    EXPECT_EQ(out.back(), '\n') << what;
                }
                EXPECT_EQ(strayLine(out, whole), "") << what;
            }
        }
    }
}

// Each of the three, caught while the run waits for more input: the run
// ends by the signal once the input ends, its output cut after a line.
// A second signal ends it there and then.
TEST(MrtsiftSignals, EveryStopSignalAndASecondOne) {
    Bytes entry =
        fx::ribEntry({0, 0, std::nullopt, fx::concat({fx::origin(0), fx::asPath4({64500})})});
    Bytes dump = fx::concat({fx::peerIndexTable({{"192.0.2.1", 65551, true}}),
                             fx::ribRecord(2, "10.0.0.0/8", {entry}),
                             fx::ribRecord(2, "10.1.0.0/16", {entry}, std::nullopt, 2)});
    const std::string whole = fx::run(MRTSIFT_BIN, {}, std::string(dump.begin(), dump.end())).out;
    ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 2);
    const std::string path = fx::tempDir() + "/out";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        for (bool twice : {false, true}) {
            if (twice && kTsan) continue;
            for (const char *jobs : {"1", "4"}) {
                const std::string what =
                    std::string(strsignal(sig)) + " -j " + jobs + (twice ? " twice" : "");
                int in[2];
                ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
                int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                Child c = start({"-j", jobs}, out, in[0]);
                close(out);
                close(in[0]);
                ASSERT_EQ(write(in[1], dump.data(), dump.size()), ssize_t(dump.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                kill(c.pid, sig);
                if (twice) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    kill(c.pid, sig);
                } else {
                    close(in[1]); // the end of the input
                }
                const int st = c.wait(); // with the input still open when twice
                if (twice) close(in[1]);
                EXPECT_TRUE(WIFSIGNALED(st)) << what;
                EXPECT_EQ(WTERMSIG(st), sig) << what;
                const std::string text = fx::readFile(path);
                EXPECT_EQ(text, whole.substr(0, text.size())) << what;
                if (!text.empty()) {
                    EXPECT_EQ(text.back(), '\n') << what;
                }
            }
        }
    }
}

} // namespace
