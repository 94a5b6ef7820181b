// End-to-end tests of both programs whose output cannot be written: the
// diagnostic names the output and the system's reason, the status is 1.
#include <gtest/gtest.h>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// Runs `bin` with its standard output on /dev/full.
fx::RunResult toFull(const std::string &bin, const std::string &argv0,
                     const std::vector<std::string> &args) {
    // Inside the shell $0 is `argv0`, $1 is `bin` and ${@:2} holds `args`. Thanks to exec, the
    // status and stderr seen by the test belong to the program itself, and -a sets the name its
    // diagnostics begin with. Opening /dev/full succeeds; only writing to it fails.
    std::vector<std::string> sh = {"-c", "exec -a \"$0\" \"$1\" \"${@:2}\" >/dev/full", argv0, bin};
    sh.insert(sh.end(), args.begin(), args.end());
    return fx::run("/bin/bash", sh);
}

std::string ribDump() {
    // The static is initialised by the first call, so the cases share one file and later calls
    // just return its path.
    static const std::string path = [] {
        Bytes entry =
            fx::ribEntry({0, 0, std::nullopt, fx::concat({fx::origin(0), fx::asPath4({64500})})});
        // The peer table has to come first: a RIB entry names its peer by an index into the table
        // read before it.
        Bytes dump = fx::concat({fx::peerIndexTable({{"192.0.2.1", 65551, true}}),
                                 fx::ribRecord(2, "10.0.0.0/8", {entry})});
        std::string p = fx::tempDir() + "/rib.mrt";
        fx::writeFile(p, dump);
        return p;
    }();
    return path;
}

const std::string kTerminate = ": Terminate called in response to an unrecoverable system error\n";
// The two texts differ in the function named: printed records leave through Sys_Fwrite(), help and
// version text through Sys_Printf().
const std::string kFullStdout =
    "\t[Sys_Fwrite()]: write() to standard output failed: No space left "
    "on device.\n";
const std::string kFullInfo = "\t[Sys_Printf()]: write() to standard output failed: No space left "
                              "on device.\n";

TEST(WriteErrors, StandardOutputOnAFullDevice) {
    struct Case {
        const char *bin, *name;
        std::vector<std::string> args;
        std::string second;
    };
    const std::vector<Case> cases = {
        {MRTSIFT_BIN, "mrtsift", {"-j", "1", ribDump()}, kFullStdout},
        {MRTSIFT_BIN, "mrtsift", {"-j", "8", ribDump()}, kFullStdout},
        {MRTSIFT_BIN, "mrtsift", {"--format", "json", "-j", "3", ribDump()}, kFullStdout},
        {NBRDUMP_BIN, "nbrdump", {ribDump()}, kFullStdout},
        {MRTSIFT_BIN, "mrtsift", {"--help"}, kFullInfo},
        {MRTSIFT_BIN, "mrtsift", {"--version"}, kFullInfo},
        {NBRDUMP_BIN, "nbrdump", {"-h"}, kFullInfo},
        {NBRDUMP_BIN, "nbrdump", {"--version"}, kFullInfo},
    };
    for (const Case &c : cases) {
        auto r = toFull(c.bin, c.name, c.args);
        // With a single argument, as in the --help case, both ends of the label show the same
        // word; `args` must not be empty.
        std::string what = std::string(c.name) + " " + c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.err, c.name + kTerminate + c.second) << what;
        EXPECT_EQ(r.status, 1) << what;
    }
}

TEST(WriteErrors, OutputFileIsNamed) {
    for (const char *jobs : {"1", "8"}) {
        auto r =
            fx::run(MRTSIFT_BIN, {"-j", jobs, "-o", "/dev/full", ribDump()}, "", "", "mrtsift");
        EXPECT_EQ(r.err, "mrtsift" + kTerminate +
                             "\t[Sys_Fwrite()]: write() to \"/dev/full\" failed: No space left on "
                             "device.\n")
            << jobs;
        EXPECT_EQ(r.status, 1);
    }
    auto r = fx::run(NBRDUMP_BIN, {"-o", "/dev/full", ribDump()}, "", "", "nbrdump");
    EXPECT_EQ(r.err, "nbrdump" + kTerminate +
                         "\t[Sys_Fwrite()]: write() to \"/dev/full\" failed: No space left on "
                         "device.\n");
    EXPECT_EQ(r.status, 1);
}

// A reader gone while SIGPIPE is ignored: EPIPE, reported as any failure.
// The dump reaches mrtsift only once the reader has closed its end.
TEST(WriteErrors, ClosedPipeWithSigpipeIgnored) {
    const std::string fifo = fx::tempDir() + "/gone";
    // $0 is the program, $1 the dump and $2 the fifo. The first stage blocks in read until the
    // last has closed its stdin and written to the fifo, so mrtsift's output pipe has no reader by
    // then. The ignored SIGPIPE is inherited through exec; otherwise the signal would kill mrtsift
    // before it could report. PIPESTATUS[1] picks mrtsift's status, not that of the last stage.
    auto r = fx::run("/bin/bash", {"-c",
                                   "mkfifo \"$2\"; trap '' PIPE; { read <\"$2\"; cat \"$1\"; } | "
                                   "(exec -a mrtsift \"$0\" -j 2) | { exec <&-; echo >\"$2\"; }; "
                                   "exit ${PIPESTATUS[1]}",
                                   MRTSIFT_BIN, ribDump(), fifo});
    EXPECT_EQ(r.err, "mrtsift" + kTerminate +
                         "\t[Sys_Fwrite()]: write() to standard output failed: Broken pipe.\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
