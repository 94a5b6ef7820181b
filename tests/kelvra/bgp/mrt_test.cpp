/*
 * Drives the MRT record reader and its decoders with records built in memory by the fixture
 * library, and compares what they return, which status they leave and what they allocate or
 * consume. Most tests build bytes, load them through a stream, a buffered reader or a plain
 * buffer, then call one accessor, iterator or unwrap function. The outcome is read from the
 * library's error status, so it has to be fetched before the next library call. Faults come from
 * damaged bytes, streams that stop or fail at a chosen offset, and allocators that count or refuse
 * requests.
 */
#include "kelvra/bgp/mrt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvra/bgp/bgp.h"
#include "kelvra/base/mem.h"
#include "kelvra/sys/err.h"
#include "support/mrtfixture.h"

using fx::Bytes;

namespace {

// Tests call this directly after the call they check, because a later library call can replace the
// code.
int status() {
    return Bgp_GetErrStat(nullptr);
}

// A record that releases itself.
struct Rec {
    // Zeroed from the start, so that the destructor and load() can clear a record that was never
    // filled.
    Mrtrecord r{};
    Rec() = default;
    explicit Rec(const Bytes &b) { load(b); }
    ~Rec() { Bgp_ClearMrt(&r); }
    void load(const Bytes &b) {
        // Clearing first lets one Rec be loaded several times in a test without leaking the
        // earlier buffer.
        Bgp_ClearMrt(&r);
        EXPECT_EQ(Bgp_MrtFromBuf(&r, b.data(), b.size()), 0) << Bgp_ErrorString(status());
    }
    Mrtrecord *operator->() { return &r; }
    Mrtrecord *get() { return &r; }
};

// Declare a Msg after the Rec it is unwrapped from. Destruction runs in reverse order, so an
// unowned message, which points into the record's buffer, is cleared while that buffer still
// exists.
struct Msg {
    Bgpmsg m{};
    ~Msg() { Bgp_ClearMsg(&m); }
};

// Takes its argument by value, so the caller's bytes stay whole. An n above the current size would
// pad with zeros instead of cutting.
Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// A message with no body is enough wherever a test cares about the record around it and not about
// its content.
Bytes keepalive() {
    return fx::bgpMessage(fx::KEEPALIVE, {});
}

// Heap allocator that remembers the largest request.
struct CountingHeap {
    size_t largest = 0;
    // Counts each request made through countingAlloc, including one that only grows an existing
    // block.
    size_t calls = 0;
};
// One function serves both new blocks and growth: with a null oldp, realloc acts as malloc.
void *countingAlloc(void *allocp, size_t size, void *oldp) {
    auto *h = static_cast<CountingHeap *>(allocp);
    h->calls++;
    if (size > h->largest) h->largest = size;
    return std::realloc(oldp, size);
}
// Ignores its context argument, which is why the stingy allocator further down can share it.
void countingFree(void *, void *p) {
    std::free(p);
}
const MemOps countingOps = {countingAlloc, countingFree};

// --- Loading ---------------------------------------------------------------------

std::vector<Bytes> sampleRecords() {
    // The four samples take different routes: a plain record, one with extended timestamp, a peer
    // index table, and a bare header of unknown type. The last has no body to read, which matters
    // where reads are counted.
    return {
        fx::bgp4mpRecord({}, keepalive()), fx::bgp4mpEtRecord({}, keepalive(), 250),
        fx::peerIndexTable({{"192.0.2.7", 64500}}),
        fx::mrtRecord(7, 99, 3, {}), // unknown type, empty body
    };
}

TEST(ReadMrt, DeliversEveryRecordThenEnds) {
    for (size_t chunk : {size_t(0), size_t(1), size_t(5)}) {
        // Names the chunk size in a failure message, since the same assertions run for all three
        // sizes.
        SCOPED_TRACE(chunk);
        auto records = sampleRecords();
        Bytes all;
        for (auto &r : records) all.insert(all.end(), r.begin(), r.end());
        fx::MemStream s(all);
        s.maxChunk = chunk; // streams that hand out counts in pieces
        for (auto &expected : records) {
            Rec rec;
            ASSERT_EQ(Bgp_ReadMrt(rec.get(), &s, fx::MemStream::ops()), 0);
            EXPECT_EQ(status(), BGP_ENOERR);
            // Loading does not build the peer offset table; the first lookup by index does, as the
            // peer index tests show.
            EXPECT_EQ(rec->peerOffTab, nullptr);
            EXPECT_EQ(Bytes(rec->buf, rec->buf + expected.size()), expected);
        }
        Rec rec;
        // The return value is -1 both at the end of the stream and on a fault. Only the status
        // tells them apart: BGP_ENOERR means the stream ended between two records.
        EXPECT_EQ(Bgp_ReadMrt(rec.get(), &s, fx::MemStream::ops()), -1);
        EXPECT_EQ(status(), BGP_ENOERR);
        EXPECT_EQ(rec->buf, nullptr);
    }
}

TEST(ReadMrt, FailuresLeaveTheRecordEmpty) {
    Bytes rec1 = fx::bgp4mpRecord({}, keepalive());
    struct Case {
        const char *name;
        Bytes data;
        // Offset in the stream at which a read fails; left empty, the case relies on the shortened
        // data alone.
        std::optional<size_t> failAt;
        int code;
    } cases[] = {
        {"header cut after 5 bytes", Bytes(rec1.begin(), rec1.begin() + 5), {}, BGP_EIO},
        {"body cut", Bytes(rec1.begin(), rec1.end() - 1), {}, BGP_EIO},
        {"read error in header", rec1, 4, BGP_EIO},
        {"read error in body", rec1, 20, BGP_EIO},
    };
    // The MRT header takes 12 bytes, so the failure at offset 4 strikes while the header is read
    // and the one at 20 strikes in the body. All four cases must give the same code and leave no
    // buffer behind.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fx::MemStream s(c.data);
        s.failAt = c.failAt;
        Rec rec;
        EXPECT_EQ(Bgp_ReadMrt(rec.get(), &s, fx::MemStream::ops()), -1);
        EXPECT_EQ(status(), c.code);
        EXPECT_EQ(rec->buf, nullptr);
    }
}

TEST(ReadMrt, ShortExtendedTimestampRecordIsSkippedOver) {
    // The length of an extended-timestamp record includes its four bytes of microseconds, so
    // lengths 0 to 3 cannot hold even that field.
    for (unsigned len = 0; len < 4; len++) {
        SCOPED_TRACE(len);
        fx::Writer bad;
        // The header written by hand: timestamp, type, subtype and length, 4 + 2 + 2 + 4 = 12
        // bytes, followed by exactly the body bytes it announces.
        bad.u32(1).u16(fx::T_BGP4MP_ET).u16(4).u32(len).fill(0xAA, len);
        Bytes next = fx::bgp4mpRecord({}, keepalive());
        fx::MemStream s(fx::concat({bad.data(), next}));
        Rec rec;
        EXPECT_EQ(Bgp_ReadMrt(rec.get(), &s, fx::MemStream::ops()), -1);
        EXPECT_EQ(status(), BGP_ETRUNCMRT);
        EXPECT_EQ(rec->buf, nullptr);
        // The bad record's body must have been consumed along with its header. Otherwise this read
        // would take the 0xAA bytes, or part of the next record, for a header.
        ASSERT_EQ(Bgp_ReadMrt(rec.get(), &s, fx::MemStream::ops()), 0);
        EXPECT_EQ(Bytes(rec->buf, rec->buf + next.size()), next);
    }
}

TEST(ReadMrt, EveryCompleteRecordBeforeACutIsDelivered) {
    auto records = sampleRecords();
    Bytes all;
    std::vector<size_t> ends;
    for (auto &r : records) {
        all.insert(all.end(), r.begin(), r.end());
        // Offset just past each record, which is where a cut still counts as a regular end.
        ends.push_back(all.size());
    }
    // Tries each possible cut, from an empty stream up to and including the full one.
    for (size_t cut = 0; cut <= all.size(); cut++) {
        fx::MemStream s(Bytes(all.begin(), all.begin() + cut));
        size_t delivered = 0;
        Rec rec;
        while (Bgp_ReadMrt(rec.get(), &s, fx::MemStream::ops()) == 0) {
            ASSERT_EQ(std::memcmp(rec->buf, records[delivered].data(), records[delivered].size()),
                      0);
            delivered++;
            // The record owns its buffer, so it has to be released before the next read fills it
            // again.
            Bgp_ClearMrt(rec.get());
        }
        // The expected count is the number of records that end at or before the cut.
        size_t complete = 0;
        while (complete < ends.size() && ends[complete] <= cut) complete++;
        ASSERT_EQ(delivered, complete) << "cut at " << cut;
        // A cut exactly at ends[0] gives complete == 1 and a regular end. One byte further,
        // complete is still 1 but ends[0] no longer equals the cut, so the reader has begun a
        // header and must report BGP_EIO.
        bool atBoundary = cut == 0 || (complete > 0 && ends[complete - 1] == cut);
        EXPECT_EQ(status(), atBoundary ? BGP_ENOERR : BGP_EIO) << "cut at " << cut;
    }
}

TEST(ReadMrt, OneAllocationAndTwoReadsPerRecord) {
    auto records = sampleRecords();
    Bytes all;
    for (auto &r : records) all.insert(all.end(), r.begin(), r.end());
    fx::MemStream s(all);
    CountingHeap heap;
    Mrtrecord rec{};
    // The allocator has to be in place before the first read, because that call requests the
    // buffer.
    rec.allocp = &heap;
    rec.memOps = &countingOps;
    size_t n = 0;
    while (Bgp_ReadMrt(&rec, &s, fx::MemStream::ops()) == 0) {
        n++;
        // Equality, checked after each record, pins one request per record, and also shows that
        // clearing leaves the allocator fields set: otherwise the count would stop rising after
        // the first pass.
        EXPECT_EQ(heap.calls, n);
        Bgp_ClearMrt(&rec);
    }
    EXPECT_EQ(n, records.size());
    // Header and body for each, except no body read for the empty record,
    // plus the read that meets the end.
    EXPECT_EQ(s.reads, 2 * records.size());
}

TEST(ReadMrt, DamagedLengthDoesNotAllocateAhead) {
    fx::Writer w;
    // The header claims the largest length allowed while only 300 bytes follow, so the length
    // passes the bound check and the shortage shows up only as the body is read.
    w.u32(1).u16(fx::T_BGP4MP).u16(4).u32(MRT_MAXRECLEN).fill(0x55, 300);
    fx::MemStream s(w.data());
    CountingHeap heap;
    Mrtrecord rec{};
    rec.allocp = &heap;
    rec.memOps = &countingOps;
    EXPECT_EQ(Bgp_ReadMrt(&rec, &s, fx::MemStream::ops()), -1);
    EXPECT_EQ(status(), BGP_EIO);
    EXPECT_EQ(rec.buf, nullptr);
    // No single request may exceed 1 MiB on the word of the header alone. A reader that allocated
    // the claimed length up front would be caught here if that length is larger.
    EXPECT_LE(heap.largest, size_t(1) << 20);
}

// A length beyond the bound is refused from its header alone, with the
// bytes it claims present: nothing of the body is read or allocated, and
// the stream stays just after the header. Both loaders agree.
TEST(ReadMrt, LengthBeyondTheBoundIsDamage) {
    // The smallest refused length and the largest possible one. With the second, adding the 12
    // header bytes in 32 bits would wrap round to 11, so a size check made after such an addition
    // would let it through.
    for (uint32_t length : {uint32_t(MRT_MAXRECLEN + 1), 0xFFFFFFFFu}) {
        // A decoded type and an unknown one, because the bound must hold whatever the type is.
        for (uint16_t type : {uint16_t(fx::T_TABLE_DUMPV2), uint16_t(99)}) {
            SCOPED_TRACE(std::to_string(length) + " type " + std::to_string(type));
            fx::Writer w;
            // For the first length the stream holds more bytes than the record claims, so the
            // refusal cannot be put down to a short stream.
            w.u32(1).u16(type).u16(2).u32(length).fill(0x55, MRT_MAXRECLEN + 2);
            for (bool buffered : {false, true}) {
                fx::MemStream s(w.data());
                Stmrdbuf rb;
                Stm_InitRdBuf(&rb, &s, fx::MemStream::ops());
                CountingHeap heap;
                Mrtrecord rec{};
                rec.allocp = &heap;
                rec.memOps = &countingOps;
                EXPECT_EQ(buffered ? Bgp_ReadMrt(&rec, &rb, Stm_NcRdBufOps)
                                   : Bgp_ReadMrt(&rec, &s, fx::MemStream::ops()),
                          -1);
                EXPECT_EQ(status(), BGP_EMRTOVRSIZ);
                EXPECT_EQ(rec.buf, nullptr);
                EXPECT_EQ(heap.calls, 0u);
                // The buffered reader may have pulled far more from the stream below it, so its
                // own Tell gives the position that counts. For the bare stream the fixture's
                // offset is used.
                EXPECT_EQ(buffered ? Stm_NcRdBufOps->Tell(&rb) : int64_t(s.pos),
                          int64_t(MRT_HDRSIZ));
            }
            Rec rec;
            // With length 0xFFFFFFFF the buffer is also shorter than the claim, yet the code is
            // BGP_EMRTOVRSIZ and not BGP_ETRUNCMRT: the bound is tested before the bytes at hand.
            EXPECT_EQ(Bgp_MrtFromBuf(rec.get(), w.data().data(), w.data().size()), -1);
            EXPECT_EQ(status(), BGP_EMRTOVRSIZ);
        }
    }
    // The bound itself is a valid length.
    fx::Writer w;
    w.u32(1).u16(fx::T_TABLE_DUMPV2).u16(2).u32(MRT_MAXRECLEN).fill(0x55, MRT_MAXRECLEN);
    fx::MemStream s(w.data());
    Rec rec;
    ASSERT_EQ(Bgp_ReadMrt(rec.get(), &s, fx::MemStream::ops()), 0);
    EXPECT_EQ(Bgp_GetMrtHdr(rec.get())->length(), MRT_MAXRECLEN);
}

// Records of the types a reader does not decode are stepped over, whole
// in the buffer or across refills, without an allocation; their damage is
// still found.
TEST(ReadMrt, TypesNotWantedAreSkippedUnbuffered) {
    // A set with one bit per record type. Types outside it are passed over inside Bgp_ReadMrt, so
    // the caller sees just the two kinds listed here.
    const Mrttypeset wanted = Bgp_MrtTypeBit(fx::T_BGP4MP) | Bgp_MrtTypeBit(fx::T_TABLE_DUMPV2);
    Bytes keep1 = fx::bgp4mpRecord({}, keepalive());
    Bytes keep2 = fx::peerIndexTable({{"192.0.2.7", 64500}});
    Bytes small = fx::mrtRecord(2, 11, 0, Bytes(40, 0x11));               // OSPFv2
    // Three times the reader's buffer, so this body cannot be skipped within one filling of it.
    Bytes large = fx::mrtRecord(3, 32, 0, Bytes(3 * STM_RDBUFSIZ, 0x22)); // ISIS
    Bytes high = fx::mrtRecord(4, 0xFFFF, 0, Bytes(10, 0x33));            // counts as bit 63
    // Unwanted records stand before, between and after the wanted ones, twice in a row in the
    // middle. The last one makes the final read skip a whole record before it can report the end.
    Bytes all = fx::concat({small, keep1, large, high, keep2, small});
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered);
        fx::MemStream s(all);
        Stmrdbuf rb;
        Stm_InitRdBuf(&rb, &s, fx::MemStream::ops());
        // Gives both ways of reading the same signature, so that one set of assertions covers the
        // bare and the buffered stream.
        auto read = [&](Mrtrecord *rec) {
            return buffered ? Bgp_ReadMrt(rec, &rb, Stm_NcRdBufOps, wanted)
                            : Bgp_ReadMrt(rec, &s, fx::MemStream::ops(), wanted);
        };
        CountingHeap heap;
        Mrtrecord rec{};
        rec.allocp = &heap;
        rec.memOps = &countingOps;
        for (const Bytes *expected : {&keep1, &keep2}) {
            ASSERT_EQ(read(&rec), 0);
            EXPECT_EQ(Bytes(rec.buf, rec.buf + expected->size()), *expected);
            Bgp_ClearMrt(&rec);
        }
        EXPECT_EQ(read(&rec), -1);
        // Skipping the trailing record and then finding no more data is a regular end, not an
        // error.
        EXPECT_EQ(status(), BGP_ENOERR);
        // Exactly the two delivered records were allocated. The size limit on the next line would
        // also expose a skipped body that had been read into memory.
        EXPECT_EQ(heap.calls, 2u);
        EXPECT_LT(heap.largest, 100u);

        // Cut inside a skipped body.
        fx::MemStream cutStream(cut(fx::concat({keep1, large}), keep1.size() + 500));
        // The reader is set up afresh on the new stream, so nothing buffered from the previous one
        // is carried over.
        Stm_InitRdBuf(&rb, &cutStream, fx::MemStream::ops());
        auto readCut = [&](Mrtrecord *r) {
            return buffered ? Bgp_ReadMrt(r, &rb, Stm_NcRdBufOps, wanted)
                            : Bgp_ReadMrt(r, &cutStream, fx::MemStream::ops(), wanted);
        };
        ASSERT_EQ(readCut(&rec), 0);
        Bgp_ClearMrt(&rec);
        // Even though the record is unwanted, its missing bytes must surface as BGP_EIO and not
        // pass for the end of the stream.
        EXPECT_EQ(readCut(&rec), -1);
        EXPECT_EQ(status(), BGP_EIO);
    }
}

TEST(ReadMrt, RecordsLargerThanTheFirstChunkAreReadWhole) {
    for (size_t body : {size_t(65536), size_t(69700), size_t(300001)}) {
        SCOPED_TRACE(body);
        fx::Writer w;
        // The low byte of i * 7 repeats only after 256 steps. The chunk of 4000 bytes used below
        // is not a multiple of 256, so a piece stored one chunk too early or late would break the
        // comparison.
        for (size_t i = 0; i < body; i++) w.u8(unsigned(i * 7));
        Bytes rec1 = fx::mrtRecord(3, fx::T_TABLE_DUMPV2, 4, w.data());
        fx::MemStream s(rec1);
        s.maxChunk = 4000;
        Rec rec;
        ASSERT_EQ(Bgp_ReadMrt(rec.get(), &s, fx::MemStream::ops()), 0);
        EXPECT_EQ(Bytes(rec->buf, rec->buf + rec1.size()), rec1);
    }
}

TEST(ReadMrt, ArenaRecordsStayInTheArena) {
    // Static storage keeps the 256 KiB off the stack. It also means the arena outlives one run of
    // the test, so each run has to leave it empty.
    static BgpbufStorage<262144> arena;
    Bytes rec1 = fx::peerIndexTable({{"192.0.2.7", 64500}, {"2001:db8::1", 64501}});
    fx::MemStream s(fx::concat({rec1, rec1}));
    Mrtrecord rec{};
    rec.allocp = arena.get();
    rec.memOps = Mem_BgpBufOps;
    const auto *lo = arena.get()->base, *hi = lo + arena.get()->size;
    // The second pass shows that a cleared arena serves another record from the start.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(Bgp_ReadMrt(&rec, &s, fx::MemStream::ops()), 0);
        EXPECT_TRUE(rec.buf >= lo && rec.buf < hi);
        // The lookup is needed to bring the offset table into being; only then can the next check
        // show that the table comes from the record's own allocator too.
        ASSERT_NE(Bgp_GetMrtPeerByIndex(&rec, 1), nullptr);
        EXPECT_TRUE(reinterpret_cast<uint8_t *>(rec.peerOffTab) >= lo &&
                    reinterpret_cast<uint8_t *>(rec.peerOffTab) < hi);
        Bgp_ClearMrt(&rec);
        // A position of 0 means that both the record and its offset table were given back.
        EXPECT_EQ(arena.get()->pos, 0u);
    }
}

// Records held whole in a buffered reader are copied straight out of its
// buffer; those that straddle a refill, the short extended-timestamp ones
// and everything after a fault take the general path. Both must deliver
// the same records, codes and stream positions as reading the bare stream.
TEST(ReadMrt, BufferedReaderAgreesWithTheBareStream) {
    fx::Writer shortEt;
    // Announces two body bytes where four are needed for the microseconds, so both readers must
    // report BGP_ETRUNCMRT and carry on behind it.
    shortEt.u32(1).u16(fx::T_BGP4MP_ET).u16(4).u32(2).fill(0xAA, 2);
    Bytes all;
    for (int i = 0; all.size() < 3 * STM_RDBUFSIZ; i++) {
        for (auto &r : sampleRecords()) all.insert(all.end(), r.begin(), r.end());
        // Varying lengths move the record ends across the refill boundaries.
        Bytes body(size_t(i * 37 % 700), uint8_t(i));
        // Body lengths run 0, 37, 74 and so on up to 666 at i = 18, then continue with 3 at i =
        // 19, because 19 * 37 = 703.
        Bytes filler = fx::mrtRecord(uint32_t(i), fx::T_TABLE_DUMPV2, 2, body);
        all.insert(all.end(), filler.begin(), filler.end());
        if (i == 20) all.insert(all.end(), shortEt.data().begin(), shortEt.data().end());
    }
    // Four endings: at a record boundary, one byte short of it, just past the first full buffer,
    // and inside the very first header.
    for (size_t cut : {all.size(), all.size() - 1, size_t(STM_RDBUFSIZ + 3), size_t(5)}) {
        SCOPED_TRACE(cut);
        Bytes data(all.begin(), all.begin() + cut);
        // Two independent streams over the same bytes, so that each reader keeps its own position.
        fx::MemStream bare(data), under(data);
        Stmrdbuf rb;
        Stm_InitRdBuf(&rb, &under, fx::MemStream::ops());
        size_t delivered = 0;
        for (;;) {
            // Fresh records for each pass; their destructors release the buffers on continue and
            // break as well.
            Rec a, b;
            int ra = Bgp_ReadMrt(a.get(), &bare, fx::MemStream::ops());
            // Saved now because the buffered read below sets the status again.
            int sa = status();
            int rbuf = Bgp_ReadMrt(b.get(), &rb, Stm_NcRdBufOps);
            ASSERT_EQ(rbuf, ra);
            ASSERT_EQ(status(), sa) << "after " << delivered << " records";
            // Compared before the result is looked at, so positions must also agree after a failed
            // read.
            ASSERT_EQ(Stm_NcRdBufOps->Tell(&rb), int64_t(bare.pos));
            if (ra != 0) {
                // A short extended-timestamp record has been stepped over and reading can go on. A
                // failure with another code, or the end of the stream, stops the comparison.
                if (sa != BGP_ETRUNCMRT) break;
                continue;
            }
            // The stored length leaves out the header, so the bytes to compare are the length plus
            // the header size.
            size_t size = MRT_HDRSIZ + Bgp_GetMrtHdr(a.get())->length();
            ASSERT_EQ(Bytes(b->buf, b->buf + size), Bytes(a->buf, a->buf + size));
            delivered++;
        }
        EXPECT_EQ(status(), cut == all.size() ? BGP_ENOERR : BGP_EIO);
        // The cut at 5 must deliver nothing and the larger cuts at least one record. This guards
        // against a loop that agrees only because both readers gave up at once.
        EXPECT_EQ(delivered > 0, cut > 100);
    }
}

TEST(ReadMrt, BufferedReaderFaults) {
    Bytes rec1 = fx::bgp4mpRecord({}, keepalive());
    // An allocation failure after the header is in the buffer leaves the
    // stream after the header, as the general path does.
    {
        fx::MemStream under(fx::concat({rec1, rec1}));
        Stmrdbuf rb;
        Stm_InitRdBuf(&rb, &under, fx::MemStream::ops());
        // Lambdas without captures convert to the plain function pointers that MemOps holds. The
        // stream itself is intact, so only the allocation can fail.
        const MemOps failing = {[](void *, size_t, void *) -> void * { return nullptr; },
                                [](void *, void *) {}};
        Mrtrecord rec{};
        rec.memOps = &failing;
        EXPECT_EQ(Bgp_ReadMrt(&rec, &rb, Stm_NcRdBufOps), -1);
        EXPECT_EQ(status(), BGP_ENOMEM);
        EXPECT_EQ(rec.buf, nullptr);
        EXPECT_EQ(Stm_NcRdBufOps->Tell(&rb), int64_t(MRT_HDRSIZ));
    }
    // A refill that fails inside a record fails it and every later read.
    {
        fx::MemStream under(fx::concat({rec1, rec1, rec1}));
        // The fault lies five bytes into the second record, so the first is still delivered whole
        // while the second breaks off in its header.
        under.failAt = rec1.size() + 5;
        Stmrdbuf rb;
        Stm_InitRdBuf(&rb, &under, fx::MemStream::ops());
        Rec rec;
        ASSERT_EQ(Bgp_ReadMrt(rec.get(), &rb, Stm_NcRdBufOps), 0);
        // Read twice on purpose: the second attempt must report the fault again and neither resume
        // in the middle of a record nor claim a regular end.
        for (int i = 0; i < 2; i++) {
            Bgp_ClearMrt(rec.get());
            EXPECT_EQ(Bgp_ReadMrt(rec.get(), &rb, Stm_NcRdBufOps), -1);
            EXPECT_EQ(status(), BGP_EIO);
            EXPECT_EQ(rec->buf, nullptr);
        }
    }
}

TEST(MrtFromBuf, ChecksTheLengthAndCopiesOnlyTheFirstRecord) {
    Bytes first = fx::bgp4mpRecord({}, keepalive());
    Bytes second = fx::peerIndexTable({});
    Bytes both = fx::concat({first, second});
    Rec rec;
    ASSERT_EQ(Bgp_MrtFromBuf(rec.get(), both.data(), both.size()), 0);
    // Offset 20 lies in the body, eight bytes behind the header. Were the record a view of the
    // source, the comparison below would fail.
    both[20] ^= 0xFF; // the record is a copy
    EXPECT_EQ(Bytes(rec->buf, rec->buf + first.size()), first);
    Bgp_ClearMrt(rec.get());

    fx::Writer shortEt;
    shortEt.u32(1).u16(fx::T_BGP4MP_ET).u16(4).u32(3).fill(0, 3);
    struct Case {
        const char *name;
        Bytes data;
    } cases[] = {
        {"under a header", Bytes(first.begin(), first.begin() + 11)},
        {"body cut", Bytes(first.begin(), first.end() - 1)},
        {"extended timestamp below 4", shortEt.data()},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bgp_MrtFromBuf(rec.get(), c.data.data(), c.data.size()), -1);
        // Data missing from a buffer is reported as BGP_ETRUNCMRT, whereas the same shortage on a
        // stream gives BGP_EIO.
        EXPECT_EQ(status(), BGP_ETRUNCMRT);
        EXPECT_EQ(rec->buf, nullptr);
    }
}

// --- Peer index tables ---------------------------------------------------------------

std::vector<fx::PeerSpec> mixedPeers() {
    // The sizes are a type byte, four bytes of BGP identifier, an address of 4 or 16 bytes and an
    // AS number of 2 or 4. The first is 1 + 4 + 4 + 2 = 11, the last 1 + 4 + 16 + 4 = 25. The flag
    // selects the wide AS number, which values above 65535 require.
    return {
        {"192.0.2.1", 64500, false},        // 11 bytes
        {"192.0.2.2", 4200000000u, true},   // 13
        {"2001:db8::3", 65000, false},      // 23
        {"2001:db8::4", 4200000001u, true}, // 25
    };
}

TEST(PeerIndex, WalkDecodesEveryEntryKind) {
    auto peers = mixedPeers();
    Rec rec(fx::peerIndexTable(peers, "view-1"));
    const uint8_t *payload = Bgp_GetMrtNbrdump(rec.get());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload, rec->buf + 12);

    size_t count = 0, size = 0;
    auto *first = Bgp_GetMrtNbrdumpPeers(rec.get(), &count, &size);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(count, 4u);
    // Covers the entries alone, 72 bytes, without the identifier, view name and count in front of
    // them.
    EXPECT_EQ(size, 11u + 13 + 23 + 25);

    Mrtpeeriterv2 it;
    ASSERT_EQ(Bgp_StartMrtPeersv2(&it, rec.get()), 0);
    const size_t sizes[] = {11, 13, 23, 25};
    for (size_t i = 0; i < peers.size(); i++) {
        auto *p = Bgp_NextMrtPeerv2(&it);
        ASSERT_NE(p, nullptr) << i;
        Bytes want = fx::peerEntry(peers[i]);
        EXPECT_EQ(p->size(), sizes[i]);
        EXPECT_EQ(Bytes(p->bytes(), p->bytes() + p->size()), want);
        EXPECT_EQ(p->asn(), peers[i].asn);
        EXPECT_EQ(p->isIpv6(), i >= 2);
        // The same pointer, not just equal content: walk and lookup both hand out places inside
        // the record's buffer, valid only until it is cleared.
        EXPECT_EQ(Bgp_GetMrtPeerByIndex(rec.get(), uint16_t(i)), p);
    }
    EXPECT_EQ(Bgp_NextMrtPeerv2(&it), nullptr);
    // Null ends the walk in good and bad tables alike. The status is clean here because the
    // entries found match the four announced.
    EXPECT_EQ(status(), BGP_ENOERR);
}

TEST(PeerIndex, HeaderAndWalkFaults) {
    fx::Writer len7, len8;
    len7.u32(0).u16(0).u8(0); // length 7: the view name length is there, the count not
    // A sound 8-byte header that announces two peers and then ends.
    len8.u32(0).u16(0).u16(2);
    Bytes cutEntry = fx::peerIndexTable({{"192.0.2.1", 64500}});
    cutEntry.pop_back();
    // Byte 11 is the low byte of the big-endian MRT length. Without this step the load itself
    // would fail and the walk would never meet the cut entry.
    cutEntry[11]--; // keep the MRT length in step with the cut

    struct Case {
        const char *name;
        Bytes record;
        int headerCode; // from Bgp_GetMrtNbrdump
        int walkCode;   // status when the walk stops (if the header is sound)
    } cases[] = {
        {"length 7", fx::mrtRecord(0, fx::T_TABLE_DUMPV2, 1, len7.data()), BGP_ETRUNCMRT, 0},
        {"2 announced, no entries", fx::mrtRecord(0, fx::T_TABLE_DUMPV2, 1, len8.data()),
         BGP_ENOERR, BGP_EBADPEERIDXCNT},
        {"not a peer index table", fx::ribRecord(2, "10.0.0.0/8", {}), BGP_EBADMRTTYPE, 0},
        {"entry cut by the record end", cutEntry, BGP_ENOERR, BGP_ETRUNCPEERV2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rec rec(c.record);
        EXPECT_EQ(Bgp_GetMrtNbrdump(rec.get()) != nullptr, c.headerCode == BGP_ENOERR);
        EXPECT_EQ(status(), c.headerCode);
        Mrtpeeriterv2 it;
        EXPECT_EQ(Bgp_StartMrtPeersv2(&it, rec.get()), c.headerCode ? -1 : 0);
        // Without a successful start there is no iterator to advance.
        if (c.headerCode) continue;
        while (Bgp_NextMrtPeerv2(&it)) {
        }
        EXPECT_EQ(status(), c.walkCode);
    }
}

TEST(PeerIndex, WalkReturnsEntriesBeyondTheAnnouncedCount) {
    // Four entries are held but the header announces two. The walk goes by the bytes present and
    // reports the disagreement only after the last entry.
    Rec rec(fx::peerIndexTable(mixedPeers(), "", 2));
    Mrtpeeriterv2 it;
    ASSERT_EQ(Bgp_StartMrtPeersv2(&it, rec.get()), 0);
    int n = 0;
    while (Bgp_NextMrtPeerv2(&it)) n++;
    EXPECT_EQ(n, 4);
    EXPECT_EQ(status(), BGP_EBADPEERIDXCNT);
    // Lookups stay within the announced count.
    EXPECT_NE(Bgp_GetMrtPeerByIndex(rec.get(), 1), nullptr);
    // Entry 2 exists in the record, but its index is outside the announced count, so the lookup
    // refuses it.
    EXPECT_EQ(Bgp_GetMrtPeerByIndex(rec.get(), 2), nullptr);
    EXPECT_EQ(status(), BGP_EBADPEERIDX);
}

TEST(PeerIndex, LookupsAgainstFewerEntriesThanAnnounced) {
    // Two entries are held and three announced, so index 2 is allowed by the count yet has no
    // entry, while index 3 is out of range altogether. The two cases carry different codes.
    Rec rec(fx::peerIndexTable({{"192.0.2.1", 1}, {"192.0.2.2", 2}}, "", 3));
    struct Step {
        uint16_t idx;
        int code;
    } steps[] = {{1, BGP_ENOERR},
                 {0, BGP_ENOERR},
                 {2, BGP_EBADPEERIDXCNT},
                 {3, BGP_EBADPEERIDX},
                 {1, BGP_ENOERR}};
    // All steps use one record, so the offsets found earlier stay in use. The last step repeats
    // index 1 to show that the two failures did not spoil them.
    for (auto &s : steps) {
        SCOPED_TRACE(s.idx);
        auto *p = Bgp_GetMrtPeerByIndex(rec.get(), s.idx);
        EXPECT_EQ(status(), s.code);
        EXPECT_EQ(p != nullptr, s.code == BGP_ENOERR);
        if (p) {
            // The fixture gave the entries AS numbers 1 and 2, so index plus one tells whether the
            // right entry came back.
            EXPECT_EQ(p->asn(), s.idx + 1u);
        }
    }
}

TEST(PeerIndex, OutOfOrderLookupsScanEachEntryOnce) {
    std::vector<fx::PeerSpec> peers;
    // Address family alternates and every third AS number is wide, so entry sizes differ and an
    // index cannot be turned into an offset by multiplication.
    for (uint32_t i = 0; i < 10; i++)
        peers.push_back({i % 2 ? "2001:db8::" + std::to_string(i) : "192.0.2." + std::to_string(i),
                         100 + i, i % 3 == 0});
    Rec rec(fx::peerIndexTable(peers, "v"));

    auto *p5 = Bgp_GetMrtPeerByIndex(rec.get(), 5);
    ASSERT_NE(p5, nullptr);
    EXPECT_EQ(p5->asn(), 105u);
    ASSERT_NE(rec->peerOffTab, nullptr);
    // Reaching index 5 records the offsets of entries 0 to 5, six in all; later entries stay
    // unscanned until asked for.
    EXPECT_EQ(rec->peerOffTab->nCached, 6);
    EXPECT_EQ(rec->peerOffTab->peerCount, 10);

    // Damage entry 3 in place: entries already cached must not be rescanned
    // to reach 0 or 7, so both lookups still find the right entries.
    Mrtpeeriterv2 it;
    ASSERT_EQ(Bgp_StartMrtPeersv2(&it, rec.get()), 0);
    const Mrtpeerentv2 *e[10];
    // The pointers must be collected before the damage below, since a walk made afterwards would
    // go astray at entry 3.
    for (auto &x : e) x = Bgp_NextMrtPeerv2(&it);
    // The lowest bit of the type byte selects IPv6. Clearing it makes entry 3 look 13 bytes long
    // instead of 25, so a scan starting over from entry 0 would misplace all that follow.
    const_cast<uint8_t *>(e[3]->bytes())[0] ^= 0x01;

    EXPECT_EQ(Bgp_GetMrtPeerByIndex(rec.get(), 0), e[0]);
    EXPECT_EQ(rec->peerOffTab->nCached, 6);
    EXPECT_EQ(Bgp_GetMrtPeerByIndex(rec.get(), 7), e[7]);
    // The scan resumed at entry 6 and added 6 and 7, without passing the damaged entry again.
    EXPECT_EQ(rec->peerOffTab->nCached, 8);
    EXPECT_EQ(Bgp_GetMrtPeerByIndex(rec.get(), 7)->asn(), 107u);
    EXPECT_EQ(Bgp_GetMrtPeerByIndex(rec.get(), 10), nullptr);
    EXPECT_EQ(status(), BGP_EBADPEERIDX);
}

TEST(PeerIndex, ConcurrentLookupsAgreeWithTheWalk) {
    std::vector<fx::PeerSpec> peers;
    for (uint32_t i = 0; i < 300; i++)
        peers.push_back(
            {i % 2 ? "2001:db8::" + std::to_string(i) : "192.0.2." + std::to_string(i % 250), i,
             i % 3 == 0});
    // Each round loads a new record, so the threads compete again to create and fill an offset
    // table that does not exist yet.
    for (int round = 0; round < 20; round++) {
        Rec rec(fx::peerIndexTable(peers));
        Mrtpeeriterv2 it;
        ASSERT_EQ(Bgp_StartMrtPeersv2(&it, rec.get()), 0);
        // Filled before the threads start and only read by them, so it needs no lock.
        std::vector<const Mrtpeerentv2 *> walk;
        while (auto *p = Bgp_NextMrtPeerv2(&it)) walk.push_back(p);

        std::vector<std::thread> threads;
        std::atomic<int> mismatches{0};
        for (unsigned t = 0; t < 4; t++) {
            threads.emplace_back([&, t] {
                // Each thread asks in its own order: ascending, descending, strided.
                for (unsigned k = 0; k < walk.size(); k++) {
                    // With 300 entries, thread 2 steps by 75 and keeps asking for 0, 75, 150 and
                    // 225. Thread 3 steps by 112 and touches the indices divisible by four.
                    // Threads 0 and 1 each cover the whole table from opposite ends.
                    unsigned idx = t == 0   ? k
                                   : t == 1 ? unsigned(walk.size()) - 1 - k
                                            : (k * (t * 37 + 1)) % unsigned(walk.size());
                    // Counted in an atomic and asserted after the join, so the threads share no
                    // test state that needs a lock.
                    if (Bgp_GetMrtPeerByIndex(rec.get(), uint16_t(idx)) != walk[idx]) mismatches++;
                }
            });
        }
        for (auto &th : threads) th.join();
        EXPECT_EQ(mismatches.load(), 0);
        // Exactly 300: the competing scans neither lost an entry nor counted one twice.
        EXPECT_EQ(rec->peerOffTab->nCached, walk.size());
    }
}

// Heap that refuses every request after the first `grant`.
struct StingyHeap {
    // Requests still to be granted. It goes on falling below zero with each refusal, so a test
    // must assign it anew to allow more.
    int grant;
};
void *stingyAlloc(void *allocp, size_t size, void *oldp) {
    auto *h = static_cast<StingyHeap *>(allocp);
    // The old value decides. With a grant of 1 the first request sees 1 and succeeds, and the
    // second sees 0 and is refused.
    if (h->grant-- <= 0) return nullptr;
    return std::realloc(oldp, size);
}
const MemOps stingyOps = {stingyAlloc, countingFree};

// Catches error reports for as long as it is in scope and keeps only the latest one. It registers
// its own address with the library, so it must not be copied or moved while active.
struct Reporter {
    int code = 0;
    std::string func;
    Reporter() { Bgp_SetErrFunc(record, this); }
    // Unregistering is needed because the library would otherwise call back with a pointer to a
    // dead object.
    ~Reporter() { Bgp_SetErrFunc(nullptr, nullptr); }
    static void record(int code, Srcloc *loc, void *obj) {
        auto *r = static_cast<Reporter *>(obj);
        r->code = code;
        // A std::string must not be built from a null pointer, so a missing function name is
        // stored as empty text.
        r->func = loc->func ? loc->func : "";
    }
};

TEST(PeerIndex, OffsetTableAllocationFailure) {
    Bytes table = fx::peerIndexTable({{"192.0.2.1", 1}});
    StingyHeap heap{1}; // the record, not its offset table
    Mrtrecord rec{};
    rec.allocp = &heap;
    rec.memOps = &stingyOps;
    ASSERT_EQ(Bgp_MrtFromBuf(&rec, table.data(), table.size()), 0);
    {
        Reporter r;
        EXPECT_EQ(Bgp_GetMrtPeerByIndex(&rec, 0), nullptr);
        EXPECT_EQ(r.code, BGP_ENOMEM);
        // The report names the helper that asked for the memory, not the lookup the test called.
        EXPECT_EQ(r.func, "Bgp_GetPeerOffsetTable");
        EXPECT_EQ(rec.peerOffTab, nullptr);
        // A second refusal must fail in the same way; no half-built table may remain from the
        // first.
        EXPECT_EQ(Bgp_GetMrtPeerByIndex(&rec, 0), nullptr);
    }
    // Once memory is to be had, the same record answers the lookup without being loaded again, so
    // the earlier failures left it intact.
    heap.grant = 1;
    EXPECT_NE(Bgp_GetMrtPeerByIndex(&rec, 0), nullptr);
    {
        Reporter r;
        EXPECT_EQ(Bgp_GetMrtPeerByIndex(&rec, 1), nullptr);
        EXPECT_EQ(r.code, BGP_EBADPEERIDX);
        EXPECT_EQ(r.func, "Bgp_GetMrtPeerByIndex");
    }
    Bgp_ClearMrt(&rec);

    // Now the very first request is refused, which hits the record's own buffer in both loaders.
    heap.grant = 0;
    fx::MemStream s(table);
    EXPECT_EQ(Bgp_ReadMrt(&rec, &s, fx::MemStream::ops()), -1);
    EXPECT_EQ(status(), BGP_ENOMEM);
    EXPECT_EQ(rec.buf, nullptr);
    EXPECT_EQ(Bgp_MrtFromBuf(&rec, table.data(), table.size()), -1);
    EXPECT_EQ(status(), BGP_ENOMEM);
}

// --- TABLE_DUMPV2 RIB records ---------------------------------------------------------

Bytes entry(uint16_t peer, Bytes attrs = {}, std::optional<uint32_t> pathId = {}) {
    // The time 1234 is fixed because the entry walk compares against it. Without a path identifier
    // the entry takes the plain form.
    return fx::ribEntry({peer, 1234, pathId, std::move(attrs)});
}

TEST(RibV2, HeaderChecks) {
    fx::Writer width129, generic6;
    // A width of 129 bits would need 17 bytes, and 18 follow the width byte, so the record can
    // only be refused for its width and not for being short.
    width129.u32(1).u8(129).fill(0, 16).u16(0);
    // Sequence number and AFI make six bytes; the SAFI is missing.
    generic6.u32(1).u16(1);
    struct Case {
        const char *name;
        Bytes record;
        int code;
        // Bytes up to the end of the prefix, without the entry count. A /24 gives 4 + 1 + 3 = 8, a
        // /48 gives 4 + 1 + 6 = 11, and the generic form adds three bytes for AFI and SAFI: 4 + 3
        // + 1 + 2 = 10 for a /16.
        size_t hdrSize;
    } cases[] = {
        {"IPv4 /24", fx::ribRecord(2, "10.1.2.0/24", {}), BGP_ENOERR, 8},
        {"IPv6 width 0", fx::ribRecord(4, "::/0", {}), BGP_ENOERR, 5},
        {"IPv6 /48 add-path", fx::ribRecord(10, "2001:db8:1::/48", {}), BGP_ENOERR, 11},
        {"IPv4 multicast /32", fx::ribRecord(3, "224.0.0.1/32", {}), BGP_ENOERR, 9},
        {"IPv6 width 129", fx::mrtRecord(0, fx::T_TABLE_DUMPV2, 4, width129.data()),
         BGP_EBADPFXWIDTH, 0},
        {"IPv4 width 33", fx::mrtRecord(0, fx::T_TABLE_DUMPV2, 8, fx::Bytes{0, 0, 0, 1, 33}),
         BGP_EBADPFXWIDTH, 0},
        {"prefix bytes cut", fx::mrtRecord(0, fx::T_TABLE_DUMPV2, 2, fx::Bytes{0, 0, 0, 1, 24, 10}),
         BGP_ETRUNCMRT, 0},
        {"no width byte", fx::mrtRecord(0, fx::T_TABLE_DUMPV2, 2, fx::Bytes{0, 0, 0, 1}),
         BGP_ETRUNCMRT, 0},
        {"generic VPN-less IPv4", fx::ribGenericRecord(6, 1, 1, {16, 10, 1}, {}), BGP_ENOERR, 10},
        {"generic add-path IPv6", fx::ribGenericRecord(12, 2, 2, {0}, {}), BGP_ENOERR, 8},
        {"generic SAFI 128", fx::ribGenericRecord(6, 1, 128, {0}, {}), BGP_ESAFIUNSUP, 0},
        {"generic AFI 3", fx::ribGenericRecord(6, 3, 1, {0}, {}), BGP_EAFIUNSUP, 0},
        {"generic length 6", fx::mrtRecord(0, fx::T_TABLE_DUMPV2, 6, generic6.data()),
         BGP_ETRUNCMRT, 0},
        {"geo peer table", fx::mrtRecord(0, fx::T_TABLE_DUMPV2, 7, fx::Bytes(8, 0)),
         BGP_EBADMRTTYPE, 0},
        {"peer index table", fx::peerIndexTable({}), BGP_EBADMRTTYPE, 0},
        {"TABLE_DUMP", fx::tableDumpRecord({}), BGP_EBADMRTTYPE, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rec rec(c.record);
        size_t hdrSize = 0;
        auto *hdr = Bgp_GetMrtRibHdrv2(rec.get(), &hdrSize);
        EXPECT_EQ(status(), c.code);
        EXPECT_EQ(hdr != nullptr, c.code == BGP_ENOERR);
        if (hdr) {
            EXPECT_EQ(hdrSize, c.hdrSize);
        }
    }
}

TEST(RibV2, EntryWalks) {
    Bytes attrs = fx::concat({fx::origin(0), fx::nextHop("192.0.2.9")});
    Bytes cutEntry = entry(0, attrs);
    // The attribute length inside the entry still states the full size, so the attributes now run
    // one byte past the record's end.
    cutEntry.pop_back();
    // A plain entry has a fixed part of 2 + 4 + 2 = 8 bytes, and an add-path entry has four more
    // for the path identifier. That is why a plain empty entry counts as cut inside an add-path
    // record.
    struct Case {
        const char *name;
        Bytes record;
        int entries; // returned before the walk stops
        int code;
    } cases[] = {
        {"two entries", fx::ribRecord(2, "10.0.0.0/8", {entry(0, attrs), entry(1)}), 2, 0},
        {"none", fx::ribRecord(4, "2001:db8::/32", {}), 0, 0},
        {"2 announced, 3 held", fx::ribRecord(2, "10.0.0.0/8", {entry(0), entry(1), entry(2)}, 2),
         3, BGP_EBADRIBV2CNT},
        {"3 announced, 2 held", fx::ribRecord(2, "10.0.0.0/8", {entry(0), entry(1)}, 3), 2,
         BGP_EBADRIBV2CNT},
        {"attributes overrun", fx::ribRecord(2, "10.0.0.0/8", {entry(0), cutEntry}), 1,
         BGP_ETRUNCRIBV2},
        {"fixed part cut", fx::ribRecord(2, "10.0.0.0/8", {entry(0), Bytes{0, 1, 0, 0, 0}}), 1,
         BGP_ETRUNCRIBV2},
        {"add-path entries", fx::ribRecord(8, "10.0.0.0/8", {entry(0, attrs, 7), entry(1, {}, 8)}),
         2, 0},
        {"add-path fixed part cut", fx::ribRecord(8, "10.0.0.0/8", {entry(0, {}, 7), entry(0, {})}),
         1, BGP_ETRUNCRIBV2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rec rec(c.record);
        Mrtribiterv2 it;
        ASSERT_EQ(Bgp_StartMrtRibEntriesv2(&it, rec.get()), 0);
        // Start sets this from the record's subtype. The accessors need it passed in, because an
        // entry's bytes do not show which form it has.
        bool addPath = it.isAddPath;
        int n = 0;
        while (auto *e = Bgp_NextRibEntryv2(&it)) {
            // The cases number their peers in order from 0, so the position in the walk is also
            // the expected index.
            EXPECT_EQ(e->peerIndex(), n);
            EXPECT_EQ(e->originatedTime(), 1234u);
            if (addPath) {
                EXPECT_EQ(Ld32be(e->pathId()), 7u + n);
            }
            // Limits the check to the two clean cases with two entries, whose first entry carries
            // the attributes.
            if (n == 0 && c.code == 0 && c.entries == 2) {
                EXPECT_EQ(Bytes(e->attrs(addPath), e->attrs(addPath) + e->attrLength(addPath)),
                          attrs);
            }
            n++;
        }
        EXPECT_EQ(n, c.entries);
        EXPECT_EQ(status(), c.code);
    }
}

TEST(RibV2, EntriesNeedTheirCount) {
    // Sequence number, width 8, one prefix byte and then a single byte where the two-byte entry
    // count should be.
    Rec rec(fx::mrtRecord(0, fx::T_TABLE_DUMPV2, 2, fx::Bytes{0, 0, 0, 1, 8, 10, 0}));
    size_t size = 99;
    EXPECT_EQ(Bgp_GetMrtRibEntriesv2(rec.get(), &size), nullptr);
    EXPECT_EQ(status(), BGP_ETRUNCMRT);
    rec.load(fx::ribRecord(2, "10.0.0.0/8", {entry(0)}));
    const uint8_t *count = Bgp_GetMrtRibEntriesv2(rec.get(), &size);
    ASSERT_NE(count, nullptr);
    // The result points at the count, behind the 12-byte MRT header and 4 + 1 + 1 bytes of
    // sequence number, width and prefix.
    EXPECT_EQ(count, rec->buf + 12 + 6);
    // One entry without attributes is 8 bytes; the count's own two bytes are not included.
    EXPECT_EQ(size, 8u);
    rec.load(fx::peerIndexTable({}));
    EXPECT_EQ(Bgp_GetMrtRibEntriesv2(rec.get(), &size), nullptr);
    EXPECT_EQ(status(), BGP_EBADMRTTYPE);
}

// --- BGP4MP -----------------------------------------------------------------------

TEST(Bgp4mp, HeaderSizesAndChecks) {
    fx::Bgp4mpSpec v6;
    v6.peerAddr = "2001:db8::1";
    v6.localAddr = "2001:db8::2";
    auto with = [](fx::Bgp4mpSpec s, uint16_t subtype) {
        s.subtype = subtype;
        return s;
    };
    Bytes afi3 = fx::bgp4mpRecord(with({}, 4), keepalive());
    // In the AS4 form two AS numbers and the interface index fill bytes 0 to 9, so the AFI is in
    // bytes 10 and 11 and this sets its low byte.
    afi3[12 + 11] = 3;
    // The AS4 header with IPv6 addresses needs 4 + 4 + 2 + 2 + 16 + 16 = 44 bytes, one more than
    // is left here.
    Bytes short6 = fx::mrtRecord(0, fx::T_BGP4MP, 4, cut(fx::bgp4mpBody(with(v6, 4), {}), 43));
    struct Case {
        const char *name;
        Bytes record;
        int code;
        // Includes the two state fields in a state change: 2 + 2 + 2 + 2 + 4 + 4 = 16 for a plain
        // IPv4 message, 4 more for wide AS numbers, 24 more for IPv6 addresses and 4 more for the
        // states.
        size_t hdrSize;
        // Where the BGP4MP header starts in the record: 12 normally, 16 when four bytes of
        // microseconds come first.
        size_t dataOffset;
    } cases[] = {
        {"state change", fx::bgp4mpRecord(with({}, 0), fx::stateChange(1, 2)), 0, 20, 12},
        {"message", fx::bgp4mpRecord(with({}, 1), keepalive()), 0, 16, 12},
        {"message AS4", fx::bgp4mpRecord(with({}, 4), keepalive()), 0, 20, 12},
        {"state change AS4", fx::bgp4mpRecord(with({}, 5), fx::stateChange(1, 2)), 0, 24, 12},
        {"message IPv6", fx::bgp4mpRecord(with(v6, 1), keepalive()), 0, 40, 12},
        {"message AS4 IPv6", fx::bgp4mpRecord(with(v6, 4), keepalive()), 0, 44, 12},
        {"state change AS4 IPv6", fx::bgp4mpRecord(with(v6, 5), fx::stateChange(1, 2)), 0, 48, 12},
        {"ET message AS4", fx::bgp4mpEtRecord(with({}, 4), keepalive(), 9), 0, 20, 16},
        {"ET microseconds 999999", fx::bgp4mpEtRecord(with({}, 4), keepalive(), 999999), 0, 20, 16},
        // Microseconds are a fraction of the header's second, never more.
        {"ET microseconds 1000000", fx::bgp4mpEtRecord(with({}, 4), keepalive(), 1000000),
         BGP_EBADMRTUSECS, 0, 0},
        {"ET state change microseconds 2^32 - 1",
         fx::bgp4mpEtRecord(with({}, 5), fx::stateChange(1, 2), 0xFFFFFFFFu), BGP_EBADMRTUSECS, 0,
         0},
        {"AFI 3", afi3, BGP_EAFIUNSUP, 0, 0},
        {"AS4 IPv6 under 44 bytes", short6, BGP_ETRUNCMRT, 0, 0},
        {"AS4 fixed part cut", fx::mrtRecord(0, fx::T_BGP4MP, 4, Bytes(11, 0)), BGP_ETRUNCMRT, 0,
         0},
        {"ET fixed part cut", fx::mrtRecordEt(0, 0, fx::T_BGP4MP_ET, 1, Bytes(7, 0)), BGP_ETRUNCMRT,
         0, 0},
        {"not BGP4MP", fx::peerIndexTable({}), BGP_EBADMRTTYPE, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rec rec(c.record);
        size_t size = 0;
        auto *hdr = Bgp_GetBgp4mpHdr(rec.get(), &size);
        EXPECT_EQ(status(), c.code);
        ASSERT_EQ(hdr != nullptr, c.code == 0);
        if (!hdr) continue;
        EXPECT_EQ(size, c.hdrSize);
        EXPECT_EQ(hdr->bytes(), rec->buf + c.dataOffset);
        // The width of the AS numbers shifts the fields behind them, so the accessors take it as
        // an argument, derived from the subtype.
        bool as4 = Bgp_IsBgp4mpAs4(Bgp_GetMrtHdr(rec.get())->subtype());
        EXPECT_EQ(hdr->peerAs(as4), 64500u);
        EXPECT_EQ(hdr->localAs(as4), 64501u);
        if (Bgp_IsBgp4mpStateChange(Bgp_GetMrtHdr(rec.get())->subtype())) {
            EXPECT_EQ(hdr->oldState(as4), 1);
            EXPECT_EQ(hdr->newState(as4), 2);
        }
    }
}

TEST(Bgp4mp, UnwrapSetsTheFlagsOfTheSubtype) {
    Bytes upd = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, {}));
    struct Case {
        uint16_t subtype;
        // The subtype alone decides about AS4 and ADDPATH: the first case passes both in and must
        // lose them. Ownership and the extended-length flag are taken over from the caller.
        unsigned callerFlags;
        unsigned flags;
    } cases[] = {
        {1, BGPF_UNOWNED | BGPF_AS4 | BGPF_ADDPATH, BGPF_UNOWNED},
        {4, BGPF_UNOWNED, BGPF_UNOWNED | BGPF_AS4},
        {7, BGPF_UNOWNED | BGPF_EXTMSG, BGPF_UNOWNED | BGPF_AS4 | BGPF_EXTMSG},
        {8, BGPF_UNOWNED, BGPF_UNOWNED | BGPF_ADDPATH},
        {9, BGPF_UNOWNED, BGPF_UNOWNED | BGPF_AS4 | BGPF_ADDPATH},
        {10, BGPF_UNOWNED, BGPF_UNOWNED | BGPF_ADDPATH},
        {11, BGPF_UNOWNED, BGPF_UNOWNED | BGPF_AS4 | BGPF_ADDPATH},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.subtype);
        for (bool et : {false, true}) {
            fx::Bgp4mpSpec def;
            def.subtype = c.subtype;
            Rec rec(et ? fx::bgp4mpEtRecord(def, upd, 1) : fx::bgp4mpRecord(def, upd));
            Msg msg;
            ASSERT_EQ(Bgp_UnwrapBgp4mp(rec.get(), &msg.m, c.callerFlags), 0)
                << Bgp_ErrorString(status());
            EXPECT_EQ(msg.m.flags, c.flags);
            // Offset of the BGP message in the record. Subtype 4 with extended timestamp gives 20
            // + 16 = 36, subtype 1 without it 16 + 12 = 28.
            size_t hdr = (Bgp_IsBgp4mpAs4(c.subtype) ? 20 : 16) + (et ? 16 : 12);
            EXPECT_EQ(msg.m.buf, rec->buf + hdr); // in place
        }
    }
}

TEST(Bgp4mp, UnwrapRejectsWhatCarriesNoMessage) {
    // A body above 5000 bytes exceeds the ordinary BGP limit of 4096, so the same record is
    // refused without BGPF_EXTMSG and accepted with it.
    Bytes longUpd = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, Bytes(5000, 0)));
    Rec rec(fx::bgp4mpRecord({}, longUpd));
    Msg msg;
    EXPECT_EQ(Bgp_UnwrapBgp4mp(rec.get(), &msg.m, BGPF_UNOWNED), -1);
    EXPECT_EQ(status(), BGP_EOVRSIZ);
    EXPECT_EQ(Bgp_UnwrapBgp4mp(rec.get(), &msg.m, BGPF_UNOWNED | BGPF_EXTMSG), 0);
    // Empties the message before the loop, where a null buffer is expected after each failure, and
    // before load() releases the record it points into.
    Bgp_ClearMsg(&msg.m);

    fx::Bgp4mpSpec state;
    state.subtype = 5;
    Bytes afi3 = fx::bgp4mpRecord({}, keepalive());
    afi3[12 + 11] = 3;
    fx::Bgp4mpSpec v6;
    v6.peerAddr = "2001:db8::1";
    v6.localAddr = "2001:db8::2";
    Bytes cut6 = fx::mrtRecord(0, fx::T_BGP4MP, 4, cut(fx::bgp4mpBody(v6, {}), 43));
    struct Case {
        const char *name;
        Bytes record;
        int code;
    } cases[] = {
        {"state change", fx::bgp4mpRecord(state, fx::stateChange(1, 6)), BGP_EBADMRTTYPE},
        {"TABLE_DUMP", fx::tableDumpRecord({}), BGP_EBADMRTTYPE},
        {"AFI 3", afi3, BGP_EAFIUNSUP},
        {"IPv6 header cut", cut6, BGP_ETRUNCMRT},
        {"ET microseconds 1000000", fx::bgp4mpEtRecord({}, keepalive(), 1000000), BGP_EBADMRTUSECS},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec.load(c.record);
        EXPECT_EQ(Bgp_UnwrapBgp4mp(rec.get(), &msg.m, BGPF_UNOWNED), -1);
        EXPECT_EQ(status(), c.code);
        // A failed unwrap must not leave the message pointing into the record.
        EXPECT_EQ(msg.m.buf, nullptr);
    }
}

// --- TABLE_DUMP ------------------------------------------------------------------

TEST(TableDump, EntryFieldsAndChecks) {
    fx::TableDumpSpec v4;
    v4.prefix = "10.1.0.0/16";
    v4.view = 3;
    v4.seq = 9;
    v4.originated = 77;
    v4.peerAs = 65001;
    v4.attrs = fx::origin(1);
    fx::TableDumpSpec v6 = v4;
    v6.prefix = "2001:db8::/32";
    v6.peerAddr = "2001:db8::1";
    // The same fields are read in both address families; the longer IPv6 addresses move those
    // behind the prefix, so the accessors need the family each time.
    for (auto *def : {&v4, &v6}) {
        bool ipv6 = def == &v6;
        SCOPED_TRACE(ipv6);
        Rec rec(fx::tableDumpRecord(*def));
        auto *e = Bgp_GetMrtRibHdr(rec.get());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->viewNumber(), 3);
        EXPECT_EQ(e->seqNumber(), 9);
        EXPECT_EQ(e->width(ipv6), ipv6 ? 32u : 16u);
        EXPECT_EQ(e->originatedTime(ipv6), 77u);
        EXPECT_EQ(e->peerAs(ipv6), 65001);
        EXPECT_EQ(e->attrLength(ipv6), 4);
        // The attribute field begins with its own two-byte length, so the four bytes of the origin
        // attribute start at offset 2.
        EXPECT_EQ(Bytes(e->attrField(ipv6) + 2, e->attrField(ipv6) + 6), fx::origin(1));
        EXPECT_EQ(e->peerAddr(ipv6)[0], ipv6 ? 0x20 : 192);
    }

    Bytes overrun = fx::tableDumpRecord(v4);
    // The IPv4 fixed part is 22 bytes and ends with the attribute length, whose low byte is at 21.
    // The true value is 4.
    overrun[12 + 21] = 5; // attribute length one past the data
    Bytes subtype3 = fx::tableDumpRecord(v4);
    // Byte 7 is the low byte of the subtype in the MRT header. Subtypes 1 and 2 stand for IPv4 and
    // IPv6, and 3 for neither.
    subtype3[7] = 3;
    // The IPv6 fixed part is 22 + 2 * 12 = 46 bytes, one more than given.
    Bytes fixedCut = fx::mrtRecord(0, fx::T_TABLE_DUMP, 2, Bytes(45, 0));
    struct Case {
        const char *name;
        Bytes record;
        int code;
    } cases[] = {
        {"attributes overrun", overrun, BGP_ETRUNCMRT},
        {"IPv6 fixed part cut", fixedCut, BGP_ETRUNCMRT},
        {"subtype 3", subtype3, BGP_EAFIUNSUP},
        {"TABLE_DUMPV2", fx::peerIndexTable({}), BGP_EBADMRTTYPE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rec rec(c.record);
        EXPECT_EQ(Bgp_GetMrtRibHdr(rec.get()), nullptr);
        EXPECT_EQ(status(), c.code);
    }
}

// --- Legacy Zebra BGP -----------------------------------------------------------

TEST(Zebra, HeaderSizes) {
    struct Case {
        const char *name;
        Bytes record;
        int code;
        // A message header has two AS numbers and two IPv4 addresses, 2 + 2 + 4 + 4 = 12. A state
        // change has one of each and two states, 2 + 4 + 2 + 2 = 10, and a sync record stops after
        // AS number and address, 6.
        size_t size;
    } cases[] = {
        {"update", fx::zebraRecord(1, {}), 0, 12},
        {"keepalive", fx::zebraRecord(7, {}), 0, 12},
        {"state change", fx::zebraStateRecord(1, 6), 0, 10},
        {"sync", fx::mrtRecord(0, fx::T_BGP, 4, fx::Writer().u16(64500).ipv4("192.0.2.1").take()),
         0, 6},
        {"state change cut", fx::mrtRecord(0, fx::T_BGP, 3, Bytes(9, 0)), BGP_ETRUNCMRT, 0},
        {"update cut", fx::mrtRecord(0, fx::T_BGP, 1, Bytes(11, 0)), BGP_ETRUNCMRT, 0},
        {"not Zebra", fx::tableDumpRecord({}), BGP_EBADMRTTYPE, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rec rec(c.record);
        size_t size = 0;
        auto *hdr = Bgp_GetZebraHdr(rec.get(), &size);
        EXPECT_EQ(status(), c.code);
        ASSERT_EQ(hdr != nullptr, c.code == 0);
        if (!hdr) continue;
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(hdr->peerAs(), 64500);
        // The expected size stands for the header's form, so each form is asked only for fields it
        // has.
        if (c.size == 10) {
            EXPECT_EQ(hdr->newState(), 6);
        }
        if (c.size == 12) {
            EXPECT_EQ(hdr->localAs(), 64501);
        }
    }
}

TEST(Zebra, UnwrapBuildsAnOwnedMessage) {
    struct Case {
        uint16_t subtype;
        uint8_t type;
    } cases[] = {{1, BGP_UPDATE}, {5, BGP_OPEN}, {6, BGP_NOTIFICATION}, {7, BGP_KEEPALIVE}};
    // All four subtypes get this same update body, even the keepalive: the unwrap puts a header in
    // front and does not judge whether the content suits the type.
    Bytes body = fx::updateBody({}, fx::origin(2), {});
    for (auto &c : cases) {
        SCOPED_TRACE(c.subtype);
        Rec rec(fx::zebraRecord(c.subtype, body));
        Msg msg;
        ASSERT_EQ(Bgp_UnwrapZebra(rec.get(), &msg.m, BGPF_UNOWNED | BGPF_AS4 | BGPF_EXTMSG), 0);
        // These records store no BGP header, so the message is assembled in a buffer of its own.
        // The unowned flag must therefore be dropped, and AS4 does not apply to this format.
        EXPECT_EQ(msg.m.flags, BGPF_EXTMSG);
        Bytes want = fx::bgpMessage(c.type, body);
        EXPECT_EQ(Bytes(msg.m.buf, msg.m.buf + want.size()), want);
        // A newly built message must have each attribute slot at 0xFFFF, not at zero.
        for (auto slot : msg.m.attrOffs) EXPECT_EQ(slot, 0xFFFF);
    }
}

TEST(Zebra, UnwrapSizeLimitsAndFaults) {
    struct Case {
        const char *name;
        Bytes record;
        // The unwrap drops the 12-byte Zebra header and adds a 19-byte BGP header, so a record of
        // length L gives L + 7 bytes: 4089 gives exactly 4096 and 4090 one too many. With
        // BGPF_EXTMSG, 65528 gives 65535, the most a 16-bit length can express.
        unsigned flags;
        int code;
    } cases[] = {
        {"4089 gives 4096", fx::zebraRecord(1, Bytes(4089 - 12, 0)), 0, 0},
        {"4090 is too long", fx::zebraRecord(1, Bytes(4090 - 12, 0)), 0, BGP_EOVRSIZ},
        {"4090 extended", fx::zebraRecord(1, Bytes(4090 - 12, 0)), BGPF_EXTMSG, 0},
        {"65528 extended", fx::zebraRecord(1, Bytes(65528 - 12, 0)), BGPF_EXTMSG, 0},
        {"65529 extended", fx::zebraRecord(1, Bytes(65529 - 12, 0)), BGPF_EXTMSG, BGP_EOVRSIZ},
        {"state change", fx::zebraStateRecord(1, 6), 0, BGP_EBADMRTTYPE},
        {"length 11", fx::mrtRecord(0, fx::T_BGP, 7, Bytes(11, 0)), 0, BGP_ETRUNCMRT},
        {"not Zebra", fx::tableDumpRecord({}), 0, BGP_EBADMRTTYPE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rec rec(c.record);
        Msg msg;
        EXPECT_EQ(Bgp_UnwrapZebra(rec.get(), &msg.m, c.flags), c.code ? -1 : 0);
        EXPECT_EQ(status(), c.code);
        if (c.code == 0) {
            size_t len = Bgp_GetMrtHdr(rec.get())->length() + 7;
            // The message length is stored big-endian in bytes 16 and 17, behind the 16-byte
            // marker.
            EXPECT_EQ(msg.m.buf[16] << 8 | msg.m.buf[17], int(len));
        } else {
            EXPECT_EQ(msg.m.buf, nullptr);
        }
    }
}

} // namespace
