// A sanitizer's report must never pass for the exit status 1 that a
// damaged input gives: in the sanitizer builds, a child that makes each
// kind of error ends with a status of its own (scripts/dev sets them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "run.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVRA_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KELVRA_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVRA_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KELVRA_TEST_TSAN 1
#endif

namespace {

volatile int sink;
int *leaked;

[[maybe_unused]] void useAfterFree() {
    // Through a volatile pointer, which the compiler cannot follow.
    int *volatile p = static_cast<int *>(std::malloc(sizeof(int)));
    std::free(p);
    sink = *p;
}

[[maybe_unused]] void signedOverflow() {
    volatile int x = INT_MAX;
    sink = x + 1;
}

[[maybe_unused]] void leak() {
    leaked = static_cast<int *>(std::malloc(64));
    leaked = nullptr;
}

int racy;

[[maybe_unused]] void race() {
    std::thread a([] {
        for (int i = 0; i < 100000; i++) racy = racy + 1;
    });
    for (int i = 0; i < 100000; i++) racy = racy + 1;
    a.join();
}

// The status of a child that runs f and then exits normally, with its
// standard error discarded.
int statusOf(void (*f)()) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        f();
        std::exit(0); // the leak checker runs at exit
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Whether the sanitizers' options that scripts/dev sets are in effect.
bool exitCodesSet(const char *var) {
    const char *v = std::getenv(var);
    return v && std::strstr(v, "exitcode=");
}

TEST(Sanitizers, ReportsEndWithAStatusOfTheirOwn) {
    struct Case {
        const char *error;
        void (*make)();
        const char *options;
    };
    std::vector<Case> cases;
#if defined(KELVRA_TEST_ASAN)
    cases = {{"heap use after free", useAfterFree, "ASAN_OPTIONS"},
             {"signed overflow", signedOverflow, "UBSAN_OPTIONS"},
             {"leak", leak, "LSAN_OPTIONS"}};
#elif defined(KELVRA_TEST_TSAN)
    cases = {{"data race", race, "TSAN_OPTIONS"}};
#endif
    if (cases.empty()) GTEST_SKIP() << "not a sanitizer build";
    for (const Case &c : cases) {
        if (!exitCodesSet(c.options)) {
            if (fx::inCi()) ADD_FAILURE() << c.options << " sets no exitcode (scripts/dev sets it)";
            continue;
        }
        const int status = statusOf(c.make);
        EXPECT_NE(status, 0) << c.error;
        EXPECT_NE(status, 1) << c.error;
    }
}

} // namespace
