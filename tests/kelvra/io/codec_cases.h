// Behaviour every compressed stream module must show, written once and
// instantiated by each module's test with its own entry points: round
// trips over awkward read and refill sizes, concatenated inputs, truncation
// and corruption (bytes decoded before a fault come first, then a sticky
// -1), failures of the underlying stream, and wrong-direction use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kelvra/io/stm.h"
#include "support/fixture.h"

namespace codec {

using fx::Bytes;

// Underlying input: hands out at most `chunk` bytes per Read and can be
// made to fail once when `failAt` bytes have been delivered (and recover,
// so that a reader which does not keep its fault would go on).
struct Source {
    const Bytes *data = nullptr;
    size_t pos = 0;
    size_t chunk = SIZE_MAX;
    size_t failAt = SIZE_MAX;
    size_t reads = 0;
    size_t largestAsk = 0;
    int closes = 0;

    static int64_t read(void *p, void *buf, size_t n) {
        auto *s = static_cast<Source *>(p);
        s->reads++;
        s->largestAsk = std::max(s->largestAsk, n);
        if (s->pos >= s->failAt) {
            s->failAt = SIZE_MAX;
            return -1;
        }
        size_t k = std::min({n, s->chunk, s->data->size() - s->pos, s->failAt - s->pos});
        if (k) std::memcpy(buf, s->data->data() + s->pos, k);
        s->pos += k;
        return int64_t(k);
    }
    static void close(void *p) { static_cast<Source *>(p)->closes++; }
};
inline constexpr StmOps sourceOps{Source::read, nullptr, nullptr, nullptr, nullptr, Source::close};

// Underlying output: takes at most `chunk` bytes per Write and fails
// every call once `failAt` bytes are stored.
struct Sink {
    Bytes out;
    size_t chunk = SIZE_MAX;
    size_t failAt = SIZE_MAX;

    static int64_t write(void *p, const void *buf, size_t n) {
        auto *s = static_cast<Sink *>(p);
        if (s->out.size() >= s->failAt) return -1;
        size_t k = std::min({n, s->chunk, s->failAt - s->out.size()});
        auto *c = static_cast<const uint8_t *>(buf);
        s->out.insert(s->out.end(), c, c + k);
        return int64_t(k);
    }
};
inline constexpr StmOps sinkOps{nullptr, Sink::write, nullptr, nullptr, nullptr, nullptr};

// One compression module, seen through its public entry points.
struct Codec {
    const char *name;
    void *(*openReader)(void *streamp, const StmOps *ops); // default options
    void *(*openWriter)(void *streamp, const StmOps *ops);
    const StmOps *ops; // the module's closing table
    int64_t (*status)();
    int64_t badStm; // status of a wrong-direction use or rejected table
    int64_t ioErr;  // status of an underlying failure
};

inline void PrintTo(const Codec &c, std::ostream *os) {
    *os << c.name;
}

// Compressible but not trivially so: text-like records with random fields,
// large enough that the compressed form spans several input buffers.
inline Bytes payload(size_t n, uint32_t seed = 1) {
    Bytes b;
    b.reserve(n);
    uint32_t x = seed;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    while (b.size() < n) {
        std::string line = "A|" + std::to_string(next() % 100000) + "|192.0.2." +
                           std::to_string(next() % 256) + "|" + std::to_string(next()) + "\n";
        for (int i = 0; i < 8; i++) line.push_back(char(next() >> 24));
        b.insert(b.end(), line.begin(), line.end());
    }
    b.resize(n);
    return b;
}

inline Bytes compress(const Codec &c, const Bytes &data, size_t piece = 10007) {
    Sink sink;
    void *w = c.openWriter(&sink, &sinkOps);
    EXPECT_NE(w, nullptr);
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t k = std::min(piece, data.size() - at);
        EXPECT_EQ(c.ops->Write(w, data.data() + at, k), int64_t(k));
    }
    EXPECT_EQ(c.ops->Finish(w), 0);
    EXPECT_EQ(c.ops->Tell(w), int64_t(sink.out.size()));
    c.ops->Close(w);
    return sink.out;
}

struct Drain {
    Bytes out;
    int64_t last = 0; // the result that ended the loop
    int64_t status = 0;
    int64_t tell = 0;
};

// Reads until a result of 0 or below, `ask` bytes at a time.
inline Drain drain(const Codec &c, Source &src, size_t ask = 100000) {
    Drain d;
    void *r = c.openReader(&src, &sourceOps);
    EXPECT_NE(r, nullptr);
    if (!r) return d;
    Bytes buf(ask);
    for (;;) {
        d.last = c.ops->Read(r, buf.data(), ask);
        if (d.last <= 0) break;
        d.out.insert(d.out.end(), buf.begin(), buf.begin() + d.last);
    }
    d.status = c.status();
    if (d.last < 0) {
        // a fault is sticky
        EXPECT_EQ(c.ops->Read(r, buf.data(), ask), -1);
    }
    d.tell = c.ops->Tell(r);
    c.ops->Close(r);
    return d;
}

inline Drain drain(const Codec &c, const Bytes &z, size_t ask = 100000, size_t chunk = SIZE_MAX) {
    Source src;
    src.data = &z;
    src.chunk = chunk;
    return drain(c, src, ask);
}

inline bool isPrefix(const Bytes &part, const Bytes &whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

class CodecTest : public ::testing::TestWithParam<Codec> {
protected:
    const Codec &c() const { return GetParam(); }
};

TEST_P(CodecTest, RoundTripsOverAnyReadAndRefillSizes) {
    const Bytes data = payload(300000);
    const Bytes z = compress(c(), data);
    ASSERT_GT(z.size(), 65536u) << "the input must span several refills";
    struct {
        size_t ask, chunk;
    } cases[] = {{1 << 20, SIZE_MAX}, {1, SIZE_MAX}, {4093, 7}, {65536, 65536}};
    for (auto [ask, chunk] : cases) {
        SCOPED_TRACE("ask " + std::to_string(ask) + " chunk " + std::to_string(chunk));
        Drain d = drain(c(), z, ask, chunk);
        EXPECT_EQ(d.last, 0);
        EXPECT_EQ(d.status, 0);
        EXPECT_TRUE(d.out == data);
        EXPECT_EQ(d.tell, int64_t(z.size()));
    }
}

TEST_P(CodecTest, EmptyDataAndEmptyInput) {
    Drain d = drain(c(), compress(c(), {}));
    EXPECT_EQ(d.last, 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(d.out.empty());

    // No stream at all is a truncated input, as the command-line tools say.
    d = drain(c(), Bytes{});
    EXPECT_EQ(d.last, -1);
    EXPECT_NE(d.status, 0);
    EXPECT_TRUE(d.out.empty());
}

TEST_P(CodecTest, ReadFillsTheCallersBufferAndFetchesInLargeChunks) {
    const Bytes data = payload(300000);
    const Bytes z = compress(c(), data);
    Source src;
    src.data = &z;
    void *r = c().openReader(&src, &sourceOps);
    ASSERT_NE(r, nullptr);
    Bytes buf(data.size());
    EXPECT_EQ(c().ops->Read(r, buf.data(), 250000), 250000);
    EXPECT_EQ(c().ops->Read(r, buf.data() + 250000, 250000), 50000);
    EXPECT_EQ(c().ops->Read(r, buf.data(), 1), 0);
    EXPECT_TRUE(buf == data);
    EXPECT_GE(src.largestAsk, 65536u);
    EXPECT_LE(src.reads, z.size() / 65536 + 2);
    EXPECT_EQ(c().ops->Read(r, buf.data(), 0), 0);
    c().ops->Close(r);
    EXPECT_EQ(src.closes, 1) << "Close closes the underlying stream";
}

TEST_P(CodecTest, ConcatenatedStreamsReadAsOne) {
    const Bytes a = payload(70000, 1), b = payload(50000, 2);
    const Bytes za = compress(c(), a), zb = compress(c(), b);
    const Bytes both = fx::concat({za, zb});
    const Bytes expected = fx::concat({a, b});
    // The second chunk size makes the first stream end exactly at the end
    // of a refill, so the next one starts with no pending input.
    for (size_t chunk : {size_t(SIZE_MAX), za.size(), size_t(3)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        Drain d = drain(c(), both, 8192, chunk);
        EXPECT_EQ(d.last, 0);
        EXPECT_EQ(d.status, 0);
        EXPECT_TRUE(d.out == expected);
        EXPECT_EQ(d.tell, int64_t(both.size()));
    }
    Drain three = drain(c(), fx::concat({za, zb, za}));
    EXPECT_TRUE(three.out == fx::concat({a, b, a}));
}

TEST_P(CodecTest, TruncationDeliversTheDecodedPrefixThenFails) {
    const Bytes a = payload(200000, 3), b = payload(30000, 4);
    const Bytes za = compress(c(), a), zb = compress(c(), b);
    const Bytes whole = fx::concat({za, zb});
    const Bytes expected = fx::concat({a, b});
    for (size_t cut :
         {size_t(1), size_t(10), za.size() / 2, za.size() - 1, za.size() + 5, whole.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        Bytes part(whole.begin(), whole.begin() + cut);
        Drain d = drain(c(), part, 4096);
        EXPECT_EQ(d.last, -1);
        EXPECT_NE(d.status, 0);
        EXPECT_TRUE(isPrefix(d.out, expected));
        if (cut > za.size()) {
            EXPECT_GE(d.out.size(), a.size());
        }
    }
    // A cut between two streams is a clean end.
    Drain d = drain(c(), za);
    EXPECT_EQ(d.last, 0);
    EXPECT_TRUE(d.out == a);
}

TEST_P(CodecTest, CorruptionFails) {
    const Bytes data = payload(100000, 5);
    const Bytes z = compress(c(), data);
    for (size_t at : {size_t(0), z.size() / 3, z.size() / 2, z.size() - 2}) {
        SCOPED_TRACE("flipped byte " + std::to_string(at));
        Bytes bad = z;
        bad[at] ^= 0x55;
        Drain d = drain(c(), bad, 4096);
        EXPECT_EQ(d.last, -1);
        EXPECT_NE(d.status, 0);
    }
}

TEST_P(CodecTest, UnderlyingReadFailureComesAfterTheDecodedBytes) {
    // Beyond one bzip2 block, so that every format has output to deliver.
    const Bytes data = payload(2000000, 6);
    const Bytes z = compress(c(), data);
    Source src;
    src.data = &z;
    src.failAt = z.size() * 3 / 4;
    Drain d = drain(c(), src, 1 << 20);
    EXPECT_EQ(d.last, -1);
    EXPECT_EQ(d.status, c().ioErr);
    EXPECT_GT(d.out.size(), 0u);
    EXPECT_TRUE(isPrefix(d.out, data));
}

TEST_P(CodecTest, WriterSurvivesShortWritesAndReportsFailures) {
    const Bytes data = payload(200000, 7);
    const Bytes ref = compress(c(), data);

    Sink slow;
    slow.chunk = 1000;
    void *w = c().openWriter(&slow, &sinkOps);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(c().ops->Write(w, data.data(), data.size()), int64_t(data.size()));
    EXPECT_EQ(c().ops->Finish(w), 0);
    c().ops->Close(w);
    EXPECT_TRUE(slow.out == ref);

    Sink broken;
    broken.failAt = 100;
    w = c().openWriter(&broken, &sinkOps);
    ASSERT_NE(w, nullptr);
    int64_t written = c().ops->Write(w, data.data(), data.size());
    int fin = c().ops->Finish(w);
    EXPECT_TRUE(written < int64_t(data.size()) || fin == -1);
    EXPECT_EQ(fin, -1);
    EXPECT_EQ(c().status(), c().ioErr);
    c().ops->Close(w);
}

TEST_P(CodecTest, WrongDirectionIsRefused) {
    Sink sink;
    Bytes buf(16);
    void *w = c().openWriter(&sink, &sinkOps);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(c().ops->Read(w, buf.data(), buf.size()), -1);
    EXPECT_EQ(c().status(), c().badStm);
    c().ops->Close(w);

    const Bytes z = compress(c(), payload(100));
    Source src;
    src.data = &z;
    void *r = c().openReader(&src, &sourceOps);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(c().ops->Write(r, buf.data(), buf.size()), -1);
    EXPECT_EQ(c().status(), c().badStm);
    EXPECT_EQ(c().ops->Finish(r), -1);
    EXPECT_EQ(c().status(), c().badStm);
    c().ops->Close(r);

    // A reader needs Read below it, a writer Write.
    EXPECT_EQ(c().openReader(&sink, &sinkOps), nullptr);
    EXPECT_EQ(c().status(), c().badStm);
    EXPECT_EQ(c().openWriter(&src, &sourceOps), nullptr);
    EXPECT_EQ(c().status(), c().badStm);
}

} // namespace codec
