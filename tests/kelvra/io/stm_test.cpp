/*
 * Runs the buffered reader over a scripted in-memory stream and the descriptor tables over a real
 * temporary file. A Reader fills its Script before it attaches the buffer; reads then go through
 * Bufio_Read to Script::read, which takes one step a call and logs the size it was asked for. From
 * that log the tests count refills and see whether an ended or failed stream is asked again.
 */
#include "kelvra/io/stm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kelvra/sys/err.h"

namespace {

// A scripted underlying stream: each Read returns the next step's byte
// count (copied from `data`) or its error, and every call is logged.
struct Script {
    std::string data;
    std::vector<int64_t> steps; // > 0 bytes (capped by the request), 0 end, < 0 error
    // next counts the steps taken and off the bytes handed out; they move apart, since a step can
    // be cut short by the request or by the data.
    size_t next = 0, off = 0;
    std::vector<size_t> asked;
    int closes = 0;

    static int64_t read(void *s, void *buf, size_t n) {
        auto *self = static_cast<Script *>(s);
        self->asked.push_back(n);
        int64_t step = self->next < self->steps.size() ? self->steps[self->next++] : 0;
        if (step <= 0) return step;
        // The data left is a cap too: with 9000 bytes and two steps of 8192 the second call gives
        // 808, and a positive step with nothing left gives 0, which reads as the end.
        size_t k = std::min({size_t(step), n, self->data.size() - self->off});
        memcpy(buf, self->data.data() + self->off, k);
        self->off += k;
        return int64_t(k);
    }
    static void close(void *s) { static_cast<Script *>(s)->closes++; }
};

constexpr StmOps scriptOps{Script::read, nullptr, nullptr, nullptr, nullptr, Script::close};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 23);
    return s;
}

// The buffer keeps pointing at the script beside it, so a Reader has to stay where it was built; a
// copy would still read from the first one's script.
struct Reader {
    Script script;
    Stmrdbuf rb;
    explicit Reader(std::string data, std::vector<int64_t> steps) {
        script.data = std::move(data);
        script.steps = std::move(steps);
        Stm_InitRdBuf(&rb, &script, &scriptOps);
    }
    std::string read(size_t n, int64_t *got) {
        std::string out(n, '\0');
        *got = Bufio_Read(&rb, out.data(), n);
        out.resize(*got > 0 ? size_t(*got) : 0);
        return out;
    }
};

TEST(Stmrdbuf, ReadsAcrossRefillsAndEndIsNotSticky) {
    std::string data = pattern(9000);
    Reader r(data, {8192, 8192, 0, 0});
    int64_t got;
    EXPECT_EQ(r.read(10000, &got), data);
    EXPECT_EQ(got, 9000);
    EXPECT_TRUE(r.rb.hasEof);
    // The third step, 0, ended the read above at 9000; this one asks the stream again and takes
    // the fourth step, hence four requests in the log.
    EXPECT_EQ(r.read(10, &got), "");
    EXPECT_EQ(got, 0);
    // Every refill asks for the whole buffer, once per 8192 bytes.
    EXPECT_EQ(r.script.asked, (std::vector<size_t>{8192, 8192, 8192, 8192}));
}

TEST(Stmrdbuf, EndOfStreamRetriesTheUnderlyingStream) {
    std::string data = pattern(20);
    Reader r(data, {10, 0, 10, 0});
    int64_t got;
    EXPECT_EQ(r.read(100, &got), data.substr(0, 10));
    EXPECT_EQ(r.read(100, &got), data.substr(10));
}

TEST(Stmrdbuf, SmallReadsShareOneRefill) {
    std::string data = pattern(8192 * 2);
    Reader r(data, {8192, 8192});
    std::string out;
    for (int i = 0; i < 8192 * 2 / 16; i++) {
        int64_t got;
        out += r.read(16, &got);
        ASSERT_EQ(got, 16);
    }
    EXPECT_EQ(out, data);
    EXPECT_EQ(r.script.asked.size(), 2u);
}

TEST(Stmrdbuf, ShortUnderlyingReadsAreJoined) {
    std::string data = pattern(30);
    Reader r(data, {7, 3, 20});
    int64_t got;
    // The steps add up to 7, then 10, then 30, so 25 bytes need three calls and 5 stay buffered
    // for the next read.
    EXPECT_EQ(r.read(25, &got), data.substr(0, 25));
    EXPECT_EQ(r.script.asked.size(), 3u);
    EXPECT_EQ(r.read(25, &got), data.substr(25));
}

TEST(Stmrdbuf, ErrorAfterDataDeliversItThenStaysFailed) {
    std::string data = pattern(100);
    // The error comes when 100 bytes are already copied, so that read returns them and the next
    // one reports -1. The step of 50 is there to be left untouched.
    Reader r(data, {100, -1, 50});
    int64_t got;
    EXPECT_EQ(r.read(200, &got), data);
    EXPECT_EQ(got, 100);
    EXPECT_TRUE(r.rb.hasError);
    EXPECT_EQ(r.read(10, &got), "");
    EXPECT_EQ(got, -1);
    EXPECT_EQ(r.script.asked.size(), 2u); // sticky: no further reads
    EXPECT_EQ(Stm_RdBufOps->Tell(&r.rb), -1);
}

TEST(Stmrdbuf, ErrorWithNothingCopiedIsMinusOne) {
    Reader r("", {-1});
    int64_t got;
    r.read(10, &got);
    EXPECT_EQ(got, -1);
}

TEST(Stmrdbuf, TellIsTheOffsetOfTheNextByte) {
    Reader r(pattern(9000), {8192, 8192});
    EXPECT_EQ(Stm_RdBufOps->Tell(&r.rb), 0);
    int64_t got;
    r.read(12, &got);
    EXPECT_EQ(Stm_RdBufOps->Tell(&r.rb), 12);
    r.read(8190, &got); // crosses into the second refill
    // 12 + 8190 = 8202, though the stream has by now handed out all 9000 bytes: the offset leaves
    // out what is still buffered. The script has no Tell slot, so the count is the buffer's own.
    EXPECT_EQ(Stm_NcRdBufOps->Tell(&r.rb), 8202);
}

TEST(Stmrdbuf, OnlyTheClosingTableClosesTheUnderlyingStream) {
    Reader r("", {});
    ASSERT_EQ(Stm_NcRdBufOps->Close, nullptr);
    Stm_RdBufOps->Close(&r.rb);
    EXPECT_EQ(r.script.closes, 1);

    // An underlying stream without Close is fine.
    constexpr StmOps noClose{Script::read, nullptr, nullptr, nullptr, nullptr, nullptr};
    r.rb.ops = &noClose;
    Stm_RdBufOps->Close(&r.rb);
    EXPECT_EQ(r.script.closes, 1);
}

TEST(StmTables, SlotsPresentAsDesigned) {
    struct Case {
        const char *name;
        const StmOps *ops;
        bool write, seek, tell, finish, close;
    } cases[] = {
        {"Fildes", Stm_FildesOps, true, true, true, true, true},
        {"NcFildes", Stm_NcFildesOps, true, true, true, true, false},
        {"Con", Stm_ConOps, true, false, false, true, false},
        {"RdBuf", Stm_RdBufOps, false, false, true, false, true},
        {"NcRdBuf", Stm_NcRdBufOps, false, false, true, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_NE(c.ops->Read, nullptr) << c.name;
        EXPECT_EQ(c.ops->Write != nullptr, c.write) << c.name;
        EXPECT_EQ(c.ops->Seek != nullptr, c.seek) << c.name;
        EXPECT_EQ(c.ops->Tell != nullptr, c.tell) << c.name;
        EXPECT_EQ(c.ops->Finish != nullptr, c.finish) << c.name;
        EXPECT_EQ(c.ops->Close != nullptr, c.close) << c.name;
    }
    EXPECT_EQ(Stm_ConOps->Finish(Stm_FildesHandle(1)), 0);
}

TEST(StmFildes, HandleIsTheDescriptorItself) {
    char path[] = "/tmp/stm_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // With the name gone at once, the file lasts only as long as the descriptor, and nothing stays
    // behind if an assertion stops the test.
    unlink(path);
    void *h = Stm_FildesHandle(fd);
    EXPECT_EQ(Stm_FildesOps->Write(h, "hello", 5), 5);
    EXPECT_EQ(Stm_FildesOps->Tell(h), 5);
    EXPECT_EQ(Stm_FildesOps->Seek(h, 1, SK_SET), 1);
    char buf[8] = {};
    EXPECT_EQ(Stm_NcFildesOps->Read(h, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ello");
    EXPECT_EQ(Stm_FildesOps->Finish(h), 0);

    // The reader over a descriptor sees the same bytes.
    Stmrdbuf rb;
    Stm_InitRdBuf(&rb, h, Stm_NcFildesOps);
    Stm_FildesOps->Seek(h, 0, SK_SET);
    EXPECT_EQ(Bufio_Read(&rb, buf, 8), 5);
    Stm_FildesOps->Close(h);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed
    EXPECT_EQ(Sys_GetErrStat(nullptr), 0);
}

} // namespace
