// The "tessel" text format.
//
// Every slot operation builds a Dumpctx (what the trailer of its lines
// shows), formats all its lines into one Bufio on its own stack and flushes
// once at the end. Reading goes through the checked accessors of the message,
// attribute and AS path modules; the few fixed MRT layouts read here are
// bounds-checked against the record length before any field is touched.
// The common case of the attribute fields is the exception: a sound list is
// read once, checked whole, and written straight into the buffer (see
// Fieldplan); whatever that cannot take goes the general way.
//
// A fault found while printing is reported through the BGP error status and
// the line is finished with the corruption marker directly followed by the
// trailer; what was written before the fault stays in front of it. RIB lines
// are the exception: a fault in their attribute fields just ends the fields.
//
// ADD_PATH routes are printed one line per path identifier, identifiers in
// ascending order, the prefixes of one identifier in the reverse of their
// order in the message. The walk is done first into fixed stack records of
// one 64-bit sort key each (identifier, reversed position, family, offset of
// the prefix in the message body), so the lines come from a single sort and
// no prefix is decoded twice.
#include "kelvra/bgp/dump_tessel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <string_view>

#include "kelvra/base/endian.h"
#include "kelvra/base/ip.h"
#include "kelvra/base/numlib.h"
#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/parameters.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/io/bufio.h"
#include "kelvra/sys/err.h"

namespace {

// A null or end result of the library walks and lookups is a fault only
// when the status says so.
bool Failed() {
    return bgp_errStat.code != BGP_ENOERR;
}

// --- Name tables -------------------------------------------------------------

struct CommunityNameEnt {
    uint32_t value;
    const char *name;
};

constexpr CommunityNameEnt communityNames[] = {
    {0xFFFF0000, "PLANNED_SHUT"},
    {0xFFFF0001, "ACCEPT_OWN"},
    {0xFFFF0002, "ROUTE_FILTER_TRANSLATED_V4"},
    {0xFFFF0003, "ROUTE_FILTER_V4"},
    {0xFFFF0004, "ROUTE_FILTER_TRANSLATED_V6"},
    {0xFFFF0005, "ROUTE_FILTER_V6"},
    {0xFFFF0006, "LLGR_STALE"},
    {0xFFFF0007, "NO_LLGR"},
    {0xFFFF0008, "ACCEPT_OWN_NEXTHOP"},
    {0xFFFF0009, "STANDBY_PE"},
    {0xFFFF029A, "BLACKHOLE"},
    {0xFFFFFF01, "NO_EXPORT"},
    {0xFFFFFF02, "NO_ADVERTISE"},
    {0xFFFFFF03, "NO_EXPORT_SUBCONFED"},
    {0xFFFFFF04, "NO_PEER"},
};

constexpr auto capabilityNames = [] {
    std::array<const char *, 256> t{};
    t[0] = "RESERVED";
    t[1] = "MULTIPROTOCOL";
    t[2] = "ROUTE_REFRESH";
    t[3] = "COOPERATIVE_ROUTE_FILTERING";
    t[4] = "MULTIPLE_ROUTES_DEST";
    t[5] = "EXTENDED_NEXT_HOP";
    t[6] = "EXTENDED_MESSAGE";
    t[7] = "BGPSEC";
    t[8] = "MULTIPLE_LABELS";
    t[9] = "BGP_ROLE";
    t[64] = "GRACEFUL_RESTART";
    t[65] = "ASN32BIT";
    t[66] = "DYNAMIC_CISCO";
    t[67] = "DYNAMIC";
    t[68] = "MULTISESSION";
    t[69] = "ADD_PATH";
    t[70] = "ENHANCED_ROUTE_REFRESH";
    t[71] = "LONG_LIVED_GRACEFUL_RESTART";
    t[72] = "CP_ORF";
    t[73] = "FQDN";
    t[128] = "ROUTE_REFRESH_CISCO";
    t[130] = "ORF_CISCO";
    t[131] = "MULTISESSION_CISCO";
    return t;
}();

constexpr char originLetters[] = {'i', 'e', '?'};

} // namespace

const char *CommunityName(uint32_t community) {
    uint8_t b[4];
    std::memcpy(b, &community, 4);
    uint32_t v = Ld32be(b);
    for (const auto &e : communityNames)
        if (e.value == v) return e.name;
    return nullptr;
}

namespace {

// --- Line context --------------------------------------------------------------

struct Fieldplan;

struct Dumpctx {
    bool hasPeer;
    bool hasTime;
    bool isAsn32;
    bool isAddPath;
    bool isRibv2;
    bool withColor;
    const Mrthdr *rec;
    uint32_t peerAs;
    uint32_t pathId;
    uint32_t timestamp;
    uint32_t microsecs;
    Ipadr peerAddr;
    Fieldplan *plan; // attribute fields of the message being printed, or null
};

// Text pieces. A piece whose append fails (the flush it needed failed) is
// dropped; the final flush of the operation reports the error.
void Puts(Bufio *out, std::string_view s) {
    Bufio_Putsn(out, s.data(), s.size());
}
void Putc(Bufio *out, char c) {
    Bufio_Putc(out, c);
}
void Pipes(Bufio *out, size_t n) {
    Bufio_Putsn(out, "||||||||||", n);
}

// Addresses and prefixes are formatted straight into the writer when the
// longest text fits, saving a copy on every line.
void PutAddr(Bufio *out, const Ipadr *adr) {
    if (BUFIO_BUFSIZ - out->len >= IPV6_STRLEN) {
        char *at = out->buf + out->len;
        if (char *end = Ip_AdrToString(adr, at)) out->len += uint32_t(end - at);
        return;
    }
    char buf[IPV6_STRLEN];
    if (char *end = Ip_AdrToString(adr, buf)) Bufio_Putsn(out, buf, size_t(end - buf));
}

void PutPrefix(Bufio *out, Afi afi, const RawPrefix *pfx) {
    if (BUFIO_BUFSIZ - out->len >= PFX_STRLEN) {
        char *at = out->buf + out->len;
        if (char *end = Bgp_PrefixToString(afi, pfx, at)) out->len += uint32_t(end - at);
        return;
    }
    char buf[PFX_STRLEN];
    if (char *end = Bgp_PrefixToString(afi, pfx, buf)) Bufio_Putsn(out, buf, size_t(end - buf));
}

// Longest trailer: address, AS number and path identifier, time with
// microseconds, the flag, the newline and a writer's terminator.
constexpr uint32_t TRAILER_ROOM = IPV6_STRLEN + 1 + 10 + 1 + 10 + 1 + 10 + 7 + 1 + 1 + 1 + 1;

// Lines in a row nearly always come from one peer: the text of the last
// peer of the thread is kept and copied while the address and AS agree.
struct Peertext {
    Ipadr addr;
    uint32_t as;
    uint32_t len; // 0 until a text is kept
    char text[56];
};
static_assert(sizeof(Peertext::text) >= IPV6_STRLEN + 1 + 10 + 1);
thread_local Peertext lastPeer;

char *WritePeer(char *p, const Dumpctx *ctx) {
    Peertext &last = lastPeer;
    if (last.len != 0 && last.as == ctx->peerAs &&
        std::memcmp(&last.addr, &ctx->peerAddr, sizeof(Ipadr)) == 0) [[likely]] {
        std::memcpy(p, last.text, sizeof(last.text));
        return p + last.len;
    }
    char *q = p;
    if (char *end = Ip_AdrToString(&ctx->peerAddr, q)) q = end;
    *q++ = ' ';
    q = Utoa(ctx->peerAs, q);
    last.addr = ctx->peerAddr;
    last.as = ctx->peerAs;
    last.len = uint32_t(q - p);
    std::memcpy(last.text, p, last.len);
    return q;
}

char *WriteTrailer(char *p, const Dumpctx *ctx) {
    if (ctx->hasPeer) {
        p = WritePeer(p, ctx);
        if (ctx->isAddPath) {
            *p++ = ' ';
            p = Utoa(ctx->pathId, p);
        }
    }
    *p++ = '|';
    if (ctx->hasTime) {
        p = Utoa(ctx->timestamp, p);
        if (ctx->microsecs != 0) {
            uint32_t v = ctx->microsecs % 1000000;
            *p = '.';
            for (int i = 6; i > 0; i--, v /= 10) p[i] = char('0' + v % 10);
            p += 7;
        }
    }
    *p++ = '|';
    *p++ = ctx->isAsn32 ? '1' : '0';
    *p++ = '\n';
    return p;
}

void DumpTrailer(Bufio *out, const Dumpctx *ctx) {
    if (BUFIO_BUFSIZ - out->len >= TRAILER_ROOM) [[likely]] {
        char *at = out->buf + out->len;
        out->len += uint32_t(WriteTrailer(at, ctx) - at);
        return;
    }

    if (ctx->hasPeer) {
        PutAddr(out, &ctx->peerAddr);
        Putc(out, ' ');
        Bufio_Putu(out, ctx->peerAs);
        if (ctx->isAddPath) {
            Putc(out, ' ');
            Bufio_Putu(out, ctx->pathId);
        }
    }
    Putc(out, '|');
    if (ctx->hasTime) {
        Bufio_Putu(out, ctx->timestamp);
        if (ctx->microsecs != 0) {
            char digits[UTOA_BUFSIZ];
            size_t n = size_t(Utoa(ctx->microsecs % 1000000, digits) - digits);
            char frac[7] = {'.', '0', '0', '0', '0', '0', '0'};
            std::memcpy(frac + 7 - n, digits, n);
            Bufio_Putsn(out, frac, sizeof(frac));
        }
    }
    Putc(out, '|');
    Putc(out, ctx->isAsn32 ? '1' : '0');
    Putc(out, '\n');
}

void DumpMarker(Bufio *out, const Dumpctx *ctx) {
    Puts(out, ctx->withColor ? "~\x1b[7mCORRUPTED\x1b[27m~" : "~CORRUPTED~");
    DumpTrailer(out, ctx);
}

// --- Attribute fields from one walk ------------------------------------------------
//
// Most attribute lists are sound and need none of the rarer rules. For those
// the six fields come from a plan made once per message: one walk picks
// every attribute the fields read, every field is checked, and the longest
// text of all of them is bounded; the fields are then written straight into
// the writer's buffer. A list the plan cannot take (a damaged list or field,
// an AS4_PATH to combine, an unusual next-hop family) or a line without the
// room goes to the general code instead, before anything is written, so the
// markers and codes of the faults are exactly those of the general code.
//
// The plan reads what the cached lookups would answer: the first attribute
// of each type code, on a list that is sound to its end, or the offset table
// itself once it holds an answer for every slot (then no lookup walks).

enum : uint8_t { PLAN_UNSET, PLAN_FAST, PLAN_GENERAL };

struct Fieldplan {
    uint8_t state;
    bool asn32;            // AS_PATH numbers are four octets wide
    bool aggrAsn32;        // the aggregator's AS number is four octets wide
    bool atomic;           // ATOMIC_AGGREGATE present
    int8_t origin;         // index into originLetters, -1 when absent
    bool mpIpv6;           // the MP_REACH_NLRI next hops are IPv6 addresses
    const uint8_t *asPath; // AS_PATH data, or null
    const uint8_t *asPathLim;
    const uint8_t *nextHop; // the 4 bytes of NEXT_HOP, or null
    const uint8_t *mpHops;  // MP_REACH_NLRI next-hop bytes (none when equal to mpHopsLim)
    const uint8_t *mpHopsLim;
    const uint8_t *aggr; // AS number and address of the effective aggregator, or null
    const uint8_t *comm; // COMMUNITY data, or null
    const uint8_t *commLim;
    const uint8_t *lcomm; // LARGE_COMMUNITY data, or null
    const uint8_t *lcommLim;
    size_t room; // bytes the fields may take, terminators of the writers included
};

// The attribute of each slot of the offset table, as the cached lookups
// would answer; false when any lookup could meet a fault.
bool PickAttributes(const uint8_t *section, Bgpattrtab tab,
                    const Bgpattr *(&attrs)[BGP_ATTRTAB_LEN]) {
    const uint8_t *const base = section + 2;
    if (tab) {
        bool known = true;
        for (size_t i = 0; i < BGP_ATTRTAB_LEN; i++) {
            const uint16_t off = std::atomic_ref<uint16_t>(tab[i]).load(std::memory_order_relaxed);
            if (off == BGP_ATTROFF_UNKNOWN) {
                known = false;
                break;
            }
            attrs[i] =
                off == BGP_ATTROFF_ABSENT ? nullptr : reinterpret_cast<const Bgpattr *>(base + off);
        }
        if (known) return true;
    }

    std::fill(std::begin(attrs), std::end(attrs), nullptr);
    const uint8_t *const lim = base + Ld16be(section);
    for (const uint8_t *cur = base; cur < lim;) {
        const size_t avail = size_t(lim - cur);
        const auto *attr = reinterpret_cast<const Bgpattr *>(cur);
        if (avail < 3) return false;
        const size_t hdr = Bgp_AttrHdrSize(attr);
        if (avail < hdr || avail - hdr < Bgp_AttrLen(attr)) return false;
        cur += hdr + Bgp_AttrLen(attr);
        const int slot = bgp_attrTabIdx[attr->code];
        if (slot < 0) continue;
        if (attrs[slot]) {
            // A repeated MP attribute is a fault; other copies are skipped.
            if (attr->code == BGP_ATTR_MP_REACH_NLRI || attr->code == BGP_ATTR_MP_UNREACH_NLRI)
                return false;
            continue;
        }
        attrs[slot] = attr;
    }
    return true;
}

const Bgpattr *Picked(const Bgpattr *const (&attrs)[BGP_ATTRTAB_LEN], uint8_t code) {
    return attrs[bgp_attrTabIdx[code]];
}

// The effective path is AS_PATH itself: no AS4_PATH to combine, or one
// that a trustworthy AGGREGATOR says to ignore. False when the general
// code would combine or meet a fault.
bool PlanAsPath(const Bgpattr *const (&attrs)[BGP_ATTRTAB_LEN], Fieldplan *plan) {
    const Bgpattr *asPath = Picked(attrs, BGP_ATTR_AS_PATH);
    plan->asPath = plan->asPathLim = nullptr;
    if (!asPath) return true; // empty, whatever AS4_PATH says

    const size_t width = plan->asn32 ? 4 : 2;
    const uint8_t *seg = Bgp_AttrData(asPath);
    const uint8_t *const lim = seg + Bgp_AttrLen(asPath);
    for (const uint8_t *cur = seg; cur < lim;) {
        const size_t avail = size_t(lim - cur);
        if (avail < 2 || avail < 2 + cur[1] * width) return false;
        cur += 2 + cur[1] * width;
    }

    const Bgpattr *aggr = Picked(attrs, BGP_ATTR_AGGREGATOR);
    const Bgpattr *aggr4 = Picked(attrs, BGP_ATTR_AS4_AGGREGATOR);
    bool ignoreAs4 = false;
    if (aggr && aggr4) {
        if (Bgp_AttrLen(aggr) != width + 4 || Bgp_AttrLen(aggr4) != 8) return false;
        const uint8_t *d = Bgp_AttrData(aggr);
        ignoreAs4 = (plan->asn32 ? Ld32be(d) : Ld16be(d)) != AS_TRANS;
    }
    if (!ignoreAs4 && Picked(attrs, BGP_ATTR_AS4_PATH)) return false;
    plan->asPath = seg;
    plan->asPathLim = lim;
    return true;
}

// Next hops: NEXT_HOP, then the addresses of the MP_REACH_NLRI next-hop
// field, decoded as the next-hop walk decodes them.
bool PlanNextHops(const Bgpattr *const (&attrs)[BGP_ATTRTAB_LEN], const Dumpctx *ctx,
                  Fieldplan *plan) {
    uint16_t ribAfi = 0;
    uint8_t ribSafi = 0;
    if (ctx->isRibv2) {
        const uint8_t *r = ctx->rec->raw;
        const uint16_t type = Ld16be(r + 4);
        const uint16_t subtype = Ld16be(r + 6);
        const bool ribSubtype = (subtype >= 2 && subtype <= 6) || (subtype >= 8 && subtype <= 12);
        if (type != MRT_TABLE_DUMPV2 || !ribSubtype) return false;
        if (Bgp_IsRibv2Generic(subtype)) {
            if (Ld32be(r + 8) < 7) return false;
            std::memcpy(&ribAfi, r + MRT_HDRSIZ + 4, 2);
            ribSafi = r[MRT_HDRSIZ + 6];
        } else {
            const unsigned kind = (subtype - 2) % 6;
            ribAfi = kind < 2 ? AFI_IP : AFI_IP6;
            ribSafi = (kind & 1) ? SAFI_MULTICAST : SAFI_UNICAST;
        }
    }

    plan->nextHop = nullptr;
    if (const Bgpattr *nh = Picked(attrs, BGP_ATTR_NEXT_HOP)) {
        if (Bgp_AttrLen(nh) != 4) return false;
        plan->nextHop = Bgp_AttrData(nh);
    }

    plan->mpHops = plan->mpHopsLim = nullptr;
    plan->mpIpv6 = false;
    const Bgpattr *mp = Picked(attrs, BGP_ATTR_MP_REACH_NLRI);
    if (!mp) return true;
    const uint8_t *data = Bgp_AttrData(mp);
    const size_t len = Bgp_AttrLen(mp);
    uint16_t wireAfi = 0;
    if (len >= 2) std::memcpy(&wireAfi, data, 2);
    // RIB entries normally abbreviate the attribute to the next-hop length
    // and the next hops.
    const bool abbreviated = ctx->isRibv2 && (len < 5 || wireAfi != ribAfi || data[2] != ribSafi ||
                                              size_t(data[3]) + 3 > len);
    uint16_t afi;
    if (abbreviated) {
        if (len < 1 || data[0] > len - 1) return false;
        plan->mpHops = data + 1;
        plan->mpHopsLim = data + 1 + data[0];
        afi = ribAfi;
    } else {
        if (len < 4 || len < size_t(data[3]) + 5) return false;
        plan->mpHops = data + 4;
        plan->mpHopsLim = data + 4 + data[3];
        afi = wireAfi;
    }
    const size_t n = size_t(plan->mpHopsLim - plan->mpHops);
    if (n == 0) return true;
    // IPv4 routes may carry one or two IPv6 next hops (RFC 8950).
    if (afi == AFI_IP && (n == 16 || n == 32)) afi = AFI_IP6;
    if (afi == AFI_IP6) {
        plan->mpIpv6 = true;
        return n % 16 == 0;
    }
    return afi == AFI_IP && n % 4 == 0;
}

bool PlanFields(const uint8_t *section, Bgpattrtab tab, const Dumpctx *ctx, Fieldplan *plan) {
    const Bgpattr *attrs[BGP_ATTRTAB_LEN];
    if (!PickAttributes(section, tab, attrs)) return false;

    plan->asn32 = ctx->isAsn32;
    if (!PlanAsPath(attrs, plan) || !PlanNextHops(attrs, ctx, plan)) return false;

    plan->origin = -1;
    if (const Bgpattr *a = Picked(attrs, BGP_ATTR_ORIGIN)) {
        if (Bgp_AttrLen(a) != 1 || Bgp_AttrData(a)[0] > 2) return false;
        plan->origin = int8_t(Bgp_AttrData(a)[0]);
    }
    plan->atomic = false;
    if (const Bgpattr *a = Picked(attrs, BGP_ATTR_ATOMIC_AGGREGATE)) {
        if (Bgp_AttrLen(a) != 0) return false;
        plan->atomic = true;
    }

    // AGGREGATOR, or AS4_AGGREGATOR when AGGREGATOR carries AS_TRANS.
    plan->aggr = nullptr;
    plan->aggrAsn32 = plan->asn32;
    if (const Bgpattr *a = Picked(attrs, BGP_ATTR_AGGREGATOR)) {
        if (Bgp_AttrLen(a) != (plan->asn32 ? 8u : 6u)) return false;
        const uint8_t *d = Bgp_AttrData(a);
        plan->aggr = d;
        if ((plan->asn32 ? Ld32be(d) : Ld16be(d)) == AS_TRANS) {
            if (const Bgpattr *a4 = Picked(attrs, BGP_ATTR_AS4_AGGREGATOR)) {
                if (Bgp_AttrLen(a4) != 8) return false;
                plan->aggr = Bgp_AttrData(a4);
                plan->aggrAsn32 = true;
            }
        }
    }

    plan->comm = plan->commLim = nullptr;
    if (const Bgpattr *a = Picked(attrs, BGP_ATTR_COMMUNITY)) {
        if (Bgp_AttrLen(a) % BGP_COMMUNITY_SIZE != 0) return false;
        plan->comm = Bgp_AttrData(a);
        plan->commLim = plan->comm + Bgp_AttrLen(a);
    }
    plan->lcomm = plan->lcommLim = nullptr;
    if (const Bgpattr *a = Picked(attrs, BGP_ATTR_LARGE_COMMUNITY)) {
        if (Bgp_AttrLen(a) % BGP_LARGECOMMUNITY_SIZE != 0) return false;
        plan->lcomm = Bgp_AttrData(a);
        plan->lcommLim = plan->lcomm + Bgp_AttrLen(a);
    }

    // Per data byte at most: an AS path 4.5 characters (2-octet numbers of
    // up to 5 digits and a separator, set braces), next hops 4.25 (an IPv4
    // address of 15 characters, a space and the writer's terminator per 4
    // bytes), communities 6.75 (the longest name and a space per 4 bytes),
    // large communities 2.84 (34 per 12). The constant covers NEXT_HOP, the
    // last IPv6 writer's 40 bytes, the aggregator, origin, AT and the pipes.
    plan->room =
        5 * size_t(plan->asPathLim - plan->asPath) + 5 * size_t(plan->mpHopsLim - plan->mpHops) +
        7 * size_t(plan->commLim - plan->comm) + 3 * size_t(plan->lcommLim - plan->lcomm) + 160;
    return true;
}

char *WriteIpv4(char *p, const uint8_t *bytes) {
    Ipv4adr adr;
    std::memcpy(adr.bytes, bytes, 4);
    return Ipv4_AdrToString(&adr, p);
}

char *WriteIpv6(char *p, const uint8_t *bytes) {
    Ipv6adr adr;
    std::memcpy(adr.bytes, bytes, 16);
    return Ipv6_AdrToString(&adr, p);
}

char *WriteAsPath(char *p, const uint8_t *seg, const uint8_t *lim, bool asn32) {
    const size_t width = asn32 ? 4 : 2;
    bool any = false, prevIsSet = false;
    while (seg < lim) {
        const bool isSet = seg[0] == AS_SET;
        const unsigned count = seg[1];
        const uint8_t *asp = seg + 2;
        seg = asp + count * width;
        if (count == 0) continue; // empty segments contribute nothing
        if (prevIsSet) *p++ = '}';
        if (isSet) {
            if (any) *p++ = ' ';
            *p++ = '{';
        } else if (any) {
            *p++ = ' ';
        }
        const char sep = isSet ? ',' : ' ';
        for (unsigned i = 0; i < count; i++, asp += width) {
            if (i > 0) *p++ = sep;
            p = Utoa(asn32 ? Ld32be(asp) : Ld16be(asp), p);
        }
        any = true;
        prevIsSet = isSet;
    }
    if (prevIsSet) *p++ = '}';
    return p;
}

// Names belong to the well-known range 0xFFFF0000 and up only.
const char *WellKnownCommunityName(const uint8_t *c) {
    if (c[0] != 0xFF || c[1] != 0xFF) return nullptr;
    uint32_t raw;
    std::memcpy(&raw, c, 4);
    return CommunityName(raw);
}

char *WriteFields(char *p, const Fieldplan *plan) {
    p = WriteAsPath(p, plan->asPath, plan->asPathLim, plan->asn32);
    *p++ = '|';

    bool any = false;
    if (plan->nextHop) {
        p = WriteIpv4(p, plan->nextHop);
        any = true;
    }
    const size_t step = plan->mpIpv6 ? 16 : 4;
    for (const uint8_t *a = plan->mpHops; a < plan->mpHopsLim; a += step) {
        if (any) *p++ = ' ';
        p = plan->mpIpv6 ? WriteIpv6(p, a) : WriteIpv4(p, a);
        any = true;
    }
    *p++ = '|';

    if (plan->origin >= 0) *p++ = originLetters[plan->origin];
    *p++ = '|';
    if (plan->atomic) {
        *p++ = 'A';
        *p++ = 'T';
    }
    *p++ = '|';
    if (const uint8_t *d = plan->aggr) {
        p = Utoa(plan->aggrAsn32 ? Ld32be(d) : Ld16be(d), p);
        *p++ = ' ';
        p = WriteIpv4(p, d + (plan->aggrAsn32 ? 4 : 2));
    }
    *p++ = '|';

    any = false;
    for (const uint8_t *c = plan->comm; c < plan->commLim; c += BGP_COMMUNITY_SIZE) {
        if (any) *p++ = ' ';
        any = true;
        if (const char *name = WellKnownCommunityName(c)) {
            const size_t n = std::strlen(name);
            std::memcpy(p, name, n);
            p += n;
        } else {
            p = Utoa(Ld16be(c), p);
            *p++ = ':';
            p = Utoa(Ld16be(c + 2), p);
        }
    }
    for (const uint8_t *c = plan->lcomm; c < plan->lcommLim; c += BGP_LARGECOMMUNITY_SIZE) {
        if (any) *p++ = ' ';
        any = true;
        p = Utoa(Ld32be(c), p);
        *p++ = ':';
        p = Utoa(Ld32be(c + 4), p);
        *p++ = ':';
        p = Utoa(Ld32be(c + 8), p);
    }
    return p;
}

// The fields from the plan of the line's message when there is one and the
// line has the room; false to leave them to the general code.
bool DumpPlannedFields(Bufio *out, const uint8_t *section, Bgpattrtab tab, const Dumpctx *ctx) {
    Fieldplan *plan = ctx->plan;
    if (!plan) return false;
    if (plan->state == PLAN_UNSET)
        plan->state = PlanFields(section, tab, ctx, plan) ? PLAN_FAST : PLAN_GENERAL;
    if (plan->state != PLAN_FAST || BUFIO_BUFSIZ - out->len < plan->room) return false;
    char *at = out->buf + out->len;
    out->len += uint32_t(WriteFields(at, plan) - at);
    Bgp_SetErrStat(BGP_ENOERR);
    return true;
}

// --- Attribute fields ------------------------------------------------------------

int DumpAsPath(Bufio *out, const uint8_t *section, Bgpattrtab tab, const Dumpctx *ctx) {
    Aspathiter it;
    if (Bgp_StartRealAsPath(&it, section, ctx->isAsn32, tab) != 0) return -1;

    const uint8_t *prevSeg = nullptr;
    bool prevIsSet = false;
    bool any = false;
    for (Asn asn; (asn = Bgp_NextAsPath(&it)) != ASN_NONE;) {
        bool isSet = it.seg[0] == AS_SET;
        if (it.seg != prevSeg) {
            if (prevIsSet) Putc(out, '}');
            if (isSet) {
                if (any) Putc(out, ' ');
                Putc(out, '{');
            } else if (any) {
                Putc(out, ' ');
            }
        } else if (any) {
            Putc(out, isSet ? ',' : ' ');
        }
        Bufio_Putu(out, Bgp_AsnNumber(asn));
        prevSeg = it.seg;
        prevIsSet = isSet;
        any = true;
    }
    if (Failed()) return -1;
    if (prevIsSet) Putc(out, '}');
    return 0;
}

int DumpNextHops(Bufio *out, const uint8_t *section, Bgpattrtab tab, const Dumpctx *ctx) {
    Nexthopiter it;
    int rc = ctx->isRibv2 ? Bgp_StartAllRibv2NextHops(&it, ctx->rec, section, tab)
                          : Bgp_StartAllNextHops(&it, section, tab);
    if (rc != 0) return -1;

    bool any = false;
    while (const Ipadr *adr = Bgp_NextNextHop(&it)) {
        if (any) Putc(out, ' ');
        PutAddr(out, adr);
        any = true;
    }
    return Failed() ? -1 : 0;
}

// Cached lookup that tells a missing attribute (null, 0) from a fault (-1).
int Lookup(const uint8_t *section, uint8_t code, Bgpattrtab tab, const Bgpattr **attr) {
    *attr = Bgp_GetUpdateAttribute(section, code, tab);
    return (*attr || !Failed()) ? 0 : -1;
}

// The six attribute fields: AS path, next hops, origin, atomic aggregate,
// aggregator, communities.
constexpr unsigned ATTR_FIELDS = 6;

// The fields through the cached lookups and the checked walks, each field
// written as far as it can be read.
[[gnu::noinline]] int DumpAttributes(Bufio *out, const uint8_t *section, Bgpattrtab tab,
                                     const Dumpctx *ctx, unsigned *seps) {
    *seps = 0;
    if (DumpAsPath(out, section, tab, ctx) != 0) return -1;

    Putc(out, '|');
    ++*seps;
    if (DumpNextHops(out, section, tab, ctx) != 0) return -1;

    Putc(out, '|');
    ++*seps;
    const Bgpattr *attr;
    if (Lookup(section, BGP_ATTR_ORIGIN, tab, &attr) != 0) return -1;
    if (attr) {
        if (Bgp_AttrLen(attr) != 1 || Bgp_AttrData(attr)[0] > 2)
            return Bgp_SetErrStat(BGP_ETRUNCATTR);
        Putc(out, originLetters[Bgp_AttrData(attr)[0]]);
    }

    Putc(out, '|');
    ++*seps;
    if (Lookup(section, BGP_ATTR_ATOMIC_AGGREGATE, tab, &attr) != 0) return -1;
    if (attr) {
        if (Bgp_AttrLen(attr) != 0) return Bgp_SetErrStat(BGP_ETRUNCATTR);
        Puts(out, "AT");
    }

    Putc(out, '|');
    ++*seps;
    int asn32 = ctx->isAsn32;
    attr = Bgp_GetRealAggregator(section, &asn32, tab);
    if (!attr && Failed()) return -1;
    if (attr) {
        size_t asSize = asn32 ? 4 : 2;
        if (Bgp_AttrLen(attr) != asSize + 4) return Bgp_SetErrStat(BGP_ETRUNCATTR);
        const uint8_t *data = Bgp_AttrData(attr);
        Bufio_Putu(out, asn32 ? Ld32be(data) : Ld16be(data));
        Putc(out, ' ');
        Ipv4adr adr;
        std::memcpy(adr.bytes, data + asSize, 4);
        char buf[IPV4_STRLEN];
        Bufio_Putsn(out, buf, size_t(Ipv4_AdrToString(&adr, buf) - buf));
    }

    Putc(out, '|');
    ++*seps;
    bool any = false;
    Communityiter cit;
    if (Lookup(section, BGP_ATTR_COMMUNITY, tab, &attr) != 0) return -1;
    if (attr) {
        if (Bgp_StartCommunity(&cit, attr) != 0) return -1;
        while (const uint8_t *c = Bgp_NextCommunity(&cit)) {
            if (any) Putc(out, ' ');
            any = true;
            uint32_t raw;
            std::memcpy(&raw, c, 4);
            if (const char *name = CommunityName(raw)) {
                Puts(out, name);
            } else {
                Bufio_Putu(out, Ld16be(c));
                Putc(out, ':');
                Bufio_Putu(out, Ld16be(c + 2));
            }
        }
        if (Failed()) return -1;
    }
    if (Lookup(section, BGP_ATTR_LARGE_COMMUNITY, tab, &attr) != 0) return -1;
    if (attr) {
        if (Bgp_StartCommunity(&cit, attr) != 0) return -1;
        while (const uint8_t *c = Bgp_NextLargeCommunity(&cit)) {
            if (any) Putc(out, ' ');
            any = true;
            Bufio_Putu(out, Ld32be(c));
            Putc(out, ':');
            Bufio_Putu(out, Ld32be(c + 4));
            Putc(out, ':');
            Bufio_Putu(out, Ld32be(c + 8));
        }
        if (Failed()) return -1;
    }
    return 0;
}

// `seps` (may be null) receives the number of field separators written.
int DumpFields(Bufio *out, const uint8_t *section, Bgpattrtab tab, const Dumpctx *ctx,
               unsigned *seps) {
    unsigned written = 0;
    if (!seps) seps = &written;
    if (DumpPlannedFields(out, section, tab, ctx)) {
        *seps = ATTR_FIELDS - 1;
        return 0;
    }
    return DumpAttributes(out, section, tab, ctx, seps);
}

// --- Route lines -------------------------------------------------------------------

// One line: kind, the prefixes written by `prefixes`, the attribute fields,
// the trailer. -1 when the attribute fields fault (the line is left there).
template <class F>
int RouteLine(Bufio *out, char kind, F &&prefixes, const uint8_t *section, Bgpattrtab tab,
              const Dumpctx *ctx) {
    Putc(out, kind);
    Putc(out, '|');
    if (prefixes() != 0) return -1;
    Putc(out, '|');
    if (DumpFields(out, section, tab, ctx, nullptr) != 0) return -1;
    Putc(out, '|');
    DumpTrailer(out, ctx);
    return 0;
}

int DumpPlainRoutes(Bufio *out, char kind, Prefixiter *it, const uint8_t *section, Bgpattrtab tab,
                    const Dumpctx *ctx) {
    const Prefix *pfx = Bgp_NextMpPrefix(it);
    if (!pfx) return Failed() ? -1 : 0;

    int count = 0;
    auto prefixes = [&] {
        do {
            if (count++ > 0) Putc(out, ' ');
            PutPrefix(out, pfx->afi, PfxRaw(pfx));
        } while ((pfx = Bgp_NextMpPrefix(it)) != nullptr);
        return Failed() ? -1 : 0;
    };
    if (RouteLine(out, kind, prefixes, section, tab, ctx) != 0) return -1;
    return count;
}

// ADD_PATH sort key: path identifier, then the position reversed so that an
// ascending sort yields the latest prefix first, then the family and the
// offset of the prefix's width byte from the start of the body.
constexpr unsigned KEY_POS_BITS = 15;
constexpr uint64_t KEY_POS_MAX = (uint64_t(1) << KEY_POS_BITS) - 1;
constexpr size_t ADDPATH_MIN_PFXSIZ = 5; // path identifier and width byte
constexpr size_t ADDPATH_MAX_BODY = 65535;

constexpr uint64_t MakeKey(uint32_t pathId, size_t pos, bool isIpv6, size_t off) {
    return (uint64_t(pathId) << 32) | ((KEY_POS_MAX - pos) << 17) | (uint64_t(isIpv6) << 16) | off;
}
constexpr uint32_t KeyPathId(uint64_t key) {
    return uint32_t(key >> 32);
}
constexpr bool KeyIsIpv6(uint64_t key) {
    return (key >> 16) & 1;
}
constexpr size_t KeyOffset(uint64_t key) {
    return size_t(key & 0xFFFF);
}

int DumpAddPathRoutes(Bufio *out, char kind, Prefixiter *it, const uint8_t *body, size_t n,
                      const uint8_t *section, Bgpattrtab tab, Dumpctx *ctx,
                      std::span<uint64_t> keys) {
    // Every prefix takes at least 5 bytes of the body, so the records cannot
    // run out for a body the callers accept; the checks only keep it so.
    size_t count = 0;
    while (const Prefix *pfx = Bgp_NextMpPrefix(it)) {
        const uint8_t *width = it->cur - PfxLen(pfx->width) - 1;
        if (count == keys.size() || count > KEY_POS_MAX || width < body || width >= body + n)
            [[unlikely]]
            return Bgp_SetErrStat(BGP_EOVRSIZ);
        uint8_t id[4];
        std::memcpy(id, &pfx->pathId, 4);
        keys[count] = MakeKey(Ld32be(id), count, pfx->afi == AFI_IP6, size_t(width - body));
        count++;
    }
    if (Failed()) return -1;

    std::sort(keys.begin(), keys.begin() + ptrdiff_t(count));
    for (size_t i = 0; i < count;) {
        size_t end = i;
        while (end < count && KeyPathId(keys[end]) == KeyPathId(keys[i])) end++;
        ctx->pathId = KeyPathId(keys[i]);
        auto prefixes = [&] {
            for (size_t j = i; j < end; j++) {
                if (j > i) Putc(out, ' ');
                const auto *raw = reinterpret_cast<const RawPrefix *>(body + KeyOffset(keys[j]));
                PutPrefix(out, KeyIsIpv6(keys[j]) ? AFI_IP6 : AFI_IP, raw);
            }
            return 0;
        };
        if (RouteLine(out, kind, prefixes, section, tab, ctx) != 0) return -1;
        i = end;
    }
    return int(count);
}

[[gnu::noinline]] int DumpLargeAddPathRoutes(Bufio *out, char kind, Prefixiter *it,
                                             const uint8_t *body, size_t n, const uint8_t *section,
                                             Bgpattrtab tab, Dumpctx *ctx) {
    if (n > ADDPATH_MAX_BODY) return Bgp_SetErrStat(BGP_EOVRSIZ);
    std::array<uint64_t, ADDPATH_MAX_BODY / ADDPATH_MIN_PFXSIZ> keys;
    return DumpAddPathRoutes(out, kind, it, body, n, section, tab, ctx, keys);
}

// Writes the lines of one prefix walk: the number of prefixes, -1 on a fault.
int DumpRoutes(Bufio *out, char kind, Prefixiter *it, const uint8_t *body, size_t n,
               const uint8_t *section, Bgpattrtab tab, Dumpctx *ctx) {
    if (!ctx->isAddPath) return DumpPlainRoutes(out, kind, it, section, tab, ctx);

    // Records for an ordinary message stay small; only extended messages
    // need the large set, in a frame of its own.
    if (n <= BGP_MAXMSGSIZ) {
        std::array<uint64_t, BGP_MAXMSGSIZ / ADDPATH_MIN_PFXSIZ> keys;
        return DumpAddPathRoutes(out, kind, it, body, n, section, tab, ctx, keys);
    }
    return DumpLargeAddPathRoutes(out, kind, it, body, n, section, tab, ctx);
}

// --- Message bodies ----------------------------------------------------------------

void DumpOpen(Bufio *out, const uint8_t *body, size_t n, Dumpctx *ctx) {
    Putc(out, '>');
    const uint8_t *parms = Bgp_GetParmsFromMemory(body, n);
    if (!parms) {
        DumpMarker(out, ctx);
        return;
    }
    Putc(out, '|');
    Bgpcapiter it;
    Bgp_StartCaps(&it, parms);
    bool any = false;
    while (const uint8_t *cap = Bgp_NextCap(&it)) {
        if (any) Putc(out, ' ');
        any = true;
        if (const char *name = capabilityNames[Bgp_CapCode(cap)])
            Puts(out, name);
        else
            Bufio_Putu(out, Bgp_CapCode(cap));
    }
    Pipes(out, 7);
    DumpTrailer(out, ctx);
}

void DumpUpdate(Bufio *out, const uint8_t *body, size_t n, Bgpattrtab tab, Dumpctx *ctx) {
    const uint8_t *section = Bgp_GetAttributesFromMemory(body, n);
    if (!section) {
        DumpMarker(out, ctx);
        return;
    }
    // Callers normally hand over the message's own table; without one the
    // lookups still work on a private table.
    Bgpattrtab localTab;
    if (!tab) {
        std::fill(std::begin(localTab), std::end(localTab), BGP_ATTROFF_UNKNOWN);
        tab = localTab;
    }

    Prefixiter it;
    const Bgpattr *mp = Bgp_GetUpdateAttribute(section, BGP_ATTR_MP_UNREACH_NLRI, tab);
    if (!mp && Failed()) {
        DumpMarker(out, ctx);
        return;
    }
    Bgp_InitMpWithdrawn(&it, body, mp, ctx->isAddPath);
    if (DumpRoutes(out, '-', &it, body, n, section, tab, ctx) < 0) {
        DumpMarker(out, ctx);
        return;
    }

    mp = Bgp_GetUpdateAttribute(section, BGP_ATTR_MP_REACH_NLRI, tab);
    if (!mp && Failed()) {
        DumpMarker(out, ctx);
        return;
    }
    const uint8_t *nlri = section + 2 + Ld16be(section);
    Bgp_InitMpNlri(&it, nlri, size_t(body + n - nlri), mp, ctx->isAddPath);
    if (DumpRoutes(out, '+', &it, body, n, section, tab, ctx) < 0) DumpMarker(out, ctx);
}

void DumpMsgBody(Bufio *out, uint8_t type, const uint8_t *body, size_t n, Bgpattrtab tab,
                 Dumpctx *ctx) {
    char kind;
    switch (type) {
    case BGP_OPEN:
        DumpOpen(out, body, n, ctx);
        return;
    case BGP_UPDATE:
        DumpUpdate(out, body, n, tab, ctx);
        return;
    case BGP_NOTIFICATION:
        kind = '!';
        break;
    case BGP_KEEPALIVE:
        kind = '@';
        break;
    case BGP_ROUTE_REFRESH:
        kind = '^';
        break;
    case BGP_CLOSE:
        kind = '<';
        break;
    default:
        Putc(out, '?');
        Putc(out, '|');
        Bufio_Putx(out, type);
        Pipes(out, 8);
        DumpTrailer(out, ctx);
        return;
    }
    Putc(out, kind);
    Pipes(out, 8);
    DumpTrailer(out, ctx);
}

// A state change: "#|old-new" and six empty fields.
void DumpStateChange(Bufio *out, uint16_t oldState, uint16_t newState, const Dumpctx *ctx) {
    Putc(out, '#');
    Putc(out, '|');
    Bufio_Putu(out, oldState);
    Putc(out, '-');
    Bufio_Putu(out, newState);
    Pipes(out, 7);
    DumpTrailer(out, ctx);
}

// A record subtype this format does not print.
void DumpUnknownRecord(Bufio *out, const Dumpctx *ctx) {
    Putc(out, '?');
    Pipes(out, 9);
    DumpTrailer(out, ctx);
}

// "=" line of a RIB entry; a fault in the attribute fields ends them there.
// Only the address bytes the width of `pfx` asks for are read.
void DumpRibLine(Bufio *out, Afi afi, const RawPrefix *pfx, const uint8_t *section, Bgpattrtab tab,
                 Dumpctx *ctx) {
    unsigned maxWidth = afi == AFI_IP6 ? 128 : 32;
    if (pfx->width > maxWidth) {
        Puts(out, "=|");
        Bgp_SetErrStat(BGP_EBADPFXWIDTH);
        DumpMarker(out, ctx);
        return;
    }
    if (BUFIO_BUFSIZ - out->len >= 2 + PFX_STRLEN + 1) [[likely]] {
        char *p = out->buf + out->len;
        *p++ = '=';
        *p++ = '|';
        if (char *end = Bgp_PrefixToString(afi, pfx, p)) p = end;
        *p++ = '|';
        out->len = uint32_t(p - out->buf);
    } else {
        Puts(out, "=|");
        PutPrefix(out, afi, pfx);
        Putc(out, '|');
    }
    // A fault ends the attribute fields early; the empty fields that are
    // left keep the line's columns where every reader expects them.
    unsigned seps;
    DumpFields(out, section, tab, ctx, &seps);
    for (; seps < ATTR_FIELDS - 1; seps++) Putc(out, '|');
    Putc(out, '|');
    DumpTrailer(out, ctx);
}

void SetPeerAddr(Dumpctx *ctx, bool isIpv6, const uint8_t *addr) {
    ctx->peerAddr.family = isIpv6 ? IP6 : IP4;
    std::memcpy(ctx->peerAddr.bytes, addr, isIpv6 ? 16 : 4);
}

// --- Slot operations -------------------------------------------------------------------

template <bool withColor>
int64_t DumpMsg(const void *msg, unsigned flags, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    Dumpctx ctx{};
    Fieldplan plan;
    plan.state = PLAN_UNSET;
    ctx.plan = &plan;
    ctx.isAsn32 = (flags & BGPF_AS4) != 0;
    ctx.isAddPath = (flags & BGPF_ADDPATH) != 0;
    ctx.withColor = withColor;

    const auto *m = static_cast<const uint8_t *>(msg);
    size_t len = Ld16be(m + BGP_MARKERSIZ);
    if (len < BGP_HDRSIZ) {
        Bgp_SetErrStat(BGP_ETRUNCMSG);
        DumpMarker(&out, &ctx);
    } else {
        DumpMsgBody(&out, m[18], m + BGP_HDRSIZ, len - BGP_HDRSIZ, tab, &ctx);
    }
    return Bufio_Flush(&out);
}

int64_t DumpRibv2(const Mrthdr *rec, const Mrtpeerentv2 *peer, const Mrtribentv2 *entry,
                  void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    Dumpctx ctx{};
    Fieldplan plan;
    plan.state = PLAN_UNSET;
    ctx.plan = &plan;
    ctx.hasPeer = true;
    ctx.hasTime = true;
    ctx.isAsn32 = true;
    ctx.isRibv2 = true;
    ctx.rec = rec;

    SetPeerAddr(&ctx, peer->isIpv6(), peer->addr());
    ctx.peerAs = peer->asn();
    ctx.timestamp = entry->originatedTime();
    unsigned subtype = rec->subtype();
    bool addPath = Bgp_IsRibv2AddPath(subtype);
    if (addPath) {
        ctx.isAddPath = true;
        ctx.pathId = Ld32be(entry->pathId());
    }

    const auto *ribHdr = reinterpret_cast<const Mrtribhdrv2 *>(rec->raw + MRT_HDRSIZ);
    bool generic = Bgp_IsRibv2Generic(subtype);
    Afi afi = generic ? Bgp_WireAfi(ribHdr->afi()) : Bgp_IsRibv2Ipv6(subtype) ? AFI_IP6 : AFI_IP;
    // The width byte and the address bytes lie there as a RawPrefix does.
    DumpRibLine(&out, afi, reinterpret_cast<const RawPrefix *>(ribHdr->prefix(generic)),
                entry->attrField(addPath), tab, &ctx);
    return Bufio_Flush(&out);
}

int64_t DumpRib(const Mrthdr *rec, const Mrtribent *entry, void *streamp, const StmOps *ops,
                Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    Dumpctx ctx{};
    Fieldplan plan;
    plan.state = PLAN_UNSET;
    ctx.plan = &plan;
    ctx.hasPeer = true;
    ctx.hasTime = true;

    bool ipv6 = rec->subtype() == 2;
    SetPeerAddr(&ctx, ipv6, entry->peerAddr(ipv6));
    ctx.peerAs = entry->peerAs(ipv6);
    ctx.timestamp = entry->originatedTime(ipv6);
    // The whole address lies in front of the width byte.
    RawPrefix pfx;
    pfx.width = uint8_t(entry->width(ipv6));
    std::memcpy(pfx.bytes, entry->prefix(), Mrtribent::AddrSize(ipv6));
    DumpRibLine(&out, ipv6 ? AFI_IP6 : AFI_IP, &pfx, entry->attrField(ipv6), tab, &ctx);
    return Bufio_Flush(&out);
}

int64_t DumpBgp4mp(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    Dumpctx ctx{};
    Fieldplan plan;
    plan.state = PLAN_UNSET;
    ctx.plan = &plan;
    ctx.hasPeer = true;
    ctx.hasTime = true;
    ctx.rec = rec;

    unsigned subtype = rec->subtype();
    bool as4 = Bgp_IsBgp4mpAs4(subtype);
    ctx.isAsn32 = as4;
    ctx.isAddPath = Bgp_IsBgp4mpAddPath(subtype);
    ctx.timestamp = rec->timestamp();

    const uint8_t *data = rec->raw + MRT_HDRSIZ;
    size_t n = rec->length();
    if (rec->type() == MRT_BGP4MP_ET) {
        if (n < 4) {
            DumpMarker(&out, &ctx);
            return Bufio_Flush(&out);
        }
        // A field of a second or more is damage (the BGP4MP accessors
        // refuse it): it never adds to the seconds.
        uint32_t micro = Ld32be(data);
        ctx.microsecs = micro < 1000000 ? micro : 0;
        data += 4;
        n -= 4;
    }

    // Peer AS, local AS, interface index, AFI; then both addresses.
    const auto *hdr = reinterpret_cast<const Bgp4mphdr *>(data);
    size_t fixed = as4 ? 12 : 8;
    if (n < fixed) {
        DumpMarker(&out, &ctx);
        return Bufio_Flush(&out);
    }
    bool ipv6 = hdr->afi(as4) != 1;
    size_t hdrSize = fixed + (ipv6 ? 32 : 8);
    if (n < hdrSize) {
        DumpMarker(&out, &ctx);
        return Bufio_Flush(&out);
    }
    ctx.peerAs = hdr->peerAs(as4);
    SetPeerAddr(&ctx, ipv6, hdr->peerAddr(as4));
    const uint8_t *states = data + hdrSize;

    if (Bgp_IsBgp4mpStateChange(subtype)) {
        if (n - hdrSize < 4) {
            Putc(&out, '#');
            Putc(&out, '|');
            DumpMarker(&out, &ctx);
        } else {
            DumpStateChange(&out, Ld16be(states), Ld16be(states + 2), &ctx);
        }
    } else if (Bgp_IsBgp4mpMessage(subtype)) {
        const uint8_t *msg = states;
        size_t len = Bgp_CheckMsgHdr(msg, n - hdrSize, true);
        if (len == 0) {
            Putc(&out, '?');
            Putc(&out, '|');
            DumpMarker(&out, &ctx);
        } else {
            DumpMsgBody(&out, msg[18], msg + BGP_HDRSIZ, len - BGP_HDRSIZ, tab, &ctx);
        }
    } else {
        DumpUnknownRecord(&out, &ctx);
    }
    return Bufio_Flush(&out);
}

int64_t DumpZebra(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    Dumpctx ctx{};
    Fieldplan plan;
    plan.state = PLAN_UNSET;
    ctx.plan = &plan;
    ctx.hasPeer = true;
    ctx.hasTime = true;
    ctx.timestamp = rec->timestamp();

    const auto *hdr = reinterpret_cast<const Zebrahdr *>(rec->raw + MRT_HDRSIZ);
    size_t n = rec->length();
    unsigned subtype = rec->subtype();
    uint8_t type = Bgp_ZebraMsgType(subtype);
    size_t need = type ? 12 : subtype == ZEBRA_STATE_CHANGE ? 10 : 6;
    if (n < need) {
        DumpMarker(&out, &ctx);
        return Bufio_Flush(&out);
    }
    ctx.peerAs = hdr->peerAs();
    SetPeerAddr(&ctx, false, hdr->peerAddr());

    if (subtype == ZEBRA_STATE_CHANGE)
        DumpStateChange(&out, hdr->oldState(), hdr->newState(), &ctx);
    else if (type)
        DumpMsgBody(&out, type, hdr->bytes() + 12, n - 12, tab, &ctx);
    else
        DumpUnknownRecord(&out, &ctx);
    return Bufio_Flush(&out);
}

constexpr Bgpdumpfmt tesselFmt = {DumpMsg<false>, DumpRibv2, DumpRib, DumpBgp4mp, DumpZebra};
constexpr Bgpdumpfmt tesselFmtWc = {DumpMsg<true>, DumpRibv2, DumpRib, DumpBgp4mp, DumpZebra};

} // namespace

const Bgpdumpfmt *const Bgp_TesselFmt = &tesselFmt;
const Bgpdumpfmt *const Bgp_TesselFmtWc = &tesselFmtWc;
