// MRT records (RFC 6396 with the RFC 8050 ADD_PATH subtypes): loading one
// record at a time from a stream or a memory buffer, and checked zero-copy
// access to the record kinds the tools read: TABLE_DUMPV2 peer index tables
// and RIB records, BGP4MP/BGP4MP_ET messages and state changes, TABLE_DUMP
// entries and legacy Zebra records.
//
// An Mrtrecord owns its buffer and the peer offset table built lazily by
// Bgp_GetMrtPeerByIndex; accessors validate lengths once and hand out
// pointers into the buffer, and iterators own nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/base/endian.h"
#include "kelvra/base/mem.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/io/stm.h"

struct Bgpmsg; // kelvra/bgp/bgp.h

// --- Record types and subtypes (host values of the wire fields) -------------

enum : uint16_t {
    MRT_BGP = 5, // legacy "Zebra" BGP
    MRT_TABLE_DUMP = 12,
    MRT_TABLE_DUMPV2 = 13,
    MRT_BGP4MP = 16,
    MRT_BGP4MP_ET = 17,
    MRT_ISIS_ET = 33,
    MRT_OSPFV3_ET = 49,
};

// MRT_BGP subtypes.
enum : uint16_t {
    ZEBRA_NULL = 0,
    ZEBRA_UPDATE = 1,
    ZEBRA_PREF_UPDATE = 2,
    ZEBRA_STATE_CHANGE = 3,
    ZEBRA_SYNC = 4,
    ZEBRA_OPEN = 5,
    ZEBRA_NOTIFY = 6,
    ZEBRA_KEEPALIVE = 7,
};

// MRT_TABLE_DUMPV2 subtypes.
enum : uint16_t {
    PEER_INDEX_TABLE = 1,
    RIB_IPV4_UNICAST = 2,
    RIB_IPV4_MULTICAST = 3,
    RIB_IPV6_UNICAST = 4,
    RIB_IPV6_MULTICAST = 5,
    RIB_GENERIC = 6,
    RIB_IPV4_UNICAST_ADDPATH = 8,
    RIB_IPV4_MULTICAST_ADDPATH = 9,
    RIB_IPV6_UNICAST_ADDPATH = 10,
    RIB_IPV6_MULTICAST_ADDPATH = 11,
    RIB_GENERIC_ADDPATH = 12,
};

// MRT_BGP4MP and MRT_BGP4MP_ET subtypes.
enum : uint16_t {
    BGP4MP_STATE_CHANGE = 0,
    BGP4MP_MESSAGE = 1,
    BGP4MP_MESSAGE_AS4 = 4,
    BGP4MP_STATE_CHANGE_AS4 = 5,
    BGP4MP_MESSAGE_LOCAL = 6,
    BGP4MP_MESSAGE_AS4_LOCAL = 7,
    BGP4MP_MESSAGE_ADDPATH = 8,
    BGP4MP_MESSAGE_AS4_ADDPATH = 9,
    BGP4MP_MESSAGE_LOCAL_ADDPATH = 10,
    BGP4MP_MESSAGE_AS4_LOCAL_ADDPATH = 11,
};

// MRT_TABLE_DUMP subtypes are the AFI of the entry (1 IPv4, 2 IPv6).
inline constexpr size_t MRT_HDRSIZ = 12;
inline constexpr size_t MRT_ETHDRSIZ = 16;

// Longest body (the header's `length`) the loaders accept. Real records
// stay far below it: the largest known ones hold just over 64 KiB. A longer
// length is damage (BGP_EMRTOVRSIZ), never a reason to buffer gigabytes.
inline constexpr size_t MRT_MAXRECLEN = size_t(16) << 20;

// A set of record types, for readers that decode only some: bit t stands
// for type t, bit 63 for every type from 63 up.
using Mrttypeset = uint64_t;
inline constexpr Mrttypeset MRT_ANYTYPE = ~Mrttypeset(0);

constexpr Mrttypeset Bgp_MrtTypeBit(unsigned type) {
    return Mrttypeset(1) << (type < 63 ? type : 63);
}
constexpr bool Bgp_IsMrtTypeIn(Mrttypeset set, unsigned type) {
    return (set & Bgp_MrtTypeBit(type)) != 0;
}

constexpr bool Bgp_IsMrtEtType(unsigned type) {
    return type == MRT_BGP4MP_ET || type == MRT_ISIS_ET || type == MRT_OSPFV3_ET;
}
constexpr bool Bgp_IsBgp4mpAs4(unsigned subtype) {
    return subtype == 4 || subtype == 5 || subtype == 7 || subtype == 9 || subtype == 11;
}
constexpr bool Bgp_IsBgp4mpMessage(unsigned subtype) {
    return subtype == 1 || subtype == 4 || (subtype >= 6 && subtype <= 11);
}
// The ADD_PATH form of a message subtype without it (1, 4, 6, 7 become 8
// to 11); 0 for any other.
constexpr unsigned Bgp_Bgp4mpAddPathSubtype(unsigned subtype) {
    switch (subtype) {
    case BGP4MP_MESSAGE:
        return BGP4MP_MESSAGE_ADDPATH;
    case BGP4MP_MESSAGE_AS4:
        return BGP4MP_MESSAGE_AS4_ADDPATH;
    case BGP4MP_MESSAGE_LOCAL:
        return BGP4MP_MESSAGE_LOCAL_ADDPATH;
    case BGP4MP_MESSAGE_AS4_LOCAL:
        return BGP4MP_MESSAGE_AS4_LOCAL_ADDPATH;
    default:
        return 0;
    }
}
constexpr bool Bgp_IsBgp4mpAddPath(unsigned subtype) {
    return subtype >= 8 && subtype <= 11;
}
constexpr bool Bgp_IsBgp4mpStateChange(unsigned subtype) {
    return subtype == 0 || subtype == 5;
}
constexpr bool Bgp_IsRibv2Subtype(unsigned subtype) {
    return (subtype >= 2 && subtype <= 6) || (subtype >= 8 && subtype <= 12);
}
constexpr bool Bgp_IsRibv2AddPath(unsigned subtype) {
    return subtype >= 8 && subtype <= 12;
}
constexpr bool Bgp_IsRibv2Generic(unsigned subtype) {
    return subtype == 6 || subtype == 12;
}
constexpr bool Bgp_IsRibv2Ipv6(unsigned subtype) {
    return subtype == 4 || subtype == 5 || subtype == 10 || subtype == 11;
}
constexpr bool Bgp_IsRibv2Multicast(unsigned subtype) {
    return subtype == 3 || subtype == 5 || subtype == 9 || subtype == 11;
}

// --- Wire layouts ------------------------------------------------------------
// Byte-array views over the record buffer: alignment 1, fields decoded on
// access. They are only ever reached through pointers the accessors below
// have already bounds-checked.

// Common header.
struct Mrthdr {
    uint8_t raw[MRT_HDRSIZ];

    uint32_t timestamp() const { return Ld32be(raw); }
    uint16_t type() const { return Ld16be(raw + 4); }
    uint16_t subtype() const { return Ld16be(raw + 6); }
    uint32_t length() const { return Ld32be(raw + 8); }
};

// TABLE_DUMPV2 peer entry: 11, 13, 23 or 25 bytes.
struct Mrtpeerentv2 {
    uint8_t type; // 0x01 IPv6 address, 0x02 four-byte AS

    static constexpr uint8_t IPV6 = 0x01;
    static constexpr uint8_t AS4 = 0x02;

    bool isIpv6() const { return type & IPV6; }
    bool isAs4() const { return type & AS4; }
    const uint8_t *bytes() const { return &type; }
    const uint8_t *bgpId() const { return bytes() + 1; }
    const uint8_t *addr() const { return bytes() + 5; }
    size_t addrSize() const { return isIpv6() ? 16 : 4; }
    const uint8_t *asField() const { return addr() + addrSize(); }
    uint32_t asn() const { return isAs4() ? Ld32be(asField()) : Ld16be(asField()); }
    size_t size() const { return Size(type); }

    static constexpr size_t Size(uint8_t type) {
        return 5 + ((type & IPV6) ? 16 : 4) + ((type & AS4) ? 4 : 2);
    }
};

// TABLE_DUMPV2 RIB header (the payload of a RIB record).
struct Mrtribhdrv2 {
    uint8_t seqno[4];

    const uint8_t *bytes() const { return seqno; }
    uint32_t seqNumber() const { return Ld32be(seqno); }
    // Prefix width byte: offset 4, or 7 for the generic subtypes.
    const uint8_t *prefix(bool generic) const { return bytes() + (generic ? 7 : 4); }
    unsigned width(bool generic) const { return *prefix(generic); }
    const uint8_t *prefixBytes(bool generic) const { return prefix(generic) + 1; }
    // AFI and SAFI of the generic subtypes (host values).
    uint16_t afi() const { return Ld16be(bytes() + 4); }
    uint8_t safi() const { return bytes()[6]; }
};

// TABLE_DUMPV2 RIB entry.
struct Mrtribentv2 {
    uint8_t peerIdx[2];

    const uint8_t *bytes() const { return peerIdx; }
    uint16_t peerIndex() const { return Ld16be(peerIdx); }
    uint32_t originatedTime() const { return Ld32be(bytes() + 2); }
    const uint8_t *pathId() const { return bytes() + 6; } // ADD_PATH entries only
    // 2-byte attribute length followed by the attributes.
    const uint8_t *attrField(bool addPath) const { return bytes() + (addPath ? 10 : 6); }
    uint16_t attrLength(bool addPath) const { return Ld16be(attrField(addPath)); }
    const uint8_t *attrs(bool addPath) const { return attrField(addPath) + 2; }
};

// BGP4MP header (after the microseconds of BGP4MP_ET).
struct Bgp4mphdr {
    uint8_t peerAsField[2];

    const uint8_t *bytes() const { return peerAsField; }
    uint32_t peerAs(bool as4) const { return as4 ? Ld32be(bytes()) : Ld16be(bytes()); }
    uint32_t localAs(bool as4) const { return as4 ? Ld32be(bytes() + 4) : Ld16be(bytes() + 2); }
    uint16_t ifIndex(bool as4) const { return Ld16be(bytes() + (as4 ? 8 : 4)); }
    uint16_t afi(bool as4) const { return Ld16be(bytes() + (as4 ? 10 : 6)); }
    bool isIpv6(bool as4) const { return afi(as4) == 2; }
    size_t addrSize(bool as4) const { return isIpv6(as4) ? 16 : 4; }
    const uint8_t *peerAddr(bool as4) const { return bytes() + (as4 ? 12 : 8); }
    const uint8_t *localAddr(bool as4) const { return peerAddr(as4) + addrSize(as4); }
    // State-change subtypes only.
    uint16_t oldState(bool as4) const { return Ld16be(localAddr(as4) + addrSize(as4)); }
    uint16_t newState(bool as4) const { return Ld16be(localAddr(as4) + addrSize(as4) + 2); }
};

// TABLE_DUMP entry (the payload; one per record). `ipv6` is subtype 2.
struct Mrtribent {
    uint8_t viewno[2];

    const uint8_t *bytes() const { return viewno; }
    uint16_t viewNumber() const { return Ld16be(viewno); }
    uint16_t seqNumber() const { return Ld16be(bytes() + 2); }
    const uint8_t *prefix() const { return bytes() + 4; }
    static constexpr size_t AddrSize(bool ipv6) { return ipv6 ? 16 : 4; }
    unsigned width(bool ipv6) const { return bytes()[4 + AddrSize(ipv6)]; }
    unsigned status(bool ipv6) const { return bytes()[5 + AddrSize(ipv6)]; }
    uint32_t originatedTime(bool ipv6) const { return Ld32be(bytes() + 6 + AddrSize(ipv6)); }
    const uint8_t *peerAddr(bool ipv6) const { return bytes() + 10 + AddrSize(ipv6); }
    uint16_t peerAs(bool ipv6) const { return Ld16be(bytes() + 10 + 2 * AddrSize(ipv6)); }
    const uint8_t *attrField(bool ipv6) const { return bytes() + 12 + 2 * AddrSize(ipv6); }
    uint16_t attrLength(bool ipv6) const { return Ld16be(attrField(ipv6)); }
};

// Legacy Zebra header (the payload).
struct Zebrahdr {
    uint8_t peerAsField[2];

    const uint8_t *bytes() const { return peerAsField; }
    uint16_t peerAs() const { return Ld16be(bytes()); }
    const uint8_t *peerAddr() const { return bytes() + 2; }
    uint16_t localAs() const { return Ld16be(bytes() + 6); }  // message subtypes
    const uint8_t *localAddr() const { return bytes() + 8; }  // message subtypes
    uint16_t oldState() const { return Ld16be(bytes() + 6); } // ZEBRA_STATE_CHANGE
    uint16_t newState() const { return Ld16be(bytes() + 8); } // ZEBRA_STATE_CHANGE
};

// --- Records -----------------------------------------------------------------

// Peer offset table: 4 + 4 * peerCount bytes from the record's allocator.
struct Mrtpeertab {
    uint16_t nCached;   // leading entries whose offset is known
    uint16_t peerCount; // as announced by the record
    // peerCount offsets from the first peer entry follow.
    uint32_t *offsets() { return reinterpret_cast<uint32_t *>(this + 1); }
    const uint32_t *offsets() const { return reinterpret_cast<const uint32_t *>(this + 1); }
};

struct Mrtrecord {
    uint8_t *buf;           // header + body, null when empty
    void *allocp;           // allocator state for memOps
    const MemOps *memOps;   // null = standard heap
    Mrtpeertab *peerOffTab; // built on demand, null after each load
    // Set by the stream loads: the record's length left out the 4 bytes of
    // its microseconds (see Bgp_MrtUncountedBytes); `buf` holds the whole
    // record and a header that counts them.
    bool lengthFixed = false;
};

// Bytes that the record at `rec`, whose header and the bytes it counts
// are at hand, holds beyond what its length counts: 4 for a BGP4MP_ET
// message record whose length leaves out the microseconds field, as one
// collector wrote them: its BGP marker and message length lie within the
// counted bytes, and the message ends exactly 4 bytes past them (where the
// counted length would have it end 4 bytes short of the message).
// Otherwise 0: a record damaged in any other way reads as before.
size_t Bgp_MrtUncountedBytes(const uint8_t *rec);

struct Mrtpeeriterv2 {
    const uint8_t *base;
    const uint8_t *lim;
    const uint8_t *cur;
    uint16_t peerCount;
    uint16_t nextIdx;
};

struct Mrtribiterv2 {
    const uint8_t *base;
    const uint8_t *lim;
    const uint8_t *cur;
    uint8_t isAddPath;
    uint16_t entryCount;
    uint16_t nextIdx;
};

inline const Mrthdr *Bgp_GetMrtHdr(const Mrtrecord *rec) {
    return reinterpret_cast<const Mrthdr *>(rec->buf);
}

// Loading and releasing. Bgp_ReadMrt skips the records whose type is not
// in `wanted` without buffering them and loads the next one. A record
// longer than MRT_MAXRECLEN fails with BGP_EMRTOVRSIZ and leaves the stream
// just after its header, at no record boundary: the rest of that input can
// only be dropped.
int Bgp_ReadMrt(Mrtrecord *rec, void *streamp, const StmOps *ops, Mrttypeset wanted = MRT_ANYTYPE);
int Bgp_MrtFromBuf(Mrtrecord *rec, const void *data, size_t nbytes);
void Bgp_ClearMrt(Mrtrecord *rec);

// TABLE_DUMPV2 peer index tables.
const uint8_t *Bgp_GetMrtNbrdump(Mrtrecord *rec);
const Mrtpeerentv2 *Bgp_GetMrtNbrdumpPeers(Mrtrecord *rec, size_t *peerCount, size_t *peersSize);
int Bgp_StartMrtPeersv2(Mrtpeeriterv2 *it, Mrtrecord *rec);
const Mrtpeerentv2 *Bgp_NextMrtPeerv2(Mrtpeeriterv2 *it);
const Mrtpeerentv2 *Bgp_GetMrtPeerByIndex(Mrtrecord *rec, uint16_t idx);

// TABLE_DUMPV2 RIB records.
const Mrtribhdrv2 *Bgp_GetMrtRibHdrv2(Mrtrecord *rec, size_t *hdrSize);
const uint8_t *Bgp_GetMrtRibEntriesv2(Mrtrecord *rec, size_t *entriesSize);
int Bgp_StartMrtRibEntriesv2(Mrtribiterv2 *it, Mrtrecord *rec);
const Mrtribentv2 *Bgp_NextRibEntryv2(Mrtribiterv2 *it);

// BGP4MP and BGP4MP_ET. Both refuse a BGP4MP_ET microseconds field of
// 1000000 or more (BGP_EBADMRTUSECS).
const Bgp4mphdr *Bgp_GetBgp4mpHdr(Mrtrecord *rec, size_t *hdrSize);
int Bgp_UnwrapBgp4mp(Mrtrecord *rec, Bgpmsg *msg, unsigned flags);

// TABLE_DUMP.
const Mrtribent *Bgp_GetMrtRibHdr(Mrtrecord *rec);

// Legacy Zebra BGP. The BGP message type a Zebra subtype carries, 0 for
// the subtypes that carry none.
constexpr uint8_t Bgp_ZebraMsgType(unsigned subtype) {
    switch (subtype) {
    case ZEBRA_UPDATE:
        return BGP_UPDATE;
    case ZEBRA_OPEN:
        return BGP_OPEN;
    case ZEBRA_NOTIFY:
        return BGP_NOTIFICATION;
    case ZEBRA_KEEPALIVE:
        return BGP_KEEPALIVE;
    default:
        return 0;
    }
}
const Zebrahdr *Bgp_GetZebraHdr(Mrtrecord *rec, size_t *hdrSize);
int Bgp_UnwrapZebra(Mrtrecord *rec, Bgpmsg *msg, unsigned flags);
