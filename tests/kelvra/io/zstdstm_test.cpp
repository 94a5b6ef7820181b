/*
 * Registers the zstd stream with the shared codec suite, then tests what belongs to zstd alone:
 * skippable frames and its own fault codes and words. Both tests build their input by compressing
 * with zstdCodec, splicing or cutting the bytes, and draining the result through the same Codec
 * record.
 */
#include "kelvra/io/zstdstm.h"

#include "codec_cases.h"
#include "kelvra/io/stm.h"

using codec::Bytes;
using codec::Codec;
using codec::CodecTest;

namespace {

const Codec zstdCodec{
    "zstd",
    [](void *s, const StmOps *ops) { return Zstd_OpenDecompress(s, ops, nullptr); },
    [](void *s, const StmOps *ops) { return Zstd_OpenCompress(s, ops, nullptr); },
    Zstd_StmOps,
    [] { return int64_t(Zstd_GetErrStat()); },
    ZSTDERR_BADSTM,
    ZSTDERR_IO,
};

INSTANTIATE_TEST_SUITE_P(Zstd, CodecTest, ::testing::Values(zstdCodec));

// A skippable frame: magic 0x184D2A5?, little-endian length, payload.
Bytes skippable(uint8_t nibble, const Bytes &payload) {
    // The magic goes out low byte first, so the nibble lands in the first byte: 15 gives 5F 2A 4D
    // 18. A nibble above 15 would spoil the magic.
    Bytes b = {uint8_t(0x50 | nibble), 0x2A, 0x4D, 0x18};
    // A payload of 300 bytes is 0x12C, written as 2C 01 00 00.
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(payload.size() >> (8 * i)));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(Zstd, SkippableFramesArePassedOverAnywhere) {
    const Bytes a = codec::payload(70000, 1), b = codec::payload(30000, 2);
    const Bytes za = codec::compress(zstdCodec, a), zb = codec::compress(zstdCodec, b);
    const Bytes meta(300, 0xEE);
    // Five bytes are fewer than the eight of a skippable header, so a header cannot arrive in one
    // chunk.
    for (size_t chunk : {size_t(SIZE_MAX), size_t(5)}) {
        codec::Drain d = codec::drain(
            zstdCodec,
            fx::concat({skippable(0, meta), za, skippable(15, {}), zb, skippable(3, meta)}), 4096,
            chunk);
        EXPECT_EQ(d.last, 0);
        EXPECT_TRUE(d.out == fx::concat({a, b}));
    }
    // Only skippable frames: no data, and no fault either.
    codec::Drain none = codec::drain(zstdCodec, skippable(1, meta));
    EXPECT_EQ(none.last, 0);
    EXPECT_TRUE(none.out.empty());
}

TEST(Zstd, FaultsCarryTheirOwnCodesAndWords) {
    const Bytes data = codec::payload(100000, 3);
    const Bytes z = codec::compress(zstdCodec, data);
    Bytes cut(z.begin(), z.begin() + std::ptrdiff_t(z.size() / 2));
    EXPECT_EQ(codec::drain(zstdCodec, cut).status, ZSTDERR_TRUNC);
    // The appended bytes begin with no known magic, so the fault comes where a second frame would
    // start.
    Bytes garbage = fx::concat({z, Bytes{'x', 'y', 'z', 'w', 1, 2, 3, 4}});
    codec::Drain g = codec::drain(zstdCodec, garbage);
    EXPECT_TRUE(g.out == data) << "the sound frame comes before the fault";
    EXPECT_EQ(g.last, -1);
    EXPECT_STREQ(Zstd_ErrorString(int(g.status)), "Unknown frame descriptor");
    EXPECT_STREQ(Zstd_ErrorString(ZSTDERR_TRUNC), "Unexpected end of compressed data");
    EXPECT_STREQ(Zstd_ErrorString(ZSTDERR_IO), "I/O error");
}

} // namespace
