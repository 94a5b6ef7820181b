// BGP message framing, loading and layout checks.
#include "kelvra/bgp/bgp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/base/mem.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/err.h"
#include "support/fixture.h"

namespace {

using fx::Bytes;

// Records every BGP fault with the name of the function that reported it.
struct ErrLog {
    // Reports are appended in the order they arrive, so the last entry is the latest fault.
    std::vector<std::pair<int, std::string>> faults;
};

// `obj` is the pointer given to Bgp_SetErrFunc, here the fixture's log. A report without a
// location or function name is still recorded, under an empty name, so the number of entries
// always matches the number of reports.
void logFault(int code, Srcloc *loc, void *obj) {
    static_cast<ErrLog *>(obj)->faults.emplace_back(code, loc && loc->func ? loc->func : "");
}

// Each test starts with a cleared status and an empty log. Tests look at both: the status gives
// the latest outcome, while the log shows which function reported it and whether a successful call
// stayed silent.
class BgpMsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        Bgp_SetErrFunc(logFault, &log_);
        Bgp_SetErrStat(BGP_ENOERR);
    }
    // The handler holds a pointer into this fixture, so it is removed before `log_` is destroyed.
    void TearDown() override { Bgp_SetErrFunc(nullptr, nullptr); }

    int status() const { return Bgp_GetErrStat(nullptr); }
    // The name under which the latest fault was reported.
    std::string lastReporter() const {
        return log_.faults.empty() ? "" : log_.faults.back().second;
    }

    ErrLog log_;
};

// Heap allocator that counts what passes through it and can refuse.
struct CountingHeap {
    int allocs = 0;
    int frees = 0;
    bool refuse = false;
};

// Follows realloc: a null `oldp` asks for a new block, anything else resizes one. Only new blocks
// are counted, so `allocs` can be compared with `frees` even if a buffer was resized in between. A
// refusal comes first, so it is not counted and leaves the old block intact.
void *countingAlloc(void *allocp, size_t size, void *oldp) {
    auto *h = static_cast<CountingHeap *>(allocp);
    if (h->refuse) return nullptr;
    if (!oldp) h->allocs++;
    return std::realloc(oldp, size);
}

// Freeing null is legal and is not counted, which keeps `frees` equal to the number of real blocks
// given back.
void countingFree(void *allocp, void *p) {
    if (!p) return;
    static_cast<CountingHeap *>(allocp)->frees++;
    std::free(p);
}

constexpr MemOps countingOps{countingAlloc, countingFree};

// An in-memory input stream that hands out at most `chunk` bytes per Read
// (as pipes and decompressors may) and can fail once `failAt` is reached.
struct MemStream {
    // The whole content of the stream; `pos` moves through it and is kept between reads, so
    // several messages can be read in turn from one stream.
    Bytes data;
    size_t chunk = SIZE_MAX;
    size_t failAt = SIZE_MAX;
    size_t pos = 0;
};

int64_t memRead(void *streamp, void *buf, size_t n) {
    auto *s = static_cast<MemStream *>(streamp);
    // Tested before the subtraction below, so `failAt - pos` cannot wrap around. Bytes ahead of
    // `failAt` are still delivered: with failAt = 20, a request for 19 bytes succeeds, the next
    // one yields a single byte, and the one after that returns -1.
    if (s->pos >= s->failAt) return -1;
    // The smallest limit wins. Once `pos` reaches the end of the data, the remainder is 0 and the
    // function returns 0, which is how end of input is told apart from the -1 of an error.
    size_t k = std::min({n, s->chunk, s->data.size() - s->pos, s->failAt - s->pos});
    std::memcpy(buf, s->data.data() + s->pos, k);
    s->pos += k;
    return int64_t(k);
}

constexpr StmOps memStreamOps{memRead, nullptr, nullptr, nullptr, nullptr, nullptr};

Bytes keepalive() {
    return fx::bgpMessage(fx::KEEPALIVE, {});
}

Bytes withLength(Bytes msg, unsigned len) {
    // The length field is big-endian and follows the 16 marker bytes: a length of 20 becomes 0x00,
    // 0x14. Only the claim changes, not the number of bytes, and since `msg` is a copy the
    // caller's message stays intact.
    msg[16] = uint8_t(len >> 8);
    msg[17] = uint8_t(len);
    return msg;
}

// OPEN body: version, AS, hold time, identifier, then the parameters field.
Bytes openBody(const Bytes &parms) {
    fx::Writer w;
    // The fixed part takes 1 + 2 + 2 + 4 + 1 = 10 bytes, so an OPEN without parameters is 29 bytes
    // with its header. The last of the ten is the parameters length, a single byte, so `parms`
    // must not exceed 255 bytes.
    w.u8(4).u16(64496).u16(180).ipv4("192.0.2.1").u8(unsigned(parms.size())).bytes(parms);
    return w.take();
}

Bytes prefixes4(std::initializer_list<const char *> cidrs) {
    fx::Writer w;
    // Each prefix is one length byte plus only the address bytes it needs: a /8 takes 2 bytes, a
    // /16 takes 3, a /22 or a /24 takes 4. The offsets expected in the tests rest on these sizes.
    for (const char *c : cidrs) w.prefix4(c);
    return w.take();
}

// A message loaded in place from `bytes`, which must outlive it.
Bgpmsg inPlace(const Bytes &bytes, unsigned flags = 0) {
    Bgpmsg msg{};
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. The borrowed buffer means that callers need no Bgp_ClearMsg.
    EXPECT_EQ(Bgp_MsgFromBuf(&msg, bytes.data(), bytes.size(), flags | BGPF_UNOWNED), 0);
    return msg;
}

// --- Header checks ----------------------------------------------------------

TEST_F(BgpMsgTest, HeaderChecksReportEachFault) {
    const Bytes ka = keepalive();
    Bytes badMarker = ka;
    // A byte in the middle of the marker, so a check of just its first or last byte would not pass
    // this test.
    badMarker[7] = 0xFE;
    // One byte above the 4096 allowed without extended messages; `huge` below is the largest size
    // that a 16-bit length can express.
    Bytes big = fx::bgpMessage(fx::UPDATE, Bytes(4097 - 19, 0));
    Bytes huge = fx::bgpMessage(fx::UPDATE, Bytes(65535 - 19, 0));

    // `nbytes` is what the check is told it may read, independent of both `data.size()` and the
    // length field. For "extended but cut short" the header claims 4097 while 4096 bytes are
    // offered, so the result is BGP_ETRUNCMSG and a returned length of 0.
    struct Case {
        const char *name;
        Bytes data;
        size_t nbytes;
        bool extended;
        int code;
        unsigned length;
    } cases[] = {
        {"18 bytes", ka, 18, false, BGP_ETRUNCMSG, 0},
        {"bare keepalive", ka, 19, false, BGP_ENOERR, 19},
        {"one marker byte 0xFE", badMarker, 19, false, BGP_EBADMARKER, 0},
        {"length field below 19", withLength(ka, 18), 19, false, BGP_ETRUNCMSG, 0},
        {"length beyond the bytes given", withLength(ka, 20), 19, false, BGP_ETRUNCMSG, 0},
        {"4097 bytes, not extended", big, big.size(), false, BGP_EOVRSIZ, 0},
        {"4097 bytes, extended", big, big.size(), true, BGP_ENOERR, 4097},
        {"65535 bytes, extended", huge, huge.size(), true, BGP_ENOERR, 65535},
        {"extended but cut short", big, big.size() - 1, true, BGP_ETRUNCMSG, 0},
        {"oversize beats truncation", big, 19, false, BGP_EOVRSIZ, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the faults of earlier rows would make the silence check of a valid row
        // fail.
        log_.faults.clear();
        EXPECT_EQ(Bgp_CheckMsgHdr(c.data.data(), c.nbytes, c.extended), c.length);
        if (c.code != BGP_ENOERR) {
            EXPECT_EQ(status(), c.code);
            EXPECT_EQ(lastReporter(), "Bgp_CheckMsgHdr");
        } else {
            EXPECT_TRUE(log_.faults.empty());
        }
    }
}

// --- Loading from a buffer ----------------------------------------------------

TEST_F(BgpMsgTest, OwnedLoadCopiesExactlyTheMessage) {
    const Bytes update = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, {}));
    // 19 header bytes plus two empty 2-byte length fields, for withdrawn routes and for
    // attributes.
    ASSERT_EQ(update.size(), 23u);
    // The KEEPALIVE behind the UPDATE makes the buffer longer than the message: the load is
    // offered 42 bytes and has to go by the length field, which says 23.
    Bytes buf = fx::concat({update, keepalive()});

    CountingHeap heap;
    Bgpmsg msg{};
    msg.allocp = &heap;
    msg.memOps = &countingOps;
    // Stale offsets are planted here because the load must reset every entry; offsets from a
    // previous message would point to the wrong places in the new one.
    std::fill(std::begin(msg.attrOffs), std::end(msg.attrOffs), 7);

    ASSERT_EQ(Bgp_MsgFromBuf(&msg, buf.data(), buf.size(), BGPF_AS4 | 0xF0), 0);
    EXPECT_EQ(status(), BGP_ENOERR);
    EXPECT_EQ(heap.allocs, 1);
    EXPECT_NE(msg.buf, buf.data());
    EXPECT_EQ(Bytes(msg.buf, msg.buf + 23), update);
    EXPECT_EQ(msg.flags, BGPF_AS4); // undefined bits are dropped
    for (uint16_t off : msg.attrOffs) EXPECT_EQ(off, BGP_ATTROFF_UNKNOWN);

    // The copy stands alone: scribbling over the source changes nothing.
    std::fill(buf.begin(), buf.end(), 0);
    // The accessor checks type and length again, so it would fail if the message still referred to
    // the zeroed source.
    EXPECT_EQ(Bgp_GetMsgUpdate(&msg), msg.buf);

    Bgp_ClearMsg(&msg);
    EXPECT_EQ(heap.frees, 1);
    EXPECT_EQ(msg.buf, nullptr);
    EXPECT_EQ(msg.flags, 0);
    EXPECT_EQ(msg.memOps, &countingOps); // the holder's allocator stays
}

TEST_F(BgpMsgTest, UnownedLoadBorrowsAndClearReleasesNothing) {
    const Bytes update = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, {}));
    CountingHeap heap;
    Bgpmsg msg{};
    msg.allocp = &heap;
    msg.memOps = &countingOps;

    // The counting allocator is installed although no call to it is expected: that is how the test
    // sees that neither the load nor the clear touches the heap.
    ASSERT_EQ(Bgp_MsgFromBuf(&msg, update.data(), update.size(), BGPF_UNOWNED | BGPF_ADDPATH), 0);
    EXPECT_EQ(msg.buf, update.data());
    EXPECT_EQ(msg.flags, BGPF_UNOWNED | BGPF_ADDPATH);
    Bgp_ClearMsg(&msg);
    EXPECT_EQ(heap.allocs + heap.frees, 0);
    EXPECT_EQ(msg.buf, nullptr);
}

TEST_F(BgpMsgTest, FailedLoadKeepsBufferAndReports) {
    Bytes ka = keepalive();
    Bytes big = fx::bgpMessage(fx::UPDATE, Bytes(4097 - 19, 0));
    uint8_t sentinel = 0;

    Bgpmsg msg{};
    // A recognizable address that was not allocated. A failing load has to leave it in place,
    // neither freeing it nor setting it to null.
    msg.buf = &sentinel;
    EXPECT_EQ(Bgp_MsgFromBuf(&msg, big.data(), big.size(), BGPF_AS4), -1);
    EXPECT_EQ(status(), BGP_EOVRSIZ);
    EXPECT_EQ(msg.buf, &sentinel);
    EXPECT_EQ(msg.flags, BGPF_AS4); // already replaced, as documented

    CountingHeap heap{.refuse = true};
    msg.allocp = &heap;
    msg.memOps = &countingOps;
    // The KEEPALIVE itself is valid, so the refused allocation is the one thing that can fail
    // here.
    EXPECT_EQ(Bgp_MsgFromBuf(&msg, ka.data(), ka.size(), 0), -1);
    EXPECT_EQ(status(), BGP_ENOMEM);
    EXPECT_EQ(lastReporter(), "Bgp_MsgFromBuf");

    msg.buf = nullptr;
    heap.refuse = false;
    // The same 4097 bytes that were rejected above now load, because BGPF_EXTMSG lifts the 4096
    // limit.
    ASSERT_EQ(Bgp_MsgFromBuf(&msg, big.data(), big.size(), BGPF_EXTMSG), 0);
    EXPECT_EQ(Bgp_CheckMsgHdr(msg.buf, 4097, true), 4097);
    Bgp_ClearMsg(&msg);
    EXPECT_EQ(heap.allocs, heap.frees);
}

// --- Loading from a stream --------------------------------------------------

TEST_F(BgpMsgTest, ReadMsgLoadsMessagesUntilTheEnd) {
    fx::Writer nlri;
    for (int i = 0; i < 9; i++) nlri.prefix4("10." + std::to_string(i) + ".0.0/16");
    const Bytes update = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, nlri.data()));
    // Nine /16 prefixes of 3 bytes each give 50 bytes in all, so both the header and the 31-byte
    // body need several reads at the smaller chunk sizes. With 7 bytes at a time the header alone
    // takes at least three: 7, 7 and 5.
    ASSERT_EQ(update.size(), 23u + 9 * 3);
    const Bytes ka = keepalive();

    // Whole reads, and reads that trickle in a few bytes at a time.
    for (size_t chunk : {SIZE_MAX, size_t(7), size_t(1)}) {
        SCOPED_TRACE(chunk);
        // Both messages sit in one stream, so the first load must not take a byte past its own
        // end. With an unlimited chunk the stream would hand over the KEEPALIVE as well if asked
        // for too much, and the second load would then fail.
        MemStream in{.data = fx::concat({update, ka}), .chunk = chunk};
        CountingHeap heap;
        Bgpmsg msg{};
        msg.allocp = &heap;
        msg.memOps = &countingOps;

        ASSERT_EQ(Bgp_ReadMsg(&msg, &in, &memStreamOps, BGPF_AS4 | BGPF_UNOWNED), 0);
        EXPECT_EQ(Bytes(msg.buf, msg.buf + update.size()), update);
        EXPECT_EQ(msg.flags, BGPF_AS4); // a read buffer is always owned
        for (uint16_t off : msg.attrOffs) EXPECT_EQ(off, BGP_ATTROFF_UNKNOWN);
        // Each load allocates its own buffer, so it is released before the next one; the counts at
        // the end of the loop depend on it.
        Bgp_ClearMsg(&msg);

        ASSERT_EQ(Bgp_ReadMsg(&msg, &in, &memStreamOps, 0), 0);
        EXPECT_EQ(Bytes(msg.buf, msg.buf + 19), ka);
        Bgp_ClearMsg(&msg);

        // The end of the stream between two messages also returns -1, but with BGP_ENOERR, no
        // logged fault and no buffer. Callers must look at the status to tell it from a stream
        // that breaks off within a message, which gives BGP_EIO.
        EXPECT_EQ(Bgp_ReadMsg(&msg, &in, &memStreamOps, 0), -1);
        EXPECT_EQ(status(), BGP_ENOERR);
        EXPECT_EQ(msg.buf, nullptr);
        EXPECT_EQ(heap.allocs, 2);
        EXPECT_EQ(heap.frees, 2);
    }
    EXPECT_TRUE(log_.faults.empty());
}

TEST_F(BgpMsgTest, ReadMsgFailures) {
    // 25 bytes long: 19 of header, two length fields and a 2-byte prefix. The cuts and `failAt`
    // values below are chosen against this, 5 and 10 falling inside the header, 20 and 24 inside
    // the body.
    const Bytes update =
        fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, prefixes4({"10.0.0.0/8"})));
    Bytes badMarker = update;
    badMarker[0] = 0;
    const Bytes big = fx::bgpMessage(fx::UPDATE, Bytes(4097 - 19, 0));

    // `allocs` shows how far the load got. Any header fault must be found before memory is taken,
    // hence 0; a failure in the body comes after the buffer was allocated, hence 1, and that
    // buffer has to be released by Bgp_ReadMsg itself.
    struct Case {
        const char *name;
        MemStream in;
        unsigned flags;
        bool refuseMemory;
        int code;
        int allocs; // buffers taken (each must be given back)
    } cases[] = {
        {"header cut short",
         {.data = Bytes(update.begin(), update.begin() + 10)},
         0,
         false,
         BGP_EIO,
         0},
        {"body cut short", {.data = Bytes(update.begin(), update.end() - 1)}, 0, false, BGP_EIO, 1},
        {"read error in the header", {.data = update, .failAt = 5}, 0, false, BGP_EIO, 0},
        {"read error in the body", {.data = update, .failAt = 20}, 0, false, BGP_EIO, 1},
        {"bad marker", {.data = badMarker}, 0, false, BGP_EBADMARKER, 0},
        {"length below 19", {.data = withLength(update, 3)}, 0, false, BGP_ETRUNCMSG, 0},
        {"oversized", {.data = big}, 0, false, BGP_EOVRSIZ, 0},
        {"no memory", {.data = update}, 0, true, BGP_ENOMEM, 0},
    };
    // Not const, since reading advances the position of the row's stream.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        CountingHeap heap{.refuse = c.refuseMemory};
        Bgpmsg msg{};
        msg.allocp = &heap;
        msg.memOps = &countingOps;
        EXPECT_EQ(Bgp_ReadMsg(&msg, &c.in, &memStreamOps, 0), -1);
        EXPECT_EQ(status(), c.code);
        // Header faults are reported under the name of the function the caller used, not as
        // "Bgp_CheckMsgHdr".
        EXPECT_EQ(lastReporter(), "Bgp_ReadMsg");
        EXPECT_EQ(msg.buf, nullptr);
        EXPECT_EQ(heap.allocs, c.allocs);
        EXPECT_EQ(heap.frees, heap.allocs);
    }

    // The same oversized message is fine when extended messages are allowed.
    MemStream in{.data = big};
    Bgpmsg msg{};
    ASSERT_EQ(Bgp_ReadMsg(&msg, &in, &memStreamOps, BGPF_EXTMSG), 0);
    EXPECT_EQ(Bgp_CheckMsgHdr(msg.buf, big.size(), true), 4097);
    Bgp_ClearMsg(&msg);
}

// --- Typed access and OPEN layout -------------------------------------------

TEST_F(BgpMsgTest, TypedAccessorsCheckTypeAndFixedFields) {
    using Accessor = uint8_t *(*)(Bgpmsg *);
    const Bytes open = fx::bgpMessage(fx::OPEN, openBody({2, 2, 65, 0}));

    // One table serves all three accessors, which share a signature. The short rows are one byte
    // below the minimum of their type: 28 for OPEN (29), 22 for UPDATE (23) and 20 for
    // NOTIFICATION (21).
    struct Case {
        const char *name;
        Bytes message;
        Accessor get;
        const char *reporter;
        int code;
    } cases[] = {
        {"consistent OPEN", open, Bgp_GetMsgOpen, "", BGP_ENOERR},
        {"OPEN of 28 bytes", fx::bgpMessage(fx::OPEN, Bytes(9, 0)), Bgp_GetMsgOpen,
         "Bgp_GetMsgOpen", BGP_ETRUNCMSG},
        {"OPEN of 30 bytes with P = 0", fx::bgpMessage(fx::OPEN, fx::concat({openBody({}), {0}})),
         Bgp_GetMsgOpen, "Bgp_GetMsgOpen", BGP_EBADOPENLEN},
        {"OPEN of 29 bytes with P = 2",
         [] {
             // With no parameters the last byte of the body is the parameters length. Setting it
             // to 2 claims two bytes that do not exist, so the message has its full fixed part but
             // is still truncated.
             Bytes b = openBody({});
             b.back() = 2;
             return fx::bgpMessage(fx::OPEN, b);
         }(),
         Bgp_GetMsgOpen, "Bgp_GetMsgOpen", BGP_ETRUNCMSG},
        {"UPDATE as OPEN", fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, {})), Bgp_GetMsgOpen,
         "Bgp_GetMsgOpen", BGP_EBADTYPE},
        {"empty UPDATE", fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, {})), Bgp_GetMsgUpdate,
         "", BGP_ENOERR},
        {"UPDATE of 22 bytes", fx::bgpMessage(fx::UPDATE, {0, 0, 0}), Bgp_GetMsgUpdate,
         "Bgp_GetMsgUpdate", BGP_ETRUNCMSG},
        {"KEEPALIVE as UPDATE", keepalive(), Bgp_GetMsgUpdate, "Bgp_GetMsgUpdate", BGP_EBADTYPE},
        {"NOTIFICATION without data", fx::bgpMessage(fx::NOTIFICATION, {6, 2}), Bgp_GetNotification,
         "", BGP_ENOERR},
        {"NOTIFICATION of 20 bytes", fx::bgpMessage(fx::NOTIFICATION, {6}), Bgp_GetNotification,
         "Bgp_GetNotification", BGP_ETRUNCMSG},
        {"OPEN as NOTIFICATION", open, Bgp_GetNotification, "Bgp_GetNotification", BGP_EBADTYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.faults.clear();
        Bgpmsg msg = inPlace(c.message);
        uint8_t *p = c.get(&msg);
        // Checked for valid rows too. "empty UPDATE" follows a row that ended in BGP_EBADTYPE, so
        // a success must not leave the earlier status standing.
        EXPECT_EQ(status(), c.code);
        if (c.code == BGP_ENOERR) {
            // The accessors return the start of the whole message, header included, not the start
            // of the body.
            EXPECT_EQ(p, msg.buf);
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(lastReporter(), c.reporter);
        }
    }
}

TEST_F(BgpMsgTest, OpenParametersFieldOfBodyAndMessage) {
    const Bytes body = openBody({2, 2, 65, 0});

    struct Case {
        const char *name;
        size_t nbytes;
        int code;
    } cases[] = {
        {"whole body", body.size(), BGP_ENOERR},
        {"nine bytes", 9, BGP_ETRUNCMSG},
        {"parameters cut short", body.size() - 1, BGP_ETRUNCMSG},
        {"a byte beyond the parameters", body.size() + 1, BGP_EBADOPENLEN},
    };
    // One byte longer than the body, so that the last row, which passes 15 bytes, stays within
    // real memory. The parameters length is 4, so exactly 10 + 4 = 14 bytes are consistent.
    Bytes padded = fx::concat({body, {0}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t *p = Bgp_GetParmsFromMemory(padded.data(), c.nbytes);
        EXPECT_EQ(status(), c.code);
        if (c.code == BGP_ENOERR) {
            // The result points to the length byte at offset 9, not to the first parameter, so a
            // caller can read the size of the field from it.
            EXPECT_EQ(p, padded.data() + 9);
        } else {
            EXPECT_EQ(lastReporter(), "Bgp_GetParmsFromMemory");
        }
    }

    const Bytes open = fx::bgpMessage(fx::OPEN, body);
    // 19 header bytes plus offset 9 in the body.
    EXPECT_EQ(Bgp_GetOpenParms(open.data()), open.data() + 28);
    const Bytes longOpen = fx::bgpMessage(fx::OPEN, padded);
    EXPECT_EQ(Bgp_GetOpenParms(longOpen.data()), nullptr);
    EXPECT_EQ(status(), BGP_EBADOPENLEN);
    // Bgp_GetOpenParms leaves the check to the body function, whose name therefore appears in the
    // report.
    EXPECT_EQ(lastReporter(), "Bgp_GetParmsFromMemory");
}

// --- UPDATE layout ----------------------------------------------------------

TEST_F(BgpMsgTest, UpdateLayoutLocatesEachSection) {
    const Bytes withdrawn = prefixes4({"10.0.0.0/8"});
    const Bytes attrs = fx::attribute(0x40, 1, {0});
    const Bytes nlri = prefixes4({"192.0.2.0/24", "198.51.100.0/22"});
    // The body is 18 bytes: withdrawn length at 0, its 2-byte prefix at 2, attributes length at 4,
    // the 4-byte attribute at 6 and 8 bytes of NLRI from 10 to the end.
    const Bytes msg = fx::bgpMessage(fx::UPDATE, fx::updateBody(withdrawn, attrs, nlri));
    const uint8_t *body = msg.data() + 19;
    const size_t n = msg.size() - 19;

    // As with the OPEN parameters, the withdrawn and attribute lookups return the address of the
    // length field, not of the data behind it.
    EXPECT_EQ(Bgp_GetWithdrawnFromMemory(body, n), body);
    EXPECT_EQ(Bgp_GetUpdateWithdrawn(msg.data()), body);
    EXPECT_EQ(Bgp_GetAttributesFromMemory(body, n), body + 2 + withdrawn.size());
    EXPECT_EQ(Bgp_GetUpdateAttributes(msg.data()), body + 2 + withdrawn.size());

    size_t size = 0;
    const uint8_t *p = Bgp_GetUpdateNlri(msg.data(), &size);
    // NLRI has no length field of its own, so this points straight to the first prefix and the
    // size comes back through the second argument. That argument may be null, as the call below
    // shows.
    EXPECT_EQ(p, body + 4 + withdrawn.size() + attrs.size());
    EXPECT_EQ(Bytes(p, p + size), nlri);
    EXPECT_EQ(Bgp_GetNlriFromMemory(body, n, nullptr), p);
    EXPECT_EQ(status(), BGP_ENOERR);
    EXPECT_TRUE(log_.faults.empty());
}

TEST_F(BgpMsgTest, UpdateLayoutRejectsOverrunningLengths) {
    // W = 3 withdrawn bytes, then an attribute length A; n is cut or padded.
    auto body = [](unsigned w, unsigned a, size_t extra) {
        fx::Writer b;
        // The result has 2 + w + 2 + a + extra bytes, so body(3, 5, 0) has 12 and `extra` becomes
        // NLRI.
        b.u16(w).fill(0, w).u16(a).fill(0, a + extra);
        return b.take();
    };
    // Each failing row is one byte short of a limit: the withdrawn field ends at 5 but 4 bytes are
    // given, the attributes length ends at 7 but 6 are given, the attributes end at 12 but 11 are
    // given. The first two belong to the withdrawn lookup, so a missing attributes length is
    // reported there as well.
    struct Case {
        const char *name;
        Bytes data;
        size_t nbytes; // SIZE_MAX: all of data
        int code;
        const char *reporter;
    } cases[] = {
        {"one byte", {0}, SIZE_MAX, BGP_ETRUNCMSG, "Bgp_GetWithdrawnFromMemory"},
        {"withdrawn length beyond the body", body(3, 0, 0), 4, BGP_ETRUNCMSG,
         "Bgp_GetWithdrawnFromMemory"},
        {"no room for the attribute length", body(3, 0, 0), 6, BGP_ETRUNCMSG,
         "Bgp_GetWithdrawnFromMemory"},
        {"attributes beyond the body", body(3, 5, 0), 11, BGP_ETRUNCMSG,
         "Bgp_GetAttributesFromMemory"},
        {"exactly full", body(3, 5, 0), SIZE_MAX, BGP_ENOERR, ""},
        {"with NLRI", body(3, 5, 4), SIZE_MAX, BGP_ENOERR, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.faults.clear();
        size_t n = c.nbytes == SIZE_MAX ? c.data.size() : c.nbytes;
        // A value that no row produces, to show that a failed lookup does not write the size.
        size_t nlriSize = 99;
        const uint8_t *nlri = Bgp_GetNlriFromMemory(c.data.data(), n, &nlriSize);
        EXPECT_EQ(status(), c.code);
        if (c.code == BGP_ENOERR) {
            // An empty NLRI is not an error: for "exactly full" the pointer is one past the last
            // byte and the size is 0. Callers must therefore test the pointer for failure and the
            // size for emptiness.
            EXPECT_EQ(nlri, c.data.data() + 12);
            EXPECT_EQ(nlriSize, n - 12);
        } else {
            EXPECT_EQ(nlri, nullptr);
            EXPECT_EQ(nlriSize, 99u);
            EXPECT_EQ(lastReporter(), c.reporter);
        }
    }
}

TEST_F(BgpMsgTest, CutUpdateBodiesNeverReadOutside) {
    const Bytes full = fx::updateBody(prefixes4({"10.0.0.0/8"}), fx::attribute(0x40, 1, {0}),
                                      prefixes4({"192.0.2.0/24"}));
    const size_t sections = 2 + 2 + 2 + 4; // NLRI begins here
    // Both ends are included: k = 0 is an empty body, and k = 14 the complete one. At k = 11 the
    // cut falls inside the NLRI prefix, yet the lookup succeeds with size 1, since it only locates
    // the field and does not parse prefixes.
    for (size_t k = 0; k <= full.size(); k++) {
        SCOPED_TRACE(k);
        // An exact-size heap copy, so that reading past the cut is caught.
        Bytes body(full.begin(), full.begin() + k);
        body.shrink_to_fit();
        size_t nlriSize = 0;
        const uint8_t *nlri = Bgp_GetNlriFromMemory(body.data(), body.size(), &nlriSize);
        if (k < sections) {
            EXPECT_EQ(nlri, nullptr);
            EXPECT_EQ(status(), BGP_ETRUNCMSG);
        } else {
            EXPECT_EQ(nlri, body.data() + sections);
            EXPECT_EQ(nlriSize, k - sections);
        }
    }
}

// --- Starting prefix walks --------------------------------------------------

std::vector<std::string> walk(Prefixiter *it) {
    std::vector<std::string> out;
    // Null ends the loop both at the end of the routes and on a damaged prefix; the status check
    // after the loop tells the two apart.
    while (const Prefix *p = Bgp_NextMpPrefix(it)) {
        char text[PFX_STRLEN];
        Bgp_PrefixToString(p->afi, PfxRaw(p), text);
        const auto *id = reinterpret_cast<const uint8_t *>(&p->pathId);
        // The path identifier is kept in network byte order, so it is put together byte by byte
        // and the result does not depend on the host: 0, 0, 0, 7 gives 7.
        uint32_t pathId = uint32_t(id[0]) << 24 | id[1] << 16 | id[2] << 8 | id[3];
        out.push_back(p->isAddPath ? std::to_string(pathId) + " " + text : text);
    }
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_ENOERR);
    return out;
}

using Strings = std::vector<std::string>;

TEST_F(BgpMsgTest, WalksOverWithdrawnAndNlri) {
    const Bytes msg = fx::bgpMessage(
        fx::UPDATE, fx::updateBody(prefixes4({"10.0.0.0/8"}), fx::attribute(0x40, 1, {0}),
                                   prefixes4({"192.0.2.0/24", "198.51.100.0/22"})));
    Bgpmsg m = inPlace(msg);
    Prefixiter it{};
    // Any address that the start functions would not produce will do, since it is only compared
    // and never followed.
    it.nextAttr = &it; // the plain starts leave it alone

    ASSERT_EQ(Bgp_StartMsgWithdrawn(&it, &m), 0);
    EXPECT_EQ(it.afi, AFI_IP);
    EXPECT_EQ(it.safi, SAFI_UNICAST);
    EXPECT_EQ(it.isAddPath, 0);
    // 19 header bytes and the 2-byte withdrawn length precede the first prefix.
    EXPECT_EQ(it.base, msg.data() + 21);
    EXPECT_EQ(it.nextAttr, &it);
    // Has to be cleared before walking: once the plain field is used up, the walk goes on into the
    // attribute that `nextAttr` points to, and here that would be the iterator itself.
    it.nextAttr = nullptr;
    EXPECT_EQ(walk(&it), (Strings{"10.0.0.0/8"}));

    ASSERT_EQ(Bgp_StartMsgNlri(&it, &m), 0);
    // NLRI runs to the end of the message.
    EXPECT_EQ(it.lim, msg.data() + msg.size());
    EXPECT_EQ(walk(&it), (Strings{"192.0.2.0/24", "198.51.100.0/22"}));
}

TEST_F(BgpMsgTest, WalksCarryAddPathFromTheMessage) {
    fx::Writer nlri;
    // With ADD-PATH each prefix is preceded by a 4-byte path identifier. Nothing in the bytes
    // marks this, so the reader has to be told by a flag.
    nlri.u32(7).prefix4("192.0.2.0/24");
    fx::Writer withdrawn;
    withdrawn.u32(9).prefix4("10.0.0.0/8");
    const Bytes msg = fx::bgpMessage(fx::UPDATE, fx::updateBody(withdrawn.data(), {}, nlri.data()));
    // The flag is given once, at load time, and both starts pass it on to the iterator. The two
    // fields use different identifiers so that mixing them up would show.
    Bgpmsg m = inPlace(msg, BGPF_ADDPATH);
    Prefixiter it{};
    ASSERT_EQ(Bgp_StartMsgWithdrawn(&it, &m), 0);
    EXPECT_EQ(walk(&it), (Strings{"9 10.0.0.0/8"}));
    ASSERT_EQ(Bgp_StartMsgNlri(&it, &m), 0);
    EXPECT_EQ(walk(&it), (Strings{"7 192.0.2.0/24"}));
}

TEST_F(BgpMsgTest, EmptyUpdateWalksEndAtOnce) {
    const Bytes msg = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, {}));
    Bgpmsg m = inPlace(msg);
    Prefixiter it{};
    ASSERT_EQ(Bgp_StartAllMsgWithdrawn(&it, &m), 0);
    // Without a multiprotocol attribute there is nothing to continue into.
    EXPECT_EQ(it.nextAttr, nullptr);
    EXPECT_TRUE(walk(&it).empty());
    ASSERT_EQ(Bgp_StartAllMsgNlri(&it, &m), 0);
    EXPECT_EQ(it.nextAttr, nullptr);
    EXPECT_TRUE(walk(&it).empty());
}

TEST_F(BgpMsgTest, WalkStartsRejectDamagedMessages) {
    // W claims 5 bytes where the body holds 2 after it.
    const Bytes longW = fx::bgpMessage(fx::UPDATE, {0, 5, 0, 0});
    // A claims 9 bytes where none follow.
    const Bytes longA = fx::bgpMessage(fx::UPDATE, {0, 0, 0, 9});
    // The lookup of MP_REACH_NLRI walks over a repeated MP_UNREACH_NLRI.
    const Bytes unreach = fx::attribute(0x80, 15, {0, 2, 1});
    // MP_REACH_NLRI comes last on purpose, so the search for it passes both copies of the other
    // attribute first. Even a start that only wants reachable routes must then fail.
    const Bytes dupUnreach = fx::bgpMessage(
        fx::UPDATE,
        fx::updateBody({}, fx::concat({unreach, unreach, fx::attribute(0x80, 14, {0, 2, 1, 0, 0})}),
                       {}));
    using Start = int (*)(Prefixiter *, Bgpmsg *);
    // A null `reporter` leaves the reporting function unchecked. The other rows name the lookup
    // that found the damage, not the start function that was called.
    struct Case {
        const char *name;
        Bytes message;
        Start start;
        int code;
        const char *reporter;
    } cases[] = {
        {"withdrawn overrun", longW, Bgp_StartMsgWithdrawn, BGP_ETRUNCMSG,
         "Bgp_GetWithdrawnFromMemory"},
        {"withdrawn overrun, all", longW, Bgp_StartAllMsgWithdrawn, BGP_ETRUNCMSG,
         "Bgp_GetWithdrawnFromMemory"},
        {"attributes overrun", longA, Bgp_StartMsgNlri, BGP_ETRUNCMSG,
         "Bgp_GetAttributesFromMemory"},
        {"attributes overrun, all", longA, Bgp_StartAllMsgNlri, BGP_ETRUNCMSG,
         "Bgp_GetAttributesFromMemory"},
        {"KEEPALIVE", keepalive(), Bgp_StartMsgNlri, BGP_EBADTYPE, "Bgp_GetMsgUpdate"},
        {"KEEPALIVE, all", keepalive(), Bgp_StartAllMsgWithdrawn, BGP_EBADTYPE, "Bgp_GetMsgUpdate"},
        {"lookup meets a repeated MP_UNREACH_NLRI", dupUnreach, Bgp_StartAllMsgNlri, BGP_EDUPNLRI,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.faults.clear();
        Bgpmsg m = inPlace(c.message);
        Prefixiter it{};
        EXPECT_EQ(c.start(&it, &m), -1);
        EXPECT_EQ(status(), c.code);
        if (c.reporter) {
            EXPECT_EQ(lastReporter(), c.reporter);
        }
    }
}

TEST_F(BgpMsgTest, AllWalksContinueIntoMultiprotocolRoutes) {
    // MP_REACH_NLRI for IPv6 unicast: AFI, SAFI, next hop, reserved, NLRI.
    fx::Writer reach;
    // begin(1) and end() enclose the next hop in a 1-byte length, here 16. The zero after it is
    // the reserved byte, and the /48 prefix adds a length byte and 6 address bytes.
    reach.u16(2).u8(1).begin(1).ipv6("2001:db8::1").end().u8(0).prefix6("2001:db8:1::/48");
    fx::Writer unreach;
    unreach.u16(2).u8(1).prefix6("2001:db8:2::/48");
    const Bytes attrs =
        fx::concat({fx::attribute(0x40, 1, {0}), fx::attribute(0x80, 14, reach.data()),
                    fx::attribute(0x80, 15, unreach.data())});
    const Bytes msg = fx::bgpMessage(
        fx::UPDATE, fx::updateBody(prefixes4({"10.0.0.0/8"}), attrs, prefixes4({"10.1.0.0/16"})));
    Bgpmsg m = inPlace(msg);
    Prefixiter it{};

    ASSERT_EQ(Bgp_StartAllMsgNlri(&it, &m), 0);
    EXPECT_EQ(it.nextAttr, msg.data() + 19 + 2 + 2 + 2 + 4); // after W, withdrawn, A, ORIGIN
    // The IPv4 routes of the NLRI field come first, although the attributes precede that field in
    // the message. MP_UNREACH_NLRI is passed over, since its routes are withdrawn.
    EXPECT_EQ(walk(&it), (Strings{"10.1.0.0/16", "2001:db8:1::/48"}));

    // The iterator is reused without being cleared; the start sets it up anew and now selects
    // MP_UNREACH_NLRI.
    ASSERT_EQ(Bgp_StartAllMsgWithdrawn(&it, &m), 0);
    EXPECT_EQ(walk(&it), (Strings{"10.0.0.0/8", "2001:db8:2::/48"}));
}

TEST_F(BgpMsgTest, InitMpRunsOverGivenFields) {
    fx::Writer field;
    // The withdrawn field is passed with its 2-byte length in front, here 4, which is why
    // Bgp_InitMpWithdrawn takes no size while Bgp_InitMpNlri below needs one.
    field.begin(2).prefix4("192.0.2.0/24").end();
    const Bytes reach = fx::attribute(0x80, 14, {0, 1, 1, 4, 10, 0, 0, 1, 0, 8, 10});
    Prefixiter it{};

    // With a null attribute the walk ends after the field itself.
    EXPECT_EQ(Bgp_InitMpWithdrawn(&it, field.data().data(), nullptr, false), 0);
    EXPECT_EQ(walk(&it), (Strings{"192.0.2.0/24"}));

    const Bytes nlri = prefixes4({"198.51.100.0/24"});
    EXPECT_EQ(Bgp_InitMpNlri(&it, nlri.data(), nlri.size(), reach.data(), false), 0);
    EXPECT_EQ(it.nextAttr, reach.data());
    EXPECT_EQ(walk(&it), (Strings{"198.51.100.0/24", "10.0.0.0/8"}));
}

} // namespace
