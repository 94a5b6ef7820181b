// MRT record loading and access.
//
// Every accessor checks the record's own `length` before it hands out a
// pointer, so callers may read any field of the returned structure (and of
// the data the checks covered) without further bounds tests.
//
// The peer offset table of a PEER_INDEX_TABLE record is the only state made
// after loading. It is created on the first lookup by index and extended as
// higher indices are asked for: `nCached` leading entries have their offset
// recorded, so each peer entry is scanned once per record whatever the
// order of lookups. The table pointer is installed, and `nCached` raised,
// with compare-and-swap, so readers on several threads may share a record;
// offsets two threads write for one entry are equal.
#include "kelvra/bgp/mrt.h"

#include <atomic>
#include <cstring>

#include "kelvra/base/endian.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/sys/err.h"

namespace {

// Body bytes allocated before any arrive; a larger record grows its buffer
// as the body is read, so a damaged length field within MRT_MAXRECLEN costs
// no more memory than the data the stream really holds.
constexpr size_t READ_CHUNK = 65536;

inline unsigned recType(const uint8_t *buf) {
    return Ld16be(buf + 4);
}
inline unsigned recSubtype(const uint8_t *buf) {
    return Ld16be(buf + 6);
}
inline size_t recLength(const uint8_t *buf) {
    return Ld32be(buf + 8);
}

inline const MemOps *opsOf(const Mrtrecord *rec) {
    return Mem_Ops(rec->memOps);
}

// The reader behind `streamp` when the stream is one of the buffered
// reader tables, whose buffer may then be taken from directly.
inline Stmrdbuf *bufferedReader(void *streamp, const StmOps *ops) {
    if (ops != Stm_RdBufOps && ops != Stm_NcRdBufOps) return nullptr;
    auto *rb = static_cast<Stmrdbuf *>(streamp);
    return rb->hasError ? nullptr : rb;
}

// Reads exactly `n` bytes unless the stream ends or fails first; a stream
// that delivers a count in pieces is read on until it stops.
int64_t readFull(void *streamp, const StmOps *ops, uint8_t *dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        int64_t r = ops->Read(streamp, dst + got, n - got);
        if (r < 0) return r;
        if (r == 0) break;
        got += size_t(r);
    }
    return int64_t(got);
}

// Drops `n` bytes of the stream; false when it ends or fails first.
bool skipBytes(void *streamp, const StmOps *ops, size_t n) {
    uint8_t scratch[8192];
    while (n > 0) {
        size_t chunk = n < sizeof(scratch) ? n : sizeof(scratch);
        if (readFull(streamp, ops, scratch, chunk) != int64_t(chunk)) return false;
        n -= chunk;
    }
    return true;
}

// The payload of a TABLE_DUMPV2 record and its 2-byte view name length;
// the caller has checked the record is long enough.
inline size_t viewNameLength(const uint8_t *buf) {
    return Ld16be(buf + MRT_HDRSIZ + 4);
}

constexpr size_t PEER_TAB_HDRSIZ = sizeof(Mrtpeertab);

} // namespace

// --- Loading -------------------------------------------------------------------

namespace {

static_assert(MRT_MAXRECLEN == size_t(16) << 20, "the text of BGP_EMRTOVRSIZ names the bound");

// Size of the next record when the buffer of `rb` holds it whole, else 0.
inline size_t wholeInBuffer(const Stmrdbuf *rb) {
    const uint8_t *src = rb->buf + rb->pos;
    size_t held = size_t(rb->avail - rb->pos);
    if (rb->pos >= rb->avail || held < MRT_HDRSIZ) return 0;
    size_t length = recLength(src);
    // Short extended-timestamp records take the general path, which
    // reports them.
    if (held - MRT_HDRSIZ < length || (length < 4 && Bgp_IsMrtEtType(recType(src)))) return 0;
    if (recType(src) == MRT_BGP4MP_ET) [[unlikely]] {
        const size_t more = Bgp_MrtUncountedBytes(src);
        if (held - MRT_HDRSIZ - length < more) return 0;
        return MRT_HDRSIZ + length + more;
    }
    return MRT_HDRSIZ + length;
}

// The header of a record read whole whose length left bytes out.
inline void fixLength(Mrtrecord *rec, size_t size) {
    rec->lengthFixed = size != MRT_HDRSIZ + recLength(rec->buf);
    if (rec->lengthFixed) [[unlikely]]
        St32be(rec->buf + 8, uint32_t(size - MRT_HDRSIZ));
}

// Copies the record of `size` bytes out of the buffer of `rb`.
inline int takeFromBuffer(Mrtrecord *rec, Stmrdbuf *rb, size_t size, Srcpos loc) {
    const MemOps *mem = opsOf(rec);
    auto *buf = static_cast<uint8_t *>(mem->Alloc(rec->allocp, size, nullptr));
    if (!buf) {
        rb->pos = uint16_t(rb->pos + MRT_HDRSIZ);
        rec->buf = nullptr;
        return Bgp_SetErrStat(BGP_ENOMEM, loc);
    }
    std::memcpy(buf, rb->buf + rb->pos, size);
    rb->pos = uint16_t(rb->pos + size);
    rec->buf = buf;
    rec->peerOffTab = nullptr;
    fixLength(rec, size);
    return Bgp_SetErrStat(BGP_ENOERR, loc);
}

// Reads one record through the stream table: 0 when it is loaded, 1 when it
// is of a type not wanted and its body was dropped, else the failure;
// errors are reported at `loc`.
int readThroughStream(Mrtrecord *rec, void *streamp, const StmOps *ops, Mrttypeset wanted,
                      Srcpos loc) {
    uint8_t hdr[MRT_HDRSIZ];
    int64_t n = readFull(streamp, ops, hdr, sizeof(hdr));
    if (n == 0) return Bgp_SetErrStat(BGP_ENOERR, loc), -1;
    if (n != int64_t(sizeof(hdr))) return Bgp_SetErrStat(BGP_EIO, loc);

    // Nothing of a longer body is read: the length is damage, and where the
    // next record would begin is unknown.
    size_t length = recLength(hdr);
    if (length > MRT_MAXRECLEN) return Bgp_SetErrStat(BGP_EMRTOVRSIZ, loc);
    if (Bgp_IsMrtEtType(recType(hdr)) && length < 4) {
        skipBytes(streamp, ops, length); // keep the stream at the next record
        return Bgp_SetErrStat(BGP_ETRUNCMRT, loc);
    }
    if (!Bgp_IsMrtTypeIn(wanted, recType(hdr))) {
        if (!skipBytes(streamp, ops, length)) return Bgp_SetErrStat(BGP_EIO, loc);
        return 1;
    }

    const MemOps *mem = opsOf(rec);
    size_t cap = length < READ_CHUNK ? length : READ_CHUNK;
    auto *buf = static_cast<uint8_t *>(mem->Alloc(rec->allocp, MRT_HDRSIZ + cap, nullptr));
    if (!buf) {
        rec->buf = nullptr;
        return Bgp_SetErrStat(BGP_ENOMEM, loc);
    }
    std::memcpy(buf, hdr, sizeof(hdr));

    size_t got = 0;
    for (;;) {
        int64_t r = readFull(streamp, ops, buf + MRT_HDRSIZ + got, cap - got);
        if (r != int64_t(cap - got)) {
            mem->Free(rec->allocp, buf);
            rec->buf = nullptr;
            return Bgp_SetErrStat(BGP_EIO, loc);
        }
        got = cap;
        if (got == length) {
            // The bytes the length left out follow the counted ones.
            const size_t more = recType(buf) == MRT_BGP4MP_ET ? Bgp_MrtUncountedBytes(buf) : 0;
            if (more == 0) break;
            auto *whole =
                static_cast<uint8_t *>(mem->Alloc(rec->allocp, MRT_HDRSIZ + length + more, buf));
            if (!whole) {
                mem->Free(rec->allocp, buf);
                rec->buf = nullptr;
                return Bgp_SetErrStat(BGP_ENOMEM, loc);
            }
            buf = whole;
            if (readFull(streamp, ops, buf + MRT_HDRSIZ + length, more) != int64_t(more)) {
                mem->Free(rec->allocp, buf);
                rec->buf = nullptr;
                return Bgp_SetErrStat(BGP_EIO, loc);
            }
            length += more;
            break;
        }

        size_t next = cap * 2 < length ? cap * 2 : length;
        auto *grown = static_cast<uint8_t *>(mem->Alloc(rec->allocp, MRT_HDRSIZ + next, buf));
        if (!grown) {
            mem->Free(rec->allocp, buf);
            rec->buf = nullptr;
            return Bgp_SetErrStat(BGP_ENOMEM, loc);
        }
        buf = grown;
        cap = next;
    }

    rec->buf = buf;
    rec->peerOffTab = nullptr;
    fixLength(rec, MRT_HDRSIZ + length);
    return Bgp_SetErrStat(BGP_ENOERR, loc);
}

// Everything but a wanted record held whole in a buffered reader: records
// across a refill, through other streams, and those stepped over.
[[gnu::noinline]] int readMrtRecord(Mrtrecord *rec, void *streamp, const StmOps *ops,
                                    Mrttypeset wanted, Srcpos loc) {
    for (;;) {
        if (Stmrdbuf *rb = bufferedReader(streamp, ops)) {
            if (size_t size = wholeInBuffer(rb)) {
                if (Bgp_IsMrtTypeIn(wanted, recType(rb->buf + rb->pos)))
                    return takeFromBuffer(rec, rb, size, loc);
                rb->pos = uint16_t(rb->pos + size);
                continue;
            }
        }
        int r = readThroughStream(rec, streamp, ops, wanted, loc);
        if (r != 1) return r;
    }
}

} // namespace

int Bgp_ReadMrt(Mrtrecord *rec, void *streamp, const StmOps *ops, Mrttypeset wanted) {
    // Most records lie whole in the buffer of a buffered reader: copy them
    // out in one piece, exactly as the general read would.
    if (Stmrdbuf *rb = bufferedReader(streamp, ops)) {
        size_t size = wholeInBuffer(rb);
        if (size != 0 && Bgp_IsMrtTypeIn(wanted, recType(rb->buf + rb->pos))) [[likely]]
            return takeFromBuffer(rec, rb, size, Srcpos::current());
    }
    return readMrtRecord(rec, streamp, ops, wanted, Srcpos::current());
}

size_t Bgp_MrtUncountedBytes(const uint8_t *rec) {
    const unsigned subtype = recSubtype(rec);
    const size_t length = recLength(rec);
    if (recType(rec) != MRT_BGP4MP_ET || !Bgp_IsBgp4mpMessage(subtype)) return 0;
    const bool as4 = Bgp_IsBgp4mpAs4(subtype);
    const size_t fixed = as4 ? 12 : 8;
    const uint8_t *data = rec + MRT_ETHDRSIZ; // after the microseconds
    if (length < 4 + fixed) return 0;
    const unsigned afi = Ld16be(data + fixed - 2);
    if (afi != 1 && afi != 2) return 0;
    const size_t hdrSize = fixed + (afi == 1 ? 8 : 32);
    // The marker and the message length, within the counted bytes.
    if (length < 4 + hdrSize + BGP_MARKERSIZ + 2) return 0;
    const uint8_t *msg = data + hdrSize;
    for (size_t i = 0; i < BGP_MARKERSIZ; i++)
        if (msg[i] != 0xFF) return 0;
    const size_t msgLen = Ld16be(msg + BGP_MARKERSIZ);
    return msgLen >= BGP_HDRSIZ && hdrSize + msgLen == length ? 4 : 0;
}

int Bgp_MrtFromBuf(Mrtrecord *rec, const void *data, size_t nbytes) {
    auto *src = static_cast<const uint8_t *>(data);
    if (nbytes < MRT_HDRSIZ) return Bgp_SetErrStat(BGP_ETRUNCMRT);
    size_t length = recLength(src);
    if (length > MRT_MAXRECLEN) return Bgp_SetErrStat(BGP_EMRTOVRSIZ);
    if (Bgp_IsMrtEtType(recType(src)) && length < 4) return Bgp_SetErrStat(BGP_ETRUNCMRT);
    if (nbytes - MRT_HDRSIZ < length) return Bgp_SetErrStat(BGP_ETRUNCMRT);

    auto *buf =
        static_cast<uint8_t *>(opsOf(rec)->Alloc(rec->allocp, MRT_HDRSIZ + length, nullptr));
    if (!buf) return Bgp_SetErrStat(BGP_ENOMEM);
    std::memcpy(buf, src, MRT_HDRSIZ + length);
    rec->buf = buf;
    rec->peerOffTab = nullptr;
    rec->lengthFixed = false;
    return Bgp_SetErrStat(BGP_ENOERR);
}

void Bgp_ClearMrt(Mrtrecord *rec) {
    const MemOps *mem = opsOf(rec);
    Mrtpeertab *tab = rec->peerOffTab;
    uint8_t *buf = rec->buf;
    rec->peerOffTab = nullptr;
    rec->buf = nullptr;
    if (tab) mem->Free(rec->allocp, tab);
    if (buf) mem->Free(rec->allocp, buf);
}

// --- Peer index tables -----------------------------------------------------------

const uint8_t *Bgp_GetMrtNbrdump(Mrtrecord *rec) {
    const uint8_t *buf = rec->buf;
    if (recType(buf) != MRT_TABLE_DUMPV2 || recSubtype(buf) != PEER_INDEX_TABLE) {
        Bgp_SetErrStat(BGP_EBADMRTTYPE);
        return nullptr;
    }
    size_t length = recLength(buf);
    if (length < 6 || length < 8 + viewNameLength(buf)) {
        Bgp_SetErrStat(BGP_ETRUNCMRT);
        return nullptr;
    }
    Bgp_SetErrStat(BGP_ENOERR);
    return buf + MRT_HDRSIZ;
}

const Mrtpeerentv2 *Bgp_GetMrtNbrdumpPeers(Mrtrecord *rec, size_t *peerCount, size_t *peersSize) {
    const uint8_t *buf = rec->buf;
    if (recType(buf) != MRT_TABLE_DUMPV2 || recSubtype(buf) != PEER_INDEX_TABLE) {
        Bgp_SetErrStat(BGP_EBADMRTTYPE);
        return nullptr;
    }
    size_t length = recLength(buf);
    if (length < 6 || length < 8 + viewNameLength(buf)) {
        Bgp_SetErrStat(BGP_ETRUNCMRT);
        return nullptr;
    }
    size_t v = viewNameLength(buf);
    const uint8_t *countField = buf + MRT_HDRSIZ + 6 + v;
    if (peerCount) *peerCount = Ld16be(countField);
    if (peersSize) *peersSize = length - 8 - v;
    Bgp_SetErrStat(BGP_ENOERR);
    return reinterpret_cast<const Mrtpeerentv2 *>(countField + 2);
}

int Bgp_StartMrtPeersv2(Mrtpeeriterv2 *it, Mrtrecord *rec) {
    size_t count, size;
    auto *first = Bgp_GetMrtNbrdumpPeers(rec, &count, &size);
    if (!first) return -1;
    it->base = it->cur = first->bytes();
    it->lim = it->base + size;
    it->peerCount = uint16_t(count);
    it->nextIdx = 0;
    return 0;
}

const Mrtpeerentv2 *Bgp_NextMrtPeerv2(Mrtpeeriterv2 *it) {
    if (it->cur < it->lim) {
        size_t size = Mrtpeerentv2::Size(*it->cur);
        if (size_t(it->lim - it->cur) < size) [[unlikely]] {
            Bgp_SetErrStat(BGP_ETRUNCPEERV2);
            return nullptr;
        }
        auto *ent = reinterpret_cast<const Mrtpeerentv2 *>(it->cur);
        it->cur += size;
        it->nextIdx++;
        Bgp_SetErrStat(BGP_ENOERR);
        return ent;
    }
    Bgp_SetErrStat(it->nextIdx == it->peerCount ? BGP_ENOERR : BGP_EBADPEERIDXCNT);
    return nullptr;
}

// Allocates an empty offset table for `peerCount` peers.
static Mrtpeertab *Bgp_GetPeerOffsetTable(Mrtrecord *rec, size_t peerCount) {
    auto *tab = static_cast<Mrtpeertab *>(
        opsOf(rec)->Alloc(rec->allocp, PEER_TAB_HDRSIZ + 4 * peerCount, nullptr));
    if (!tab) {
        Bgp_SetErrStat(BGP_ENOMEM);
        return nullptr;
    }
    tab->nCached = 0;
    tab->peerCount = uint16_t(peerCount);
    return tab;
}

namespace {

// The lookup of an entry not recorded yet (or of a table not made yet);
// errors are reported at `loc`.
[[gnu::noinline]] const Mrtpeerentv2 *findPeerByIndex(Mrtrecord *rec, uint16_t idx, Srcpos loc) {
    std::atomic_ref<Mrtpeertab *> tabRef(rec->peerOffTab);
    Mrtpeertab *tab = tabRef.load(std::memory_order_acquire);
    while (!tab) {
        size_t count;
        if (!Bgp_GetMrtNbrdumpPeers(rec, &count, nullptr)) return nullptr;
        Mrtpeertab *fresh = Bgp_GetPeerOffsetTable(rec, count);
        if (!fresh) return nullptr;
        Mrtpeertab *expected = nullptr;
        if (tabRef.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            tab = fresh;
        } else {
            opsOf(rec)->Free(rec->allocp, fresh);
            tab = expected;
        }
    }

    const uint8_t *buf = rec->buf;
    const uint8_t *first = buf + MRT_HDRSIZ + 8 + viewNameLength(buf);
    uint32_t *offsets = tab->offsets();

    std::atomic_ref<uint16_t> cachedRef(tab->nCached);
    uint16_t cached = cachedRef.load(std::memory_order_acquire);
    if (idx < cached) {
        Bgp_SetErrStat(BGP_ENOERR, loc);
        return reinterpret_cast<const Mrtpeerentv2 *>(
            first + std::atomic_ref<uint32_t>(offsets[idx]).load(std::memory_order_relaxed));
    }
    if (idx >= tab->peerCount) {
        Bgp_SetErrStat(BGP_EBADPEERIDX, loc);
        return nullptr;
    }

    Mrtpeeriterv2 it;
    it.base = first;
    it.lim = buf + MRT_HDRSIZ + recLength(buf);
    it.cur = first;
    if (cached > 0) {
        const uint8_t *last =
            first + std::atomic_ref<uint32_t>(offsets[cached - 1]).load(std::memory_order_relaxed);
        it.cur = last + Mrtpeerentv2::Size(*last);
    }
    it.peerCount = tab->peerCount;
    it.nextIdx = cached;

    const Mrtpeerentv2 *ent = nullptr;
    for (unsigned i = cached; i <= idx; i++) {
        ent = Bgp_NextMrtPeerv2(&it);
        if (!ent) return nullptr; // status from the walk
        std::atomic_ref<uint32_t>(offsets[i])
            .store(uint32_t(ent->bytes() - first), std::memory_order_relaxed);
    }
    // Only ever raised: a thread that got further meanwhile keeps its count,
    // one that stopped short of this walk is overtaken.
    uint16_t want = uint16_t(idx + 1);
    while (cached < want &&
           !cachedRef.compare_exchange_weak(cached, want, std::memory_order_acq_rel)) {
    }
    Bgp_SetErrStat(BGP_ENOERR, loc);
    return ent;
}

} // namespace

const Mrtpeerentv2 *Bgp_GetMrtPeerByIndex(Mrtrecord *rec, uint16_t idx) {
    Mrtpeertab *tab =
        std::atomic_ref<Mrtpeertab *>(rec->peerOffTab).load(std::memory_order_acquire);
    // Nearly every lookup is of an entry already recorded.
    if (tab && idx < std::atomic_ref<uint16_t>(tab->nCached).load(std::memory_order_acquire))
        [[likely]] {
        const uint8_t *buf = rec->buf;
        const uint8_t *first = buf + MRT_HDRSIZ + 8 + viewNameLength(buf);
        Bgp_SetErrStat(BGP_ENOERR);
        return reinterpret_cast<const Mrtpeerentv2 *>(
            first + std::atomic_ref<uint32_t>(tab->offsets()[idx]).load(std::memory_order_relaxed));
    }
    return findPeerByIndex(rec, idx, Srcpos::current());
}

// --- TABLE_DUMPV2 RIB records ------------------------------------------------------

namespace {

// What a TABLE_DUMPV2 subtype says of its RIB header: the prefix offset
// and widest prefix, or that the family is read from the header itself.
struct Ribv2Kind {
    uint8_t pfxOff;   // 0: not a RIB subtype
    uint8_t maxWidth; // 0: generic, from the AFI
};
constexpr Ribv2Kind RIBV2_KINDS[16] = {
    {},      {},      {4, 32},  {4, 32},  {4, 128}, {4, 128}, {7, 0}, {}, // 0-7
    {4, 32}, {4, 32}, {4, 128}, {4, 128}, {7, 0},   {},       {},     {}, // 8-15
};

// Size of the header of a TABLE_DUMPV2 record (sequence number, family,
// prefix), or 0 with `*err` the fault. Reports nothing, so that the record
// walks, which check the header again, stay cheap.
[[gnu::always_inline]] inline size_t RibHdrv2Size(const uint8_t *buf, int *err) {
    unsigned subtype = recSubtype(buf);
    if (recType(buf) != MRT_TABLE_DUMPV2 || subtype >= 16 || RIBV2_KINDS[subtype].pfxOff == 0)
        [[unlikely]] {
        *err = BGP_EBADMRTTYPE;
        return 0;
    }
    Ribv2Kind kind = RIBV2_KINDS[subtype];
    size_t length = recLength(buf);
    const uint8_t *payload = buf + MRT_HDRSIZ;
    size_t pfxOff = kind.pfxOff;
    size_t maxWidth = kind.maxWidth;
    if (maxWidth == 0) {
        if (length <= 6) {
            *err = BGP_ETRUNCMRT;
            return 0;
        }
        unsigned afi = Ld16be(payload + 4);
        if (afi != 1 && afi != 2) {
            *err = BGP_EAFIUNSUP;
            return 0;
        }
        unsigned safi = payload[6];
        if (safi != 1 && safi != 2) {
            *err = BGP_ESAFIUNSUP;
            return 0;
        }
        maxWidth = afi == 1 ? 32 : 128;
    }

    if (pfxOff >= length) [[unlikely]] {
        *err = BGP_ETRUNCMRT;
        return 0;
    }
    unsigned width = payload[pfxOff];
    if (width > maxWidth) [[unlikely]] {
        *err = BGP_EBADPFXWIDTH;
        return 0;
    }
    size_t size = pfxOff + 1 + (width + 7) / 8;
    if (size > length) [[unlikely]] {
        *err = BGP_ETRUNCMRT;
        return 0;
    }
    return size;
}

} // namespace

const Mrtribhdrv2 *Bgp_GetMrtRibHdrv2(Mrtrecord *rec, size_t *hdrSize) {
    int err;
    size_t size = RibHdrv2Size(rec->buf, &err);
    if (size == 0) {
        Bgp_SetErrStat(err);
        return nullptr;
    }
    if (hdrSize) *hdrSize = size;
    Bgp_SetErrStat(BGP_ENOERR);
    return reinterpret_cast<const Mrtribhdrv2 *>(rec->buf + MRT_HDRSIZ);
}

const uint8_t *Bgp_GetMrtRibEntriesv2(Mrtrecord *rec, size_t *entriesSize) {
    const uint8_t *buf = rec->buf;
    int err;
    size_t hdrSize = RibHdrv2Size(buf, &err);
    if (hdrSize == 0) [[unlikely]] {
        if (err == BGP_EBADMRTTYPE) {
            Bgp_SetErrStat(BGP_EBADMRTTYPE);
            return nullptr;
        }
        // A damaged header is reported by its own accessor.
        Bgp_GetMrtRibHdrv2(rec, nullptr);
        return nullptr;
    }
    size_t length = recLength(buf);
    if (length < hdrSize + 2) {
        Bgp_SetErrStat(BGP_ETRUNCMRT);
        return nullptr;
    }
    if (entriesSize) *entriesSize = length - hdrSize - 2;
    Bgp_SetErrStat(BGP_ENOERR);
    return buf + MRT_HDRSIZ + hdrSize;
}

namespace {

// Reports why a record has no entries to walk.
[[gnu::noinline]] int failRibEntries(Mrtrecord *rec) {
    Bgp_GetMrtRibEntriesv2(rec, nullptr);
    return -1;
}

} // namespace

int Bgp_StartMrtRibEntriesv2(Mrtribiterv2 *it, Mrtrecord *rec) {
    // The checks of Bgp_GetMrtRibEntriesv2, which reports when they fail.
    const uint8_t *buf = rec->buf;
    int err;
    size_t hdrSize = RibHdrv2Size(buf, &err);
    size_t length = recLength(buf);
    if (hdrSize == 0 || length < hdrSize + 2) [[unlikely]]
        return failRibEntries(rec);
    const uint8_t *count = buf + MRT_HDRSIZ + hdrSize;
    it->base = it->cur = count + 2;
    it->lim = buf + MRT_HDRSIZ + length;
    it->isAddPath = Bgp_IsRibv2AddPath(recSubtype(buf));
    it->entryCount = Ld16be(count);
    it->nextIdx = 0;
    Bgp_SetErrStat(BGP_ENOERR);
    return 0;
}

const Mrtribentv2 *Bgp_NextRibEntryv2(Mrtribiterv2 *it) {
    if (it->cur < it->lim) {
        size_t avail = size_t(it->lim - it->cur);
        size_t fixed = it->isAddPath ? 12 : 8;
        if (avail < fixed) [[unlikely]] {
            Bgp_SetErrStat(BGP_ETRUNCRIBV2);
            return nullptr;
        }
        size_t size = fixed + Ld16be(it->cur + fixed - 2);
        if (avail < size) [[unlikely]] {
            Bgp_SetErrStat(BGP_ETRUNCRIBV2);
            return nullptr;
        }
        auto *ent = reinterpret_cast<const Mrtribentv2 *>(it->cur);
        it->cur += size;
        it->nextIdx++;
        Bgp_SetErrStat(BGP_ENOERR);
        return ent;
    }
    Bgp_SetErrStat(it->nextIdx == it->entryCount ? BGP_ENOERR : BGP_EBADRIBV2CNT);
    return nullptr;
}

// --- BGP4MP and BGP4MP_ET -------------------------------------------------------

namespace {

// The microseconds of an extended timestamp are a fraction of its second:
// a larger value is damage, never extra seconds. Loaders refuse
// extended-timestamp records shorter than the 4 bytes of the field.
inline bool validMicroseconds(const uint8_t *buf) {
    return Ld32be(buf + MRT_HDRSIZ) < 1000000;
}

} // namespace

const Bgp4mphdr *Bgp_GetBgp4mpHdr(Mrtrecord *rec, size_t *hdrSize) {
    const uint8_t *buf = rec->buf;
    unsigned type = recType(buf);
    if (type != MRT_BGP4MP && type != MRT_BGP4MP_ET) {
        Bgp_SetErrStat(BGP_EBADMRTTYPE);
        return nullptr;
    }
    if (type == MRT_BGP4MP_ET && !validMicroseconds(buf)) {
        Bgp_SetErrStat(BGP_EBADMRTUSECS);
        return nullptr;
    }
    const uint8_t *data = buf + (type == MRT_BGP4MP_ET ? MRT_ETHDRSIZ : MRT_HDRSIZ);
    size_t len = recLength(buf) - (type == MRT_BGP4MP_ET ? 4 : 0);
    unsigned subtype = recSubtype(buf);
    bool as4 = Bgp_IsBgp4mpAs4(subtype);
    if (len < (as4 ? 12u : 8u)) {
        Bgp_SetErrStat(BGP_ETRUNCMRT);
        return nullptr;
    }
    unsigned afi = Ld16be(data + (as4 ? 10 : 6));
    if (afi != 1 && afi != 2) {
        Bgp_SetErrStat(BGP_EAFIUNSUP);
        return nullptr;
    }
    size_t size = (as4 ? 12 : 8) + (afi == 1 ? 8 : 32) + (Bgp_IsBgp4mpStateChange(subtype) ? 4 : 0);
    if (len < size) {
        Bgp_SetErrStat(BGP_ETRUNCMRT);
        return nullptr;
    }
    if (hdrSize) *hdrSize = size;
    Bgp_SetErrStat(BGP_ENOERR);
    return reinterpret_cast<const Bgp4mphdr *>(data);
}

int Bgp_UnwrapBgp4mp(Mrtrecord *rec, Bgpmsg *msg, unsigned flags) {
    const uint8_t *buf = rec->buf;
    unsigned type = recType(buf);
    unsigned subtype = recSubtype(buf);
    if ((type != MRT_BGP4MP && type != MRT_BGP4MP_ET) || !Bgp_IsBgp4mpMessage(subtype))
        return Bgp_SetErrStat(BGP_EBADMRTTYPE);
    if (type == MRT_BGP4MP_ET && !validMicroseconds(buf)) return Bgp_SetErrStat(BGP_EBADMRTUSECS);

    const uint8_t *data = buf + (type == MRT_BGP4MP_ET ? MRT_ETHDRSIZ : MRT_HDRSIZ);
    size_t len = recLength(buf) - (type == MRT_BGP4MP_ET ? 4 : 0);
    bool as4 = Bgp_IsBgp4mpAs4(subtype);
    if (len < (as4 ? 12u : 8u)) return Bgp_SetErrStat(BGP_ETRUNCMRT);
    unsigned afi = Ld16be(data + (as4 ? 10 : 6));
    if (afi != 1 && afi != 2) return Bgp_SetErrStat(BGP_EAFIUNSUP);
    size_t size = (as4 ? 12 : 8) + (afi == 1 ? 8 : 32);
    if (len < size) return Bgp_SetErrStat(BGP_ETRUNCMRT);

    flags &= ~unsigned(BGPF_AS4 | BGPF_ADDPATH);
    if (as4) flags |= BGPF_AS4;
    if (Bgp_IsBgp4mpAddPath(subtype)) flags |= BGPF_ADDPATH;
    return Bgp_MsgFromBuf(msg, data + size, len - size, flags);
}

// --- TABLE_DUMP ------------------------------------------------------------------

const Mrtribent *Bgp_GetMrtRibHdr(Mrtrecord *rec) {
    const uint8_t *buf = rec->buf;
    if (recType(buf) != MRT_TABLE_DUMP) {
        Bgp_SetErrStat(BGP_EBADMRTTYPE);
        return nullptr;
    }
    unsigned subtype = recSubtype(buf);
    if (subtype != 1 && subtype != 2) {
        Bgp_SetErrStat(BGP_EAFIUNSUP);
        return nullptr;
    }
    size_t fixed = subtype == 1 ? 20 : 44;
    size_t length = recLength(buf);
    const uint8_t *payload = buf + MRT_HDRSIZ;
    if (length < fixed + 2 || length - fixed - 2 < Ld16be(payload + fixed)) {
        Bgp_SetErrStat(BGP_ETRUNCMRT);
        return nullptr;
    }
    Bgp_SetErrStat(BGP_ENOERR);
    return reinterpret_cast<const Mrtribent *>(payload);
}

// --- Legacy Zebra BGP -----------------------------------------------------------

static bool isZebraMessage(unsigned subtype) {
    return Bgp_ZebraMsgType(subtype) != 0;
}

const Zebrahdr *Bgp_GetZebraHdr(Mrtrecord *rec, size_t *hdrSize) {
    const uint8_t *buf = rec->buf;
    if (recType(buf) != MRT_BGP) {
        Bgp_SetErrStat(BGP_EBADMRTTYPE);
        return nullptr;
    }
    unsigned subtype = recSubtype(buf);
    size_t size = isZebraMessage(subtype) ? 12 : subtype == ZEBRA_STATE_CHANGE ? 10 : 6;
    if (recLength(buf) < size) {
        Bgp_SetErrStat(BGP_ETRUNCMRT);
        return nullptr;
    }
    if (hdrSize) *hdrSize = size;
    Bgp_SetErrStat(BGP_ENOERR);
    return reinterpret_cast<const Zebrahdr *>(buf + MRT_HDRSIZ);
}

int Bgp_UnwrapZebra(Mrtrecord *rec, Bgpmsg *msg, unsigned flags) {
    const uint8_t *buf = rec->buf;
    unsigned subtype = recSubtype(buf);
    if (recType(buf) != MRT_BGP || !isZebraMessage(subtype)) return Bgp_SetErrStat(BGP_EBADMRTTYPE);
    size_t length = recLength(buf);
    if (length <= 11) return Bgp_SetErrStat(BGP_ETRUNCMRT);
    // The 12-byte Zebra header becomes a 19-byte BGP header.
    size_t limit = (flags & BGPF_EXTMSG) ? BGP_EXTMAXMSGSIZ : BGP_MAXMSGSIZ;
    if (length + 7 > limit) return Bgp_SetErrStat(BGP_EOVRSIZ);

    size_t size = length + 7;
    auto *out = static_cast<uint8_t *>(Mem_Ops(msg->memOps)->Alloc(msg->allocp, size, nullptr));
    if (!out) return Bgp_SetErrStat(BGP_ENOMEM);

    std::memset(out, 0xFF, BGP_MARKERSIZ);
    St16be(out + 16, uint16_t(size));
    out[18] = Bgp_ZebraMsgType(subtype);
    std::memcpy(out + BGP_HDRSIZ, buf + MRT_HDRSIZ + 12, length - 12);

    msg->buf = out;
    msg->flags = uint16_t(flags & BGPF_EXTMSG);
    for (auto &slot : msg->attrOffs) slot = BGP_ATTROFF_UNKNOWN;
    return Bgp_SetErrStat(BGP_ENOERR);
}
