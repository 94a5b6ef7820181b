// The effective AS path of RFC 6793, walked without building it.
//
// A route that crossed speakers without four-octet AS support carries its
// true path in two pieces: AS_PATH, where every four-octet number became
// AS_TRANS, and AS4_PATH, the tail of the path in four-octet form. The
// effective path is the first (AS_PATH count - AS4_PATH count) positions of
// AS_PATH followed by all of AS4_PATH, where an AS_SET fills one position
// and every other segment one position per AS number.
//
// The walk runs over AS_PATH with `maxCount` holding the positions still to
// take from it; once it reaches 0 (tested at the start of each call, so the
// number that spends the last position is still returned) the segment walk
// restarts over AS4_PATH and `maxCount` becomes 0xFFFF, "no limit". AS4_PATH
// is not combined when it is longer than AS_PATH, or when a trustworthy
// AGGREGATOR (both aggregators present, AGGREGATOR not AS_TRANS) says the
// aggregating speaker already saw the true path.

#include "kelvra/bgp/aspath.h"

#include <cstring>

#include "kelvra/base/endian.h"
#include "kelvra/sys/err.h"

namespace {

constexpr uint16_t NO_LIMIT = 0xFFFF;
constexpr uint16_t NO_INDEX = 0xFFFF;

inline bool Failed() {
    return bgp_errStat.code != BGP_ENOERR;
}

inline size_t AsnWidth(bool asn32) {
    return asn32 ? 4 : 2;
}

const uint8_t *MsgAttrSection(Bgpmsg *msg) {
    const uint8_t *m = Bgp_GetMsgUpdate(msg);
    if (!m) return nullptr;
    return Bgp_GetAttributesFromMemory(m + BGP_HDRSIZ, Ld16be(m + BGP_MARKERSIZ) - BGP_HDRSIZ);
}

// False on a damaged attribute list. Cache hits leave the status alone, so
// callers clear it before their first lookup.
bool Lookup(const void *attrSection, uint8_t code, Bgpattrtab tab, const Bgpattr **dest) {
    *dest = Bgp_GetUpdateAttribute(attrSection, code, tab);
    return *dest || !Failed();
}

void StartSegments(Assegiter *it, const Bgpattr *attr, bool asn32) {
    it->base = Bgp_AttrData(attr);
    it->cur = it->base;
    it->lim = it->base + Bgp_AttrLen(attr);
    it->asn32 = asn32;
}

// Path length in RFC 6793 positions, or -1 when the segments are damaged.
long CountPositions(Assegiter it) {
    long count = 0;
    while (const uint8_t *seg = Bgp_NextAsSegment(&it)) count += seg[0] == AS_SET ? 1 : seg[1];
    return Failed() ? -1 : count;
}

inline uint32_t AggregatorAs(const Bgpattr *aggr, bool asn32) {
    const uint8_t *data = Bgp_AttrData(aggr);
    return asn32 ? Ld32be(data) : Ld16be(data);
}

inline bool AggregatorSizeOk(const Bgpattr *aggr, bool asn32) {
    return Bgp_AttrLen(aggr) == (asn32 ? 8u : 6u);
}

} // namespace

int Bgp_StartAsSegments(Assegiter *it, const Bgpattr *attr, bool asn32) {
    if (attr->code != BGP_ATTR_AS_PATH) {
        Bgp_SetErrStat(BGP_EBADATTRTYPE);
        return -1;
    }
    StartSegments(it, attr, asn32);
    Bgp_SetErrStat(BGP_ENOERR);
    return 0;
}

int Bgp_StartAs4Segments(Assegiter *it, const Bgpattr *attr) {
    if (attr->code != BGP_ATTR_AS4_PATH) {
        Bgp_SetErrStat(BGP_EBADATTRTYPE);
        return -1;
    }
    StartSegments(it, attr, true);
    Bgp_SetErrStat(BGP_ENOERR);
    return 0;
}

const uint8_t *Bgp_NextAsSegment(Assegiter *it) {
    if (it->cur >= it->lim) {
        Bgp_SetErrStat(BGP_ENOERR);
        return nullptr;
    }
    const size_t avail = static_cast<size_t>(it->lim - it->cur);
    if (avail < 2 || avail < 2 + it->cur[1] * AsnWidth(it->asn32)) [[unlikely]] {
        Bgp_SetErrStat(BGP_ETRUNCATTR);
        return nullptr;
    }
    const uint8_t *seg = it->cur;
    it->cur += 2 + seg[1] * AsnWidth(it->asn32);
    Bgp_SetErrStat(BGP_ENOERR);
    return seg;
}

int Bgp_StartRealAsPath(Aspathiter *it, const void *attrSection, bool asn32, Bgpattrtab tab) {
    Bgp_SetErrStat(BGP_ENOERR);
    const Bgpattr *asPath;
    const bool found = Lookup(attrSection, BGP_ATTR_AS_PATH, tab, &asPath);
    if (!asPath) {
        // Without AS_PATH the effective path is empty, whatever AS4_PATH says.
        *it = Aspathiter{};
        it->asIdx = NO_INDEX;
        it->maxCount = NO_LIMIT;
        return found ? 0 : -1;
    }

    StartSegments(it, asPath, asn32);
    it->as4Path = nullptr;
    it->asIdx = NO_INDEX;
    it->maxCount = NO_LIMIT;
    it->seg = it->segLim = it->asp = nullptr;
    if (const uint8_t *seg = Bgp_NextAsSegment(it)) {
        it->seg = seg;
        it->asp = seg + 2;
        it->segLim = it->asp + seg[1] * AsnWidth(asn32);
    } else if (Failed()) {
        return -1;
    }

    const Bgpattr *aggr, *aggr4;
    if (!Lookup(attrSection, BGP_ATTR_AGGREGATOR, tab, &aggr)) return -1;
    if (!Lookup(attrSection, BGP_ATTR_AS4_AGGREGATOR, tab, &aggr4)) return -1;
    if (aggr && aggr4) {
        if (!AggregatorSizeOk(aggr, asn32)) {
            Bgp_SetErrStat(BGP_EBADAGGR);
            return -1;
        }
        if (Bgp_AttrLen(aggr4) != 8) {
            Bgp_SetErrStat(BGP_EBADAGGR4);
            return -1;
        }
        // RFC 6793 4.2.3: AS4_PATH is to be ignored.
        if (AggregatorAs(aggr, asn32) != AS_TRANS) return 0;
    }

    const Bgpattr *as4Path;
    if (!Lookup(attrSection, BGP_ATTR_AS4_PATH, tab, &as4Path)) return -1;
    if (!as4Path) return 0;

    Assegiter as4It;
    StartSegments(&as4It, as4Path, true);
    const long asCount = CountPositions(Assegiter{it->base, it->lim, it->base, it->asn32});
    if (asCount < 0) return -1;
    const long as4Count = CountPositions(as4It);
    if (as4Count < 0) return -1;
    Bgp_SetErrStat(BGP_ENOERR);
    if (asCount < as4Count) return 0;

    it->as4Path = as4Path;
    it->maxCount = static_cast<uint16_t>(asCount - as4Count);
    return 0;
}

int Bgp_StartMsgRealAsPath(Aspathiter *it, Bgpmsg *msg) {
    const uint8_t *section = MsgAttrSection(msg);
    if (!section) return -1;
    return Bgp_StartRealAsPath(it, section, (msg->flags & BGPF_AS4) != 0, msg->attrOffs);
}

Asn _Bgp_NextAsPath(Aspathiter *it) {
    if (it->maxCount == 0) {
        // The AS_PATH part is complete: read nothing more of it.
        it->cur = it->lim;
        it->asp = it->segLim;
    }
    while (!(it->asp < it->segLim)) {
        if (const uint8_t *seg = Bgp_NextAsSegment(it)) {
            it->seg = seg;
            it->asp = seg + 2;
            it->segLim = it->asp + seg[1] * AsnWidth(it->asn32);
            continue; // empty segments contribute nothing
        }
        if (Failed()) return ASN_NONE;
        if (!it->as4Path) {
            it->asIdx = NO_INDEX;
            return ASN_NONE;
        }
        if (Bgp_StartAs4Segments(it, it->as4Path) < 0) return ASN_NONE;
        it->as4Path = nullptr;
        it->seg = it->segLim = it->asp = nullptr;
        it->maxCount = NO_LIMIT;
    }

    const size_t width = AsnWidth(it->asn32);
    if (static_cast<size_t>(it->segLim - it->asp) < width) [[unlikely]] {
        Bgp_SetErrStat(BGP_ETRUNCATTR);
        return ASN_NONE;
    }
    const Asn asn = _Bgp_LoadAsn(it->asp, width);
    it->asp += width;

    // A sequence spends a position per AS number; any other segment one in
    // all, with its last number.
    if (it->maxCount != NO_LIMIT && (it->seg[0] == AS_SEQUENCE || it->asp >= it->segLim))
        it->maxCount--;
    it->asIdx = static_cast<uint16_t>(it->asIdx + 1);
    Bgp_SetErrStat(BGP_ENOERR);
    return asn;
}

const Bgpattr *Bgp_GetRealAggregator(const void *attrSection, int *asn32, Bgpattrtab tab) {
    Bgp_SetErrStat(BGP_ENOERR);
    const Bgpattr *aggr;
    if (!Lookup(attrSection, BGP_ATTR_AGGREGATOR, tab, &aggr) || !aggr) return nullptr;
    const bool wide = *asn32 != 0;
    if (!AggregatorSizeOk(aggr, wide)) {
        Bgp_SetErrStat(BGP_EBADAGGR);
        return nullptr;
    }
    if (AggregatorAs(aggr, wide) != AS_TRANS) return aggr;

    const Bgpattr *aggr4;
    if (!Lookup(attrSection, BGP_ATTR_AS4_AGGREGATOR, tab, &aggr4)) return nullptr;
    if (!aggr4) return aggr;
    if (Bgp_AttrLen(aggr4) != 8) {
        Bgp_SetErrStat(BGP_EBADAGGR4);
        return nullptr;
    }
    *asn32 = 1;
    return aggr4;
}

const Bgpattr *Bgp_GetRealMsgAggregator(Bgpmsg *msg, int *asn32) {
    const uint8_t *section = MsgAttrSection(msg);
    if (!section) return nullptr;
    int wide = (msg->flags & BGPF_AS4) != 0;
    const Bgpattr *aggr = Bgp_GetRealAggregator(section, &wide, msg->attrOffs);
    if (aggr && asn32) *asn32 = wide;
    return aggr;
}
