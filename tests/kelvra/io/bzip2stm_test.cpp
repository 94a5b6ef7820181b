/*
 * Runs the shared CodecTest cases on the serial bzip2 module and adds checks of what is particular
 * to bzip2. A single table of entry points serves both the shared suite and the compress and drain
 * helpers used here. The added tests damage a compressed stream and look at the resulting codes,
 * try non-default options in both directions, and compare the error texts. The last test decodes
 * real dump files through a file descriptor instead of memory.
 */
#include "kelvra/io/bzip2stm.h"

#include <filesystem>

#include "codec_cases.h"
#include "kelvra/io/stm.h"
#include "run.h"

using codec::Bytes;
using codec::Codec;
using codec::CodecTest;

namespace {

// Null options select the defaults for both directions. The last two values are the statuses the
// shared cases expect for wrong-direction use and for a failure of the underlying stream.
const Codec bzip2Codec{
    "bzip2",
    [](void *s, const StmOps *ops) { return Bzip2_OpenDecompress(s, ops, nullptr); },
    [](void *s, const StmOps *ops) { return Bzip2_OpenCompress(s, ops, nullptr); },
    Bzip2_StmOps,
    [] { return int64_t(Bzip2_GetErrStat()); },
    BZIP2_EBADSTM,
    -6,
};

INSTANTIATE_TEST_SUITE_P(Bzip2, CodecTest, ::testing::Values(bzip2Codec));

TEST(Bzip2, FailuresCarryTheirOwnCodes) {
    const Bytes data = codec::payload(200000);
    const Bytes z = codec::compress(bzip2Codec, data);

    Bytes cut(z.begin(), z.begin() + std::ptrdiff_t(z.size() / 2));
    EXPECT_EQ(codec::drain(bzip2Codec, cut).status, -7) << "truncated";

    Bytes badMagic = z;
    badMagic[1] = 'X';
    EXPECT_EQ(codec::drain(bzip2Codec, badMagic).status, -5);

    // Which check first notices the flipped bit depends on the data, so a data error and a magic
    // mismatch are both accepted, but not a truncated end.
    Bytes badBlock = z;
    badBlock[z.size() / 2] ^= 0x10;
    int64_t st = codec::drain(bzip2Codec, badBlock).status;
    EXPECT_TRUE(st == -4 || st == -5) << st;
}

TEST(Bzip2, OptionsAreNormalisedAndTheSmallDecoderWorks) {
    const Bytes data = codec::payload(150000);
    codec::Sink sink;
    // Block size 0 means 9; a one-byte buffer toward the sink still works.
    const Bzip2CompressOpts copts{0, 0, 1, 0};
    void *w = Bzip2_OpenCompress(&sink, &codec::sinkOps, &copts);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Bzip2_Write(w, data.data(), data.size()), int64_t(data.size()));
    EXPECT_EQ(Bzip2_Finish(w), 0);
    EXPECT_EQ(Bzip2_Finish(w), 0) << "finishing twice is harmless";
    Bzip2_Close(w);
    ASSERT_GE(sink.out.size(), 4u);
    // The fourth byte of a bzip2 header is the block size digit, so it shows what the 0 became.
    EXPECT_EQ(sink.out[3], '9');

    codec::Source src;
    src.data = &sink.out;
    const Bzip2DecompressOpts dopts{1, 1, 0};
    void *r = Bzip2_OpenDecompress(&src, &codec::sourceOps, &dopts);
    ASSERT_NE(r, nullptr);
    // One byte more than the data: the read must stop at the true end and return the shorter
    // count. The spare byte is dropped before comparing.
    Bytes out(data.size() + 1);
    EXPECT_EQ(Bzip2_Read(r, out.data(), out.size()), int64_t(data.size()));
    out.pop_back();
    EXPECT_TRUE(out == data);
    Bzip2_Close(r);
}

TEST(Bzip2, ErrorStrings) {
    // Codes beyond the known negative range, and a positive one such as 4, share the text for
    // unknown errors.
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {65535, "Bad stream operation"},
        {-1, "Sequence error"},
        {-2, "Invalid parameter"},
        {-3, "Memory allocation failure"},
        {-4, "Data integrity error"},
        {-5, "Stream magic number mismatch"},
        {-6, "I/O error"},
        {-7, "Unexpected compressed stream end"},
        {-8, "Output buffer full"},
        {-9, "Bzip2 library configuration error"},
        {-10, "Unknown BZ2 error"},
        {4, "Unknown BZ2 error"},
    };
    for (auto [code, text] : cases) EXPECT_STREQ(Bzip2_ErrorString(code), text) << code;
}

// Only the number of decoded bytes is kept, not the bytes, as a dump can grow to many megabytes.
struct Decoded {
    uint64_t size = 0;
    int64_t last = 0;
    int status = 0;
};

Decoded decodeFile(const std::filesystem::path &path) {
    Decoded d;
    Fildes fd = Sys_Fopen(path.c_str(), FM_READ);
    EXPECT_NE(fd, -1);
    void *r = Bzip2_OpenDecompress(Stm_FildesHandle(fd), Stm_FildesOps, nullptr);
    EXPECT_NE(r, nullptr);
    Bytes buf(1 << 16);
    while ((d.last = Bzip2_Read(r, buf.data(), buf.size())) > 0) d.size += uint64_t(d.last);
    d.status = Bzip2_GetErrStat();
    // Nothing else here closes the descriptor: closing the reader also closes the stream below it.
    Bzip2_Close(r);
    return d;
}

TEST(Bzip2, RealDumps) {
    const std::filesystem::path dir = KELVRA_TEST_DATA_DIR;
    if (!std::filesystem::exists(dir)) FX_MISSING_DATA(dir);

    Decoded full = decodeFile(dir / "updates.20161101.0000.bz2");
    EXPECT_EQ(full.last, 0);
    EXPECT_EQ(full.size, 315714u);

    // Cut without its end marker: what decodes is delivered, then the fault.
    Decoded cut = decodeFile(dir / "rib6.20151101.0600_firstMB.bz2");
    EXPECT_EQ(cut.last, -1);
    EXPECT_EQ(cut.status, -7);
    EXPECT_GT(cut.size, 12000000u);
}

} // namespace
