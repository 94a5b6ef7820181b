// Parallel bzip2 decoding.
//
// A bzip2 stream is "BZh" and a level digit, then blocks, each opening with
// the 48-bit pattern 0x314159265359 and its CRC, then the 48-bit end
// pattern 0x177245385090 with the combined CRC, padded to a byte. Blocks
// are bit-aligned and independent, so the reading thread scans for the
// patterns and hands each span between two of them to a worker, which
// decodes it with the block decoder of kelvra/io/bzip2block.h and its own
// buffers; that decoder checks the block CRC. A span it refuses (it takes
// only what libbz2 would decode the same) is given to libbz2 as a stream
// of its own: the level's header, the block's bits, an end pattern whose
// combined CRC is the block's CRC, so that libbz2 checks the block CRC.
// The reading thread folds the block CRCs into the stream's combined CRC
// and compares it with the stored one. Results are delivered strictly in
// order, with a bounded number of spans in flight.
//
// A pattern can also occur by chance inside compressed data. A span cut
// at such a false start fails to decode; it is then joined with the next
// span and decoded again, as long as the joined span could still be one
// block. When that does not help the data is damaged (or cut), and the
// rest is read by the serial decoder of kelvra/bzip2stm.h, started at the
// failed block: it is given the block's bits as a stream of its own up to
// the stream's end pattern, whose combined CRC is rewritten to what it
// must be for the blocks it sees (a mismatch stays a mismatch), then the
// rest of the input as it is. Since every delivered block was checked, and
// the serial decoder is at a block boundary in the same state as on the
// whole stream, the output and the fault are the serial path's. Anything
// unusual at the start of a stream (an empty stream, trailing garbage, a
// cut header) is left to the serial decoder in the same way, from that
// byte on.
#include "kelvra/io/bzip2par.h"

#include <bzlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "kelvra/io/bzip2block.h"
#include "kelvra/io/bzip2stm.h"

namespace {

thread_local int parErr = 0;

constexpr uint64_t BLOCK_MAGIC = 0x314159265359;
constexpr uint64_t EOS_MAGIC = 0x177245385090;
constexpr size_t READ_CHUNK = size_t(1) << 20;
// The input buffer starts this small: short inputs stay cheap.
constexpr size_t FIRST_READ = size_t(64) << 10;
// No block's decoded data is larger (runs of 255 bytes stored as 5).
constexpr size_t MAX_BLOCK_OUT = size_t(64) << 20;
constexpr uint64_t NOWHERE = UINT64_MAX;

// Longest compressed block of a level, in bits: at most 20-bit codes for
// each of its symbols, plus the tables.
uint64_t maxSpanBits(int level) {
    return (uint64_t(level) * 100000 * 20 + 80000) + 64;
}

uint32_t rotl1(uint32_t c) {
    return c << 1 | c >> 31;
}
uint32_t rotlN(uint32_t c, uint64_t k) {
    unsigned r = unsigned(k % 32);
    return r ? (c << r | c >> (32 - r)) : c;
}

// The scan table: for the two bytes that follow the byte holding the
// first bit of a pattern, the alignments (bits 0-7: block, 8-15: end) at
// which a pattern could start there.
struct ScanTable {
    uint16_t mask[65536] = {};
    ScanTable() {
        for (int type = 0; type < 2; type++) {
            uint64_t magic = type ? EOS_MAGIC : BLOCK_MAGIC;
            for (int a = 0; a < 8; a++) {
                // the pattern placed at bit a of a 64-bit big-endian word
                uint64_t w = magic << (16 - a);
                unsigned pair = unsigned(w >> 40) & 0xFFFF; // bytes 1 and 2
                mask[pair] |= uint16_t(1u << (type * 8 + a));
            }
        }
    }
};
const ScanTable scanTable;

struct BitWriter {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    unsigned n = 0; // bits in acc
    void bits(uint64_t v, unsigned k) {
        // k <= 32
        acc = acc << k | (v & ((uint64_t(1) << k) - 1));
        n += k;
        while (n >= 8) {
            n -= 8;
            out.push_back(uint8_t(acc >> n));
        }
    }
    void pad() {
        if (n) bits(0, 8 - n);
    }
    // Bits [from, to) of `src` (MSB first): single bits up to a byte of the
    // source, then whole bytes, copied as they are when the writer is on a
    // byte boundary too.
    void copy(const uint8_t *src, uint64_t from, uint64_t to) {
        for (; from < to && from % 8 != 0; from++) bits(src[from / 8] >> (7 - from % 8), 1);
        uint64_t whole = from < to ? (to - from) / 8 : 0;
        const uint8_t *p = src + from / 8;
        if (n == 0) {
            out.insert(out.end(), p, p + whole);
        } else {
            out.reserve(out.size() + whole + 1);
            for (uint64_t i = 0; i < whole; i++) {
                acc = acc << 8 | p[i];
                out.push_back(uint8_t(acc >> n));
            }
        }
        from += whole * 8;
        for (; from < to; from++) bits(src[from / 8] >> (7 - from % 8), 1);
    }
};

// `count` bits (at most 56) from bit `shift` (below 8) of `p`, whose next
// 8 bytes must exist.
uint64_t bitsAt(const uint8_t *p, unsigned shift, unsigned count) {
    uint64_t w = 0;
    for (int i = 0; i < 8; i++) w = w << 8 | p[i];
    return (w << shift) >> (64 - count);
}

enum class End { None, Block, Eos };

struct Job {
    uint64_t start = 0, end = 0; // bits, absolute
    End endType = End::None;
    int level = 9;
    uint32_t blockCrc = 0;
    uint32_t storedCrc = 0; // the stream's, when endType is Eos
    std::vector<uint8_t> input;
    uint64_t inputBase = 0; // absolute bit of input[0]'s first bit
    std::vector<char> out;
    bool ok = false;
    bool done = false;
};
using JobPtr = std::shared_ptr<Job>;

// Decodes the span of a job as a stream of its own, through libbz2: for
// the blocks the decoder of kelvra/io/bzip2block.h refuses.
void decodeWithLibbz2(Job &j) {
    BitWriter w;
    w.out.reserve(j.input.size() + 16);
    w.bits('B', 8);
    w.bits('Z', 8);
    w.bits('h', 8);
    w.bits(unsigned('0' + j.level), 8);
    w.copy(j.input.data(), j.start - j.inputBase, j.end - j.inputBase);
    w.bits(EOS_MAGIC >> 24, 24);
    w.bits(EOS_MAGIC & 0xFFFFFF, 24);
    w.bits(j.blockCrc, 32);
    w.pad();

    bz_stream bs{};
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return;
    j.out.resize(size_t(j.level) * 100000 + 4096);
    bs.next_in = reinterpret_cast<char *>(w.out.data());
    bs.avail_in = unsigned(w.out.size());
    size_t produced = 0;
    for (;;) {
        bs.next_out = j.out.data() + produced;
        bs.avail_out = unsigned(j.out.size() - produced);
        int rc = BZ2_bzDecompress(&bs);
        produced = j.out.size() - bs.avail_out;
        if (rc == BZ_STREAM_END) {
            j.ok = bs.avail_in == 0;
            break;
        }
        if (rc != BZ_OK) break;
        if (bs.avail_out == 0) {
            if (j.out.size() >= MAX_BLOCK_OUT) break;
            j.out.resize(std::min(j.out.size() * 2, MAX_BLOCK_OUT));
        } else if (bs.avail_in == 0) {
            break; // the span ends inside the block
        }
    }
    BZ2_bzDecompressEnd(&bs);
    j.out.resize(j.ok ? produced : 0);
}

// Decodes the span of a job with the buffers of the calling thread. A
// refused block (damaged, a false start, or merely unusual) gets a second
// chance through libbz2, so that only what libbz2 cannot decode either
// goes on to the joining of spans and the serial decoder.
void decode(Job &j, Bzip2blockWork &work) {
    uint32_t crc = 0;
    j.ok = Bzip2block_Decode(j.input.data(), j.input.size(), j.start - j.inputBase,
                             j.end - j.inputBase, j.level, work, j.out, &crc) &&
           crc == j.blockCrc;
    if (!j.ok) decodeWithLibbz2(j);
    if (!j.ok) j.out.clear();
    j.input.clear();
    j.input.shrink_to_fit();
}

struct Par;
int64_t feederRead(void *s, void *buf, size_t n);
constexpr StmOps feederOps{feederRead, nullptr, nullptr, nullptr, nullptr, nullptr};

struct Par {
    void *streamp;
    const StmOps *ops;

    // Compressed input: in[0] is byte inBase of the input. The buffer
    // doubles and is never cleared: a source that hands out a few bytes a
    // read must not cost a chunk's worth of work each time.
    std::unique_ptr<uint8_t[]> in;
    size_t inCap = 0;
    size_t inLen = 0;
    uint64_t inBase = 0;
    bool inEof = false;
    bool inFailed = false;

    // The plan: where the next span starts, or what comes at the end.
    enum class Plan { StreamStart, Blocks, Handover, Done } plan = Plan::StreamStart;
    uint64_t next = 0; // bit of the next span, or byte of StreamStart / Handover
    int level = 9;

    // Delivery.
    std::deque<JobPtr> jobs; // dispatched, in order
    JobPtr cur;
    size_t curPos = 0;
    uint32_t combined = 0; // of the delivered blocks of the current stream
    bool ended = false;
    bool failed = false;
    int failCode = 0;

    // Serial decoding of the rest, once parallel decoding cannot go on.
    void *serial = nullptr;
    struct Feeder {
        enum class Phase { Header, Bits, Tail, Raw, End } phase = Phase::Raw;
        uint64_t bit = 0; // Bits: next bit; Raw: next byte
        uint8_t header[4];
        unsigned headerPos = 0;
        BitWriter staged;
        size_t stagedPos = 0;
        uint32_t prevCombined = 0; // of the blocks before the first one fed
        uint32_t foldCrc = 0;      // of the block patterns fed so far
        uint64_t blocks = 0;
        uint64_t emitted = 0; // bytes given to the serial decoder
        bool padded = false;  // the last of them holds padding
    } feed;

    // Workers.
    std::mutex m;
    std::condition_variable workCv, doneCv;
    std::deque<JobPtr> pending;
    bool stop = false;
    std::vector<std::jthread> workers;
    // Spans in flight: `cap`, or `deepCap` once the blocks delivered have
    // all been of the usual size. A block of long runs decodes to up to
    // 46 MB, and such blocks keep the smaller bound.
    size_t cap = 2, deepCap = 2;
    bool usualSizes = false, bulky = false;
    Bzip2blockWork readerWork; // for the joined spans, and all without workers

    ~Par() {
        {
            std::lock_guard lk(m);
            stop = true;
        }
        workCv.notify_all();
        workers.clear(); // joins
        if (serial) Bzip2_Close(serial);
    }

    void work() {
        Bzip2blockWork buffers;
        for (;;) {
            JobPtr j;
            {
                std::unique_lock lk(m);
                workCv.wait(lk, [&] { return stop || !pending.empty(); });
                if (stop) return;
                j = std::move(pending.front());
                pending.pop_front();
            }
            run(*j, buffers);
            {
                std::lock_guard lk(m);
                j->done = true;
            }
            doneCv.notify_all();
        }
    }

    static void run(Job &j, Bzip2blockWork &buffers) {
        try {
            decode(j, buffers);
        } catch (const std::bad_alloc &) {
            // Failed as damage would: the serial decoder takes over there.
            j.ok = false;
            j.out.clear();
        }
    }

    // --- Input ---
    // `in` holds inLen bytes of data and then 8 zero bytes, so that a
    // 64-bit load at any data byte stays inside.

    uint64_t haveBytes() const { return inBase + inLen; }

    // Reads one more chunk, as much as the buffer has room for, up to
    // READ_CHUNK; false at the end of the input or on a failure.
    bool readMore() {
        if (inEof) return false;
        if (inCap < inLen + 8 + FIRST_READ) reserveIn(std::max(inCap * 2, inLen + 8 + FIRST_READ));
        const size_t room = std::min(inCap - inLen - 8, READ_CHUNK);
        int64_t r = ops->Read(streamp, in.get() + inLen, room);
        if (r <= 0) {
            inEof = true;
            inFailed = r < 0;
            r = 0;
        }
        inLen += size_t(r);
        std::memset(in.get() + inLen, 0, 8);
        return r > 0;
    }

    // Throws std::bad_alloc, as the rest of the decoding does.
    void reserveIn(size_t cap) {
        std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
        if (inLen) std::memcpy(grown.get(), in.get(), inLen + 8);
        in = std::move(grown);
        inCap = cap;
    }

    // Makes bytes up to absolute byte `end` present, as far as the input goes.
    bool need(uint64_t end) {
        while (haveBytes() < end)
            if (!readMore()) return false;
        return true;
    }

    // Drops input before absolute byte `keep`.
    void release(uint64_t keep) {
        if (keep <= inBase || keep - inBase < READ_CHUNK * 2) return;
        size_t drop = size_t(std::min<uint64_t>(keep - inBase, inLen));
        std::memmove(in.get(), in.get() + drop, inLen - drop + 8);
        inBase += drop;
        inLen -= drop;
    }

    const uint8_t *at(uint64_t absByte) const { return in.get() + (absByte - inBase); }
    uint64_t bitsAbs(uint64_t pos, unsigned count) const {
        return bitsAt(at(pos / 8), pos % 8, count);
    }
    void copyAbs(BitWriter &w, uint64_t from, uint64_t to) const {
        if (to <= from) return;
        uint64_t b = from / 8;
        w.copy(at(b), from - b * 8, to - b * 8);
    }

    // The first pattern starting at bit `from` or later and before bit
    // `limit`, reading input as needed; NOWHERE when there is none.
    uint64_t findPattern(uint64_t from, uint64_t limit, End *type) {
        uint64_t k = from / 8;
        for (;;) {
            uint64_t have = haveBytes();
            // Short of the end, a start is only judged with its 48 bits present.
            uint64_t kStop = inEof ? have : (have > 7 ? have - 7 : 0);
            kStop = std::min(kStop, (limit + 7) / 8);
            for (; k < kStop; k++) {
                const uint8_t *p = at(k);
                unsigned mask = scanTable.mask[unsigned(p[1]) << 8 | p[2]];
                if (!mask) [[likely]]
                    continue;
                while (mask) {
                    int bit = __builtin_ctz(mask);
                    mask &= mask - 1;
                    uint64_t pos = k * 8 + unsigned(bit % 8);
                    if (pos < from || pos >= limit || pos + 48 > have * 8) continue;
                    if (bitsAt(p, unsigned(bit % 8), 48) == (bit < 8 ? BLOCK_MAGIC : EOS_MAGIC)) {
                        *type = bit < 8 ? End::Block : End::Eos;
                        return pos;
                    }
                }
            }
            if (k * 8 >= limit || inEof) return NOWHERE;
            readMore();
        }
    }

    // --- Planning ---

    // At a stream's first byte `byte`: a header and a first block go on in
    // parallel; anything else is the serial decoder's.
    void planStreamStart(uint64_t byte) {
        need(byte + 10);
        if (haveBytes() < byte + 10) {
            // An empty input is the serial decoder's to judge.
            if (haveBytes() == byte && byte > 0 && !inFailed) {
                plan = Plan::Done;
                return;
            }
            plan = Plan::Handover;
            next = byte;
            return;
        }
        const uint8_t *h = at(byte);
        if (h[0] != 'B' || h[1] != 'Z' || h[2] != 'h' || h[3] < '1' || h[3] > '9' ||
            bitsAt(h + 4, 0, 48) != BLOCK_MAGIC) {
            plan = Plan::Handover;
            next = byte;
            return;
        }
        level = h[3] - '0';
        plan = Plan::Blocks;
        next = (byte + 4) * 8;
    }

    // A copy of the bytes holding the job's span.
    void takeInput(Job &j) const {
        uint64_t b0 = j.start / 8, b1 = std::min<uint64_t>((j.end + 7) / 8, haveBytes());
        j.input.assign(at(b0), at(b1));
        j.input.resize(j.input.size() + 8, 0);
        j.inputBase = b0 * 8;
    }

    // Plans the span from `next`; false when planning has stopped.
    bool dispatchOne() {
        if (plan == Plan::StreamStart) planStreamStart(next);
        if (plan != Plan::Blocks) return false;
        auto j = std::make_shared<Job>();
        j->start = next;
        j->level = level;
        uint64_t limit = next + maxSpanBits(level);
        End type = End::None;
        uint64_t pos = findPattern(next + 48, limit, &type);
        j->endType = pos == NOWHERE ? End::None : type;
        if (pos == NOWHERE) pos = std::min(limit, haveBytes() * 8);
        j->end = pos;
        if (!need((j->start + 80 + 7) / 8)) j->endType = End::None;
        j->blockCrc = uint32_t(bitsAbs(j->start + 48, 32));
        if (j->endType == End::Eos) {
            if (need((pos + 80 + 7) / 8))
                j->storedCrc = uint32_t(bitsAbs(pos + 48, 32));
            else
                j->endType = End::None; // the stored CRC is cut off
        }
        takeInput(*j);
        switch (j->endType) {
        case End::Block:
            next = pos;
            break;
        case End::Eos:
            plan = Plan::StreamStart;
            next = (pos + 80 + 7) / 8;
            break;
        case End::None:
            plan = Plan::Handover; // never reached: such a span cannot succeed
            next = NOWHERE;
            break;
        }
        jobs.push_back(j);
        if (j->endType == End::None) {
            // Decoded here: it fails and sends the rest to the serial decoder.
            j->done = true;
            return false;
        }
        if (workers.empty()) return true; // decoded when it is read
        {
            std::lock_guard lk(m);
            pending.push_back(j);
        }
        workCv.notify_one();
        return true;
    }

    void fill() {
        const size_t most = usualSizes && !bulky ? deepCap : cap;
        while (jobs.size() < most && dispatchOne()) {
        }
        if (!jobs.empty()) release(jobs.front()->start / 8);
    }

    void noteSize(const Job &j) {
        if (j.out.size() > size_t(j.level) * 200000)
            bulky = true;
        else
            usualSizes = true;
    }

    void drop() {
        std::lock_guard lk(m);
        pending.clear();
        jobs.clear();
    }

    void waitFor(Job &j) {
        if (workers.empty()) {
            if (!j.done) run(j, readerWork);
            j.done = true;
            return;
        }
        std::unique_lock lk(m);
        doneCv.wait(lk, [&] { return j.done; });
    }

    // A failed span joined with the next ones; the joined job when one
    // decodes, else null.
    JobPtr joined(const Job &failedJob) {
        uint64_t start = failedJob.start;
        uint64_t end = failedJob.end;
        End type = failedJob.endType;
        uint64_t limit = start + maxSpanBits(failedJob.level);
        while (type != End::None) {
            End t = End::None;
            uint64_t pos = findPattern(end + 48, limit, &t);
            if (pos == NOWHERE) return nullptr;
            auto j = std::make_shared<Job>();
            j->start = start;
            j->end = pos;
            j->endType = t;
            j->level = failedJob.level;
            j->blockCrc = failedJob.blockCrc;
            if (t == End::Eos) {
                if (!need((pos + 80 + 7) / 8)) return nullptr;
                j->storedCrc = uint32_t(bitsAbs(pos + 48, 32));
            }
            takeInput(*j);
            decode(*j, readerWork);
            if (j->ok) return j;
            end = pos;
            type = t;
        }
        return nullptr;
    }

    // Goes on with the serial decoder: from bit `bit` of a stream of level
    // `lvl`, or from byte `byte` as the input is.
    bool startSerialAtBlock(uint64_t bit, int lvl) {
        feed = Feeder{};
        feed.phase = Feeder::Phase::Header;
        std::memcpy(feed.header, "BZh", 3);
        feed.header[3] = uint8_t('0' + lvl);
        feed.bit = bit;
        feed.prevCombined = combined;
        return openSerial();
    }
    bool startSerialAtByte(uint64_t byte) {
        feed = Feeder{};
        feed.phase = Feeder::Phase::Raw;
        feed.bit = byte;
        return openSerial();
    }
    bool openSerial() {
        drop();
        serial = Bzip2_OpenDecompress(this, &feederOps, nullptr);
        if (!serial) return fail(Bzip2_GetErrStat());
        return true;
    }

    bool fail(int code) {
        failed = true;
        failCode = code;
        return false;
    }

    // --- The feeder of the serial decoder ---

    // Stages bits from feed.bit on, up to the end pattern of the stream
    // (whose combined CRC is rewritten) or the end of the input.
    void stageBits() {
        constexpr uint64_t CHUNK_BITS = uint64_t(READ_CHUNK) * 8;
        uint64_t from = feed.bit;
        need(from / 8 + READ_CHUNK + 16);
        uint64_t limit = std::min(from + CHUNK_BITS, haveBytes() * 8);
        for (uint64_t scan = from;;) {
            End t = End::None;
            uint64_t pos = findPattern(scan, limit, &t);
            if (pos == NOWHERE) break;
            uint64_t avail = haveBytes() * 8;
            if (t == End::Block) {
                if (pos + 80 <= avail) {
                    feed.foldCrc = rotl1(feed.foldCrc) ^ uint32_t(bitsAbs(pos + 48, 32));
                    feed.blocks++;
                }
                scan = pos + 1;
                continue;
            }
            copyAbs(feed.staged, from, pos + 48);
            if (pos + 80 <= avail) {
                uint32_t stored = uint32_t(bitsAbs(pos + 48, 32));
                uint32_t want = rotlN(feed.prevCombined, feed.blocks) ^ feed.foldCrc;
                // The pattern may be a false one inside a damaged block, which
                // the serial decoder reads on as data: its bits change only
                // where the verdict on the CRC would (never from a stream's
                // first block), and the bits up to the byte stay as they are.
                uint32_t crc = stored;
                if (stored == want)
                    crc = feed.foldCrc;
                else if (stored == feed.foldCrc)
                    crc = ~feed.foldCrc;
                feed.staged.bits(crc, 32);
                copyAbs(feed.staged, pos + 80, (pos + 80 + 7) / 8 * 8);
                feed.staged.pad();
                feed.bit = (pos + 80 + 7) / 8;
            } else {
                copyAbs(feed.staged, pos + 48, avail);
                padEnd();
            }
            feed.phase = Feeder::Phase::Tail;
            return;
        }
        // Every end pattern starting before `limit` has been seen.
        copyAbs(feed.staged, from, limit);
        feed.bit = limit;
        if (limit == haveBytes() * 8 && inEof) {
            padEnd();
            feed.phase = Feeder::Phase::Tail;
        }
    }

    // The input ends in the middle of a byte of the shifted stream. Its
    // padding must not decide anything: a decoder that reads into it
    // needed bits the input does not have, and so meets a truncation.
    void padEnd() {
        if (feed.staged.n) {
            feed.staged.pad();
            feed.padded = true;
        }
        feed.bit = NOWHERE;
    }

    int64_t feedRead(uint8_t *dst, size_t n) {
        int64_t r = feedSome(dst, n);
        if (r > 0) feed.emitted += uint64_t(r);
        return r;
    }

    int64_t feedSome(uint8_t *dst, size_t n) {
        for (;;) {
            switch (feed.phase) {
            case Feeder::Phase::Header: {
                size_t k = std::min<size_t>(n, 4 - feed.headerPos);
                std::memcpy(dst, feed.header + feed.headerPos, k);
                feed.headerPos += unsigned(k);
                if (feed.headerPos == 4) feed.phase = Feeder::Phase::Bits;
                return int64_t(k);
            }
            case Feeder::Phase::Bits:
            case Feeder::Phase::Tail:
                if (feed.stagedPos < feed.staged.out.size()) {
                    size_t k = std::min(n, feed.staged.out.size() - feed.stagedPos);
                    std::memcpy(dst, feed.staged.out.data() + feed.stagedPos, k);
                    feed.stagedPos += k;
                    return int64_t(k);
                }
                feed.staged.out.clear();
                feed.stagedPos = 0;
                if (feed.phase == Feeder::Phase::Tail) {
                    if (feed.bit == NOWHERE) {
                        feed.phase = Feeder::Phase::End;
                    } else {
                        feed.phase = Feeder::Phase::Raw;
                    }
                    continue;
                }
                stageBits();
                release(feed.bit / 8);
                continue;
            case Feeder::Phase::Raw:
                if (feed.bit < haveBytes()) {
                    size_t k = size_t(std::min<uint64_t>(n, haveBytes() - feed.bit));
                    std::memcpy(dst, at(feed.bit), k);
                    feed.bit += k;
                    release(feed.bit);
                    return int64_t(k);
                }
                if (inEof) {
                    feed.phase = Feeder::Phase::End;
                    continue;
                }
                readMore();
                continue;
            case Feeder::Phase::End:
                return inFailed ? -1 : 0;
            }
        }
    }

    // --- Reading ---

    int64_t read(char *out, size_t n) {
        size_t produced = 0;
        while (produced < n) {
            if (cur) {
                size_t k = std::min(n - produced, cur->out.size() - curPos);
                std::memcpy(out + produced, cur->out.data() + curPos, k);
                curPos += k;
                produced += k;
                if (curPos < cur->out.size()) break;
                bool streamEnd = cur->endType == End::Eos;
                uint32_t stored = cur->storedCrc;
                cur.reset();
                if (streamEnd) {
                    if (combined != stored) return failAfter(BZ_DATA_ERROR, produced);
                    combined = 0;
                }
                continue;
            }
            if (serial) {
                int64_t r = Bzip2_Read(serial, out + produced, n - produced);
                int code = Bzip2_GetErrStat(); // before Bzip2_Tell clears it
                if (r <= 0 && feed.padded && uint64_t(Bzip2_Tell(serial)) == feed.emitted)
                    return failAfter(inFailed ? -6 : BZ_UNEXPECTED_EOF, produced);
                if (r < 0) return failAfter(code, produced);
                if (r == 0) {
                    ended = true;
                    break;
                }
                produced += size_t(r);
                continue;
            }
            if (ended) break;
            fill();
            if (jobs.empty()) {
                if (plan == Plan::Handover) {
                    if (!startSerialAtByte(next)) return failAfter(failCode, produced);
                    continue;
                }
                if (inFailed) return failAfter(-6, produced);
                ended = true;
                break;
            }
            JobPtr j = jobs.front();
            waitFor(*j);
            if (j->ok) {
                jobs.pop_front();
                noteSize(*j);
                combined = rotl1(combined) ^ j->blockCrc;
                cur = std::move(j);
                curPos = 0;
                continue;
            }
            // A false pattern, or damage.
            drop();
            if (JobPtr k = joined(*j)) {
                combined = rotl1(combined) ^ k->blockCrc;
                level = k->level;
                if (k->endType == End::Eos) {
                    plan = Plan::StreamStart;
                    next = (k->end + 80 + 7) / 8;
                } else {
                    plan = Plan::Blocks;
                    next = k->end;
                }
                cur = std::move(k);
                curPos = 0;
                continue;
            }
            if (!startSerialAtBlock(j->start, j->level)) return failAfter(failCode, produced);
        }
        parErr = BZ_OK;
        return int64_t(produced);
    }

    int64_t failAfter(int code, size_t produced) {
        failed = true;
        failCode = code;
        parErr = code;
        drop();
        return produced ? int64_t(produced) : -1;
    }
};

int64_t feederRead(void *s, void *buf, size_t n) {
    return static_cast<Par *>(s)->feedRead(static_cast<uint8_t *>(buf), n);
}

} // namespace

void *Bzip2par_Open(void *streamp, const StmOps *ops, unsigned threads) {
    if (!ops || !ops->Read) {
        parErr = BZIP2_EBADSTM;
        return nullptr;
    }
    auto *p = new (std::nothrow) Par;
    if (!p) {
        parErr = BZ_MEM_ERROR;
        return nullptr;
    }
    p->streamp = streamp;
    p->ops = ops;
    // A block each and as many decoded ahead, then three times as many: a
    // reading thread that the scheduler holds back for a moment leaves no
    // worker idle. Without workers, one block at a time.
    p->cap = threads ? 2 * size_t(threads) + 2 : 1;
    p->deepCap = threads ? 4 * size_t(threads) + 2 : 1;
    try {
        for (unsigned i = 0; i < threads; i++) p->workers.emplace_back([p] { p->work(); });
    } catch (...) {
        // Fewer workers still decode; none cannot.
        if (threads && p->workers.empty()) {
            delete p;
            parErr = BZ_MEM_ERROR;
            return nullptr;
        }
    }
    parErr = BZ_OK;
    return p;
}

int64_t Bzip2par_Read(void *stm, void *buf, size_t n) {
    auto *p = static_cast<Par *>(stm);
    if (n == 0) return 0;
    if (p->failed) {
        parErr = p->failCode;
        return -1;
    }
    try {
        return p->read(static_cast<char *>(buf), n);
    } catch (const std::bad_alloc &) {
        return p->failAfter(BZ_MEM_ERROR, 0);
    }
}

void Bzip2par_Close(void *stm) {
    auto *p = static_cast<Par *>(stm);
    void *s = p->streamp;
    const StmOps *ops = p->ops;
    delete p;
    if (ops->Close) ops->Close(s);
    parErr = BZ_OK;
}

namespace {
constexpr StmOps parOps{Bzip2par_Read, nullptr, nullptr, nullptr, nullptr, Bzip2par_Close};
constexpr StmOps parNcOps{Bzip2par_Read, nullptr, nullptr, nullptr, nullptr, nullptr};
} // namespace

const StmOps *const Bzip2par_StmOps = &parOps;
const StmOps *const Bzip2par_NcStmOps = &parNcOps;

int Bzip2par_GetErrStat() {
    return parErr;
}
