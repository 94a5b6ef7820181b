#include "kelvra/io/bufio.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "kelvra/base/numlib.h"
#include "kelvra/sys/err.h"

namespace {

// Output stream that records every Write call; it can take at most
// `chunk` bytes per call, or fail (-1) or stall (0).
struct Sink {
    std::string out;
    std::vector<size_t> calls; // sizes asked for
    std::vector<const void *> from;
    size_t chunk = SIZE_MAX;
    int64_t forced = 1; // 1: behave; 0 or -1: return that
    int closes = 0;

    static int64_t write(void *p, const void *buf, size_t n) {
        auto *s = static_cast<Sink *>(p);
        s->calls.push_back(n);
        s->from.push_back(buf);
        if (s->forced != 1) return s->forced;
        size_t k = std::min(n, s->chunk);
        s->out.append(static_cast<const char *>(buf), k);
        return int64_t(k);
    }
    static void close(void *p) { static_cast<Sink *>(p)->closes++; }
};
constexpr StmOps sinkOps{nullptr, Sink::write, nullptr, nullptr, nullptr, Sink::close};
constexpr StmOps noCloseOps{nullptr, Sink::write, nullptr, nullptr, nullptr, nullptr};

struct Writer {
    Sink sink;
    Bufio b;
    Writer() { Bufio_Init(&b, &sink, &sinkOps); }
    std::string buffered() const { return std::string(b.buf, b.len); }
    void fill(uint32_t n, char c = '.') {
        for (uint32_t i = 0; i < n; i++) Bufio_Putc(&b, c);
    }
};

TEST(Bufio, IntegerAppends) {
    struct {
        int64_t (*fn)(Bufio *, uint64_t);
        uint64_t v;
        const char *text;
    } cases[] = {
        {Bufio_Putu, 0, "0"},
        {Bufio_Putu, 7, "7"},
        {Bufio_Putu, 1000, "1000"},
        // Digits are written in pairs: odd and even counts, pair edges.
        {Bufio_Putu, 10, "10"},
        {Bufio_Putu, 99, "99"},
        {Bufio_Putu, 100, "100"},
        {Bufio_Putu, 65535, "65535"},
        {Bufio_Putu, 1401487200, "1401487200"},
        {Bufio_Putu, UINT64_MAX, "18446744073709551615"},
        {[](Bufio *b, uint64_t v) { return Bufio_Puti(b, int64_t(v)); }, uint64_t(-1), "-1"},
        {[](Bufio *b, uint64_t v) { return Bufio_Puti(b, int64_t(v)); }, uint64_t(INT64_MIN),
         "-9223372036854775808"},
        {[](Bufio *b, uint64_t v) { return Bufio_Puti(b, int64_t(v)); }, uint64_t(INT64_MAX),
         "9223372036854775807"},
        {Bufio_Putx, 255, "ff"},
        {Bufio_Putx, 0, "0"},
        {Bufio_Putx, 0xdeadbeef0, "deadbeef0"},
        {Bufio_Putx, UINT64_MAX, "ffffffffffffffff"},
    };
    for (auto [fn, v, text] : cases) {
        Writer w;
        Bufio_Putc(&w.b, '<');
        EXPECT_EQ(fn(&w.b, v), int64_t(strlen(text)));
        Bufio_Putc(&w.b, '>');
        EXPECT_EQ(w.buffered(), "<" + std::string(text) + ">");
        EXPECT_TRUE(w.sink.calls.empty());
    }
}

// The width of a number is worked out before its digits are placed: every
// edge of a decimal width and of a binary one must give the exact text.
TEST(Bufio, PutuAtEveryWidthEdge) {
    std::vector<uint64_t> values;
    for (uint64_t p = 1;; p *= 10) {
        values.insert(values.end(), {p - 1, p, p + 1});
        if (p > UINT64_MAX / 10) break;
    }
    for (unsigned bit = 1; bit < 64; bit++) {
        uint64_t p = uint64_t(1) << bit;
        values.insert(values.end(), {p - 1, p});
    }
    values.push_back(UINT64_MAX);
    for (uint64_t v : values) {
        Writer w;
        std::string text = std::to_string(v);
        EXPECT_EQ(Bufio_Putu(&w.b, v), int64_t(text.size())) << v;
        EXPECT_EQ(w.buffered(), text);
    }
}

// A number is never split between two flushes: each append flushes first
// once the free room could not hold its longest text.
TEST(Bufio, IntegerAppendsFlushAtTheirThresholds) {
    struct {
        const char *name;
        int64_t (*fn)(Bufio *);
        uint32_t threshold; // first `len` that flushes
    } cases[] = {
        {"Putu", [](Bufio *b) { return Bufio_Putu(b, UINT64_MAX); }, 8172},
        {"Puti", [](Bufio *b) { return Bufio_Puti(b, INT64_MIN); }, 8171},
        {"Putx", [](Bufio *b) { return Bufio_Putx(b, UINT64_MAX); }, 8176},
    };
    for (auto [name, fn, threshold] : cases) {
        SCOPED_TRACE(name);
        for (uint32_t len : {threshold - 1, threshold, uint32_t(BUFIO_BUFSIZ)}) {
            Writer w;
            w.fill(len);
            int64_t n = fn(&w.b);
            EXPECT_GT(n, 0);
            if (len < threshold) {
                EXPECT_TRUE(w.sink.calls.empty()) << len;
                EXPECT_EQ(w.b.len, len + n);
            } else {
                ASSERT_EQ(w.sink.calls.size(), 1u) << len;
                EXPECT_EQ(w.sink.calls[0], len);
                EXPECT_EQ(w.b.len, uint32_t(n));
            }
        }
    }
}

TEST(Bufio, PutfAppendsTheShortestText) {
    for (double x : {0.1, 1e8, -0.0, 12345678.0, 1e-7}) {
        Writer w;
        char expect[FTOA_BUFSIZ];
        Ftoa(expect, x);
        EXPECT_EQ(Bufio_Putf(&w.b, x), int64_t(strlen(expect)));
        EXPECT_EQ(w.buffered(), expect);
    }
}

TEST(Bufio, TextAppendsKeepOrderAndAvoidSplitting) {
    {
        // 100 bytes do not fit behind 8150: flush first, start a new buffer.
        Writer w;
        w.fill(8150);
        std::string t(100, 'x');
        EXPECT_EQ(Bufio_Putsn(&w.b, t.data(), t.size()), 100);
        EXPECT_EQ(w.sink.calls, std::vector<size_t>{8150});
        EXPECT_EQ(w.buffered(), t);
    }
    {
        // Exactly filling the buffer needs no flush.
        Writer w;
        w.fill(8000);
        std::string t(192, 'x');
        EXPECT_EQ(_Bufio_SmallPutsn(&w.b, t.data(), t.size()), 192);
        EXPECT_TRUE(w.sink.calls.empty());
        EXPECT_EQ(w.b.len, BUFIO_BUFSIZ);
        EXPECT_EQ(_Bufio_SmallPutsn(&w.b, "y", 1), 1);
        EXPECT_EQ(w.sink.calls, std::vector<size_t>{8192});
    }
    {
        // Longer than the buffer: the pending bytes go first, then the text
        // straight from the caller's memory; `total` counts only flushes.
        Writer w;
        w.fill(10);
        std::string t(9000, 'x');
        EXPECT_EQ(Bufio_Putsn(&w.b, t.data(), t.size()), 9000);
        EXPECT_EQ(w.sink.calls, (std::vector<size_t>{10, 9000}));
        EXPECT_EQ(w.sink.from[1], t.data());
        EXPECT_EQ(w.b.len, 0u);
        EXPECT_EQ(Bufio_Flush(&w.b), 10);
        EXPECT_EQ(w.sink.out, std::string(10, '.') + t);
    }
}

TEST(Bufio, FlushWritesEverythingThroughShortWrites) {
    Writer w;
    EXPECT_EQ(Bufio_Flush(&w.b), 0);
    EXPECT_TRUE(w.sink.calls.empty()) << "an empty flush calls nothing";

    w.sink.chunk = 1000;
    w.fill(BUFIO_BUFSIZ, 'a');
    EXPECT_EQ(Bufio_Flush(&w.b), 8192);
    EXPECT_EQ(w.sink.calls.size(), 9u);
    EXPECT_EQ(w.b.len, 0u);
    EXPECT_EQ(w.sink.out, std::string(8192, 'a'));

    w.fill(5);
    EXPECT_EQ(Bufio_Flush(&w.b), 8197);
}

// A stream that fails or stalls (returns 0) must not lose data or hang.
TEST(Bufio, FailedFlushKeepsTheUnwrittenBytes) {
    for (int64_t forced : {int64_t(-1), int64_t(0)}) {
        SCOPED_TRACE(forced == 0 ? "stalling stream" : "failing stream");
        Writer w;
        w.fill(8000, 'a');
        w.fill(BUFIO_BUFSIZ - 8000, 'b');
        w.sink.forced = forced;
        EXPECT_EQ(Bufio_Putu(&w.b, 42), -1) << "the append needing the flush fails";
        EXPECT_EQ(Bufio_Putc(&w.b, 'x'), -1);
        EXPECT_EQ(Bufio_Putsn(&w.b, "xy", 2), -1);
        EXPECT_EQ(Bufio_Flush(&w.b), -1);
        EXPECT_EQ(w.b.len, BUFIO_BUFSIZ) << "nothing was lost or appended";

        w.sink.forced = 1;
        EXPECT_EQ(Bufio_Flush(&w.b), 8192);
        EXPECT_EQ(w.sink.out, std::string(8000, 'a') + std::string(192, 'b'));
    }
}

TEST(Bufio, PartialFlushThenFailureRemovesOnlyWhatWasWritten) {
    Writer w;
    w.fill(5000, 'a');
    w.fill(3000, 'b');
    // Accept 4000 bytes, then fail.
    struct Limited {
        static int64_t write(void *p, const void *buf, size_t n) {
            auto *s = static_cast<Sink *>(p);
            if (s->out.size() >= 4000) return -1;
            return Sink::write(p, buf, std::min<size_t>(n, 4000 - s->out.size()));
        }
    };
    constexpr StmOps limitedOps{nullptr, Limited::write, nullptr, nullptr, nullptr, nullptr};
    w.b.ops = &limitedOps;
    EXPECT_EQ(Bufio_Flush(&w.b), -1);
    EXPECT_EQ(w.b.total, 4000);
    EXPECT_EQ(w.buffered(), std::string(1000, 'a') + std::string(3000, 'b'));
}

std::string formatted(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(size_t(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(s.data(), s.size(), fmt, ap);
    va_end(ap);
    s.resize(size_t(n));
    return s;
}

TEST(Bufio, PrintfAtEveryPositionOfTheBuffer) {
    const std::string big(20000, 'z');
    struct {
        uint32_t before; // bytes already buffered
        int width;       // field width of the formatted number
        bool flushFirst;
    } cases[] = {
        {0, 5, false},     {8180, 8, false}, // fits behind
        {8187, 5, false},                    // exactly fills the buffer
        {8188, 5, true},   {8192, 1, true},  // flush, then into the empty buffer
        {100, 8192, true},                   // as long as the buffer
        {100, 9000, true},                   // longer than the buffer: heap text
    };
    for (auto [before, width, flushFirst] : cases) {
        SCOPED_TRACE("before " + std::to_string(before) + " width " + std::to_string(width));
        Writer w;
        w.fill(before);
        std::string expect = formatted("%*d|", width - 1, 7);
        EXPECT_EQ(Bufio_Printf(&w.b, "%*d|", width - 1, 7), int64_t(expect.size()));
        EXPECT_EQ(!w.sink.calls.empty(), flushFirst);
        if (!w.sink.calls.empty()) {
            EXPECT_EQ(w.sink.calls[0], before);
        }
        Bufio_Flush(&w.b);
        EXPECT_EQ(w.sink.out, std::string(before, '.') + expect);
    }

    Writer w;
    EXPECT_EQ(Bufio_Printf(&w.b, "%s", ""), 0);
    EXPECT_EQ(w.b.len, 0u);
    EXPECT_EQ(Bufio_Printf(&w.b, "%s-%d", big.c_str(), 3), 20002);
    Bufio_Flush(&w.b);
    EXPECT_EQ(w.sink.out, big + "-3");
}

TEST(Bufio, PrintfFormattingFailureSetsTheSystemStatus) {
    Writer w;
    // A field width beyond INT_MAX makes vsnprintf fail with EOVERFLOW.
    char fmt[] = "%2147483648d";
    Sys_SetErrStat(0, nullptr);
    EXPECT_EQ(Bufio_Printf(&w.b, fmt, 1), -1);
    EXPECT_NE(Sys_GetErrStat(nullptr), 0);
    EXPECT_EQ(w.b.len, 0u);
}

TEST(Bufio, CloseClosesTheStreamWhenItCan) {
    Writer w;
    w.fill(3);
    EXPECT_EQ(Bufio_Close(&w.b), 0);
    EXPECT_EQ(w.sink.closes, 1);
    EXPECT_TRUE(w.sink.calls.empty()) << "Close does not flush";
    w.b.ops = &noCloseOps;
    EXPECT_EQ(Bufio_Close(&w.b), 0);
    EXPECT_EQ(w.sink.closes, 1);
}

} // namespace
