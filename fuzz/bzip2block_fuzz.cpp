// The block decoder against libbz2: every span between two patterns of the
// input is decoded by both, and a block the decoder accepts must be one
// libbz2 accepts, with the same bytes. First byte: mode (bit 0: the first
// KiB of the rest is compressed here, with 100k blocks, then the second
// and third bytes place a flipped bit or a cut); otherwise the rest is
// taken as a compressed stream as it is.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvra/io/bzip2block.h"

#include "fuzz/bzip2cases.h"

namespace {

constexpr uint64_t BLOCK_MAGIC = 0x314159265359;
constexpr uint64_t EOS_MAGIC = 0x177245385090;

unsigned bitAt(const std::vector<uint8_t> &z, uint64_t pos) {
    return (z[pos / 8] >> (7 - pos % 8)) & 1;
}

struct BitOut {
    std::vector<uint8_t> out;
    unsigned n = 0;
    void bits(uint64_t v, unsigned k) {
        while (k--) {
            if (n % 8 == 0) out.push_back(0);
            if ((v >> k) & 1) out.back() |= uint8_t(0x80 >> (n % 8));
            n++;
        }
    }
};

// libbz2's bytes for the span as a stream of one block; false when it fails.
bool libbz2(const std::vector<uint8_t> &z, uint64_t start, uint64_t end, int level,
            std::vector<char> &out) {
    BitOut w;
    w.bits(0x425A68, 24);
    w.bits(uint64_t('0' + level), 8);
    for (uint64_t b = start; b < end; b++) w.bits(bitAt(z, b), 1);
    w.bits(EOS_MAGIC, 48);
    uint32_t crc = 0;
    for (uint64_t b = start + 48; b < start + 80; b++) crc = crc << 1 | bitAt(z, b);
    w.bits(crc, 32);
    out.resize(size_t(level) * 100000 * 2 + 1000);
    bz_stream bs{};
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) __builtin_trap();
    bs.next_in = reinterpret_cast<char *>(w.out.data());
    bs.avail_in = unsigned(w.out.size());
    bs.next_out = out.data();
    bs.avail_out = unsigned(out.size());
    int rc;
    while ((rc = BZ2_bzDecompress(&bs)) == BZ_OK && bs.avail_in && bs.avail_out) {
    }
    out.resize(out.size() - bs.avail_out);
    BZ2_bzDecompressEnd(&bs);
    return rc == BZ_STREAM_END;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    std::vector<uint8_t> input = fuzzbz2::Input(data, size);
    int level = input.size() >= 4 && input[3] >= '1' && input[3] <= '9' ? input[3] - '0' : 9;

    // Every pattern, true or false, closes the span of the block pattern
    // before it; the last span runs to the end of the input.
    std::vector<uint64_t> starts, ends;
    uint64_t w = 0, bits = uint64_t(input.size()) * 8;
    for (uint64_t bit = 0; bit < bits; bit++) {
        w = (w << 1 | bitAt(input, bit)) & 0xFFFFFFFFFFFF;
        if (bit < 47 || (w != BLOCK_MAGIC && w != EOS_MAGIC)) continue;
        if (starts.size() > ends.size()) ends.push_back(bit - 47);
        if (w == BLOCK_MAGIC) starts.push_back(bit - 47);
    }
    if (starts.size() > ends.size()) ends.push_back(bits);

    Bzip2blockWork work;
    std::vector<char> got, want;
    for (size_t i = 0; i < starts.size(); i++) {
        uint32_t crc = 0;
        if (!Bzip2block_Decode(input.data(), input.size(), starts[i], ends[i], level, work, got,
                               &crc))
            continue;
        if (!libbz2(input, starts[i], ends[i], level, want)) __builtin_trap();
        if (got.size() != want.size() || std::memcmp(got.data(), want.data(), got.size()) != 0)
            __builtin_trap();
    }
    return 0;
}
