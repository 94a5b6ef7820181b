// The parallel bzip2 decoder (with workers, or none) against the serial one: the same bytes, the
// same end or fault after them, the same status, on sound inputs of every
// block size and from the parallel compressors, on an input whose blocks
// hold the start pattern by chance, on concatenated and odd streams, and
// on inputs cut or with a flipped bit anywhere.
#include "kelvra/io/bzip2par.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "codec_cases.h"
#include "compress.h"
#include "kelvra/io/bzip2stm.h"
#include "run.h"

// Including codec_cases.h defines the CodecTest cases here too, but this file gives them no Codec
// to run on; GoogleTest would report the uninstantiated suite as a failure without this line.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CodecTest);

namespace {

using codec::Bytes;

// How one complete read went: the bytes delivered, the return value that ended the loop (0 at the
// end, negative on a fault) and the module's status at that point.
struct Result {
    Bytes out;
    int64_t last = 0;
    int status = 0;
};

// The reference result. The status call takes no handle, so it is read right after the loop,
// before closing the reader can affect it.
Result serial(const Bytes &z, size_t ask) {
    codec::Source src;
    src.data = &z;
    Result r;
    void *s = Bzip2_OpenDecompress(&src, &codec::sourceOps, nullptr);
    Bytes buf(ask);
    while ((r.last = Bzip2_Read(s, buf.data(), ask)) > 0)
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + r.last);
    r.status = Bzip2_GetErrStat();
    Bzip2_Close(s);
    return r;
}

// Same loop as serial(), but `chunk` limits how many compressed bytes the source gives per read.
// It also checks what a comparison of results can't show: a fault repeats on the next read, and
// closing the reader closes its source exactly once.
Result parallel(const Bytes &z, size_t ask, unsigned threads, size_t chunk = SIZE_MAX) {
    codec::Source src;
    src.data = &z;
    src.chunk = chunk;
    Result r;
    void *s = Bzip2par_Open(&src, &codec::sourceOps, threads);
    EXPECT_NE(s, nullptr);
    Bytes buf(ask);
    while ((r.last = Bzip2par_Read(s, buf.data(), ask)) > 0)
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + r.last);
    r.status = Bzip2par_GetErrStat();
    if (r.last < 0) {
        EXPECT_EQ(Bzip2par_Read(s, buf.data(), ask), -1) << "a fault is sticky";
    }
    Bzip2par_Close(s);
    EXPECT_EQ(src.closes, 1);
    return r;
}

void expectSame(const Bytes &z, const std::string &what, size_t ask = 65536) {
    SCOPED_TRACE(what);
    Result a = serial(z, ask);
    // No worker (0): the blocks decoded by the reading thread.
    for (unsigned threads : {0u, 1u, 4u}) {
        // With 0 and 1 workers the input arrives in pieces of at most 4093 bytes, so refills end
        // inside blocks; with 4 workers a read gets as much as it asks for.
        Result b = parallel(z, ask, threads, threads == 4 ? SIZE_MAX : 4093);
        EXPECT_EQ(a.last, b.last) << threads;
        EXPECT_EQ(a.status, b.status) << threads;
        EXPECT_EQ(a.out.size(), b.out.size()) << threads;
        EXPECT_TRUE(a.out == b.out) << threads;
    }
}

// `level` is the block size in units of 100000 bytes; the options left at 0 take their defaults.
Bytes packWith(const Bytes &data, int level) {
    codec::Sink sink;
    const Bzip2CompressOpts opts{level, 0, 0, 0};
    void *w = Bzip2_OpenCompress(&sink, &codec::sinkOps, &opts);
    EXPECT_EQ(Bzip2_Write(w, data.data(), data.size()), int64_t(data.size()));
    EXPECT_EQ(Bzip2_Finish(w), 0);
    Bzip2_Close(w);
    return sink.out;
}

// Built once and shared by the tests. Its 1200000 bytes make about a dozen blocks at level 1 but
// only two at level 9, so the sweep over levels covers both many small blocks and a few large
// ones.
const Bytes &sample() {
    static const Bytes b = codec::payload(1200000, 9);
    return b;
}

TEST(Bzip2Parallel, AgreesWithSerialOnEveryBlockSize) {
    for (int level = 1; level <= 9; level++)
        expectSame(packWith(sample(), level), "level " + std::to_string(level));
    // Small reads cross block boundaries inside one call.
    expectSame(packWith(sample(), 1), "small reads", 1000);
}

TEST(Bzip2Parallel, AgreesWithSerialOnParallelCompressorsOutput) {
    for (const char *cmd :
         {"lbzip2 -n 3 -1", "lbzip2 -n 2 -9", "pbzip2 -p3 -1 -c", "pbzip2 -p2 -c"}) {
        Bytes z = fx::viaTool(cmd, sample());
        // The skip leaves the whole test, so commands listed after a missing tool aren't tried,
        // while those before it have already been compared.
        if (z.empty()) GTEST_SKIP() << cmd << " is not installed (scripts/dev deps)";
        expectSame(z, cmd);
    }
}

// Blocks of long runs decode to fifty times their size, and the reader
// then keeps fewer of them in flight.
TEST(Bzip2Parallel, BlocksOfLongRunsAgreeWithSerial) {
    Bytes data = codec::payload(300000, 2);
    // The first run-length stage of bzip2 turns up to 259 equal bytes into 5, so these 12582912
    // zeros shrink to about 243000 bytes. That fills more than two level 1 blocks, each decoding
    // to some 5 MB.
    data.insert(data.begin() + 1000, size_t(12) << 20, 0);
    expectSame(packWith(data, 1), "runs");
}

// Every block of this data uses exactly the bytes whose map, as written
// in the block header, spells the start pattern 0x314159265359: so each
// block holds a false start 105 bits after its true one.
TEST(Bzip2Parallel, StartPatternInsideABlockIsJoinedToIt) {
    // The map first has 16 bits for the high nibbles in use, then 16 bits for each of those.
    // Nibbles 2, 3, 7, 9 and F give 0x3141; the low nibbles under 2 give 0x5926 and those under 3
    // give 0x5359. Adding or dropping a value breaks the pattern.
    const uint8_t alphabet[] = {0x21, 0x23, 0x24, 0x27, 0x2A, 0x2D, 0x2E, 0x31, 0x33,
                                0x36, 0x37, 0x39, 0x3B, 0x3C, 0x3F, 0x70, 0x90, 0xF0};
    Bytes data;
    uint32_t x = 5;
    while (data.size() < 1500000) {
        x = x * 1664525u + 1013904223u;
        uint8_t c = alphabet[(x >> 16) % sizeof(alphabet)];
        size_t n = data.size();
        // A fourth equal byte in a row would make bzip2 insert a count byte, which could lie
        // outside the alphabet and change the map.
        if (n >= 3 && data[n - 1] == c && data[n - 2] == c && data[n - 3] == c) continue;
        data.push_back(c);
    }
    Bytes z = packWith(data, 2);
    size_t patterns = 0;
    // Blocks start at any bit, not just on byte boundaries, so the search tries every bit offset,
    // reading each byte from its high bit down.
    for (size_t bit = 0; bit + 48 <= z.size() * 8; bit++) {
        uint64_t v = 0;
        for (size_t i = 0; i < 48; i++)
            v = v << 1 | ((z[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1);
        patterns += v == 0x314159265359;
    }
    // Rounded up: 1500000 bytes at level 2 give 8 blocks, so at least 15 patterns must be found, a
    // true and a false start for each block less one.
    size_t blocks = (data.size() + 199999) / 200000;
    ASSERT_GE(patterns, 2 * blocks - 1) << "the data must hold false starts";
    expectSame(z, "false starts");
    // expectSame() only shows that the decoders agree; this compares the output with the original
    // data.
    EXPECT_TRUE(parallel(z, 65536, 3).out == data);
}

TEST(Bzip2Parallel, ConcatenatedEmptyAndOddStreams) {
    const Bytes a = packWith(codec::payload(300000, 1), 1);
    const Bytes b = packWith(codec::payload(10, 2), 9);
    const Bytes empty = packWith({}, 9);
    struct {
        const char *name;
        Bytes z;
    } cases[] = {
        {"three streams", fx::concat({a, b, a})},
        {"empty streams between", fx::concat({empty, a, empty, empty, b})},
        {"only an empty stream", empty},
        {"nothing", {}},
        {"trailing garbage",
         fx::concat({a, Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!', '!', '!'}})},
        {"a cut header", fx::concat({a, Bytes{'B', 'Z'}})},
        {"a header without blocks", fx::concat({a, Bytes{'B', 'Z', 'h', '9'}})},
        {"a bad level",
         fx::concat({b, Bytes{'B', 'Z', 'h', '0', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}})},
    };
    // No case states its own outcome: whatever the serial decoder does with the input is what the
    // parallel one must do. The bad level case puts a block start pattern after the invalid digit,
    // so a search for patterns finds a block that no valid header covers.
    for (const auto &c : cases) expectSame(c.z, c.name);
}

TEST(Bzip2Parallel, CutAnywhereOrWithAFlippedBitGivesTheSerialResult) {
    const Bytes data = codec::payload(500000, 4);
    const Bytes z = fx::concat({packWith(data, 1), packWith(data, 2)});
    // The first cuts fall in or just after the 4-byte header, inside the 6-byte block pattern and
    // after the block checksum. The last ones fall around the stream's closing 10 bytes, an end
    // marker and a checksum, plus padding bits.
    for (size_t cut : {size_t(1), size_t(4), size_t(9), size_t(14), z.size() / 5, z.size() / 2,
                       z.size() - 1, z.size() - 4, z.size() - 6, z.size() - 10, z.size() - 11}) {
        expectSame(Bytes(z.begin(), z.begin() + std::ptrdiff_t(cut)),
                   "cut at " + std::to_string(cut));
    }
    uint32_t x = 11;
    for (int i = 0; i < 16; i++) {
        x = x * 1664525u + 1013904223u;
        size_t at = x % z.size();
        Bytes bad = z;
        // The top three bits of x choose the bit, 0 to 7. The fixed seed makes each run damage the
        // same places.
        bad[at] ^= uint8_t(1 << (x >> 29));
        expectSame(bad, "bit flipped in byte " + std::to_string(at));
    }
}

TEST(Bzip2Parallel, UnderlyingFailureComesAfterTheSameBytes) {
    const Bytes z = packWith(codec::payload(600000, 6), 1);
    for (size_t failAt : {size_t(0), size_t(100), z.size() / 2}) {
        SCOPED_TRACE(failAt);
        codec::Source s1, s2;
        s1.data = s2.data = &z;
        // Each reader needs its own source, since reading moves `pos` and the failure clears
        // `failAt`.
        s1.failAt = s2.failAt = failAt;
        Result a, b;
        Bytes buf(65536);
        void *r1 = Bzip2_OpenDecompress(&s1, &codec::sourceOps, nullptr);
        while ((a.last = Bzip2_Read(r1, buf.data(), buf.size())) > 0)
            a.out.insert(a.out.end(), buf.begin(), buf.begin() + a.last);
        a.status = Bzip2_GetErrStat();
        Bzip2_Close(r1);
        void *r2 = Bzip2par_Open(&s2, &codec::sourceOps, 3);
        while ((b.last = Bzip2par_Read(r2, buf.data(), buf.size())) > 0)
            b.out.insert(b.out.end(), buf.begin(), buf.begin() + b.last);
        b.status = Bzip2par_GetErrStat();
        Bzip2par_Close(r2);
        // Checked separately for both, because two readers that missed the failure and ended with
        // 0 would still agree.
        EXPECT_EQ(a.last, -1);
        EXPECT_EQ(b.last, -1);
        EXPECT_EQ(a.status, b.status);
        EXPECT_TRUE(a.out == b.out);
    }
}

} // namespace
