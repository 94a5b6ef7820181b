/*
 * Checks the zlib codec by round trips in memory, by its error texts and by real dumps.
 * deflateWith writes through a sink and inflateWith reads the result back with options of its own,
 * returning the bytes and, through last, how reading ended, so a test can tell a full decode from
 * one that stopped on an error. The shared codec cases run on the same zlibCodec entry that the
 * garbage test uses.
 */
#include "kelvra/io/zlibstm.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "codec_cases.h"
#include "kelvra/io/stm.h"
#include "run.h"

using codec::Bytes;
using codec::Codec;

namespace {

const Codec zlibCodec{
    "zlib",
    [](void *s, const StmOps *ops) { return Zlib_InflateOpen(s, ops, nullptr); },
    [](void *s, const StmOps *ops) { return Zlib_DeflateOpen(s, ops, nullptr); },
    Zlib_StmOps,
    [] { return Zlib_GetErrStat(); },
    -2,
    -1,
};

using codec::CodecTest;
INSTANTIATE_TEST_SUITE_P(Zlib, CodecTest, ::testing::Values(zlibCodec));

Bytes deflateWith(const ZlibDeflateOpts &opts, const Bytes &data) {
    codec::Sink sink;
    void *w = Zlib_DeflateOpen(&sink, &codec::sinkOps, &opts);
    EXPECT_NE(w, nullptr);
    EXPECT_EQ(Zlib_Write(w, data.data(), data.size()), int64_t(data.size()));
    EXPECT_EQ(Zlib_Finish(w), 0);
    Zlib_Close(w);
    return sink.out;
}

Bytes inflateWith(const ZlibInflateOpts &opts, const Bytes &z, int64_t *last) {
    codec::Source src;
    src.data = &z;
    void *r = Zlib_InflateOpen(&src, &codec::sourceOps, &opts);
    EXPECT_NE(r, nullptr);
    Bytes out(1 << 16), got;
    int64_t n;
    while ((n = Zlib_Read(r, out.data(), out.size())) > 0)
        got.insert(got.end(), out.begin(), out.begin() + n);
    *last = n;
    Zlib_Close(r);
    return got;
}

TEST(Zlib, EveryWrapperFormatRoundTrips) {
    const Bytes data = codec::payload(50000);
    struct {
        int32_t format;
        // 0x78 is the zlib header's first byte for deflate with a 32 KiB window, which the 15
        // window bits ask for. Raw deflate has no header, so its 0 is a filler that is not
        // compared. Format 7 has to start as gzip does.
        uint8_t firstByte; // what the wrapper writes first
    } cases[] = {{ZFMT_GZIP, 0x1f}, {ZFMT_ZLIB, 0x78}, {ZFMT_DEFLATE, 0}, {7, 0x1f}};
    for (auto [format, firstByte] : cases) {
        SCOPED_TRACE("format " + std::to_string(format));
        Bytes z = deflateWith({9, 15, format, 0}, data);
        if (format != ZFMT_DEFLATE) {
            EXPECT_EQ(z.at(0), firstByte);
        }
        int64_t last;
        EXPECT_TRUE(inflateWith({15, format, 0}, z, &last) == data);
        EXPECT_EQ(last, 0);
    }
    // Out-of-range window bits and levels are clamped, not rejected.
    int64_t last;
    EXPECT_TRUE(inflateWith({-3, ZFMT_GZIP, 1}, deflateWith({42, 99, ZFMT_GZIP, 1}, data), &last) ==
                data);
}

TEST(Zlib, TrailingGarbageAfterAMemberIsADataError) {
    const Bytes data = codec::payload(1000);
    Bytes z = fx::concat({codec::compress(zlibCodec, data), Bytes{'j', 'u', 'n', 'k'}});
    codec::Drain d = codec::drain(zlibCodec, z);
    // The member's 1000 bytes are delivered before the error, which is met only where another
    // header would start.
    EXPECT_TRUE(d.out == data);
    EXPECT_EQ(d.last, -1);
    EXPECT_EQ(d.status, -3);
}

TEST(Zlib, ErrorStrings) {
    struct {
        // A code can carry a second number in its high 32 bits. With -1 in the low half and EACCES
        // above it, the text is the system's for EACCES; a plain -1 has all ones above and stays
        // "I/O error". In the same way -2 with 1 above it reads "Stream error", not "Bad stream
        // operation".
        int64_t code;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {-1, "I/O error"},
        {-2, "Bad stream operation"},
        {-3, "Data error"},
        {-4, "Memory allocation failure"},
        {-5, "Buffer error"},
        {-6, "Zlib version error"},
        {1, "Unknown Zlib error"},
        {-7, "Unknown Zlib error"},
        {int64_t(uint64_t(EACCES) << 32 | 0xffffffffu), std::strerror(EACCES)},
        {int64_t(uint64_t(1) << 32 | 0xfffffffeu), "Stream error"},
    };
    for (auto [code, text] : cases) EXPECT_STREQ(Zlib_ErrorString(code), text) << code;
}

// Real dumps decode in full to the sizes their manifest lists.
TEST(Zlib, RealDumpsDecodeCompletely) {
    const std::filesystem::path dir = KELVRA_TEST_DATA_DIR;
    if (!std::filesystem::exists(dir)) FX_MISSING_DATA(dir);
    struct {
        const char *name;
        uint64_t size;
    } cases[] = {
        {"rrc01.updates.20241001.0055.gz", 15241245},
        {"updates.20000325.0345.gz", 151804},
        {"bview.64k_stream_overflow.gz", 70710},
    };
    for (auto [name, size] : cases) {
        SCOPED_TRACE(name);
        Fildes fd = Sys_Fopen((dir / name).c_str(), FM_READ);
        ASSERT_NE(fd, -1);
        void *r = Zlib_InflateOpen(Stm_FildesHandle(fd), Stm_FildesOps, nullptr);
        ASSERT_NE(r, nullptr);
        Bytes buf(1 << 16);
        uint64_t total = 0;
        int64_t n;
        while ((n = Zlib_Read(r, buf.data(), buf.size())) > 0) total += uint64_t(n);
        // Without this check a fault after the last byte would go unseen, since total would
        // already be right.
        EXPECT_EQ(n, 0);
        EXPECT_EQ(total, size);
        // Zlib_Tell counts compressed input, not the decoded bytes in total, so this shows that
        // the whole file was taken in.
        EXPECT_EQ(uint64_t(Zlib_Tell(r)), std::filesystem::file_size(dir / name));
        Zlib_Close(r);
    }
}

} // namespace
