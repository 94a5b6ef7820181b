// Path attributes of UPDATE messages and TABLE_DUMPV2 RIB entries: the
// attribute walk with duplicate detection, the cached lookup through a
// message's attribute offset table (Bgpattrtab), the fixed fields of
// MP_REACH_NLRI / MP_UNREACH_NLRI, the walk over every next hop of a route
// and the COMMUNITY, EXTENDED_COMMUNITY and LARGE_COMMUNITY walks.
//
// Everything works in place over the caller's buffer: iterators and
// accessors own nothing and return pointers into it. The only thing copied
// is the decoded next-hop address.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kelvra/bgp/bgp.h"
#include "kelvra/base/endian.h"
#include "kelvra/base/ip.h"

// Attribute flags; only the extended-length bit changes the layout.
enum : uint8_t {
    BGP_ATTRF_OPTIONAL = 0x80,
    BGP_ATTRF_TRANSITIVE = 0x40,
    BGP_ATTRF_PARTIAL = 0x20,
    BGP_ATTRF_EXTENDED = 0x10,
};

// Attribute type codes the library knows by name.
enum : uint8_t {
    BGP_ATTR_ORIGIN = 1,
    BGP_ATTR_AS_PATH = 2,
    BGP_ATTR_NEXT_HOP = 3,
    BGP_ATTR_MULTI_EXIT_DISC = 4,
    BGP_ATTR_LOCAL_PREF = 5,
    BGP_ATTR_ATOMIC_AGGREGATE = 6,
    BGP_ATTR_AGGREGATOR = 7,
    BGP_ATTR_COMMUNITY = 8,
    BGP_ATTR_ORIGINATOR_ID = 9,
    BGP_ATTR_CLUSTER_LIST = 10,
    BGP_ATTR_DPA = 11,
    BGP_ATTR_ADVERTISER = 12,
    BGP_ATTR_RCID_PATH_CLUSTER_ID = 13,
    BGP_ATTR_MP_REACH_NLRI = 14,
    BGP_ATTR_MP_UNREACH_NLRI = 15,
    BGP_ATTR_EXTENDED_COMMUNITY = 16,
    BGP_ATTR_AS4_PATH = 17,
    BGP_ATTR_AS4_AGGREGATOR = 18,
    BGP_ATTR_SAFI_SSA = 19,
    BGP_ATTR_CONNECTOR = 20,
    BGP_ATTR_AS_PATHLIMIT = 21,
    BGP_ATTR_PMSI_TUNNEL = 22,
    BGP_ATTR_TUNNEL_ENCAPSULATION = 23,
    BGP_ATTR_TRAFFIC_ENGINEERING = 24,
    BGP_ATTR_IPV6_ADDRESS_SPECIFIC_EXTENDED_COMMUNITY = 25,
    BGP_ATTR_AIGP = 26,
    BGP_ATTR_PE_DISTINGUISHER_LABELS = 27,
    BGP_ATTR_ENTROPY_LEVEL_CAPABILITY = 28,
    BGP_ATTR_LS = 29,
    BGP_ATTR_LARGE_COMMUNITY = 32,
    BGP_ATTR_BGPSEC_PATH = 33,
    BGP_ATTR_COMMUNITY_CONTAINER = 34,
    BGP_ATTR_PREFIX_SID = 40,
    BGP_ATTR_SET = 128,
};

// Name of a known attribute type code ("AS_PATH"), or null.
const char *Bgp_AttrName(uint8_t code);

// Slot of the offset table caching each attribute type code, -1 when the
// type is not cached.
inline constexpr std::array<int8_t, 256> bgp_attrTabIdx = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    constexpr uint8_t cached[BGP_ATTRTAB_LEN] = {
        BGP_ATTR_ORIGIN,           BGP_ATTR_AS_PATH,         BGP_ATTR_NEXT_HOP,
        BGP_ATTR_ATOMIC_AGGREGATE, BGP_ATTR_AGGREGATOR,      BGP_ATTR_COMMUNITY,
        BGP_ATTR_MP_REACH_NLRI,    BGP_ATTR_MP_UNREACH_NLRI, BGP_ATTR_EXTENDED_COMMUNITY,
        BGP_ATTR_AS4_PATH,         BGP_ATTR_AS4_AGGREGATOR,  BGP_ATTR_LARGE_COMMUNITY,
    };
    for (size_t i = 0; i < BGP_ATTRTAB_LEN; i++) t[cached[i]] = static_cast<int8_t>(i);
    return t;
}();

// Attribute header as it lies in an attribute list: flags, type code, then
// a 1-byte length, or a 2-byte big-endian one with BGP_ATTRF_EXTENDED. Only
// the bytes the flags call for exist in the data; read it through the
// helpers below.
struct Bgpattr {
    uint8_t flags;
    uint8_t code;
    uint8_t len[2];
};

inline size_t Bgp_AttrHdrSize(const Bgpattr *attr) {
    return (attr->flags & BGP_ATTRF_EXTENDED) ? 4 : 3;
}
inline size_t Bgp_AttrLen(const Bgpattr *attr) {
    if (attr->flags & BGP_ATTRF_EXTENDED) return Ld16be(attr->len);
    return attr->len[0];
}
inline const uint8_t *Bgp_AttrData(const Bgpattr *attr) {
    return reinterpret_cast<const uint8_t *>(attr) + Bgp_AttrHdrSize(attr);
}

// Walk over an attribute list. The first attribute of each type code is the
// one every reader sees; later copies are skipped, except that a repeated
// MP_REACH_NLRI or MP_UNREACH_NLRI is an error.
struct Attriter {
    const uint8_t *base; // first attribute byte
    const uint8_t *lim;  // one past the last attribute byte
    const uint8_t *cur;  // next attribute header
    uint16_t *tab;       // Bgpattrtab to fill, or null
    uint64_t seen[4];    // type codes already returned
};

// Next hops of a route: the NEXT_HOP attribute first, then every address of
// the MP_REACH_NLRI next-hop field.
struct Nexthopiter {
    const Bgpattr *nextHop; // NEXT_HOP not yet walked, or null
    const Bgpattr *mpReach; // MP_REACH_NLRI not yet walked, or null
    const uint8_t *nhStart; // start of the field being walked
    const uint8_t *lim;     // one past the field being walked
    const uint8_t *cur;     // next address to decode
    uint16_t afi;           // wire order, family of the addresses of the field
    uint8_t safi;
    uint8_t isRibv2; // attributes come from a TABLE_DUMPV2 RIB entry
    uint16_t ribAfi; // wire order, family implied by the RIB record
    uint8_t ribSafi; // SAFI implied by the RIB record
    Ipadr addr;      // address returned by the latest call
};

// Walk over the values of a COMMUNITY, EXTENDED_COMMUNITY or
// LARGE_COMMUNITY attribute; values are returned in wire form.
struct Communityiter {
    const Bgpattr *attr;
    const uint8_t *lim; // one past the data
    const uint8_t *cur; // next value
};

inline constexpr size_t BGP_COMMUNITY_SIZE = 4;
inline constexpr size_t BGP_EXTCOMMUNITY_SIZE = 8;
inline constexpr size_t BGP_LARGECOMMUNITY_SIZE = 12;

// Attribute walks. `attrSection` points at the 2-byte length of an
// attribute section (UPDATE messages and RIB entries alike).
int Bgp_StartMsgAttributes(Attriter *it, Bgpmsg *msg);
void Bgp_StartUpdateAttributes(Attriter *it, const void *attrSection, Bgpattrtab tab);
const Bgpattr *Bgp_NcNextAttribute(Attriter *it);
const Bgpattr *Bgp_NextAttribute(Attriter *it);

// Cached lookup: null when absent (BGP_ENOERR) or on a damaged list. A
// null `tab` walks without caching. A hit is answered inline and leaves the
// status alone; a miss walks the list once, filling the table.
const Bgpattr *_Bgp_GetUpdateAttributeMiss(const void *attrSection, uint8_t code, Bgpattrtab tab);

inline const Bgpattr *Bgp_GetUpdateAttribute(const void *attrSection, uint8_t code,
                                             Bgpattrtab tab) {
    const int slot = bgp_attrTabIdx[code];
    if (slot >= 0 && tab) [[likely]] {
        const uint16_t off = std::atomic_ref<uint16_t>(tab[slot]).load(std::memory_order_relaxed);
        if (off == BGP_ATTROFF_ABSENT) return nullptr;
        if (off != BGP_ATTROFF_UNKNOWN)
            return reinterpret_cast<const Bgpattr *>(static_cast<const uint8_t *>(attrSection) + 2 +
                                                     off);
    }
    return _Bgp_GetUpdateAttributeMiss(attrSection, code, tab);
}
const Bgpattr *Bgp_GetMsgAttribute(Bgpmsg *msg, uint8_t code);

// MP_REACH_NLRI / MP_UNREACH_NLRI fields.
const uint8_t *Bgp_GetMpFamily(const Bgpattr *attr); // AFI (2 bytes), then SAFI
const uint8_t *Bgp_GetMpRoutes(const Bgpattr *attr, size_t *nbytes);
const uint8_t *Bgp_GetMpNextHop(const Bgpattr *attr, size_t *nbytes);

// Next-hop walks. `rec` is a whole MRT record, starting with its common
// header; `attrSection` is the attribute section of one of its RIB entries.
int Bgp_StartAllMsgNextHops(Nexthopiter *it, Bgpmsg *msg);
int Bgp_StartAllNextHops(Nexthopiter *it, const void *attrSection, Bgpattrtab tab);
int Bgp_StartAllRibv2NextHops(Nexthopiter *it, const void *rec, const void *attrSection,
                              Bgpattrtab tab);
Ipadr *Bgp_NextNextHop(Nexthopiter *it);

// Community walks: each returns the next value of its size, or null.
int Bgp_StartCommunity(Communityiter *it, const Bgpattr *attr);
const uint8_t *Bgp_NextCommunity(Communityiter *it);
const uint8_t *Bgp_NextExtendedCommunity(Communityiter *it);
const uint8_t *Bgp_NextLargeCommunity(Communityiter *it);

// The common list of the printers' quick way: sound to its end by a plain
// walk, without MP_REACH_NLRI or AS4_PATH to decode, and with AS_PATH
// segments, NEXT_HOP, ORIGIN, ATOMIC_AGGREGATE, AGGREGATOR (and the
// AS4_AGGREGATOR that would replace it), COMMUNITY and LARGE_COMMUNITY that
// pass the checks of the checked reads. Fills `first` with the first
// attribute of each code up to LARGE_COMMUNITY; false when the list is not
// of that kind.
bool Bgp_GetQuickAttrs(const uint8_t *attrSection, bool asn32,
                       const Bgpattr *first[BGP_ATTR_LARGE_COMMUNITY + 1]);
