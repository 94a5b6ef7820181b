// Runs a built program for end-to-end tests and captures what it wrote.
#pragma once

#include <string>
#include <vector>

namespace fx {

struct RunResult {
    std::string out; // standard output
    std::string err; // standard error
    int status;      // exit status, or 128 + signal number
};

// Runs `bin` with `args` (argv[0] is `argv0`, or `bin` when empty), with
// `input` as standard input, in directory `cwd` when given.
RunResult run(const std::string &bin, const std::vector<std::string> &args,
              const std::string &input = "", const std::string &cwd = "",
              const std::string &argv0 = "");

// A fresh empty directory under the test's temporary folder, removed at exit.
std::string tempDir();

std::string readFile(const std::string &path);

// Writes `text` as the file `name` of folder `dir`; returns its path.
std::string putText(const std::string &dir, const std::string &name, const std::string &text);

// Replaces every occurrence of `what` in `text` with `with`: diagnostics
// that name temporary paths become comparable.
void replaceAll(std::string &text, const std::string &what, const std::string &with);

// A program listing (--dump-bytecode) reduced to "MNEMONIC operand" per
// line, without line numbers, raw words, indentation or comments, so that
// tests can state programs compactly.
std::vector<std::string> programOf(const std::string &listing);

// The project's folder of real dumps (tests/data), or "" when absent.
std::string dataDir();

// True where the tests run for CI (the environment variable CI is set and
// not empty): there, missing test data is a failure, not a reason to skip.
bool inCi();

} // namespace fx

// Ends a test whose data (a dump, the data folder) is missing: skipped on a
// developer's machine, failed under CI, so that a CI run never passes
// without having tested everything.
#define FX_MISSING_DATA(what)                                                                      \
    do {                                                                                           \
        if (fx::inCi())                                                                            \
            FAIL() << "test data missing (required where CI is set): " << what;                    \
        else                                                                                       \
            GTEST_SKIP() << "test data missing: " << what;                                         \
    } while (0)
