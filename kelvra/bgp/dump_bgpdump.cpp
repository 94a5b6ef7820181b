// The "bgpdump" text format.
//
// Every operation formats all its lines into one Bufio on its own stack and
// flushes once at the end, as the default format does. The fields the
// default format shows are read through the same checked accessors, in the
// same order, so that a damaged message reports the same fault; after the
// first fault the remaining fields are read without reports and a field
// that cannot be read stays empty, keeping the field count.
//
// The announcements of one message share everything after the prefix but
// the next hop's source: the first line of each source is formatted, the
// next ones copy its tail from the writer's buffer while it is still there.
#include "kelvra/bgp/dump_bgpdump.h"

#include <algorithm>
#include <cstring>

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

bool Failed() {
    return bgp_errStat.code != BGP_ENOERR;
}

// IPv6 text as `bgpdump -m` writes it: the longest run of zero groups is
// shortened to "::" even when it is a single group (the first of equal
// runs), and the IPv4-mapped and IPv4-compatible forms end in dotted
// decimal.
char *WriteIpv6(char *p, const uint8_t *b) {
    static constexpr char hex[] = "0123456789abcdef";
    unsigned w[8];
    for (int i = 0; i < 8; i++) w[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0) j++;
        if (j - i > bestLen) {
            best = i;
            bestLen = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            *p++ = ':';
            if (i + bestLen == 8) *p++ = ':';
            i += bestLen - 1;
            continue;
        }
        if (i > 0) *p++ = ':';
        if (i == 6 && best == 0 &&
            (bestLen == 6 || (bestLen == 7 && w[7] != 1) || (bestLen == 5 && w[5] == 0xFFFF))) {
            Ipv4adr adr;
            std::memcpy(adr.bytes, b + 12, 4);
            return Ipv4_AdrToString(&adr, p);
        }
        const unsigned v = w[i];
        if (v >= 0x1000) *p++ = hex[v >> 12];
        if (v >= 0x100) *p++ = hex[(v >> 8) & 15];
        if (v >= 0x10) *p++ = hex[(v >> 4) & 15];
        *p++ = hex[v & 15];
    }
    return p;
}

char *WriteAddr(char *p, const Ipadr *adr) {
    if (adr->family == IP6) return WriteIpv6(p, adr->bytes);
    Ipv4adr v4;
    std::memcpy(v4.bytes, adr->bytes, 4);
    return Ipv4_AdrToString(&v4, p);
}

// "address/width"; nothing for a family other than IPv4 and IPv6.
char *WritePrefix(char *p, Afi afi, const RawPrefix *pfx) {
    if (afi != AFI_IP && afi != AFI_IP6) return p;
    uint8_t b[16] = {};
    const size_t size = afi == AFI_IP6 ? 16 : 4;
    std::memcpy(b, pfx->bytes, std::min(PfxLen(pfx->width), size));
    if (afi == AFI_IP6) {
        p = WriteIpv6(p, b);
    } else {
        Ipv4adr v4;
        std::memcpy(v4.bytes, b, 4);
        p = Ipv4_AdrToString(&v4, p);
    }
    *p++ = '/';
    return Utoa(pfx->width, p);
}

// Everything in front of the kind: "FORMAT|TIME|", and the peer's
// "address|AS|" that follows it.
struct Linectx {
    bool asn32;
    bool addPath;
    const Mrthdr *rec; // TABLE_DUMPV2 record, for the family of its next hops
    uint32_t headLen;
    uint32_t peerLen;
    char head[48];
    char peer[IPV6_STRLEN + 1 + 10 + 2];
};

void SetHead(Linectx *ctx, const char *format, uint32_t seconds, bool withMicro, uint32_t micro) {
    char *p = ctx->head;
    size_t n = std::strlen(format);
    std::memcpy(p, format, n);
    p += n;
    *p++ = '|';
    p = Utoa(seconds, p);
    if (withMicro) {
        *p = '.';
        for (int i = 6; i > 0; i--, micro /= 10) p[i] = char('0' + micro % 10);
        p += 7;
    }
    *p++ = '|';
    ctx->headLen = uint32_t(p - ctx->head);
}

// Lines in a row nearly always come from one peer: its text is kept and
// copied while the address and AS agree.
struct Peertext {
    Ipadr addr;
    uint32_t as;
    uint32_t len; // 0 until a text is kept
    char text[sizeof(Linectx::peer)];
};
thread_local Peertext lastPeer;

void SetPeer(Linectx *ctx, bool ipv6, const uint8_t *addr, uint32_t as) {
    Ipadr adr;
    std::memset(&adr, 0, sizeof(adr));
    adr.family = ipv6 ? IP6 : IP4;
    std::memcpy(adr.bytes, addr, ipv6 ? 16 : 4);
    Peertext &last = lastPeer;
    if (last.len != 0 && last.as == as && std::memcmp(&last.addr, &adr, sizeof(Ipadr)) == 0) {
        std::memcpy(ctx->peer, last.text, sizeof(last.text));
        ctx->peerLen = last.len;
        return;
    }
    char *p = WriteAddr(ctx->peer, &adr);
    *p++ = '|';
    p = Utoa(as, p);
    *p++ = '|';
    ctx->peerLen = uint32_t(p - ctx->peer);
    last.addr = adr;
    last.as = as;
    last.len = ctx->peerLen;
    std::memcpy(last.text, ctx->peer, ctx->peerLen);
}

// "FORMAT|TIME|KIND|peer|AS|" at `p`, which has room for it.
char *WriteStart(char *p, const Linectx *ctx, const char *kind, size_t kindLen) {
    std::memcpy(p, ctx->head, ctx->headLen);
    p += ctx->headLen;
    std::memcpy(p, kind, kindLen);
    p += kindLen;
    std::memcpy(p, ctx->peer, ctx->peerLen);
    return p + ctx->peerLen;
}
constexpr size_t START_ROOM = sizeof(Linectx::head) + 8 + sizeof(Linectx::peer);

// --- Attribute fields --------------------------------------------------------------

// What the fields after the next hop show, read once per message.
struct Fields {
    bool gathered;
    bool faulted; // a checked read failed: later reads make no reports
    bool asFault; // the AS path walk failed after asCount numbers
    bool hasNextHop, hasMpNextHop, atomic, hasAggr;
    int8_t origin; // -1 when absent or unreadable
    // The checked reads found no ORIGIN, no next hop: the data holds none,
    // and the field shows the placeholder of the layout, not damage.
    bool noOrigin, noNextHop;
    unsigned asCount;
    uint32_t localPref, med, aggrAs;
    uint8_t aggrAddr[4];
    Ipadr nextHop, mpNextHop;
    const uint8_t *comm, *commLim;
    // AS_PATH data of a message read the quick way (see QuickGather), whose
    // path needs no combining; null when the path comes from the walk.
    bool quick;
    const uint8_t *asPath, *asPathLim;
    // Tail already in the writer: offset, length and the writer's total
    // when it was written, per next-hop source (0 NEXT_HOP, 1 MP).
    uint32_t tailAt[2], tailLen[2];
    int64_t tailTotal[2] = {-1, -1};
};

// First attribute of `code` of a list, without reports; null when absent or
// when the list breaks before it.
const Bgpattr *QuietFind(const uint8_t *section, uint8_t code) {
    const uint8_t *cur = section + 2, *const lim = cur + Ld16be(section);
    while (lim - cur >= 3) {
        const auto *attr = reinterpret_cast<const Bgpattr *>(cur);
        const size_t hdr = Bgp_AttrHdrSize(attr);
        if (size_t(lim - cur) < hdr || size_t(lim - cur) - hdr < Bgp_AttrLen(attr)) return nullptr;
        if (attr->code == code) return attr;
        cur += hdr + Bgp_AttrLen(attr);
    }
    return nullptr;
}

// A checked lookup until the first fault, a quiet one after it; false when
// this lookup faults.
bool Find(Fields *f, const uint8_t *section, uint8_t code, Bgpattrtab tab, const Bgpattr **attr) {
    if (f->faulted) {
        *attr = QuietFind(section, code);
        return true;
    }
    *attr = Bgp_GetUpdateAttribute(section, code, tab);
    if (!*attr && Failed()) {
        f->faulted = true;
        return false;
    }
    return true;
}

void ReadAggregator(Fields *f, const uint8_t *section, Bgpattrtab tab, bool asn32) {
    if (!f->faulted) {
        int wide = asn32;
        const Bgpattr *a = Bgp_GetRealAggregator(section, &wide, tab);
        if (a || !Failed()) {
            if (a) {
                const uint8_t *d = Bgp_AttrData(a);
                f->hasAggr = true;
                f->aggrAs = wide ? Ld32be(d) : Ld16be(d);
                std::memcpy(f->aggrAddr, d + (wide ? 4 : 2), 4);
            }
            return;
        }
        f->faulted = true;
    }
    // What the data says: the width of the AS number follows from the
    // length, whatever the record's width.
    const Bgpattr *a = QuietFind(section, BGP_ATTR_AGGREGATOR);
    if (!a || (Bgp_AttrLen(a) != 6 && Bgp_AttrLen(a) != 8)) return;
    const uint8_t *d = Bgp_AttrData(a);
    const bool wide = Bgp_AttrLen(a) == 8;
    f->hasAggr = true;
    f->aggrAs = wide ? Ld32be(d) : Ld16be(d);
    std::memcpy(f->aggrAddr, d + (wide ? 4 : 2), 4);
}

// The next hops, origin, atomic aggregate, aggregator and communities, in
// the default format's order of reading.
void Gather(Fields *f, const uint8_t *section, Bgpattrtab tab, const Linectx *ctx) {
    f->gathered = true;

    if (!f->faulted) {
        Nexthopiter it;
        const int rc = ctx->rec ? Bgp_StartAllRibv2NextHops(&it, ctx->rec, section, tab)
                                : Bgp_StartAllNextHops(&it, section, tab);
        if (rc != 0) {
            f->faulted = true;
        } else {
            bool fromNextHop = it.nextHop != nullptr;
            while (const Ipadr *adr = Bgp_NextNextHop(&it)) {
                if (fromNextHop) {
                    f->nextHop = *adr;
                    f->hasNextHop = true;
                    fromNextHop = false;
                } else if (!f->hasMpNextHop) {
                    f->mpNextHop = *adr;
                    f->hasMpNextHop = true;
                }
            }
            if (Failed()) f->faulted = true;
            f->noNextHop = !f->faulted && !f->hasNextHop && !f->hasMpNextHop;
        }
    }
    if (f->faulted && !f->hasNextHop) {
        if (const Bgpattr *a = QuietFind(section, BGP_ATTR_NEXT_HOP); a && Bgp_AttrLen(a) == 4) {
            f->nextHop.family = IP4;
            std::memcpy(f->nextHop.bytes, Bgp_AttrData(a), 4);
            f->hasNextHop = true;
        }
    }

    const Bgpattr *a;
    f->origin = -1;
    const bool checked = !f->faulted;
    if (Find(f, section, BGP_ATTR_ORIGIN, tab, &a) && !a) f->noOrigin = checked;
    if (a) {
        if (Bgp_AttrLen(a) == 1 && Bgp_AttrData(a)[0] <= 2) {
            f->origin = int8_t(Bgp_AttrData(a)[0]);
        } else if (!f->faulted) {
            f->faulted = true;
            Bgp_SetErrStat(BGP_ETRUNCATTR);
        }
    }
    if (Find(f, section, BGP_ATTR_ATOMIC_AGGREGATE, tab, &a) && a) {
        f->atomic = true;
        if (Bgp_AttrLen(a) != 0 && !f->faulted) {
            f->faulted = true;
            Bgp_SetErrStat(BGP_ETRUNCATTR);
        }
    }
    ReadAggregator(f, section, tab, ctx->asn32);

    if (Find(f, section, BGP_ATTR_COMMUNITY, tab, &a) && a) {
        const size_t n = Bgp_AttrLen(a) / BGP_COMMUNITY_SIZE * BGP_COMMUNITY_SIZE;
        f->comm = Bgp_AttrData(a);
        f->commLim = f->comm + n;
        if (n != Bgp_AttrLen(a) && !f->faulted) {
            f->faulted = true;
            Bgp_SetErrStat(BGP_ETRUNCATTR);
        }
    }
    // Large communities are not shown, but the default format reads them.
    if (Find(f, section, BGP_ATTR_LARGE_COMMUNITY, tab, &a) && a &&
        Bgp_AttrLen(a) % BGP_LARGECOMMUNITY_SIZE != 0 && !f->faulted) {
        f->faulted = true;
        Bgp_SetErrStat(BGP_ETRUNCATTR);
    }

    // LOCAL_PREF and MED in one walk: the first of each, when it fits.
    bool lp = false, med = false;
    const uint8_t *cur = section + 2, *const lim = cur + Ld16be(section);
    while (lim - cur >= 3 && !(lp && med)) {
        const auto *attr = reinterpret_cast<const Bgpattr *>(cur);
        const size_t hdr = Bgp_AttrHdrSize(attr);
        if (size_t(lim - cur) < hdr || size_t(lim - cur) - hdr < Bgp_AttrLen(attr)) break;
        cur += hdr + Bgp_AttrLen(attr);
        if (attr->code == BGP_ATTR_LOCAL_PREF && !lp) {
            lp = true;
            if (Bgp_AttrLen(attr) == 4) f->localPref = Ld32be(Bgp_AttrData(attr));
        } else if (attr->code == BGP_ATTR_MULTI_EXIT_DISC && !med) {
            med = true;
            if (Bgp_AttrLen(attr) == 4) f->med = Ld32be(Bgp_AttrData(attr));
        }
    }
}

// The common case in one quiet walk: a list sound to its end, without
// MP_REACH_NLRI or AS4_PATH to decode, whose fields all pass the checks the
// checked reads make. Such a list meets no fault on the checked way, so
// its fields are taken straight from the walk. False leaves `f` untouched
// for the checked way.
bool QuickGather(Fields *f, const uint8_t *section, const Linectx *ctx) {
    if (ctx->rec && Bgp_IsRibv2Generic(ctx->rec->subtype())) return false;
    const Bgpattr *first[BGP_ATTR_LARGE_COMMUNITY + 1];
    if (!Bgp_GetQuickAttrs(section, ctx->asn32, first)) return false;
    const size_t width = ctx->asn32 ? 4 : 2;
    if (const Bgpattr *a = first[BGP_ATTR_AS_PATH]) {
        f->asPath = Bgp_AttrData(a);
        f->asPathLim = f->asPath + Bgp_AttrLen(a);
    }
    const Bgpattr *nh = first[BGP_ATTR_NEXT_HOP], *origin = first[BGP_ATTR_ORIGIN];
    const Bgpattr *atomic = first[BGP_ATTR_ATOMIC_AGGREGATE], *aggr = first[BGP_ATTR_AGGREGATOR];
    const Bgpattr *comm = first[BGP_ATTR_COMMUNITY];
    uint32_t aggrAs = 0;
    if (aggr) aggrAs = width == 4 ? Ld32be(Bgp_AttrData(aggr)) : Ld16be(Bgp_AttrData(aggr));

    f->quick = true;
    f->gathered = true;
    f->origin = origin ? int8_t(Bgp_AttrData(origin)[0]) : -1;
    f->noOrigin = !origin;
    f->noNextHop = !nh;
    if (nh) {
        f->hasNextHop = true;
        f->nextHop.family = IP4;
        std::memcpy(f->nextHop.bytes, Bgp_AttrData(nh), 4);
    }
    f->atomic = atomic != nullptr;
    if (aggr) {
        f->hasAggr = true;
        f->aggrAs = aggrAs;
        std::memcpy(f->aggrAddr, Bgp_AttrData(aggr) + width, 4);
    }
    if (comm) {
        f->comm = Bgp_AttrData(comm);
        f->commLim = f->comm + Bgp_AttrLen(comm);
    }
    if (const Bgpattr *a = first[BGP_ATTR_LOCAL_PREF]; a && Bgp_AttrLen(a) == 4)
        f->localPref = Ld32be(Bgp_AttrData(a));
    if (const Bgpattr *a = first[BGP_ATTR_MULTI_EXIT_DISC]; a && Bgp_AttrLen(a) == 4)
        f->med = Ld32be(Bgp_AttrData(a));
    return true;
}

// AS_PATH written straight from its segments (see QuickGather).
void WriteQuickAsPath(Bufio *out, const Fields *f, bool asn32) {
    const size_t width = asn32 ? 4 : 2;
    bool any = false;
    for (const uint8_t *seg = f->asPath; seg < f->asPathLim;) {
        const uint8_t type = seg[0];
        const unsigned count = seg[1];
        const uint8_t *asp = seg + 2;
        seg = asp + count * width;
        if (count == 0) continue;
        char open = 0, close = 0, sep = ' ';
        switch (type) {
        case AS_SET:
            open = '{', close = '}', sep = ',';
            break;
        case AS_CONFED_SEQUENCE:
            open = '(', close = ')';
            break;
        case AS_CONFED_SET:
            open = '[', close = ']', sep = ',';
            break;
        default:
            break;
        }
        for (unsigned i = 0; i < count; i++, asp += width) {
            char *p = Bufio_Reserve(out, 16);
            if (!p) continue;
            if (i == 0) {
                if (any) *p++ = ' ';
                if (open) *p++ = open;
            } else {
                *p++ = sep;
            }
            p = Utoa(width == 4 ? Ld32be(asp) : Ld16be(asp), p);
            Bufio_Commit(out, p);
        }
        if (close) Bufio_Putc(out, close);
        any = true;
    }
}

constexpr const char *originNames[] = {"IGP", "EGP", "INCOMPLETE"};

// The effective AS path. The first walk of a message is checked and counts
// the numbers it reads; later ones stop at that count.
void WriteAsPath(Bufio *out, Fields *f, const uint8_t *section, Bgpattrtab tab, bool asn32,
                 bool first) {
    if (!first && f->asCount == 0) return;
    Aspathiter it;
    if (Bgp_StartRealAsPath(&it, section, asn32, tab) != 0) {
        f->asFault = f->faulted = true;
        return;
    }
    const uint8_t *prevSeg = nullptr;
    char close = 0;
    unsigned count = 0;
    for (Asn asn; (first || count < f->asCount) && (asn = Bgp_NextAsPath(&it)) != ASN_NONE;
         count++) {
        char *p = Bufio_Reserve(out, 16);
        if (!p) continue;
        if (it.seg != prevSeg) {
            if (close) *p++ = close;
            if (count > 0) *p++ = ' ';
            switch (it.seg[0]) {
            case AS_SET:
                *p++ = '{';
                close = '}';
                break;
            case AS_CONFED_SEQUENCE:
                *p++ = '(';
                close = ')';
                break;
            case AS_CONFED_SET:
                *p++ = '[';
                close = ']';
                break;
            default:
                close = 0;
                break;
            }
            prevSeg = it.seg;
        } else {
            *p++ = (close == '}' || close == ']') ? ',' : ' ';
        }
        p = Utoa(Bgp_AsnNumber(asn), p);
        Bufio_Commit(out, p);
    }
    if (first) {
        f->asCount = count;
        if (Failed()) f->asFault = f->faulted = true;
    }
    if (close) Bufio_Putc(out, close);
}

// Name of a well-known community of the three `bgpdump -m` names.
const char *CommunityName(const uint8_t *c) {
    if (c[0] != 0xFF || c[1] != 0xFF || c[2] != 0xFF) return nullptr;
    switch (c[3]) {
    case 0x01:
        return "no-export";
    case 0x02:
        return "no-advertise";
    case 0x03:
        return "local-AS";
    default:
        return nullptr;
    }
}

// "path|origin|next hop|LOCAL_PREF|MED|communities|AG|aggregator|\n".
void WriteTail(Bufio *out, Fields *f, const uint8_t *section, Bgpattrtab tab, const Linectx *ctx,
               bool mpSource, bool first) {
    if (first && !f->faulted && QuickGather(f, section, ctx)) first = false;
    if (f->quick) {
        WriteQuickAsPath(out, f, ctx->asn32);
    } else {
        WriteAsPath(out, f, section, tab, ctx->asn32, first);
        if (first) Gather(f, section, tab, ctx);
    }

    char *p = Bufio_Reserve(out, 12 + IPV6_STRLEN + 2 * 11 + 4);
    if (!p) return;
    *p++ = '|';
    // Where the data holds no ORIGIN or next hop, the placeholders that
    // scripts written for this layout parse as values; a damaged field
    // stays empty.
    if (f->origin >= 0 || f->noOrigin) {
        const char *name = originNames[f->origin >= 0 ? f->origin : 2];
        const size_t n = std::strlen(name);
        std::memcpy(p, name, n);
        p += n;
    }
    *p++ = '|';
    const Ipadr *nh = mpSource ? (f->hasMpNextHop ? &f->mpNextHop : nullptr)
                               : (f->hasNextHop ? &f->nextHop : nullptr);
    // A route of one source without its own next hop shows the other's.
    if (!nh)
        nh = mpSource ? (f->hasNextHop ? &f->nextHop : nullptr)
                      : (f->hasMpNextHop ? &f->mpNextHop : nullptr);
    if (nh) {
        p = WriteAddr(p, nh);
    } else if (f->noNextHop) {
        std::memcpy(p, "255.255.255.255", 15);
        p += 15;
    }
    *p++ = '|';
    p = Utoa(f->localPref, p);
    *p++ = '|';
    p = Utoa(f->med, p);
    *p++ = '|';
    Bufio_Commit(out, p);

    for (const uint8_t *c = f->comm; c < f->commLim; c += BGP_COMMUNITY_SIZE) {
        if (!(p = Bufio_Reserve(out, 14))) continue;
        if (c != f->comm) *p++ = ' ';
        if (const char *name = CommunityName(c)) {
            const size_t n = std::strlen(name);
            std::memcpy(p, name, n);
            p += n;
        } else {
            p = Utoa(Ld16be(c), p);
            *p++ = ':';
            p = Utoa(Ld16be(c + 2), p);
        }
        Bufio_Commit(out, p);
    }

    if (!(p = Bufio_Reserve(out, 6 + 11 + IPV4_STRLEN + 2))) return;
    *p++ = '|';
    if (f->atomic) {
        std::memcpy(p, "AG|", 3);
        p += 3;
    } else {
        std::memcpy(p, "NAG|", 4);
        p += 4;
    }
    if (f->hasAggr) {
        p = Utoa(f->aggrAs, p);
        *p++ = ' ';
        Ipv4adr adr;
        std::memcpy(adr.bytes, f->aggrAddr, 4);
        p = Ipv4_AdrToString(&adr, p);
    }
    *p++ = '|';
    *p++ = '\n';
    Bufio_Commit(out, p);
}

// The tail of a line whose prefix (and path identifier) is written.
void Tail(Bufio *out, Fields *f, const uint8_t *section, Bgpattrtab tab, const Linectx *ctx,
          bool mpSource) {
    const int s = mpSource;
    if (f->tailTotal[s] == out->total && f->tailLen[s] <= BUFIO_BUFSIZ - out->len) {
        std::memcpy(out->buf + out->len, out->buf + f->tailAt[s], f->tailLen[s]);
        out->len += f->tailLen[s];
        return;
    }
    const bool first = !f->gathered;
    const int64_t total = out->total;
    const uint32_t at = out->len;
    WriteTail(out, f, section, tab, ctx, mpSource, first);
    if (out->total == total) {
        f->tailAt[s] = at;
        f->tailLen[s] = out->len - at;
        f->tailTotal[s] = total;
    }
}

// --- Routes --------------------------------------------------------------------------

char *WritePathId(char *p, const Prefix *pfx) {
    uint8_t id[4];
    std::memcpy(id, &pfx->pathId, 4);
    *p++ = '|';
    return Utoa(Ld32be(id), p);
}

// One "W" line per withdrawn prefix; false on a fault of the walk.
bool Withdrawals(Bufio *out, Prefixiter *it, const Linectx *ctx) {
    while (const Prefix *pfx = Bgp_NextMpPrefix(it)) {
        char *p = Bufio_Reserve(out, START_ROOM + PFX_STRLEN + 13);
        if (!p) continue;
        p = WriteStart(p, ctx, "W|", 2);
        p = WritePrefix(p, pfx->afi, PfxRaw(pfx));
        if (ctx->addPath) p = WritePathId(p, pfx);
        *p++ = '\n';
        Bufio_Commit(out, p);
    }
    return !Failed();
}

// Reads made while one lives report nothing: the fault they may meet was
// reported already, or the default format would not have read that far.
class Quiet {
public:
    Quiet() {
        Bgp_GetErrStat(&saved_);
        Bgp_SetErrFunc(nullptr, nullptr);
    }
    ~Quiet() { Bgp_SetErrFunc(saved_.func, saved_.obj); }

private:
    BgpErrStat saved_;
};

// One "A" line per announced prefix. `mp` is the MP_REACH_NLRI whose
// routes follow those of the NLRI field. The default format walks every
// prefix before it reads the attributes: a walk that faults is counted
// first, its fault reported once, and the lines of the prefixes before it
// are then written with the fields read quietly.
void Announcements(Bufio *out, Prefixiter *it, const void *mp, const uint8_t *section,
                   Bgpattrtab tab, const Linectx *ctx, Fields *f) {
    Prefixiter walk = *it;
    size_t count = 0;
    while (Bgp_NextMpPrefix(&walk)) count++;
    const bool fault = Failed();
    if (count == 0) return;

    auto lines = [&] {
        for (size_t i = 0; i < count; i++) {
            const Prefix *pfx = Bgp_NextMpPrefix(it);
            if (!pfx) return;
            const bool mpSource = mp && !it->nextAttr;
            char *p = Bufio_Reserve(out, START_ROOM + PFX_STRLEN + 13);
            if (!p) continue;
            p = WriteStart(p, ctx, "A|", 2);
            p = WritePrefix(p, pfx->afi, PfxRaw(pfx));
            if (ctx->addPath) p = WritePathId(p, pfx);
            *p++ = '|';
            Bufio_Commit(out, p);
            Tail(out, f, section, tab, ctx, mpSource);
        }
    };
    if (!fault) return lines();
    Quiet quiet;
    lines();
}

// Reads the attribute fields as the first line of a message would, for a
// message whose only lines are withdrawals: the default format reads them
// for those too, and a fault must be reported all the same.
void CheckFields(Fields *f, const uint8_t *section, Bgpattrtab tab, const Linectx *ctx) {
    Aspathiter it;
    if (Bgp_StartRealAsPath(&it, section, ctx->asn32, tab) != 0) {
        f->asFault = f->faulted = true;
    } else {
        while (Bgp_NextAsPath(&it) != ASN_NONE) f->asCount++;
        if (Failed()) f->asFault = f->faulted = true;
    }
    Gather(f, section, tab, ctx);
}

// Withdrawals first, then announcements.
void DumpUpdate(Bufio *out, const uint8_t *body, size_t n, Bgpattrtab tab, const Linectx *ctx) {
    const uint8_t *section = Bgp_GetAttributesFromMemory(body, n);
    if (!section) return;
    Bgpattrtab localTab;
    if (!tab) {
        std::fill(std::begin(localTab), std::end(localTab), BGP_ATTROFF_UNKNOWN);
        tab = localTab;
    }
    Prefixiter it;
    const Bgpattr *mp = Bgp_GetUpdateAttribute(section, BGP_ATTR_MP_UNREACH_NLRI, tab);
    if (!mp && Failed()) return;
    Bgp_InitMpWithdrawn(&it, body, mp, ctx->addPath);
    const uint32_t before = out->len;
    const int64_t total = out->total;
    if (!Withdrawals(out, &it, ctx)) return;
    Fields f{};
    if (out->len != before || out->total != total) {
        CheckFields(&f, section, tab, ctx);
        if (f.faulted) return; // the default format stops at this fault too
    }

    mp = Bgp_GetUpdateAttribute(section, BGP_ATTR_MP_REACH_NLRI, tab);
    if (!mp && Failed()) return;
    const uint8_t *nlri = section + 2 + Ld16be(section);
    Bgp_InitMpNlri(&it, nlri, size_t(body + n - nlri), mp, ctx->addPath);
    Announcements(out, &it, mp, section, tab, ctx, &f);
}

// Only UPDATEs have lines in this layout; an OPEN is still read as far as
// the default format reads it, so that its faults are reported alike.
void DumpMsgBody(Bufio *out, uint8_t type, const uint8_t *body, size_t n, Bgpattrtab tab,
                 const Linectx *ctx) {
    if (type == BGP_UPDATE) return DumpUpdate(out, body, n, tab, ctx);
    if (type != BGP_OPEN) return;
    const uint8_t *parms = Bgp_GetParmsFromMemory(body, n);
    if (!parms) return;
    Bgpcapiter it;
    Bgp_StartCaps(&it, parms);
    while (Bgp_NextCap(&it)) {
    }
}

void DumpStateLine(Bufio *out, const Linectx *ctx, uint16_t oldState, uint16_t newState) {
    char *p = Bufio_Reserve(out, START_ROOM + 6 + 2 * 6 + 2);
    if (!p) return;
    p = WriteStart(p, ctx, "STATE|", 6);
    p = Utoa(oldState, p);
    *p++ = '|';
    p = Utoa(newState, p);
    *p++ = '\n';
    Bufio_Commit(out, p);
}

// "B" line of a RIB entry; the next hop of an IPv4 unicast entry is
// NEXT_HOP, that of any other the one of MP_REACH_NLRI.
void DumpRibLine(Bufio *out, Afi afi, const RawPrefix *pfx, const uint8_t *pathId,
                 const uint8_t *section, Bgpattrtab tab, const Linectx *ctx, bool mpSource) {
    const unsigned maxWidth = afi == AFI_IP6 ? 128 : 32;
    if (pfx->width > maxWidth) {
        Bgp_SetErrStat(BGP_EBADPFXWIDTH);
        return;
    }
    Bgpattrtab localTab;
    if (!tab) {
        std::fill(std::begin(localTab), std::end(localTab), BGP_ATTROFF_UNKNOWN);
        tab = localTab;
    }
    char *p = Bufio_Reserve(out, START_ROOM + PFX_STRLEN + 13);
    if (!p) return;
    p = WriteStart(p, ctx, "B|", 2);
    p = WritePrefix(p, afi, pfx);
    if (pathId) {
        *p++ = '|';
        p = Utoa(Ld32be(pathId), p);
    }
    *p++ = '|';
    Bufio_Commit(out, p);
    Fields f{};
    Tail(out, &f, section, tab, ctx, mpSource);
}

// --- Slot operations -------------------------------------------------------------------

// A bare message has no peer, no time and no line of its own in this
// layout: nothing is printed.
int64_t DumpMsg(const void *, unsigned, void *streamp, const StmOps *ops, Bgpattrtab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    return Bufio_Flush(&out);
}

int64_t DumpRibv2(const Mrthdr *rec, const Mrtpeerentv2 *peer, const Mrtribentv2 *entry,
                  void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    const unsigned subtype = rec->subtype();
    const bool addPath = Bgp_IsRibv2AddPath(subtype);
    Linectx ctx;
    ctx.asn32 = true;
    ctx.addPath = addPath;
    ctx.rec = rec;
    SetHead(&ctx, addPath ? "TABLE_DUMP2_AP" : "TABLE_DUMP2", rec->timestamp(), false, 0);
    SetPeer(&ctx, peer->isIpv6(), peer->addr(), peer->asn());

    const auto *ribHdr = reinterpret_cast<const Mrtribhdrv2 *>(rec->raw + MRT_HDRSIZ);
    const bool generic = Bgp_IsRibv2Generic(subtype);
    const Afi afi = generic                    ? Bgp_WireAfi(ribHdr->afi())
                    : Bgp_IsRibv2Ipv6(subtype) ? AFI_IP6
                                               : AFI_IP;
    const bool mpSource =
        afi != AFI_IP || (generic ? ribHdr->safi() != 1 : Bgp_IsRibv2Multicast(subtype));
    DumpRibLine(&out, afi, reinterpret_cast<const RawPrefix *>(ribHdr->prefix(generic)),
                addPath ? entry->pathId() : nullptr, entry->attrField(addPath), tab, &ctx,
                mpSource);
    return Bufio_Flush(&out);
}

int64_t DumpRib(const Mrthdr *rec, const Mrtribent *entry, void *streamp, const StmOps *ops,
                Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    const bool ipv6 = rec->subtype() == 2;
    Linectx ctx;
    ctx.asn32 = false;
    ctx.addPath = false;
    ctx.rec = nullptr;
    SetHead(&ctx, "TABLE_DUMP", rec->timestamp(), false, 0);
    SetPeer(&ctx, ipv6, entry->peerAddr(ipv6), entry->peerAs(ipv6));
    RawPrefix pfx;
    pfx.width = uint8_t(entry->width(ipv6));
    std::memcpy(pfx.bytes, entry->prefix(), Mrtribent::AddrSize(ipv6));
    DumpRibLine(&out, ipv6 ? AFI_IP6 : AFI_IP, &pfx, nullptr, entry->attrField(ipv6), tab, &ctx,
                ipv6);
    return Bufio_Flush(&out);
}

int64_t DumpBgp4mp(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    const unsigned subtype = rec->subtype();
    const bool as4 = Bgp_IsBgp4mpAs4(subtype);
    const bool et = rec->type() == MRT_BGP4MP_ET;
    Linectx ctx;
    ctx.asn32 = as4;
    ctx.addPath = Bgp_IsBgp4mpAddPath(subtype);
    ctx.rec = nullptr;

    const uint8_t *data = rec->raw + MRT_HDRSIZ;
    size_t n = rec->length();
    uint32_t seconds = rec->timestamp(), micro = 0;
    if (et) {
        if (n < 4) return Bufio_Flush(&out);
        // A field of a second or more is damage (the BGP4MP accessors
        // refuse it): it never adds to the seconds.
        micro = Ld32be(data);
        if (micro >= 1000000) micro = 0;
        data += 4;
        n -= 4;
    }
    const bool local = subtype == BGP4MP_MESSAGE_LOCAL || subtype == BGP4MP_MESSAGE_AS4_LOCAL ||
                       subtype == BGP4MP_MESSAGE_LOCAL_ADDPATH ||
                       subtype == BGP4MP_MESSAGE_AS4_LOCAL_ADDPATH;
    char format[32] = "BGP4MP";
    if (et) std::strcat(format, "_ET");
    if (local) std::strcat(format, "_LOCAL");
    if (ctx.addPath) std::strcat(format, "_AP");
    SetHead(&ctx, format, seconds, et, micro);

    const auto *hdr = reinterpret_cast<const Bgp4mphdr *>(data);
    const size_t fixed = as4 ? 12 : 8;
    if (n < fixed) return Bufio_Flush(&out);
    const bool ipv6 = hdr->afi(as4) != 1;
    const size_t hdrSize = fixed + (ipv6 ? 32 : 8);
    if (n < hdrSize) return Bufio_Flush(&out);
    SetPeer(&ctx, ipv6, hdr->peerAddr(as4), hdr->peerAs(as4));
    const uint8_t *rest = data + hdrSize;

    if (Bgp_IsBgp4mpStateChange(subtype)) {
        if (n - hdrSize >= 4) DumpStateLine(&out, &ctx, Ld16be(rest), Ld16be(rest + 2));
    } else if (Bgp_IsBgp4mpMessage(subtype)) {
        const size_t len = Bgp_CheckMsgHdr(rest, n - hdrSize, true);
        if (len != 0) DumpMsgBody(&out, rest[18], rest + BGP_HDRSIZ, len - BGP_HDRSIZ, tab, &ctx);
    }
    return Bufio_Flush(&out);
}

int64_t DumpZebra(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    const auto *hdr = reinterpret_cast<const Zebrahdr *>(rec->raw + MRT_HDRSIZ);
    const size_t n = rec->length();
    const unsigned subtype = rec->subtype();
    Linectx ctx;
    ctx.asn32 = false;
    ctx.addPath = false;
    ctx.rec = nullptr;
    SetHead(&ctx, "BGP", rec->timestamp(), false, 0);
    if (subtype == ZEBRA_STATE_CHANGE) {
        if (n >= 10) {
            SetPeer(&ctx, false, hdr->peerAddr(), hdr->peerAs());
            DumpStateLine(&out, &ctx, hdr->oldState(), hdr->newState());
        }
    } else if ((subtype == ZEBRA_UPDATE || subtype == ZEBRA_OPEN) && n >= 12) {
        SetPeer(&ctx, false, hdr->peerAddr(), hdr->peerAs());
        DumpMsgBody(&out, subtype == ZEBRA_UPDATE ? BGP_UPDATE : BGP_OPEN, hdr->bytes() + 12,
                    n - 12, tab, &ctx);
    }
    return Bufio_Flush(&out);
}

constexpr Bgpdumpfmt bgpdumpFmt = {DumpMsg, DumpRibv2, DumpRib, DumpBgp4mp, DumpZebra};

} // namespace

const Bgpdumpfmt *const Bgp_BgpdumpFmt = &bgpdumpFmt;
