// AS path access: the segments of AS_PATH and AS4_PATH, the effective AS
// path that combines the two for routes that crossed speakers without
// four-octet AS support (RFC 6793), and the effective aggregator chosen
// between AGGREGATOR and AS4_AGGREGATOR.
//
// The effective path is never built in memory: Aspathiter yields it one AS
// number at a time, over the caller's buffer, and owns nothing. Copying an
// Aspathiter copies its position.
#pragma once

#include <cstdint>
#include <cstring>

#include "kelvra/bgp/attribute.h"
#include "kelvra/base/endian.h"
#include "kelvra/sys/err.h"

// An AS number as the walks deliver it: the wire bytes as a plain load
// yields them (network order) in the low 16 or 32 bits, bit 62 set for a
// four-octet number. ASN_NONE is not an AS number: it ends a walk.
using Asn = uint64_t;

inline constexpr Asn ASN_NONE = ~Asn(0);
inline constexpr Asn ASN_32BIT = Asn(1) << 62;
inline constexpr uint32_t AS_TRANS = 23456;

// Segment types.
enum : uint8_t {
    AS_SET = 1,
    AS_SEQUENCE = 2,
    AS_CONFED_SEQUENCE = 3,
    AS_CONFED_SET = 4,
};

inline bool Bgp_IsAsn32(Asn asn) {
    return (asn & ASN_32BIT) != 0;
}

// Numeric value of an Asn, in host order.
inline uint32_t Bgp_AsnNumber(Asn asn) {
    if (Bgp_IsAsn32(asn)) return Ntoh32(static_cast<uint32_t>(asn));
    return Ntoh16(static_cast<uint16_t>(asn));
}

// Asn of a numeric AS number (host order) in the given width.
inline Asn Bgp_MakeAsn(uint32_t number, bool asn32) {
    if (asn32) return ASN_32BIT | Hton32(number);
    return Hton16(static_cast<uint16_t>(number));
}

// Walk over the segments of one AS_PATH or AS4_PATH attribute.
struct Assegiter {
    const uint8_t *base; // first data byte of the attribute
    const uint8_t *lim;  // one past its data
    const uint8_t *cur;  // next segment header
    uint8_t asn32;       // AS numbers are 4 bytes wide
};

// Walk over the effective AS path. The segment walk in progress (over
// AS_PATH, then possibly AS4_PATH) comes first.
struct Aspathiter : Assegiter {
    const Bgpattr *as4Path; // AS4_PATH still to follow, or null
    const uint8_t *seg;     // header of the segment of the last AS number
    const uint8_t *segLim;  // one past the last AS number of seg
    const uint8_t *asp;     // next AS number within seg
    uint16_t asIdx;         // position of the last AS number, 0xFFFF outside the path
    uint16_t maxCount;      // positions AS_PATH may still fill, 0xFFFF without AS4_PATH
};

int Bgp_StartAsSegments(Assegiter *it, const Bgpattr *attr, bool asn32);
int Bgp_StartAs4Segments(Assegiter *it, const Bgpattr *attr);
// Next segment header (type, count, AS numbers), or null.
const uint8_t *Bgp_NextAsSegment(Assegiter *it);

int Bgp_StartRealAsPath(Aspathiter *it, const void *attrSection, bool asn32, Bgpattrtab tab);
int Bgp_StartMsgRealAsPath(Aspathiter *it, Bgpmsg *msg);
// Next AS number of the effective path; ASN_NONE at the end (BGP_ENOERR)
// or on failure. The step inside a segment of a path with nothing to
// combine is inline; segment changes, AS4_PATH and faults take the full form.
Asn _Bgp_NextAsPath(Aspathiter *it);

// The AS number of `width` (2 or 4) bytes at `p`, as the walks hand it out.
inline Asn _Bgp_LoadAsn(const uint8_t *p, size_t width) {
    if (width == 4) {
        uint32_t raw;
        std::memcpy(&raw, p, sizeof(raw));
        return ASN_32BIT | raw;
    }
    uint16_t raw;
    std::memcpy(&raw, p, sizeof(raw));
    return raw;
}

inline Asn Bgp_NextAsPath(Aspathiter *it) {
    constexpr uint16_t noLimit = 0xFFFF;
    const size_t width = it->asn32 ? 4 : 2;
    if (it->maxCount != noLimit || static_cast<size_t>(it->segLim - it->asp) < width)
        return _Bgp_NextAsPath(it);
    const Asn asn = _Bgp_LoadAsn(it->asp, width);
    it->asp += width;
    it->asIdx = static_cast<uint16_t>(it->asIdx + 1);
    Bgp_SetErrStat(BGP_ENOERR);
    return asn;
}

// AGGREGATOR, or AS4_AGGREGATOR when AGGREGATOR carries AS_TRANS; *asn32 is
// read as the width of AGGREGATOR and set to 1 when the result is
// AS4_AGGREGATOR.
const Bgpattr *Bgp_GetRealAggregator(const void *attrSection, int *asn32, Bgpattrtab tab);
const Bgpattr *Bgp_GetRealMsgAggregator(Bgpmsg *msg, int *asn32);
