// Attribute walks, the cached attribute lookup, MP attribute fields, the
// next-hop and community walks.
//
// The offset table of a message is filled as a side effect of every walk
// that records: each cached attribute passed gets its offset stored once,
// and a walk that reaches the end of the list marks every slot still
// unknown as absent. Slots only ever move away from "unknown", so readers
// sharing a message never undo each other's work: offsets are single 16-bit
// stores, and the absent mark goes only to slots that a complete walk left
// unknown, where no offset can ever be stored.

#include "kelvra/bgp/attribute.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kelvra/bgp/aspath.h" // AS_TRANS
#include "kelvra/bgp/mrt.h"    // record layout of the RIB next-hop walk
#include "kelvra/bgp/prefix.h" // AFI and SAFI constants
#include "kelvra/base/endian.h"
#include "kelvra/sys/err.h"

namespace {

// AFIs stay in wire order.
inline uint16_t LoadWire16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline size_t Avail(const uint8_t *p, const uint8_t *lim) {
    return static_cast<size_t>(lim - p);
}

inline const uint8_t *SectionStart(const void *attrSection) {
    return static_cast<const uint8_t *>(attrSection) + 2;
}
inline const uint8_t *SectionEnd(const void *attrSection) {
    return SectionStart(attrSection) + Ld16be(static_cast<const uint8_t *>(attrSection));
}

inline bool IsMpCode(uint8_t code) {
    return code == BGP_ATTR_MP_REACH_NLRI || code == BGP_ATTR_MP_UNREACH_NLRI;
}

inline bool Failed() {
    return bgp_errStat.code != BGP_ENOERR;
}

// Attribute section of an UPDATE held in `msg`, after checking its type.
const uint8_t *MsgAttrSection(Bgpmsg *msg) {
    const uint8_t *m = Bgp_GetMsgUpdate(msg);
    if (!m) return nullptr;
    return Bgp_GetAttributesFromMemory(m + BGP_HDRSIZ, Ld16be(m + BGP_MARKERSIZ) - BGP_HDRSIZ);
}

// Lookup for callers that go on only when the list is sound: false on a
// damaged list. Cache hits leave the status alone, so the caller clears it.
bool Lookup(const void *attrSection, uint8_t code, Bgpattrtab tab, const Bgpattr **dest) {
    *dest = Bgp_GetUpdateAttribute(attrSection, code, tab);
    return *dest || !Failed();
}

constexpr std::array<const char *, 256> attrNames = [] {
    std::array<const char *, 256> t{};
    t[BGP_ATTR_ORIGIN] = "ORIGIN";
    t[BGP_ATTR_AS_PATH] = "AS_PATH";
    t[BGP_ATTR_NEXT_HOP] = "NEXT_HOP";
    t[BGP_ATTR_MULTI_EXIT_DISC] = "MULTI_EXIT_DISC";
    t[BGP_ATTR_LOCAL_PREF] = "LOCAL_PREF";
    t[BGP_ATTR_ATOMIC_AGGREGATE] = "ATOMIC_AGGREGATE";
    t[BGP_ATTR_AGGREGATOR] = "AGGREGATOR";
    t[BGP_ATTR_COMMUNITY] = "COMMUNITY";
    t[BGP_ATTR_ORIGINATOR_ID] = "ORIGINATOR_ID";
    t[BGP_ATTR_CLUSTER_LIST] = "CLUSTER_LIST";
    t[BGP_ATTR_DPA] = "DPA";
    t[BGP_ATTR_ADVERTISER] = "ADVERTISER";
    t[BGP_ATTR_RCID_PATH_CLUSTER_ID] = "RCID_PATH_CLUSTER_ID";
    t[BGP_ATTR_MP_REACH_NLRI] = "MP_REACH_NLRI";
    t[BGP_ATTR_MP_UNREACH_NLRI] = "MP_UNREACH_NLRI";
    t[BGP_ATTR_EXTENDED_COMMUNITY] = "EXTENDED_COMMUNITY";
    t[BGP_ATTR_AS4_PATH] = "AS4_PATH";
    t[BGP_ATTR_AS4_AGGREGATOR] = "AS4_AGGREGATOR";
    t[BGP_ATTR_SAFI_SSA] = "SAFI_SSA";
    t[BGP_ATTR_CONNECTOR] = "CONNECTOR";
    t[BGP_ATTR_AS_PATHLIMIT] = "AS_PATHLIMIT";
    t[BGP_ATTR_PMSI_TUNNEL] = "PMSI_TUNNEL";
    t[BGP_ATTR_TUNNEL_ENCAPSULATION] = "TUNNEL_ENCAPSULATION";
    t[BGP_ATTR_TRAFFIC_ENGINEERING] = "TRAFFIC_ENGINEERING";
    t[BGP_ATTR_IPV6_ADDRESS_SPECIFIC_EXTENDED_COMMUNITY] =
        "IPV6_ADDRESS_SPECIFIC_EXTENDED_COMMUNITY";
    t[BGP_ATTR_AIGP] = "AIGP";
    t[BGP_ATTR_PE_DISTINGUISHER_LABELS] = "PE_DISTINGUISHER_LABELS";
    t[BGP_ATTR_ENTROPY_LEVEL_CAPABILITY] = "ENTROPY_LEVEL_CAPABILITY";
    t[BGP_ATTR_LS] = "LS";
    t[BGP_ATTR_LARGE_COMMUNITY] = "LARGE_COMMUNITY";
    t[BGP_ATTR_BGPSEC_PATH] = "BGPSEC_PATH";
    t[BGP_ATTR_COMMUNITY_CONTAINER] = "COMMUNITY_CONTAINER";
    t[BGP_ATTR_PREFIX_SID] = "PREFIX_SID";
    t[BGP_ATTR_SET] = "SET";
    return t;
}();

// The walk stored the offset of every cached attribute it passed, so a
// slot still unknown names an attribute this list lacks: no reader can ever
// store an offset there, and a plain store does what a compare-and-swap
// would, without a locked instruction per slot.
void MarkUnknownAbsent(Bgpattrtab tab) {
    for (size_t i = 0; i < BGP_ATTRTAB_LEN; i++) {
        std::atomic_ref<uint16_t> s(tab[i]);
        if (s.load(std::memory_order_relaxed) == BGP_ATTROFF_UNKNOWN)
            s.store(BGP_ATTROFF_ABSENT, std::memory_order_relaxed);
    }
}

// Silent walk over the whole list for a lookup of `code`: stores the first
// offset of every cached attribute and, when the list is sound to its end,
// marks the rest absent. True when `*found` is the answer (null: no such
// attribute); false when a fault comes before the attribute is found.
bool FillAttrTab(const void *attrSection, uint8_t code, Bgpattrtab tab, const Bgpattr **found) {
    const uint8_t *const base = SectionStart(attrSection);
    const uint8_t *const lim = SectionEnd(attrSection);
    uint64_t seen[4] = {};
    uint32_t stored = 0; // slots given an offset by this walk
    *found = nullptr;
    for (const uint8_t *cur = base; cur < lim;) {
        const size_t avail = Avail(cur, lim);
        const auto *attr = reinterpret_cast<const Bgpattr *>(cur);
        if (avail < 3) [[unlikely]]
            return *found != nullptr;
        const size_t hdr = Bgp_AttrHdrSize(attr);
        if (avail < hdr || avail - hdr < Bgp_AttrLen(attr)) [[unlikely]]
            return *found != nullptr;
        const auto off = static_cast<uint16_t>(cur - base);
        cur += hdr + Bgp_AttrLen(attr);

        const uint8_t c = attr->code;
        uint64_t &word = seen[c >> 6];
        const uint64_t bit = uint64_t(1) << (c & 63);
        if (word & bit) {
            if (IsMpCode(c)) [[unlikely]]
                return *found != nullptr;
            continue;
        }
        word |= bit;
        if (c == code) *found = attr;
        if (const int slot = bgp_attrTabIdx[c]; slot >= 0) {
            std::atomic_ref<uint16_t>(tab[slot]).store(off, std::memory_order_relaxed);
            stored |= uint32_t(1) << slot;
        }
    }
    // Every slot this walk did not store names an attribute the list lacks,
    // so it is unknown or already absent: no need to look first.
    for (size_t i = 0; i < BGP_ATTRTAB_LEN; i++)
        if (!(stored >> i & 1))
            std::atomic_ref<uint16_t>(tab[i]).store(BGP_ATTROFF_ABSENT, std::memory_order_relaxed);
    return true;
}

} // namespace

const char *Bgp_AttrName(uint8_t code) {
    return attrNames[code];
}

// --- Attribute walks ----------------------------------------------------------

void Bgp_StartUpdateAttributes(Attriter *it, const void *attrSection, Bgpattrtab tab) {
    it->base = SectionStart(attrSection);
    it->lim = SectionEnd(attrSection);
    it->cur = it->base;
    it->tab = tab;
    std::memset(it->seen, 0, sizeof(it->seen));
}

int Bgp_StartMsgAttributes(Attriter *it, Bgpmsg *msg) {
    const uint8_t *section = MsgAttrSection(msg);
    if (!section) return -1;
    Bgp_StartUpdateAttributes(it, section, msg->attrOffs);
    return 0;
}

const Bgpattr *Bgp_NcNextAttribute(Attriter *it) {
    while (it->cur < it->lim) {
        const size_t avail = Avail(it->cur, it->lim);
        const auto *attr = reinterpret_cast<const Bgpattr *>(it->cur);
        if (avail < 3) [[unlikely]] {
            Bgp_SetErrStat(BGP_ETRUNCMSG);
            return nullptr;
        }
        const size_t hdr = Bgp_AttrHdrSize(attr);
        if (avail < hdr || avail - hdr < Bgp_AttrLen(attr)) [[unlikely]] {
            Bgp_SetErrStat(BGP_ETRUNCMSG);
            return nullptr;
        }

        const uint8_t code = attr->code;
        uint64_t &word = it->seen[code >> 6];
        const uint64_t bit = uint64_t(1) << (code & 63);
        if (word & bit) {
            if (IsMpCode(code)) [[unlikely]] {
                Bgp_SetErrStat(BGP_EDUPNLRI);
                return nullptr;
            }
            it->cur += hdr + Bgp_AttrLen(attr);
            continue;
        }
        word |= bit;
        it->cur += hdr + Bgp_AttrLen(attr);
        Bgp_SetErrStat(BGP_ENOERR);
        return attr;
    }
    Bgp_SetErrStat(BGP_ENOERR);
    return nullptr;
}

const Bgpattr *Bgp_NextAttribute(Attriter *it) {
    const Bgpattr *attr = Bgp_NcNextAttribute(it);
    if (attr && it->tab) {
        const int slot = bgp_attrTabIdx[attr->code];
        if (slot >= 0) {
            const auto off =
                static_cast<uint16_t>(reinterpret_cast<const uint8_t *>(attr) - it->base);
            std::atomic_ref<uint16_t>(it->tab[slot]).store(off, std::memory_order_relaxed);
        }
    }
    return attr;
}

// A miss walks the whole list once, storing the offset of every cached
// attribute, so that the lookups that follow are all hits. That walk reports
// nothing itself: a fault before the wanted attribute is reported by the
// plain walk below, and a fault after it leaves the slots beyond the fault
// unknown, so whoever asks for those meets it then, as a stopping walk would.
const Bgpattr *_Bgp_GetUpdateAttributeMiss(const void *attrSection, uint8_t code, Bgpattrtab tab) {
    if (tab) {
        if (const Bgpattr * found; FillAttrTab(attrSection, code, tab, &found)) {
            Bgp_SetErrStat(BGP_ENOERR);
            return found;
        }
    }

    Attriter it;
    Bgp_StartUpdateAttributes(&it, attrSection, tab);
    while (const Bgpattr *attr = Bgp_NextAttribute(&it)) {
        if (attr->code == code) return attr;
    }
    if (Failed() || !tab) return nullptr;
    MarkUnknownAbsent(tab);
    return nullptr;
}

const Bgpattr *Bgp_GetMsgAttribute(Bgpmsg *msg, uint8_t code) {
    const uint8_t *section = MsgAttrSection(msg);
    if (!section) return nullptr;
    return Bgp_GetUpdateAttribute(section, code, msg->attrOffs);
}

// --- MP_REACH_NLRI / MP_UNREACH_NLRI ----------------------------------------

const uint8_t *Bgp_GetMpFamily(const Bgpattr *attr) {
    if (!IsMpCode(attr->code)) {
        Bgp_SetErrStat(BGP_EBADATTRTYPE);
        return nullptr;
    }
    if (Bgp_AttrLen(attr) < 3) {
        Bgp_SetErrStat(BGP_ETRUNCATTR);
        return nullptr;
    }
    Bgp_SetErrStat(BGP_ENOERR);
    return Bgp_AttrData(attr);
}

const uint8_t *Bgp_GetMpRoutes(const Bgpattr *attr, size_t *nbytes) {
    if (!IsMpCode(attr->code)) {
        Bgp_SetErrStat(BGP_EBADATTRTYPE);
        return nullptr;
    }
    const size_t len = Bgp_AttrLen(attr);
    const uint8_t *data = Bgp_AttrData(attr);
    if (len < 3) {
        Bgp_SetErrStat(BGP_ETRUNCATTR);
        return nullptr;
    }
    size_t offset = 3;
    if (attr->code == BGP_ATTR_MP_REACH_NLRI) {
        // AFI, SAFI, next-hop length N, N bytes, reserved byte.
        if (len == 3) {
            Bgp_SetErrStat(BGP_ETRUNCATTR);
            return nullptr;
        }
        offset = 5 + size_t(data[3]);
        if (len < offset) {
            Bgp_SetErrStat(BGP_ETRUNCATTR);
            return nullptr;
        }
    }
    if (nbytes) *nbytes = len - offset;
    Bgp_SetErrStat(BGP_ENOERR);
    return data + offset;
}

const uint8_t *Bgp_GetMpNextHop(const Bgpattr *attr, size_t *nbytes) {
    if (attr->code != BGP_ATTR_MP_REACH_NLRI) {
        Bgp_SetErrStat(BGP_EBADATTRTYPE);
        return nullptr;
    }
    const size_t len = Bgp_AttrLen(attr);
    const uint8_t *data = Bgp_AttrData(attr);
    if (len < 4 || len < size_t(data[3]) + 4) {
        Bgp_SetErrStat(BGP_ETRUNCATTR);
        return nullptr;
    }
    if (nbytes) *nbytes = data[3];
    Bgp_SetErrStat(BGP_ENOERR);
    return data + 4;
}

// --- Next hops ------------------------------------------------------------------

namespace {

int StartNextHops(Nexthopiter *it, const void *attrSection, Bgpattrtab tab) {
    Bgp_SetErrStat(BGP_ENOERR);
    if (!Lookup(attrSection, BGP_ATTR_NEXT_HOP, tab, &it->nextHop)) return -1;
    if (!Lookup(attrSection, BGP_ATTR_MP_REACH_NLRI, tab, &it->mpReach)) return -1;
    it->nhStart = it->lim = it->cur = nullptr;
    it->afi = 0;
    it->safi = 0;
    it->isRibv2 = 0;
    it->ribAfi = 0;
    it->ribSafi = 0;
    return 0;
}

// Sets the field to `len` next-hop bytes at `first`. IPv4 routes may carry
// IPv6 next hops (RFC 8950): a 16 or 32-byte field under AFI_IP holds one
// or two IPv6 addresses, never four or eight IPv4 ones.
void SetField(Nexthopiter *it, const uint8_t *lenByte, const uint8_t *first, size_t len,
              uint16_t afi, uint8_t safi) {
    if (afi == AFI_IP && (len == 16 || len == 32)) afi = AFI_IP6;
    it->nhStart = lenByte;
    it->cur = first;
    it->lim = first + len;
    it->afi = afi;
    it->safi = safi;
}

} // namespace

int Bgp_StartAllNextHops(Nexthopiter *it, const void *attrSection, Bgpattrtab tab) {
    return StartNextHops(it, attrSection, tab);
}

int Bgp_StartAllMsgNextHops(Nexthopiter *it, Bgpmsg *msg) {
    const uint8_t *section = MsgAttrSection(msg);
    if (!section) return -1;
    return StartNextHops(it, section, msg->attrOffs);
}

int Bgp_StartAllRibv2NextHops(Nexthopiter *it, const void *rec, const void *attrSection,
                              Bgpattrtab tab) {
    const auto *r = static_cast<const uint8_t *>(rec);
    const uint16_t type = Ld16be(r + 4);
    const uint16_t subtype = Ld16be(r + 6);
    const bool ribSubtype = (subtype >= 2 && subtype <= 6) || (subtype >= 8 && subtype <= 12);
    if (type != MRT_TABLE_DUMPV2 || !ribSubtype) {
        Bgp_SetErrStat(BGP_EBADMRTTYPE);
        return -1;
    }
    const bool generic = Bgp_IsRibv2Generic(subtype);
    // RIB_GENERIC carries its family after the 4-byte sequence number.
    if (generic) {
        const uint32_t bodyLen = Ld32be(r + 8);
        if (bodyLen < 7) {
            Bgp_SetErrStat(BGP_ETRUNCMRT);
            return -1;
        }
    }
    if (StartNextHops(it, attrSection, tab) < 0) return -1;

    it->isRibv2 = 1;
    if (generic) {
        it->ribAfi = LoadWire16(r + MRT_HDRSIZ + 4);
        it->ribSafi = r[MRT_HDRSIZ + 6];
        return 0;
    }
    const unsigned kind = (subtype - 2) % 6; // 0 v4 unicast .. 3 v6 multicast
    it->ribAfi = kind < 2 ? AFI_IP : AFI_IP6;
    it->ribSafi = (kind & 1) ? SAFI_MULTICAST : SAFI_UNICAST;
    return 0;
}

// Moves the walk to the next next-hop field: 1 when there is one, 0 at the
// end, -1 on failure.
static int Bgp_SwitchNextHop(Nexthopiter *it) {
    if (const Bgpattr *nh = it->nextHop) {
        if (Bgp_AttrLen(nh) != 4) {
            Bgp_SetErrStat(BGP_ETRUNCATTR);
            return -1;
        }
        it->nextHop = nullptr;
        SetField(it, Bgp_AttrData(nh), Bgp_AttrData(nh), 4, AFI_IP, SAFI_UNICAST);
        Bgp_SetErrStat(BGP_ENOERR);
        return 1;
    }
    if (const Bgpattr *mp = it->mpReach) {
        const uint8_t *data = Bgp_AttrData(mp);
        const size_t len = Bgp_AttrLen(mp);
        // RIB entries normally abbreviate the attribute to the next-hop
        // length and next hops; anything that is not a consistent full
        // attribute for the record's own family is read that way.
        const bool abbreviated =
            it->isRibv2 && (len < 5 || LoadWire16(data) != it->ribAfi || data[2] != it->ribSafi ||
                            size_t(data[3]) + 3 > len);
        if (abbreviated) {
            if (len < 1 || data[0] > len - 1) {
                Bgp_SetErrStat(BGP_ETRUNCATTR);
                return -1;
            }
            SetField(it, data, data + 1, data[0], it->ribAfi, it->ribSafi);
        } else {
            if (len < 4 || len < size_t(data[3]) + 5) {
                Bgp_SetErrStat(BGP_ETRUNCATTR);
                return -1;
            }
            SetField(it, data + 3, data + 4, data[3], LoadWire16(data), data[2]);
        }
        it->mpReach = nullptr;
        Bgp_SetErrStat(BGP_ENOERR);
        return 1;
    }
    Bgp_SetErrStat(BGP_ENOERR);
    return 0;
}

Ipadr *Bgp_NextNextHop(Nexthopiter *it) {
    // An empty field (a next-hop length of 0, as flowspec routes carry)
    // holds no address; go on to the next one.
    while (it->cur >= it->lim) {
        if (Bgp_SwitchNextHop(it) <= 0) return nullptr;
    }

    const size_t avail = Avail(it->cur, it->lim);
    if (it->afi == AFI_IP6) {
        if (avail < 16) {
            Bgp_SetErrStat(BGP_ETRUNCATTR);
            return nullptr;
        }
        it->addr.family = IP6;
        std::memcpy(it->addr.bytes, it->cur, 16);
        it->cur += 16;
    } else if (it->afi == AFI_IP) {
        if (avail < 4) {
            Bgp_SetErrStat(BGP_ETRUNCATTR);
            return nullptr;
        }
        it->addr.family = IP4;
        std::memcpy(it->addr.bytes, it->cur, 4);
        it->cur += 4;
    } else {
        Bgp_SetErrStat(BGP_EAFIUNSUP);
        return nullptr;
    }
    Bgp_SetErrStat(BGP_ENOERR);
    return &it->addr;
}

// --- Communities ----------------------------------------------------------------

int Bgp_StartCommunity(Communityiter *it, const Bgpattr *attr) {
    const uint8_t code = attr->code;
    if (code != BGP_ATTR_COMMUNITY && code != BGP_ATTR_EXTENDED_COMMUNITY &&
        code != BGP_ATTR_LARGE_COMMUNITY) {
        Bgp_SetErrStat(BGP_EBADATTRTYPE);
        return -1;
    }
    it->attr = attr;
    it->cur = Bgp_AttrData(attr);
    it->lim = it->cur + Bgp_AttrLen(attr);
    Bgp_SetErrStat(BGP_ENOERR);
    return 0;
}

static const uint8_t *Bgp_DoNextCommunity(Communityiter *it, uint8_t code, size_t size) {
    if (it->attr->code != code) {
        Bgp_SetErrStat(BGP_EBADATTRTYPE);
        return nullptr;
    }
    if (it->cur >= it->lim) {
        Bgp_SetErrStat(BGP_ENOERR);
        return nullptr;
    }
    if (Avail(it->cur, it->lim) < size) {
        Bgp_SetErrStat(BGP_ETRUNCATTR);
        return nullptr;
    }
    const uint8_t *value = it->cur;
    it->cur += size;
    Bgp_SetErrStat(BGP_ENOERR);
    return value;
}

const uint8_t *Bgp_NextCommunity(Communityiter *it) {
    return Bgp_DoNextCommunity(it, BGP_ATTR_COMMUNITY, BGP_COMMUNITY_SIZE);
}

const uint8_t *Bgp_NextExtendedCommunity(Communityiter *it) {
    return Bgp_DoNextCommunity(it, BGP_ATTR_EXTENDED_COMMUNITY, BGP_EXTCOMMUNITY_SIZE);
}

const uint8_t *Bgp_NextLargeCommunity(Communityiter *it) {
    return Bgp_DoNextCommunity(it, BGP_ATTR_LARGE_COMMUNITY, BGP_LARGECOMMUNITY_SIZE);
}

bool Bgp_GetQuickAttrs(const uint8_t *attrSection, bool asn32,
                       const Bgpattr *first[BGP_ATTR_LARGE_COMMUNITY + 1]) {
    std::fill_n(first, BGP_ATTR_LARGE_COMMUNITY + 1, nullptr);
    const uint8_t *cur = attrSection + 2, *const lim = cur + Ld16be(attrSection);
    while (cur < lim) {
        const size_t avail = size_t(lim - cur);
        const auto *attr = reinterpret_cast<const Bgpattr *>(cur);
        if (avail < 3) return false;
        const size_t hdr = Bgp_AttrHdrSize(attr);
        if (avail < hdr || avail - hdr < Bgp_AttrLen(attr)) return false;
        cur += hdr + Bgp_AttrLen(attr);
        const uint8_t code = attr->code;
        if (code == BGP_ATTR_MP_REACH_NLRI || code == BGP_ATTR_AS4_PATH) return false;
        if (code > BGP_ATTR_LARGE_COMMUNITY) continue;
        if (first[code]) {
            if (code == BGP_ATTR_MP_UNREACH_NLRI) return false; // a fault of the lookups
            continue;
        }
        first[code] = attr;
    }
    const size_t width = asn32 ? 4 : 2;
    if (const Bgpattr *a = first[BGP_ATTR_AS_PATH]) {
        const uint8_t *p = Bgp_AttrData(a), *const end = p + Bgp_AttrLen(a);
        while (p < end) {
            if (end - p < 2 || size_t(end - p) < 2 + p[1] * width) return false;
            p += 2 + p[1] * width;
        }
    }
    const Bgpattr *nh = first[BGP_ATTR_NEXT_HOP], *origin = first[BGP_ATTR_ORIGIN];
    const Bgpattr *atomic = first[BGP_ATTR_ATOMIC_AGGREGATE], *aggr = first[BGP_ATTR_AGGREGATOR];
    const Bgpattr *comm = first[BGP_ATTR_COMMUNITY], *lcomm = first[BGP_ATTR_LARGE_COMMUNITY];
    if ((nh && Bgp_AttrLen(nh) != 4) ||
        (origin && (Bgp_AttrLen(origin) != 1 || Bgp_AttrData(origin)[0] > 2)) ||
        (atomic && Bgp_AttrLen(atomic) != 0) || (aggr && Bgp_AttrLen(aggr) != width + 4) ||
        (comm && Bgp_AttrLen(comm) % BGP_COMMUNITY_SIZE != 0) ||
        (lcomm && Bgp_AttrLen(lcomm) % BGP_LARGECOMMUNITY_SIZE != 0))
        return false;
    if (aggr) {
        // AS4_AGGREGATOR would stand for it, or the AS path walk finds it
        // malformed: the checked way decides.
        const uint8_t *d = Bgp_AttrData(aggr);
        const uint32_t aggrAs = width == 4 ? Ld32be(d) : Ld16be(d);
        const Bgpattr *aggr4 = first[BGP_ATTR_AS4_AGGREGATOR];
        if (aggr4 && (aggrAs == AS_TRANS || Bgp_AttrLen(aggr4) != 8)) return false;
    }
    return true;
}
