/*
 * Runs the descriptor-level file, print, read and console calls against real files, pipes,
 * temporary files and a pseudo-terminal, then checks both what they return and what they leave
 * behind. The file tests share a fixture that gives them a fresh directory and a cleared error
 * handler and status, so the order of tests doesn't matter. A test that expects a failure reads
 * the status straight after the call, because a later successful call can set it back to 0. Tests
 * that would end the process or write to descriptors 1 and 2 run their calls in a child process
 * and compare its exit code and output.
 */
#include "kelvra/sys/fs_unix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "child_capture.h"
#include "kelvra/text/cmdline.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/con.h"
#include "kelvra/sys/err.h"

namespace {

// The helpers use plain POSIX calls rather than the functions under test, so a fault in those
// can't hide itself. Their ASSERT lines leave the helper, not the test that called it.
class FsUnix : public ::testing::Test {
protected:
    std::string dir;

    // mkdtemp fills in the X characters in place, so the template has to be a writable array and
    // dir is copied from it afterwards. Handler and status are process-wide and would otherwise
    // carry over from the test before.
    void SetUp() override {
        char tmpl[] = "/tmp/fs_unix_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        Sys_SetErrFunc(nullptr, nullptr);
        Sys_SetErrStat(0, nullptr);
    }
    void TearDown() override {
        // The single quotes keep the shell from splitting the path. The directory is removed with
        // whatever the test created in it.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    void writeFile(const char *name, const char *text) {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
        close(fd);
    }
    // The loop ends on 0 at the end of the file and on -1 after an error, so a file that can't be
    // read gives an empty or shortened string.
    std::string readAll(const char *name) {
        std::string s;
        int fd = open(path(name).c_str(), O_RDONLY);
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, size_t(n));
        close(fd);
        return s;
    }
};

// Failures the caller words itself leave the status clear; others carry errno.
TEST_F(FsUnix, OpenFailuresAndTheirStatus) {
    writeFile("file", "x");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    // Status 0 marks failures that return -1 but leave the wording to the caller. The two kinds
    // have to stay apart, or a caller would report a missing file twice or an existing one not at
    // all.
    struct Case {
        std::string path;
        int mode, status;
    } cases[] = {
        {path("missing"), FM_READ, 0},                   // ENOENT
        {path("file") + "/below", FM_READ, 0},           // ENOTDIR
        {path("dir"), FM_WRITE, 0},                      // EISDIR
        {path("file"), FM_EXCL, EEXIST},                 // reported
        {path("file"), 5, EINVAL},                       // bad mode
        {path("file"), -1, EINVAL},                      // bad mode
        {path("missing"), FM_TEMP, 0},                   // mkstemp: ENOENT
        {std::string(5000, 'a'), FM_TEMP, ENAMETOOLONG}, // template does not fit
    };
    for (const auto &c : cases) {
        Sys_SetErrStat(EIO, "stale"); // must be replaced
        // One path is 5000 characters long, so the failure text shows no more than its first 80.
        EXPECT_EQ(Sys_Fopen(c.path.c_str(), c.mode), -1) << c.path.substr(0, 80) << " " << c.mode;
        EXPECT_EQ(Sys_GetErrStat(nullptr), c.status) << c.path.substr(0, 80) << " " << c.mode;
    }
}

// An unreadable file is a system error: with the quit handler it ends the
// run naming the function and the reason.
TEST_F(FsUnix, UnreadableFileEndsTheRunUnderTheQuitHandler) {
    writeFile("secret", "x");
    chmod(path("secret").c_str(), 0);
    std::string p = path("secret");
    auto r = fx::runInChild([&] {
        // Root reads anything: drop to an unprivileged user first.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        // This name opens the message compared below. It is set in the child, so the parent's copy
        // stays as it was.
        com_progName = "mrtsift";
        Sys_SetErrFunc(SYS_ERR_QUIT, nullptr);
        Sys_Fopen(p.c_str(), FM_READ);
        _exit(0);
    });
    // 99 can't be mistaken for the outcomes of interest: 1 when the handler ended the run, 0 when
    // Sys_Fopen returned.
    if (r.exitCode == 99) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, std::string("mrtsift: Terminate called in response to an unrecoverable "
                                 "system error\n\t[Sys_Fopen()]: open()/mkstemp(): ") +
                         strerror(EACCES) + ".\n");
}

// The same file goes through the modes in turn, so each step relies on the contents left by the
// one before: twelve bytes are cut to "ab", then grow to "abcd".
TEST_F(FsUnix, WriteModesTruncateAppendAndCreate) {
    writeFile("f", "old contents");
    Fildes fd = Sys_Fopen(path("f").c_str(), FM_WRITE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Sys_Fwrite(fd, "ab", 2), 2);
    EXPECT_EQ(Sys_Fclose(fd), 0);
    EXPECT_EQ(readAll("f"), "ab");

    fd = Sys_Fopen(path("f").c_str(), FM_APPEND);
    ASSERT_GE(fd, 0);
    Sys_Fseek(fd, 0, SK_SET); // appends regardless
    Sys_Fwrite(fd, "cd", 2);
    Sys_Fclose(fd);
    EXPECT_EQ(readAll("f"), "abcd");

    fd = Sys_Fopen(path("new").c_str(), FM_EXCL);
    ASSERT_GE(fd, 0);
    Sys_Fclose(fd);
    struct stat st;
    ASSERT_EQ(stat(path("new").c_str(), &st), 0);
    // umask can't be read without setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the new file should have mode 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    fd = Sys_Fopen(path("f").c_str(), FM_READ);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Sys_Fwrite(fd, "x", 1), -1); // read only
    EXPECT_EQ(Sys_GetErrStat(nullptr), EBADF);
    Sys_Fclose(fd);
}

// With FM_TEMP the path names the directory, not the file. The name is chosen by the call, so the
// test finds the file by counting.
TEST_F(FsUnix, TempCreatesAnOwnerOnlyFileInTheDirectory) {
    Fildes fd = Sys_Fopen(dir.c_str(), FM_TEMP);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Sys_GetErrStat(nullptr), 0);
    EXPECT_EQ(Sys_Fwrite(fd, "tmp", 3), 3);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Sys_Fclose(fd);
    // The count is taken after the close, which shows that closing doesn't remove the file. Names
    // starting with a dot are skipped, which leaves out the directory's own two entries.
    int files = 0;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) files += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(files, 1);
}

TEST_F(FsUnix, SeekTellSizeAndSetEof) {
    writeFile("f", "0123456789");
    Fildes fd = Sys_Fopen(path("f").c_str(), FM_READ);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Sys_FileSize(fd), 10);
    // Three back from the end of ten bytes is 7, and one further is 8. The later checks build on
    // that offset.
    EXPECT_EQ(Sys_Fseek(fd, -3, SK_END), 7);
    EXPECT_EQ(Sys_Fseek(fd, 1, SK_CUR), 8);
    EXPECT_EQ(Sys_Ftell(fd), 8);

    // 3 is no valid origin. The offset must still be 8 afterwards, and the successful Sys_Ftell
    // clears the status left by the failure.
    EXPECT_EQ(Sys_Fseek(fd, 2, 3), -1);
    EXPECT_EQ(Sys_GetErrStat(nullptr), EINVAL);
    EXPECT_EQ(Sys_Ftell(fd), 8); // not moved
    EXPECT_EQ(Sys_GetErrStat(nullptr), 0);

    EXPECT_EQ(Sys_Fseek(fd, -100, SK_SET), -1);
    EXPECT_EQ(Sys_GetErrStat(nullptr), EINVAL);

    // The zeroed buffer ends the string after the two bytes that remain from offset 8, so
    // EXPECT_STREQ can compare it.
    char buf[4] = {};
    EXPECT_EQ(Sys_Fread(fd, buf, 3), 2);
    EXPECT_STREQ(buf, "89");
    EXPECT_EQ(Sys_Fread(fd, buf, 3), 0);
    Sys_Fclose(fd);

    fd = Sys_Fopen(path("f").c_str(), FM_APPEND);
    // Sys_SetEof cuts at the current offset, so the seek decides the new size: ten bytes become
    // four. Append mode changes where writes go, not this offset.
    Sys_Fseek(fd, 4, SK_SET);
    EXPECT_EQ(Sys_SetEof(fd), 0);
    EXPECT_EQ(Sys_Fsync(fd), 0);
    EXPECT_EQ(Sys_FileSize(fd), 4);
    Sys_Fclose(fd);
    EXPECT_EQ(readAll("f"), "0123");
}

TEST_F(FsUnix, PipesCannotSeekButThatIsNotReported) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(Sys_Ftell(p[0]), -1);
    EXPECT_EQ(Sys_GetErrStat(nullptr), 0);
    EXPECT_EQ(Sys_Fseek(p[0], 0, SK_SET), -1);
    EXPECT_EQ(Sys_GetErrStat(nullptr), 0);
    EXPECT_EQ(Sys_SetEof(p[1]), -1);
    // Read from errno itself, so the failed cut must leave that at 0 too.
    EXPECT_EQ(errno, 0);
    close(p[0]);
    close(p[1]);
}

TEST_F(FsUnix, ClosedDescriptorIsReportedEverywhere) {
    struct Case {
        const char *name;
        // These are plain function pointers, so a lambda in the table can't capture and must
        // return exactly int64_t. That is why the results of Sys_Fsync and Sys_Fclose are cast.
        int64_t (*call)(Fildes);
    } cases[] = {
        {"Fread",
         [](Fildes fd) {
             char c;
             return Sys_Fread(fd, &c, 1);
         }},
        {"Fwrite", [](Fildes fd) { return Sys_Fwrite(fd, "x", 1); }},
        {"Ftell", [](Fildes fd) { return Sys_Ftell(fd); }},
        {"FileSize", [](Fildes fd) { return Sys_FileSize(fd); }},
        {"Fsync", [](Fildes fd) { return int64_t(Sys_Fsync(fd)); }},
        {"Fclose", [](Fildes fd) { return int64_t(Sys_Fclose(fd)); }},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(-1), -1) << c.name;
        EXPECT_EQ(Sys_GetErrStat(nullptr), EBADF) << c.name;
    }
}

// The callback sees the operation's reason and the reporting function.
TEST_F(FsUnix, CallbackGetsReasonAndFunctionName) {
    // Static, so that the lambda can use it without a capture and still convert to a function
    // pointer. The object pointer is passed along just to see that it arrives.
    static std::string seen;
    Sys_SetErrFunc(
        [](int code, const char *reason, Srcloc *loc, void *obj) {
            seen = std::to_string(code) + " " + reason + " " + loc->func + " " +
                   std::to_string(loc->callDepth) + (obj ? " obj" : "");
        },
        &seen);
    EXPECT_EQ(Sys_Fclose(-1), -1);
    EXPECT_EQ(seen, std::to_string(EBADF) + " close() Sys_Fclose 1 obj");
    Sys_Fopen(path("x").c_str(), 9);
    EXPECT_EQ(seen, std::to_string(EINVAL) + " Bad value for 'mode' Sys_Fopen 1 obj");
    Sys_SetErrFunc(nullptr, nullptr);
}

TEST(SysPrint, FormatsIntoOneWrite) {
    std::string big(5000, 'z');
    auto r = fx::runInChild([&] {
        Sys_Printf(1, "%s=%d\n", "answer", 42);
        Sys_Printf(1, "%s", ""); // nothing at all
        Sys_Print(2, "plain\n");
        Sys_Printf(2, "[%s]", big.c_str()); // past any small stack buffer
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "answer=42\n");
    EXPECT_EQ(r.err, "plain\n[" + big + "]");
}

TEST(SysPrint, LengthsAroundTheStackBuffer) {
    for (size_t len : {1u, 1022u, 1023u, 1024u, 1025u, 100000u}) {
        FILE *f = tmpfile();
        std::string text(len, 'k');
        // A different last character shows up a text that lost its final byte.
        text.back() = 'E';
        Sys_Printf(fileno(f), "%s", text.c_str());
        // Sys_Printf wrote to the descriptor, past the stream's buffer, so the stream has to go
        // back to the start before it reads.
        rewind(f);
        // One byte more than expected, so a stray byte after the text, such as a terminator, would
        // be read and make the comparison fail.
        std::string got(len + 1, '\0');
        got.resize(fread(got.data(), 1, got.size(), f));
        fclose(f);
        EXPECT_EQ(got, text) << len;
    }
}

TEST(SysPrint, LongTextIsNotSplit) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The 3001 bytes are written before anything reads, so they must fit in the pipe or the write
    // would block.
    std::string big(3000, 'q');
    Sys_Printf(p[1], "%s!", big.c_str());
    char buf[4096];
    // One read gets it all because it went through one write.
    EXPECT_EQ(read(p[0], buf, sizeof(buf)), 3001);
    close(p[0]);
    close(p[1]);
}

TEST(SysRead, EndAndErrorBecomeZeroAndNbReadDoesNotBlock) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    char buf[8];
    // The write end is still open, so an ordinary read would wait here forever.
    EXPECT_EQ(Sys_NbRead(p[0], buf, sizeof(buf)), 0); // nothing ready
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    EXPECT_EQ(Sys_NbRead(p[0], buf, sizeof(buf)), 3);
    ASSERT_EQ(write(p[1], "de", 2), 2);
    EXPECT_EQ(Sys_Read(p[0], buf, sizeof(buf)), 2);
    close(p[1]);
    EXPECT_EQ(Sys_Read(p[0], buf, sizeof(buf)), 0); // end
    close(p[0]);
    // End and failure both give 0, so a caller can't tell them apart by the result.
    EXPECT_EQ(Sys_Read(p[0], buf, sizeof(buf)), 0);   // EBADF
    EXPECT_EQ(Sys_NbRead(-1, buf, sizeof(buf)), 0);   // outside the set
    EXPECT_EQ(Sys_NbRead(5000, buf, sizeof(buf)), 0); // outside the set
}

TEST(SysConsole, Vt100NeedsAKnownTermAndATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
    int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);

    const char *saved = getenv("TERM");
    // Copied because setenv may invalidate the pointer from getenv. After this, saved just tells
    // whether the variable was set.
    std::string keep = saved ? saved : "";
    struct Case {
        const char *term; // null: unset
        bool onTty;
    } cases[] = {
        {"xterm", true},
        {"xterm-256color", true},
        {"screen", true},
        {"tmux-256color", true},
        {"rxvt-unicode-256color", true},
        {"linux", true},
        {"cygwin", true},
        {"vt100", false},
        {"XTERM", false},
        {"xterm ", false},
        {"dumb", false},
        {nullptr, false},
    };
    for (const auto &c : cases) {
        if (c.term)
            setenv("TERM", c.term, 1);
        else
            unsetenv("TERM");
        EXPECT_EQ(Sys_IsVt100Console(tty), c.onTty) << (c.term ? c.term : "(unset)");
        // A pipe is refused under every name in the table, so a known TERM alone is not enough.
        EXPECT_FALSE(Sys_IsVt100Console(p[1])) << (c.term ? c.term : "(unset)");
    }
    if (saved)
        setenv("TERM", keep.c_str(), 1);
    else
        unsetenv("TERM");
    EXPECT_FALSE(Sys_IsDebuggerPresent());
    close(tty);
    close(master);
    close(p[0]);
    close(p[1]);
}

} // namespace
