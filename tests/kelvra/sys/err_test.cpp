/*
 * Tests the error records of the BGP and system layers: what a report stores per thread, what it
 * hands to a callback, and how the ready-made handlers end the process. The ErrStat tests install
 * recording callbacks that copy each report into the global seen, which the fixture resets around
 * each test. The fatal handlers run in forked children, whose exit status or signal and standard
 * error are then compared. Two functions with external names supply a known call chain for the
 * backtrace.
 */
#include "kelvra/sys/err.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "child_capture.h"
#include "kelvra/text/cmdline.h"

// Outside the anonymous namespace so that their names reach the backtrace.
// Returns the line it reports from.
[[gnu::noinline]] unsigned reportFromHere(bool report) {
    // The + 1 names the line of the report, so the report has to stay directly below this one.
    unsigned line = Srcpos::current().line() + 1;
    if (report) Sys_SetErrStat(ENOSPC, "write() failed");
    asm volatile(""); // no tail call: keep this frame on the stack
    return line;
}

// Stands between the test and the reporter so that the trace has a known first frame. Passing
// false yields the same line number without reporting anything.
[[gnu::noinline]] unsigned callerOfReporter(bool report) {
    unsigned line = reportFromHere(report);
    asm volatile("");
    return line;
}

namespace {

struct Seen {
    int calls = 0;
    int code = 0;
    std::string func;
    uint32_t depth = 0;
    void *obj = nullptr;
};
// Shared by all threads and unguarded; the one test that starts a thread joins it before looking
// here.
Seen seen;

// Copies the function name into a string while loc is at hand, with a null name becoming empty, so
// the tests can compare it after the report has returned.
void recordBgp(int code, Srcloc *loc, void *obj) {
    seen.calls++;
    seen.code = code;
    seen.func = loc->func ? loc->func : "";
    seen.depth = loc->callDepth;
    seen.obj = obj;
}

// Drops the message text, so one record serves both layers.
void recordSys(int code, const char *, Srcloc *loc, void *obj) {
    recordBgp(code, loc, obj);
}

class ErrStat : public ::testing::Test {
protected:
    // Callbacks are removed before the codes are cleared. Running the same steps in TearDown keeps
    // a callback, or a pointer to a test's local variable, from outliving its test.
    void SetUp() override {
        seen = {};
        Bgp_SetErrFunc(nullptr, nullptr);
        Sys_SetErrFunc(nullptr, nullptr);
        Bgp_SetErrStat(0);
        Sys_SetErrStat(0, nullptr);
    }
    void TearDown() override { SetUp(); }
};

// Kept out of line so that the report comes from a function with a name the test can expect.
[[gnu::noinline]] int failTruncatedAttribute() {
    return Bgp_SetErrStat(BGP_ETRUNCATTR);
}

TEST_F(ErrStat, BgpSetReportsTheCallerAndClearsOnSuccess) {
    // Only its address matters, as proof that the callback gets back the pointer it was registered
    // with; the value is never read.
    int tag;
    Bgp_SetErrFunc(recordBgp, &tag);
    EXPECT_EQ(failTruncatedAttribute(), -1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.code, BGP_ETRUNCATTR);
    EXPECT_EQ(seen.func, "failTruncatedAttribute");
    EXPECT_EQ(seen.depth, 1u);
    EXPECT_EQ(seen.obj, &tag);

    BgpErrStat st;
    EXPECT_EQ(Bgp_GetErrStat(&st), BGP_ETRUNCATTR);
    EXPECT_EQ(st.func, &recordBgp);
    EXPECT_EQ(st.obj, &tag);

    // Success clears the code and never calls back.
    EXPECT_EQ(_Bgp_SetErrStat(0, "f", "g", 1, 0), 0);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), 0);
    EXPECT_EQ(seen.calls, 1);
    // The system record is independent.
    EXPECT_EQ(Sys_GetErrStat(nullptr), 0);
}

TEST_F(ErrStat, VmMessageErrorKeepsTheUnderlyingCode) {
    // This first fault is stored before the callback exists. The second report passes its own code
    // to the callback and returns -1, yet the stored code remains that of the first.
    Bgp_SetErrStat(BGP_ETRUNCATTR);
    Bgp_SetErrFunc(recordBgp, nullptr);
    EXPECT_EQ(_Bgp_SetErrStat(BGP_EVMMSGERR, nullptr, "Bgp_VmExec", 10, 0), -1);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_ETRUNCATTR);
    EXPECT_EQ(seen.code, BGP_EVMMSGERR);
    EXPECT_EQ(seen.func, "Bgp_VmExec");
}

TEST_F(ErrStat, WithoutCallbackOnlyRecords) {
    EXPECT_EQ(Bgp_SetErrStat(BGP_ENOMEM), -1);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_ENOMEM);
    EXPECT_EQ(Sys_SetErrStat(EIO, "read()"), -1);
    EXPECT_EQ(Sys_GetErrStat(nullptr), EIO);
    // The system fault just recorded must not have touched the BGP record.
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_ENOMEM);
}

TEST_F(ErrStat, OutOfMemoryIsEnomemOneLayerDeeper) {
    Sys_SetErrFunc(recordSys, nullptr);
    EXPECT_EQ(Sys_OutOfMemory(), -1);
    EXPECT_EQ(seen.code, ENOMEM);
    // A plain report gives a depth of 1; going through Sys_OutOfMemory adds a layer. The function
    // named is still the caller, here the TestBody that GoogleTest generates.
    EXPECT_EQ(seen.depth, 2u);
    EXPECT_EQ(seen.func, "TestBody");
    EXPECT_EQ(Sys_GetErrStat(nullptr), ENOMEM);
}

TEST_F(ErrStat, StatusIsPerThread) {
    Bgp_SetErrFunc(recordBgp, nullptr);
    Bgp_SetErrStat(BGP_EIO);
    // Both locals start with values the new thread must replace, so the 0 and null expected below
    // cannot be leftovers.
    int otherCode = -100;
    BgpErrFunc otherFunc = recordBgp;
    std::thread([&] {
        otherCode = Bgp_GetErrStat(nullptr);
        BgpErrStat st;
        Bgp_GetErrStat(&st);
        otherFunc = st.func;
        Bgp_SetErrStat(BGP_ENOMEM); // no callback here: nothing is called
    }).join();
    EXPECT_EQ(otherCode, 0);
    EXPECT_EQ(otherFunc, nullptr);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_EIO);
    // One call, from this thread's own report: the callback set here was not used for the other
    // thread's fault.
    EXPECT_EQ(seen.calls, 1);
}

TEST(BgpErrorString, EveryCodeAndTheEnds) {
    // The codes -17 and 29 fall outside the table, and the two extremes would catch a lookup that
    // overflows while turning a code into an index.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {-17, "Unknown BGP error"},
        {BGP_EVMBROKEN, "Attempting operation on BGP VM under error state"},
        {BGP_EVMMSGERR, "Error encountered during BGP message access"},
        {BGP_EVMBADOP, "BGP VM instruction has invalid operand"},
        {BGP_ENOERR, "No error"},
        {BGP_ENOMEM, "Memory allocation failure"},
        {BGP_ETRUNCATTR, "Truncated BGP attribute"},
        {BGP_ETRUNCMRT, "Truncated MRT record"},
        {BGP_EBADPEERIDX, "Peer entry index is out of bounds"},
        {BGP_EMRTOVRSIZ, "MRT record length exceeds 16 MiB"},
        {BGP_EBADMRTUSECS, "BGP4MP_ET record has microseconds field out of range"},
        {29, "Unknown BGP error"},
        {INT32_MIN, "Unknown BGP error"},
        {INT32_MAX, "Unknown BGP error"},
    };
    for (const auto &c : cases) EXPECT_STREQ(Bgp_ErrorString(c.code), c.text) << c.code;
    // No gaps or duplicates in the table.
    for (int code = BGP_EVMBROKEN; code < BGP_EBADMRTUSECS; code++)
        EXPECT_STRNE(Bgp_ErrorString(code), Bgp_ErrorString(code + 1)) << code;
}

TEST(SysBareFuncName, ReducesSignaturesToTheName) {
    // Return type, scopes, template arguments, parameters and trailing notes are all dropped. GCC
    // and Clang spell anonymous namespaces differently, so both forms appear. For a lambda or a
    // method of an anonymous class, the enclosing function is the name wanted.
    struct Case {
        const char *pretty, *bare;
    } cases[] = {
        {"int Sys_Fopen(const char*, int)", "Sys_Fopen"},
        {"int ns::Sys_Fopen(const char*, int)", "Sys_Fopen"},
        {"Sys_Fopen", "Sys_Fopen"},
        {"void {anonymous}::helper()", "helper"},
        {"void (anonymous namespace)::helper(int)", "helper"},
        {"const char* Bgp::Reader::next() const", "next"},
        {"std::vector<int> a::b<T>::make(std::map<int, int>) [with T = int]", "make"},
        {"int f<3>(int)", "f"},
        {"void Outer()::<lambda()>", "Outer"},
        {"auto Outer()::(anonymous class)::operator()() const", "Outer"},
        {"Bgpmsg::~Bgpmsg()", "~Bgpmsg"},
    };
    for (const auto &c : cases) EXPECT_STREQ(Sys_BareFuncName(c.pretty), c.bare) << c.pretty;
    EXPECT_EQ(Sys_BareFuncName(nullptr), nullptr);
    std::string huge = "void " + std::string(1000, 'n') + "()";
    // A name of 1000 characters is cut to 127 instead of being refused.
    EXPECT_EQ(strlen(Sys_BareFuncName(huge.c_str())), 127u);
}

// --- Fatal handlers, each in a child whose stderr is compared exactly ---

TEST(FatalHandlers, BgpQuitPrintsNameAndMessageAndExitsOne) {
    // The first case has a program name and a function, the second neither, and then the prefix
    // and the bracketed part vanish. The file and line passed in are not printed by this handler.
    struct Case {
        const char *prog;
        int code;
        const char *func;
        std::string want;
    } cases[] = {
        {"mrtsift", BGP_ETRUNCMRT, "Bgp_ReadMrt",
         "mrtsift: Terminate called in response to an unrecoverable BGP error.\n"
         "\t[Bgp_ReadMrt()]: Truncated MRT record.\n"},
        {nullptr, BGP_EVMMSGERR, nullptr,
         "Terminate called in response to an unrecoverable BGP error.\n"
         "\tError encountered during BGP message access.\n"},
    };
    for (const auto &c : cases) {
        auto r = fx::runInChild([&] {
            // Set after the fork, so the parent's own name and callbacks stay as they were.
            com_progName = c.prog;
            Bgp_SetErrFunc(BGP_ERR_QUIT, nullptr);
            _Bgp_SetErrStat(c.code, "../kelvra/bgp/mrt", c.func, 99, 0);
            // A status of 42 would show that the handler had returned, apart from the 1 it exits
            // with.
            _exit(42); // not reached
        });
        EXPECT_EQ(r.exitCode, 1) << c.want;
        EXPECT_EQ(r.err, c.want);
        EXPECT_EQ(r.out, "");
    }
}

TEST(FatalHandlers, SysQuitEndsAtOnceWithoutFlushing) {
    auto r = fx::runInChild([] {
        com_progName = "nbrdump";
        Sys_SetErrFunc(SYS_ERR_QUIT, nullptr);
        // Without a newline the text stays in the child's stdio buffer, so an ordinary exit would
        // flush it into r.out and the empty string expected below would fail.
        printf("buffered, never flushed");
        _Sys_SetErrStat(EACCES, "open()/mkstemp()", "../kelvra/sys/fs_unix", "Sys_Fopen", 40, 0);
        _exit(42);
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("nbrdump: Terminate called in response to an unrecoverable "
                                 "system error\n\t[Sys_Fopen()]: open()/mkstemp(): ") +
                         strerror(EACCES) + ".\n");
}

TEST(FatalHandlers, OutOfMemoryQuitMessage) {
    auto r = fx::runInChild([] {
        com_progName = nullptr;
        Sys_SetErrFunc(SYS_ERR_QUIT, nullptr);
        // If the handler returned, the child would end with status 0, so the 1 expected below
        // still tells the two apart.
        _Sys_OutOfMemory(nullptr, "Pat_Insert", 0, 0);
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, std::string("Terminate called in response to an unrecoverable system "
                                 "error\n\t[Pat_Insert()]: Out of memory: ") +
                         strerror(ENOMEM) + ".\n");
}

// Splits the abort output at the backtrace, which holds addresses.
std::pair<std::string, std::string> splitTrace(const std::string &err) {
    // The marker is 12 characters long, counting both newlines, which is the offset used to skip
    // it. Its leading newline is a blank line after the message, so the head keeps its own final
    // newline.
    size_t at = err.find("\nBacktrace:\n");
    if (at == std::string::npos) return {err, ""};
    return {err.substr(0, at), err.substr(at + 12)};
}

TEST(FatalHandlers, SysAbortPrintsLocationAndTraceFromTheCaller) {
    auto r = fx::runInChild([] {
        com_progName = "mrtsift";
        Sys_SetErrFunc(SYS_ERR_ABORT, nullptr);
        callerOfReporter(true);
    });
    EXPECT_EQ(r.signal, SIGABRT);
    auto [head, trace] = splitTrace(r.err);
    std::string file = __FILE__;
    // The parent asks for the line with reporting off, so the expected number follows the source
    // when it moves.
    EXPECT_EQ(head, "mrtsift: FATAL ERROR - Execution aborted in response to an unrecoverable "
                    "system error.\n\tError occurred in file " +
                        file + ":" + std::to_string(callerOfReporter(false)) +
                        "\n\t[reportFromHere()]: write() failed: " + strerror(ENOSPC) + ".\n");
    // The trace starts at the reporter's caller: no frame of the reporting
    // machinery, nor of the reporter whose location is printed above.
    ASSERT_FALSE(trace.empty()) << r.err;
    EXPECT_EQ(trace.find("_Sys_SetErrStat"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("reportFromHere"), std::string::npos) << trace;
    std::string first = trace.substr(0, trace.find('\n'));
    EXPECT_NE(first.find("callerOfReporter"), std::string::npos) << trace;
}

TEST(FatalHandlers, FatalErrorAbortsWhateverTheCallback) {
    auto r = fx::runInChild([] {
        com_progName = nullptr;
        // This callback would simply return, so ending by SIGABRT shows that it does not decide
        // the outcome.
        Sys_SetErrFunc(recordSys, nullptr);
        _Sys_FatalError(EIO, "read()", nullptr, "Sys_Fread", 12, 0);
    });
    EXPECT_EQ(r.signal, SIGABRT);
    auto head = splitTrace(r.err).first;
    // With a null file the location line is left out, although a line number was given.
    EXPECT_EQ(head, std::string("FATAL ERROR - Execution aborted in response to an "
                                "unrecoverable system error.\n\t[Sys_Fread()]: read(): ") +
                        strerror(EIO) + ".\n");
}

} // namespace
