// One bzip2 block: Huffman-coded move-to-front symbols with zero runs
// (RUNA/RUNB, a bijective base-2 count), whose bytes are the last column
// of a sorted rotation matrix (the Burrows-Wheeler transform) of a text
// whose runs of 4 to 259 equal bytes were stored as 4 bytes and a count.
//
// The decoder runs in passes, each a tight loop of its own:
//  1. The symbols, through one lookup table per coding group for codes of
//     up to FAST_BITS bits (a canonical search for the longer ones), into
//     the transformed bytes, counting each byte value.
//  2. The link table: for the position p of each byte, the entry at the
//     byte's place in the sorted column holds p and the byte itself, so
//     that following the links (one load each) gives the text in order.
//  3. Following the chain into the byte buffer (free by then).
//  4. Undoing the 4-byte runs into the output, then the CRC over it.
// The checks are the ones libbz2 makes, in the same places, so that a
// block is accepted only when libbz2 would decode it to the same bytes.
#include "kelvra/io/bzip2block.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t BLOCK_MAGIC = 0x314159265359;
constexpr int MAX_GROUPS = 6;
constexpr int MAX_ALPHA = 258;
constexpr int MAX_CODE_LEN = 20;
constexpr int MAX_SELECTORS = 18002;
constexpr int GROUP_SIZE = 50;
constexpr int FAST_BITS = 10;
// A run of 21 RUNA/RUNB symbols is refused (it could not fit any block).
constexpr int MAX_RUN_SYMBOLS = 21;
// Bytes past a block's end that a short run may write.
constexpr size_t RUN_SLACK = 16;

uint64_t load64be(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

// MSB-first bits, kept left-aligned in a 64-bit word. The bits past the
// counted ones are the stream's own next bits (or zero past the end), so
// that a refill may OR a whole word over them.
class BitReader {
public:
    BitReader(const uint8_t *src, size_t len, uint64_t bit) : src_(src), len_(len) {
        pos_ = size_t(bit / 8);
        refill();
        buf_ <<= bit % 8;
        n_ -= unsigned(bit % 8);
    }
    // Room for a fast refill: 8 bytes to load.
    bool roomFor(size_t bytes) const { return pos_ + bytes + 8 <= len_; }
    void refillFast() {
        buf_ |= load64be(src_ + pos_) >> n_;
        pos_ += (63 - n_) >> 3;
        n_ |= 56;
    }
    void refill() {
        if (pos_ + 8 <= len_) [[likely]] {
            refillFast();
            return;
        }
        uint64_t w = 0;
        for (size_t i = 0; i < 8; i++) w = w << 8 | (pos_ + i < len_ ? src_[pos_ + i] : 0);
        buf_ |= w >> n_;
        pos_ += (63 - n_) >> 3;
        n_ |= 56;
    }
    unsigned have() const { return n_; }
    uint64_t peek() const { return buf_; } // left-aligned
    void skip(unsigned k) {
        buf_ <<= k;
        n_ -= k;
    }
    // k from 1 to 32
    uint32_t get(unsigned k) {
        if (n_ < k) refill();
        uint32_t v = uint32_t(buf_ >> (64 - k));
        skip(k);
        return v;
    }
    uint32_t bit() { return get(1); }
    // Bits consumed since src[0].
    uint64_t tell() const { return uint64_t(pos_) * 8 - n_; }

private:
    const uint8_t *src_;
    size_t len_;
    size_t pos_ = 0; // next byte to load
    uint64_t buf_ = 0;
    unsigned n_ = 0;
};

// The decoding tables of one coding group, for a prefix code with its
// codes assigned in canonical order (by length, then symbol), as libbz2
// assigns them. The code may be incomplete (lbzip2 writes such codes):
// libbz2 then refuses a block that holds one of the missing codes, as this
// does. An oversubscribed code, which libbz2 decodes its own way, is
// refused.
struct Huffman {
    // For the next FAST_BITS bits: symbol << 5 | length, or 0 when the code
    // is longer.
    uint16_t fast[1 << FAST_BITS];
    // For a longer code: the smallest length L whose bound (the codes
    // before the first code of length L + 1, as 20-bit prefixes) is above
    // the next 20 bits.
    uint32_t bound[MAX_CODE_LEN + 2];
    int32_t offset[MAX_CODE_LEN + 1]; // index in perm minus the first code
    uint16_t perm[MAX_ALPHA];

    // False when the lengths are oversubscribed.
    bool build(const uint8_t *len, int alphaSize) {
        int count[MAX_CODE_LEN + 1] = {};
        uint32_t kraft = 0;
        for (int i = 0; i < alphaSize; i++) {
            count[len[i]]++;
            kraft += uint32_t(1) << (MAX_CODE_LEN - len[i]);
        }
        if (kraft > uint32_t(1) << MAX_CODE_LEN) return false;
        int first[MAX_CODE_LEN + 2];
        int idx[MAX_CODE_LEN + 1];
        uint32_t code = 0;
        int at = 0;
        for (int l = 1; l <= MAX_CODE_LEN; l++) {
            first[l] = int(code);
            idx[l] = at;
            offset[l] = at - int(code);
            at += count[l];
            code += uint32_t(count[l]);
            bound[l] = code << (MAX_CODE_LEN - l);
            code <<= 1;
        }
        bound[MAX_CODE_LEN + 1] = UINT32_MAX;
        std::memset(fast, 0, sizeof fast);
        for (int s = 0; s < alphaSize; s++) {
            int l = len[s];
            int c = first[l]++;
            perm[idx[l]++] = uint16_t(s);
            if (l <= FAST_BITS) {
                int lo = c << (FAST_BITS - l), hi = (c + 1) << (FAST_BITS - l);
                uint16_t e = uint16_t(s << 5 | l);
                for (int k = lo; k < hi; k++) fast[k] = e;
            }
        }
        return true;
    }

    // The next symbol, or INVALID for a missing code; the reader must hold
    // at least 20 bits.
    static constexpr int INVALID = 0xFFFF;
    int decode(BitReader &in) const {
        uint64_t w = in.peek();
        unsigned e = fast[w >> (64 - FAST_BITS)];
        if (e) [[likely]] {
            in.skip(e & 31);
            return int(e >> 5);
        }
        uint32_t v = uint32_t(w >> (64 - MAX_CODE_LEN));
        int l = FAST_BITS + 1;
        while (v >= bound[l]) l++;
        if (l > MAX_CODE_LEN) [[unlikely]]
            return INVALID;
        in.skip(unsigned(l));
        return perm[offset[l] + int(v >> (MAX_CODE_LEN - l))];
    }
};

// CRC-32 of bzip2 (polynomial 0x04C11DB7, most significant bit first),
// eight bytes a step.
struct CrcTables {
    uint32_t t[8][256];
    constexpr CrcTables() : t{} {
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t c = b << 24;
            for (int k = 0; k < 8; k++) c = c & 0x80000000u ? c << 1 ^ 0x04C11DB7u : c << 1;
            t[0][b] = c;
        }
        for (int k = 1; k < 8; k++)
            for (int b = 0; b < 256; b++) t[k][b] = t[k - 1][b] << 8 ^ t[0][t[k - 1][b] >> 24];
    }
};
constexpr CrcTables crcTables;

// The CRC register `c` (not inverted) carried over `n` bytes.
uint32_t crcBytes(uint32_t c, const uint8_t *p, size_t n) {
    const auto &t = crcTables.t;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t hi =
            c ^ (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        c = t[7][hi >> 24] ^ t[6][hi >> 16 & 0xFF] ^ t[5][hi >> 8 & 0xFF] ^ t[4][hi & 0xFF] ^
            t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n; n--, p++) c = c << 8 ^ t[0][(c >> 24) ^ *p];
    return c;
}

#if defined(__x86_64__)
// x^k mod the polynomial.
constexpr uint64_t xPowMod(int k) {
    uint64_t r = 1;
    for (int i = 0; i < k; i++) {
        r <<= 1;
        if (r >> 32) r ^= 0x104C11DB7;
    }
    return r;
}

// With carry-less multiplication: the data, 16 bytes as one polynomial
// (first bit highest), is folded 64 bytes a step into four 128-bit
// remainders, multiplying each by x^512 (its two halves by x^576 and
// x^512 mod the polynomial) and adding the next 64 bytes; then the four
// into one, whose 16 bytes the table finishes. The initial register is
// added to the first 32 bits. `n` is at least 64.
[[gnu::target("pclmul,ssse3")]] inline __m128i loadBe(const uint8_t *q) {
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), swap);
}
[[gnu::target("pclmul,ssse3")]] inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}
[[gnu::target("pclmul,ssse3")]] uint32_t crcClmul(const uint8_t *p, size_t n) {
    const auto load = loadBe;
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i by512 = _mm_set_epi64x(int64_t(xPowMod(576)), int64_t(xPowMod(512)));
    const __m128i by128 = _mm_set_epi64x(int64_t(xPowMod(192)), int64_t(xPowMod(128)));
    __m128i a = _mm_xor_si128(load(p), _mm_set_epi32(-1, 0, 0, 0));
    __m128i b = load(p + 16), c = load(p + 32), d = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; n -= 64, p += 64) {
        a = fold(a, by512, load(p));
        b = fold(b, by512, load(p + 16));
        c = fold(c, by512, load(p + 32));
        d = fold(d, by512, load(p + 48));
    }
    __m128i x = fold(fold(fold(a, by128, b), by128, c), by128, d);
    for (; n >= 16; n -= 16, p += 16) x = fold(x, by128, load(p));
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), _mm_shuffle_epi8(x, swap));
    return crcBytes(crcBytes(0, rest, 16), p, n);
}
#endif

uint32_t blockCrc(const uint8_t *p, size_t n) {
#if defined(__x86_64__)
    static const bool clmul = __builtin_cpu_supports("pclmul");
    if (clmul && n >= 64) return ~crcClmul(p, n);
#endif
    return ~crcBytes(0xFFFFFFFFu, p, n);
}

// The move-to-front list, holding the byte values themselves.
struct Mtf {
    alignas(8) uint8_t list[256];
    // The byte at `i`, moved to the front: most moves are short, and done
    // on one or two words.
    uint8_t take(unsigned i) {
        if constexpr (std::endian::native == std::endian::little) {
            if (i < 16) [[likely]] {
                uint64_t lo, hi;
                std::memcpy(&lo, list, 8);
                std::memcpy(&hi, list + 8, 8);
                uint8_t c;
                if (i < 8) {
                    c = uint8_t(lo >> (8 * i));
                    uint64_t m = i == 7 ? ~uint64_t(0) : (uint64_t(1) << (8 * (i + 1))) - 1;
                    lo = (lo & ~m) | ((lo << 8) & m) | c;
                } else {
                    unsigned j = i - 8;
                    c = uint8_t(hi >> (8 * j));
                    uint64_t m = j == 7 ? ~uint64_t(0) : (uint64_t(1) << (8 * (j + 1))) - 1;
                    hi = (hi & ~m) | (((hi << 8) | (lo >> 56)) & m);
                    lo = lo << 8 | c;
                }
                std::memcpy(list, &lo, 8);
                std::memcpy(list + 8, &hi, 8);
                return c;
            }
        }
        uint8_t c = list[i];
        std::memmove(list + 1, list, i);
        list[0] = c;
        return c;
    }
};

struct Tables {
    Huffman group[MAX_GROUPS];
    uint8_t selector[MAX_SELECTORS];
};

// Pass 1. Decodes the symbols of groups into `bytes`; false on anything
// irregular. `nblock` receives the count.
template <bool Safe>
bool decodeGroup(BitReader &in, const Huffman &h, int eob, Mtf &mtf, uint8_t *bytes, uint32_t *freq,
                 size_t maxBlock, size_t &nblock, uint32_t &run, int &runSyms, bool &ended) {
    size_t nb = nblock;
    for (int i = 0; i < GROUP_SIZE; i++) {
        if (in.have() < MAX_CODE_LEN) {
            if constexpr (Safe)
                in.refill();
            else
                in.refillFast();
        }
        int sym = h.decode(in);
        if (sym <= 1) {
            run += uint32_t(sym + 1) << runSyms;
            if (++runSyms >= MAX_RUN_SYMBOLS) [[unlikely]]
                return false;
            continue;
        }
        if (run) {
            if (run > maxBlock - nb) [[unlikely]]
                return false;
            uint8_t c = mtf.list[0];
            if (run <= RUN_SLACK) {
                // Most runs are short: two stores, into the buffer's slack.
                const uint64_t w = 0x0101010101010101u * c;
                std::memcpy(bytes + nb, &w, 8);
                std::memcpy(bytes + nb + 8, &w, 8);
            } else {
                std::memset(bytes + nb, c, run);
            }
            freq[c] += run;
            nb += run;
            run = 0;
            runSyms = 0;
        }
        if (unsigned(sym - 1) >= unsigned(eob - 1)) [[unlikely]] {
            if (sym != eob) return false;
            ended = true;
            break;
        }
        if (nb >= maxBlock) [[unlikely]]
            return false;
        uint8_t c = mtf.take(unsigned(sym - 1));
        bytes[nb++] = c;
        freq[c]++;
    }
    nblock = nb;
    return true;
}

// The whole block into `work.bytes` (its transformed bytes); false when
// refused.
bool decodeSymbols(BitReader &in, int level, Bzip2blockWork &work, Tables &tab, uint32_t *freq,
                   size_t &nblock, uint32_t &origPtr, uint32_t &storedCrc) {
    const uint64_t magicHigh = in.get(24);
    if ((magicHigh << 24 | in.get(24)) != BLOCK_MAGIC) return false;
    storedCrc = in.get(32);
    if (in.bit()) return false; // randomised: libbz2's business
    origPtr = in.get(24);
    const size_t maxBlock = size_t(level) * 100000;
    if (origPtr > 10 + maxBlock) return false;

    Mtf mtf{}; // zeroed: its word moves read past the bytes in use
    int nInUse = 0;
    uint32_t ranges = in.get(16);
    for (int i = 0; i < 16; i++) {
        if (!(ranges & (0x8000u >> i))) continue;
        uint32_t used = in.get(16);
        for (int j = 0; j < 16; j++)
            if (used & (0x8000u >> j)) mtf.list[nInUse++] = uint8_t(i * 16 + j);
    }
    if (nInUse == 0) return false;
    const int alphaSize = nInUse + 2;

    const int nGroups = int(in.get(3));
    if (nGroups < 2 || nGroups > MAX_GROUPS) return false;
    const int nSelectors = int(in.get(15));
    if (nSelectors < 1 || nSelectors > MAX_SELECTORS) return false;
    {
        uint8_t order[MAX_GROUPS];
        for (int i = 0; i < nGroups; i++) order[i] = uint8_t(i);
        for (int i = 0; i < nSelectors; i++) {
            int j = 0;
            while (in.bit()) {
                if (++j >= nGroups) return false;
            }
            uint8_t g = order[j];
            for (; j > 0; j--) order[j] = order[j - 1];
            order[0] = g;
            tab.selector[i] = g;
        }
    }
    for (int t = 0; t < nGroups; t++) {
        uint8_t len[MAX_ALPHA];
        int curr = int(in.get(5));
        for (int i = 0; i < alphaSize; i++) {
            for (;;) {
                if (curr < 1 || curr > MAX_CODE_LEN) return false;
                if (!in.bit()) break;
                curr += in.bit() ? -1 : 1;
            }
            len[i] = uint8_t(curr);
        }
        if (!tab.group[t].build(len, alphaSize)) return false;
    }

    const int eob = nInUse + 1;
    uint8_t *bytes = work.bytes.get();
    size_t nb = 0;
    uint32_t run = 0;
    int runSyms = 0;
    bool ended = false;
    // A group reads at most 50 codes of 20 bits.
    constexpr size_t GROUP_BYTES = GROUP_SIZE * MAX_CODE_LEN / 8 + 8;
    for (int g = 0; g < nSelectors && !ended; g++) {
        const Huffman &h = tab.group[tab.selector[g]];
        bool ok = in.roomFor(GROUP_BYTES) ? decodeGroup<false>(in, h, eob, mtf, bytes, freq,
                                                               maxBlock, nb, run, runSyms, ended)
                                          : decodeGroup<true>(in, h, eob, mtf, bytes, freq,
                                                              maxBlock, nb, run, runSyms, ended);
        if (!ok) return false;
    }
    if (!ended) return false; // out of selectors
    if (origPtr >= nb) return false;
    nblock = nb;
    return true;
}

bool hasZeroByte(uint64_t v) {
    return ((v - 0x0101010101010101) & ~v & 0x8080808080808080) != 0;
}

// The bytes that `n` bytes of a chain give, starting outside a run.
size_t expandedSize(const uint8_t *c, size_t n) {
    size_t k = 0;
    int prev = -1, run = 0;
    for (size_t i = 0; i < n; i++) {
        int b = c[i];
        if (run == 4) {
            k += size_t(b);
            run = 0;
            prev = -1;
            continue;
        }
        k++;
        run = b == prev ? run + 1 : 1;
        prev = b;
    }
    return k;
}

// Pass 4: the 4-byte runs undone; false when the last run lacks its count.
[[gnu::noinline]] bool undoRuns(const uint8_t *c, size_t n, std::vector<char> &out) {
    // Every byte but the counts stays one byte: grown only for the counts.
    size_t cap = n + 4096;
    if (out.size() < cap) out.resize(cap);
    char *o = out.data();
    size_t k = 0, i = 0;
    int prev = -1, run = 0;
    while (i < n) {
        size_t stop = n;
        if constexpr (std::endian::native == std::endian::little) {
            // Eight bytes at once while no two neighbours are equal.
            if (run != 4 && i + 8 <= n) {
                uint64_t x;
                std::memcpy(&x, c + i, 8);
                uint64_t before = prev >= 0 ? uint64_t(prev) : uint64_t(c[i] ^ 1);
                if (!hasZeroByte(x ^ (x << 8 | before))) {
                    std::memcpy(o + k, &x, 8);
                    k += 8;
                    i += 8;
                    prev = c[i - 1];
                    run = 1;
                    continue;
                }
                stop = i + 8;
            }
        }
        for (; i < stop; i++) {
            int b = c[i];
            if (run == 4) [[unlikely]] {
                if (k + size_t(b) + (n - i) > cap) {
                    // Grown once, to the exact size: a block of long runs
                    // decodes to up to 46 MB.
                    cap = k + size_t(b) + expandedSize(c + i + 1, n - i - 1);
                    out.resize(cap);
                    o = out.data();
                }
                std::memset(o + k, prev, size_t(b));
                k += size_t(b);
                run = 0;
                prev = -1;
                continue;
            }
            o[k++] = char(b);
            if (b == prev) {
                run++;
            } else {
                run = 1;
                prev = b;
            }
        }
    }
    if (run == 4) return false;
    out.resize(k);
    return true;
}

// Pass 2: for each byte, its place in the sorted column.
[[gnu::noinline]] void linkUp(Bzip2blockWork &work, const uint32_t *freq) {
    uint32_t place[256];
    uint32_t sum = 0;
    for (int b = 0; b < 256; b++) {
        place[b] = sum;
        sum += freq[b];
    }
    const uint8_t *bytes = work.bytes.get();
    uint32_t *links = work.links.get();
    const size_t n = work.nblock;
    size_t i = 0;
    // Eight equal bytes (frequent: the runs) take eight places at once.
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, bytes + i, 8);
        const uint8_t b = bytes[i];
        if (x == 0x0101010101010101u * b) {
            uint32_t *d = links + place[b];
            for (uint32_t k = 0; k < 8; k++) d[k] = (uint32_t(i) + k) << 8 | b;
            place[b] += 8;
            continue;
        }
        for (size_t j = i; j < i + 8; j++) {
            const uint8_t c = bytes[j];
            links[place[c]++] = uint32_t(j) << 8 | c;
        }
    }
    for (; i < n; i++) {
        const uint8_t b = bytes[i];
        links[place[b]++] = uint32_t(i) << 8 | b;
    }
}

// Passes 1 and 2: false when refused.
[[gnu::noinline]] bool prepare(const uint8_t *src, size_t srcLen, uint64_t startBit,
                               uint64_t endBit, int level, Bzip2blockWork &work) {
    if (level < 1 || level > 9 || startBit > endBit || endBit > uint64_t(srcLen) * 8) return false;
    const size_t maxBlock = size_t(level) * 100000;
    if (work.cap < maxBlock) {
        work.bytes.reset();
        work.links.reset();
        work.cap = 0;
        work.bytes.reset(new uint8_t[maxBlock + RUN_SLACK]);
        work.links.reset(new uint32_t[maxBlock]);
        work.cap = maxBlock;
    }
    // Only the bytes up to the span's end are read: what follows is not
    // the block's.
    BitReader in(src, size_t((endBit + 7) / 8), startBit);
    Tables tab; // 35 kB, on the stack rather than allocated per block
    uint32_t freq[256] = {};
    if (!decodeSymbols(in, level, work, tab, freq, work.nblock, work.origPtr, work.crc))
        return false;
    if (in.tell() != endBit) return false;
    linkUp(work, freq);
    return true;
}

// Pass 3, the text in order into the byte buffer.
[[gnu::noinline]] void chase(Bzip2blockWork &w) {
    const uint32_t *links = w.links.get();
    uint8_t *bytes = w.bytes.get();
    uint32_t x = links[w.origPtr];
    for (size_t k = 0, n = w.nblock; k < n; k++) {
        bytes[k] = uint8_t(x);
        x = links[x >> 8];
    }
}

// Pass 4 and the CRC.
bool finish(Bzip2blockWork &w, std::vector<char> &out, uint32_t *crc) {
    if (!undoRuns(w.bytes.get(), w.nblock, out)) return false;
    if (blockCrc(reinterpret_cast<const uint8_t *>(out.data()), out.size()) != w.crc) return false;
    if (crc) *crc = w.crc;
    return true;
}

} // namespace

bool Bzip2block_Decode(const uint8_t *src, size_t srcLen, uint64_t startBit, uint64_t endBit,
                       int level, Bzip2blockWork &work, std::vector<char> &out, uint32_t *crc) {
    if (!prepare(src, srcLen, startBit, endBit, level, work)) return false;
    chase(work);
    return finish(work, out, crc);
}
