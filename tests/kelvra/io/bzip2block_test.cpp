// The block decoder against libbz2, one block at a time: every block of
// the real dumps and of streams from bzip2 at each level, lbzip2 and
// pbzip2 decodes to libbz2's bytes; a flipped bit anywhere in a block, or
// a span cut or stretched, is refused or gives libbz2's bytes; a
// randomised block that libbz2 accepts is refused.
#include "kelvra/io/bzip2block.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "codec_cases.h"
#include "compress.h"
#include "fixture.h"
#include "run.h"

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CodecTest);

namespace {

using fx::Bytes;

constexpr uint64_t BLOCK_MAGIC = 0x314159265359;
constexpr uint64_t EOS_MAGIC = 0x177245385090;

uint64_t bitsAt(const Bytes &z, uint64_t pos, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++, pos++)
        v = v << 1 | (pos / 8 < z.size() ? (z[pos / 8] >> (7 - pos % 8)) & 1 : 0);
    return v;
}

void flipBit(Bytes &z, uint64_t pos) {
    z[pos / 8] ^= uint8_t(0x80 >> (pos % 8));
}

struct Span {
    uint64_t start, end; // bits: the start pattern, the next pattern
    int level;
};

// The blocks of each stream of `z`, between the patterns. None of these
// inputs holds a pattern by chance.
std::vector<Span> blocksOf(const Bytes &z) {
    std::vector<Span> spans;
    uint64_t w = 0, open = UINT64_MAX;
    int level = 0;
    for (uint64_t bit = 0; bit < z.size() * 8; bit++) {
        w = (w << 1 | bitsAt(z, bit, 1)) & 0xFFFFFFFFFFFF;
        if (bit < 47) continue;
        const uint64_t at = bit - 47;
        if (w != BLOCK_MAGIC && w != EOS_MAGIC) continue;
        if (open != UINT64_MAX) spans.push_back({open, at, level});
        open = UINT64_MAX;
        if (w == BLOCK_MAGIC) {
            if (at % 8 == 0 && at >= 32 && bitsAt(z, at - 32, 24) == 0x425A68) // "BZh"
                level = int(bitsAt(z, at - 8, 8)) - '0';
            open = at;
        }
    }
    return spans;
}

struct BitOut {
    Bytes out;
    unsigned n = 0;
    void bit(unsigned b) {
        if (n % 8 == 0) out.push_back(0);
        if (b) out.back() |= uint8_t(0x80 >> (n % 8));
        n++;
    }
    void bits(uint64_t v, unsigned k) {
        while (k--) bit(unsigned(v >> k) & 1);
    }
};

// libbz2's bytes for the span, decoded as a stream of one block whose
// combined CRC is the block's stored one; nullopt when libbz2 fails. With
// `partial`, the bytes it gave before failing.
std::optional<Bytes> libbz2(const Bytes &z, Span s, Bytes *partial = nullptr) {
    BitOut w;
    w.bits(0x425A68, 24);
    w.bits(uint64_t('0' + s.level), 8);
    for (uint64_t b = s.start; b < s.end; b++) w.bit(unsigned(bitsAt(z, b, 1)));
    w.bits(EOS_MAGIC, 48);
    w.bits(bitsAt(z, s.start + 48, 32), 32);
    bz_stream bs{};
    EXPECT_EQ(BZ2_bzDecompressInit(&bs, 0, 0), BZ_OK);
    Bytes out(size_t(s.level) * 100000 * 2 + 1000);
    bs.next_in = reinterpret_cast<char *>(w.out.data());
    bs.avail_in = unsigned(w.out.size());
    bs.next_out = reinterpret_cast<char *>(out.data());
    bs.avail_out = unsigned(out.size());
    int rc;
    while ((rc = BZ2_bzDecompress(&bs)) == BZ_OK && bs.avail_in && bs.avail_out) {
    }
    out.resize(out.size() - bs.avail_out);
    BZ2_bzDecompressEnd(&bs);
    if (partial) *partial = out;
    if (rc != BZ_STREAM_END) return std::nullopt;
    return out;
}

std::optional<Bytes> ours(const Bytes &z, Span s) {
    static Bzip2blockWork work; // reused, as a worker does
    std::vector<char> out;
    uint32_t crc = 0;
    if (!Bzip2block_Decode(z.data(), z.size(), s.start, s.end, s.level, work, out, &crc))
        return std::nullopt;
    EXPECT_EQ(crc, bitsAt(z, s.start + 48, 32));
    return Bytes(out.begin(), out.end());
}

// Data that takes the decoder through all its paths: text-like records,
// skewed bytes (codes longer than a table lookup), runs of every length
// (the 4-byte runs and their counts), long zero runs, random bytes.
Bytes mixed(size_t textBytes) {
    Bytes d = codec::payload(textBytes, 5);
    uint32_t x = 7;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    for (int i = 0; i < 20000; i++) d.push_back(uint8_t(std::countl_zero(next() | 1) * 7));
    for (int len = 1; len <= 600; len += 7) d.insert(d.end(), size_t(len), uint8_t(len));
    d.insert(d.end(), 70000, 0);
    for (int i = 0; i < 3000; i++) d.push_back(uint8_t(next() >> 24));
    return d;
}

void expectEveryBlockAsLibbz2(const Bytes &z, const std::string &what) {
    SCOPED_TRACE(what);
    std::vector<Span> spans = blocksOf(z);
    ASSERT_FALSE(spans.empty());
    for (const Span &s : spans) {
        std::optional<Bytes> want = libbz2(z, s);
        ASSERT_TRUE(want.has_value()) << "block at bit " << s.start;
        std::optional<Bytes> got = ours(z, s);
        ASSERT_TRUE(got.has_value()) << "a sound block refused, at bit " << s.start;
        EXPECT_TRUE(*got == *want) << "block at bit " << s.start;
    }
}

TEST(Bzip2Block, EveryBlockOfTheDumpsDecodesAsLibbz2) {
    for (const auto &e : std::filesystem::directory_iterator(KELVRA_TEST_DATA_DIR)) {
        if (e.path().extension() != ".bz2") continue;
        std::string s = fx::readFile(e.path().string());
        expectEveryBlockAsLibbz2(Bytes(s.begin(), s.end()), e.path().filename().string());
    }
}

TEST(Bzip2Block, EveryBlockOfTheCompressorsDecodesAsLibbz2) {
    const Bytes data = mixed(250000);
    for (int level = 1; level <= 9; level++) {
        std::string cmd = "bzip2 -c -" + std::to_string(level);
        Bytes z = fx::viaTool(cmd, data);
        ASSERT_FALSE(z.empty()) << cmd;
        expectEveryBlockAsLibbz2(z, cmd);
    }
    // Blocks of a few bytes, whose CRC is taken a byte at a time.
    for (size_t n : {1, 3, 63, 64, 65}) {
        const Bytes tiny(data.begin(), data.begin() + std::ptrdiff_t(n));
        expectEveryBlockAsLibbz2(fx::viaTool("bzip2 -c", tiny), std::to_string(n) + " bytes");
    }
    for (const char *cmd :
         {"lbzip2 -n 2 -1", "lbzip2 -n 2 -9", "pbzip2 -p2 -1 -c", "pbzip2 -p2 -c"}) {
        Bytes z = fx::viaTool(cmd, data);
        if (z.empty()) GTEST_SKIP() << cmd << " is not installed (scripts/dev deps)";
        expectEveryBlockAsLibbz2(z, cmd);
    }
}

// One small block of every kind of content.
struct Small {
    Bytes z;
    Span s;
};
const Small &small() {
    static const Small b = [] {
        Small r;
        Bytes d = codec::payload(1500, 3);
        for (int len = 1; len <= 300; len += 37) d.insert(d.end(), size_t(len), uint8_t(len));
        for (int i = 0; i < 400; i++) d.push_back(uint8_t(i * i >> 3));
        r.z = fx::viaTool("bzip2 -c -1", d);
        std::vector<Span> spans = blocksOf(r.z);
        EXPECT_EQ(spans.size(), 1u);
        r.s = spans.at(0);
        return r;
    }();
    return b;
}

// Where libbz2 refuses, the decoder must too; where both accept, the
// bytes must agree (a flip it accepts, libbz2 decodes the same).
TEST(Bzip2Block, AFlippedBitAnywhereIsRefusedOrDecodedAsLibbz2) {
    const Small &b = small();
    ASSERT_TRUE(ours(b.z, b.s).has_value());
    const uint64_t bits = b.s.end - b.s.start;
    // The parts every flip of which both must refuse; the rest of the block
    // (tables, selectors, code lengths, symbols) is swept bit by bit.
    const struct {
        const char *part;
        uint64_t from, to;
    } refused[] = {
        {"start pattern", 0, 48},
        {"block CRC", 48, 80},
        {"last symbols", bits - 8, bits},
    };
    int accepted = 0;
    for (uint64_t off = 0; off < bits; off++) {
        Bytes z = b.z;
        flipBit(z, b.s.start + off);
        std::optional<Bytes> want = libbz2(z, b.s);
        std::optional<Bytes> got = ours(z, b.s);
        if (!want) {
            EXPECT_FALSE(got.has_value()) << "libbz2 refuses bit " << off;
        } else if (got) {
            EXPECT_TRUE(*got == *want) << "bit " << off;
        }
        for (const auto &r : refused) {
            if (off >= r.from && off < r.to) {
                EXPECT_FALSE(got.has_value()) << r.part << " " << off;
            }
        }
        accepted += got.has_value();
    }
    // An unused bit of the byte map or an unused selector may change.
    EXPECT_LT(accepted, int(bits / 20));
}

TEST(Bzip2Block, ASpanCutOrStretchedIsRefused) {
    const Small &b = small();
    for (int64_t delta : {-1, -7, -8, -48, 1, 8, 48}) {
        Span s = b.s;
        s.end = uint64_t(int64_t(s.end) + delta);
        EXPECT_FALSE(ours(b.z, s).has_value()) << delta;
        EXPECT_FALSE(libbz2(b.z, s).has_value()) << delta;
    }
    Span s = b.s;
    s.start += 1;
    EXPECT_FALSE(ours(b.z, s).has_value()) << "not at a start pattern";
    s = b.s;
    for (int level = 1; level <= 9; level++) {
        s.level = level; // this block fits every level
        EXPECT_TRUE(ours(b.z, s).has_value()) << level;
    }
    s.level = 0;
    EXPECT_FALSE(ours(b.z, s).has_value());
}

uint32_t crcOf(const Bytes &d) {
    uint32_t c = 0xFFFFFFFF;
    for (uint8_t byte : d) {
        c ^= uint32_t(byte) << 24;
        for (int k = 0; k < 8; k++) c = c & 0x80000000 ? c << 1 ^ 0x04C11DB7 : c << 1;
    }
    return ~c;
}

// Old compressors could mark a block as randomised: libbz2 then undoes a
// fixed pseudo-random sequence of flips, which the decoder does not do.
TEST(Bzip2Block, ARandomisedBlockIsRefused) {
    const Small &b = small();
    Bytes z = b.z;
    flipBit(z, b.s.start + 80);
    Bytes derandomised;
    EXPECT_FALSE(libbz2(z, b.s, &derandomised).has_value()) << "the stored CRC is the plain one";
    const uint32_t crc = crcOf(derandomised);
    for (int i = 0; i < 32; i++)
        if (bitsAt(z, b.s.start + 48 + uint64_t(i), 1) != ((crc >> (31 - i)) & 1))
            flipBit(z, b.s.start + 48 + uint64_t(i));
    std::optional<Bytes> want = libbz2(z, b.s);
    ASSERT_TRUE(want.has_value()) << "libbz2 accepts it with its CRC";
    EXPECT_FALSE(*want == *libbz2(b.z, b.s));
    EXPECT_FALSE(ours(z, b.s).has_value());
}

} // namespace
