/*
 * Puts the xz codec through the shared codec cases, then checks its options, its error texts and a
 * real dump. xzWith compresses into a memory sink and unxzWith decodes from a memory source, so
 * the option tests can change a setting on either side, or a byte in between, and look at the
 * bytes, the last read result and the status. The dump test instead reads an xz and a gzip file
 * through descriptors, in step.
 */
#include "kelvra/io/xzstm.h"

#include <filesystem>

#include "codec_cases.h"
#include "kelvra/io/stm.h"
#include "kelvra/io/zlibstm.h"
#include "run.h"

using codec::Bytes;
using codec::Codec;
using codec::CodecTest;

namespace {

const Codec xzCodec{
    "xz",
    [](void *s, const StmOps *ops) { return Xz_OpenDecompress(s, ops, nullptr); },
    [](void *s, const StmOps *ops) { return Xz_OpenCompress(s, ops, nullptr); },
    Xz_StmOps,
    [] { return int64_t(Xz_GetErrStat()); },
    XZ_EBADSTM,
    XZ_EIO,
};

INSTANTIATE_TEST_SUITE_P(Xz, CodecTest, ::testing::Values(xzCodec));

Bytes xzWith(const XzCompressOpts &opts, const Bytes &data) {
    codec::Sink sink;
    void *w = Xz_OpenCompress(&sink, &codec::sinkOps, &opts);
    EXPECT_NE(w, nullptr);
    if (!w) return {};
    EXPECT_EQ(Xz_Write(w, data.data(), data.size()), int64_t(data.size()));
    EXPECT_EQ(Xz_Finish(w), 0);
    Xz_Close(w);
    return sink.out;
}

codec::Drain unxzWith(const XzDecompressOpts &opts, const Bytes &z) {
    codec::Drain d;
    codec::Source src;
    src.data = &z;
    void *r = Xz_OpenDecompress(&src, &codec::sourceOps, &opts);
    EXPECT_NE(r, nullptr);
    if (!r) return d;
    Bytes buf(4096);
    while ((d.last = Xz_Read(r, buf.data(), buf.size())) > 0)
        d.out.insert(d.out.end(), buf.begin(), buf.begin() + d.last);
    // The status is taken before Close, so that closing cannot change what the last read left.
    d.status = Xz_GetErrStat();
    Xz_Close(r);
    return d;
}

TEST(Xz, DecoderOptions) {
    const Bytes a = codec::payload(20000, 1), b = codec::payload(20000, 2);
    const Bytes both = fx::concat({codec::compress(xzCodec, a), codec::compress(xzCodec, b)});
    constexpr uint64_t noLimit = UINT64_MAX;

    // The input holds two streams of 20000 bytes each, but only the first comes out, and the read
    // after it gives 0, not an error for the unread rest.
    codec::Drain single = unxzWith({noLimit, 1, 0, 0, 0}, both);
    EXPECT_EQ(single.last, 0);
    EXPECT_TRUE(single.out == a) << "the single-stream flag stops after the first stream";

    codec::Drain tight = unxzWith({1024, 0, 0, 0, 0}, both);
    EXPECT_EQ(tight.last, -1);
    EXPECT_EQ(tight.status, 6) << "memory usage limit";

    // A damaged check fails unless checks are ignored.
    Bytes z = codec::compress(xzCodec, a);
    Bytes badCheck = z;
    // Counting back from the end: 12 bytes of stream footer, 8 of index fields and padding, 4 of
    // the index's own CRC32, and 1 more to land on the last byte of the block's check. The
    // compressed data stays whole, which is why ignoring the check still gives all of a.
    badCheck[z.size() - 12 - 8 - 4 - 1] ^= 1; // inside the CRC32 before the index
    EXPECT_EQ(unxzWith({noLimit, 0, 0, 0, 0}, badCheck).last, -1);
    codec::Drain ignored = unxzWith({noLimit, 0, 1, 0, 0}, badCheck);
    EXPECT_EQ(ignored.last, 0);
    EXPECT_TRUE(ignored.out == a);
}

TEST(Xz, EncoderOptions) {
    const Bytes data = codec::payload(30000);
    // The check id lands in the stream flags (byte 7 of the header).
    struct {
        // The ids are those of the xz format: 0 none, 1 CRC32, 4 CRC64, 10 SHA-256.
        int32_t check;
        uint8_t flag;
    } checks[] = {{0, 0}, {1, 1}, {4, 4}, {10, 10}};
    for (auto [check, flag] : checks) {
        Bytes z = xzWith({3, 0, check, 0}, data);
        ASSERT_GT(z.size(), 8u);
        EXPECT_EQ(z[7], flag);
        EXPECT_TRUE(unxzWith({UINT64_MAX, 0, 0, 0, 0}, z).out == data);
    }
    // Preset above 9 is capped; extreme still decodes the same.
    EXPECT_TRUE(unxzWith({UINT64_MAX, 0, 0, 0, 0}, xzWith({99, 1, 1, 0}, data)).out == data);
}

TEST(Xz, ErrorStrings) {
    struct {
        int code;
        const char *text;
    } cases[] = {
        {-3, "Unknown error"},
        {-2, "I/O error"},
        {-1, "Bad stream operation"},
        {0, "Success"},
        {1, "Unknown error"},
        {3, "Cannot calculate the integrity check"},
        {5, "Memory allocation failure"},
        {6, "Memory usage limit was reached"},
        {7, "Unrecognized file format"},
        {8, "Invalid or unsupported options"},
        {9, "Data is corrupt"},
        {10, "No progress is possible"},
        {11, "Programming error"},
        {12, "Unknown error"},
    };
    for (auto [code, text] : cases) EXPECT_STREQ(Xz_ErrorString(code), text) << code;
}

// The recompressed dump holds exactly the bytes of its gzip original.
TEST(Xz, RealDumpMatchesItsGzipOriginal) {
    const std::filesystem::path dir = KELVRA_TEST_DATA_DIR;
    if (!std::filesystem::exists(dir)) FX_MISSING_DATA(dir);

    Fildes fx = Sys_Fopen((dir / "updates.20160811.1600.xz").c_str(), FM_READ);
    Fildes fg = Sys_Fopen((dir / "updates.20160811.1600.gz").c_str(), FM_READ);
    ASSERT_NE(fx, -1);
    ASSERT_NE(fg, -1);
    void *x = Xz_OpenDecompress(Stm_FildesHandle(fx), Stm_FildesOps, nullptr);
    void *g = Zlib_InflateOpen(Stm_FildesHandle(fg), Stm_FildesOps, nullptr);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(g, nullptr);
    Bytes bx(100000), bg(100000);
    uint64_t total = 0;
    // With full reads, 2433383 bytes make 24 turns of 100000, one of 33383 and a last one of 0.
    // The counts are compared on each turn, so the test also fails if one reader returns a short
    // piece where the other fills the buffer.
    for (;;) {
        int64_t nx = Xz_Read(x, bx.data(), bx.size());
        int64_t ng = Zlib_Read(g, bg.data(), bg.size());
        ASSERT_EQ(nx, ng);
        if (nx <= 0) {
            // Two readers that fail with the same value would pass the comparison above; this
            // tells that case from the end.
            EXPECT_EQ(nx, 0);
            break;
        }
        ASSERT_EQ(std::memcmp(bx.data(), bg.data(), size_t(nx)), 0) << "at " << total;
        total += uint64_t(nx);
    }
    EXPECT_EQ(total, 2433383u);
    Xz_Close(x);
    Zlib_Close(g);
}

} // namespace
