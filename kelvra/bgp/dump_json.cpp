// The "json" format.
//
// The objects follow the lines of the default format one for one: an
// UPDATE gives a "withdraw" object for its withdrawn prefixes and an
// "announce" object for its announced ones (one of each per path
// identifier under ADD_PATH, identifiers ascending); announcements and
// RIB entries carry the attributes, withdrawals none, as no attribute
// belongs to a withdrawn route. The fields the default format shows are
// read through the
// same checked accessors in the same order, so a damaged message reports
// the same fault; the object then gets "corrupted": true and ends its
// attributes there. The other attributes come from a quiet walk of the
// list. Every text written comes from this module (names, numbers,
// addresses, hex), so no input byte can break the JSON.
#include "kelvra/bgp/dump_json.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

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

// Lookups and iterators return null both for "nothing there" and for a fault; this status tells
// the two apart. Ask it after the null result and before another library call can change the
// status.
bool Failed() {
    return bgp_errStat.code != BGP_ENOERR;
}

// N counts the terminating zero, so N - 1 bytes go out: "}\n" has N = 3 and sends 2. Pass string
// literals, not larger char buffers, whose full size would be sent.
template <size_t N> void Lit(Bufio *out, const char (&s)[N]) {
    Bufio_Putsn(out, s, N - 1);
}
void Str(Bufio *out, const char *s) {
    Bufio_Putsn(out, s, std::strlen(s));
}
// Formats straight into the output buffer: reserve the worst case, then commit up to the end that
// Utoa returns. Without room the number is left out.
void Num(Bufio *out, uint64_t v) {
    if (char *p = Bufio_Reserve(out, UTOA_BUFSIZ)) Bufio_Commit(out, Utoa(v, p));
}
// The two extra bytes are the quotes. If the address can't be formatted, p stays behind the
// opening quote and the result is "", which is still valid JSON.
void Addr(Bufio *out, const Ipadr *adr) {
    char *p = Bufio_Reserve(out, IPV6_STRLEN + 2);
    if (!p) return;
    *p++ = '"';
    if (char *end = Ip_AdrToString(adr, p)) p = end;
    *p++ = '"';
    Bufio_Commit(out, p);
}
// Reads 4 bytes in network order from any alignment; the caller must have checked that they are
// there.
void Ipv4(Bufio *out, const uint8_t *b) {
    Ipadr adr;
    adr.family = IP4;
    std::memcpy(adr.bytes, b, 4);
    Addr(out, &adr);
}
// Writes two lowercase digits per byte, so 0x0A gives "0a" and n = 0 gives "". Space is reserved
// byte by byte, so the length of the value isn't bound by one reservation. The closing quote
// follows even when the loop stops early.
void Hex(Bufio *out, const uint8_t *b, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    Bufio_Putc(out, '"');
    for (size_t i = 0; i < n; i++) {
        char *p = Bufio_Reserve(out, 2);
        if (!p) break;
        *p++ = digits[b[i] >> 4];
        *p++ = digits[b[i] & 15];
        Bufio_Commit(out, p);
    }
    Bufio_Putc(out, '"');
}
// Takes the width in pfx as valid for the family: RibEntry tests it before calling, and the route
// walks pass on prefixes that Bgp_NextMpPrefix returned.
void PrefixText(Bufio *out, Afi afi, const RawPrefix *pfx) {
    char *p = Bufio_Reserve(out, PFX_STRLEN + 2);
    if (!p) return;
    *p++ = '"';
    if (char *end = Bgp_PrefixToString(afi, pfx, p)) p = end;
    *p++ = '"';
    Bufio_Commit(out, p);
}

// What every object of one print operation starts with.
struct Jsonctx {
    // When false, Open leaves out the time fields as well as the peer.
    bool hasPeer;
    // Width of AS numbers in AS_PATH and AGGREGATOR: 4 bytes when true, 2 when false. It is also
    // printed as "as4".
    bool asn32;
    bool addPath;
    bool isRibv2;
    // Belongs to the object being written: set where a fault is met, printed and cleared by Close.
    bool corrupted;
    bool hasOriginated; // a RIB entry: its originated time follows the record's
    // Read where isRibv2 is set, to find the next hops and to tell generic records; it may be null
    // otherwise.
    const Mrthdr *rec;
    const char *type; // MRT record kind, or null
    uint32_t seconds, micro, originated;
    uint32_t peerAs;
    // Compared as raw bytes by Peer, so contexts start zeroed and the bytes behind an IPv4 address
    // agree from one record to the next.
    Ipadr peerAddr;
};

// Objects in a row nearly always come from one peer: its text is kept and
// copied while the address and AS agree.
struct Peertext {
    // The text runs from the comma before "peer" to the last digit of the AS number. A
    // 39-character IPv6 address and a 10-digit AS take 9 + 39 + 12 + 10 = 70 of the 96 bytes.
    Ipadr addr;
    uint32_t as;
    uint32_t len; // 0 until a text is kept
    char text[96];
};
// One per thread, so no lock is needed. It outlives a print operation, which is what lets
// consecutive records share the text.
thread_local Peertext lastPeer;

// Writes the peer members from the kept text when address and AS match, otherwise formats them in
// the output buffer and keeps a copy for the next object.
void Peer(Bufio *out, const Jsonctx *ctx) {
    Peertext &last = lastPeer;
    char *p = Bufio_Reserve(out, sizeof(last.text));
    if (!p) return;
    // The length test comes first because the cache starts zeroed: without it an AS 0 peer with a
    // zeroed address would match a text that was never made.
    if (last.len != 0 && last.as == ctx->peerAs &&
        std::memcmp(&last.addr, &ctx->peerAddr, sizeof(Ipadr)) == 0) {
        std::memcpy(p, last.text, last.len);
        return Bufio_Commit(out, p + last.len);
    }
    char *q = p;
    std::memcpy(q, ",\"peer\":\"", 9);
    q += 9;
    if (char *end = Ip_AdrToString(&ctx->peerAddr, q)) q = end;
    std::memcpy(q, "\",\"peer_as\":", 12);
    q = Utoa(ctx->peerAs, q + 12);
    last.addr = ctx->peerAddr;
    last.as = ctx->peerAs;
    last.len = uint32_t(q - p);
    // Copied before the commit, while p still points at reserved bytes.
    std::memcpy(last.text, p, last.len);
    Bufio_Commit(out, q);
}

// Appends s without its terminating zero and returns the new end. It checks no space: the
// reservation of the caller must cover it.
char *Copy(char *p, const char *s) {
    const size_t n = std::strlen(s);
    std::memcpy(p, s, n);
    return p + n;
}

// Starts an object and leaves it open: callers append members that each begin with a comma, then
// call Close. The longest "rib" start, with type TABLE_DUMP_V2 and 10-digit times, comes to 100 of
// the 128 bytes reserved, so a longer kind, type or new member needs this sum done again.
void Open(Bufio *out, const Jsonctx *ctx, const char *kind) {
    // Kind, type, time and the as4 flag in one piece; the peer after it.
    char *p = Bufio_Reserve(out, 128);
    if (!p) return;
    p = Copy(p, "{\"kind\":\"");
    p = Copy(p, kind);
    *p++ = '"';
    if (ctx->type) {
        p = Copy(p, ",\"type\":\"");
        p = Copy(p, ctx->type);
        *p++ = '"';
    }
    if (ctx->hasPeer) {
        p = Copy(p, ",\"time\":");
        p = Utoa(ctx->seconds, p);
        p = Copy(p, ",\"microseconds\":");
        p = Utoa(ctx->micro, p);
        if (ctx->hasOriginated) {
            p = Copy(p, ",\"originated_time\":");
            p = Utoa(ctx->originated, p);
        }
        // Peer makes a reservation of its own, so the text so far must be committed first and p
        // taken anew afterwards. The 16 bytes cover the 12 of ,"as4":false.
        Bufio_Commit(out, p);
        Peer(out, ctx);
        if (!(p = Bufio_Reserve(out, 16))) return;
    }
    p = Copy(p, ctx->asn32 ? ",\"as4\":true" : ",\"as4\":false");
    Bufio_Commit(out, p);
}

// Clears the mark so that the next object of the same message starts unmarked. A caller that needs
// the outcome has to read ctx->corrupted before this call.
void Close(Bufio *out, Jsonctx *ctx) {
    if (ctx->corrupted) Lit(out, ",\"corrupted\":true");
    ctx->corrupted = false;
    Lit(out, "}\n");
}

// --- Attributes ----------------------------------------------------------------------

constexpr const char *originNames[] = {"IGP", "EGP", "INCOMPLETE"};

const char *SegmentName(uint8_t type) {
    switch (type) {
    case AS_SET:
        return "set";
    case AS_SEQUENCE:
        return "sequence";
    case AS_CONFED_SEQUENCE:
        return "confed_sequence";
    case AS_CONFED_SET:
        return "confed_set";
    default:
        return "unknown";
    }
}

// "as_path": the effective path as typed segments; false on a fault.
bool AsPath(Bufio *out, const uint8_t *section, Bgpattrtab tab, const Jsonctx *ctx) {
    // A failed start returns before the key is written, so the object never holds "as_path"
    // without a value.
    Aspathiter it;
    if (Bgp_StartRealAsPath(&it, section, ctx->asn32, tab) != 0) return false;
    Lit(out, ",\"as_path\":");
    Bufio_Putc(out, '[');
    const uint8_t *prevSeg = nullptr;
    for (Asn asn; (asn = Bgp_NextAsPath(&it)) != ASN_NONE;) {
        char *p = Bufio_Reserve(out, 48);
        // The walk goes on without room, so that a fault further along the path is still met and
        // reported.
        if (!p) continue;
        // Segments are told apart by their address, not their type, so two sequences in a row stay
        // two entries. A sequence 1 2 followed by a set 3 gives
        // [{"type":"sequence","asns":[1,2]},{"type":"set","asns":[3]}].
        if (it.seg != prevSeg) {
            if (prevSeg) p = Copy(p, "]},");
            p = Copy(p, "{\"type\":\"");
            p = Copy(p, SegmentName(it.seg[0]));
            p = Copy(p, "\",\"asns\":[");
            prevSeg = it.seg;
        } else {
            *p++ = ',';
        }
        Bufio_Commit(out, Utoa(Bgp_AsnNumber(asn), p));
    }
    // Closes the last segment even when the walk ended on a fault. The brackets balance first, and
    // only then does the return value tell whether the path was whole.
    if (prevSeg) Lit(out, "]}");
    Bufio_Putc(out, ']');
    return !Failed();
}

// RIB entries of TABLE_DUMP_V2 take a separate start function that also gets the record; after the
// start both kinds share one iterator. An empty result still writes "next_hops":[].
bool NextHops(Bufio *out, const uint8_t *section, Bgpattrtab tab, const Jsonctx *ctx) {
    Nexthopiter it;
    const int rc = ctx->isRibv2 ? Bgp_StartAllRibv2NextHops(&it, ctx->rec, section, tab)
                                : Bgp_StartAllNextHops(&it, section, tab);
    if (rc != 0) return false;
    Lit(out, ",\"next_hops\":");
    Bufio_Putc(out, '[');
    bool any = false;
    while (const Ipadr *adr = Bgp_NextNextHop(&it)) {
        if (any) Bufio_Putc(out, ',');
        Addr(out, adr);
        any = true;
    }
    Bufio_Putc(out, ']');
    return !Failed();
}

// True with a null *attr means the attribute is absent, which is no fault; false means the search
// itself failed.
bool Lookup(const uint8_t *section, uint8_t code, Bgpattrtab tab, const Bgpattr **attr) {
    *attr = Bgp_GetUpdateAttribute(section, code, tab);
    return *attr || !Failed();
}

// The common case in one quiet walk: a list sound to its end, without
// MP_REACH_NLRI or AS4_PATH to decode, whose fields all pass the checks of
// the checked reads, meets no fault on the checked way; its fields are then
// written straight from the walk. False, with nothing written, leaves them
// to the checked way.
bool QuickFields(Bufio *out, const uint8_t *section, const Jsonctx *ctx) {
    // Generic RIB records always take the checked way.
    if (ctx->isRibv2 && Bgp_IsRibv2Generic(ctx->rec->subtype())) return false;
    // Indexed by attribute code, which is why its size follows the highest code used here. A null
    // entry stands for an attribute that isn't in the list.
    const Bgpattr *first[BGP_ATTR_LARGE_COMMUNITY + 1];
    if (!Bgp_GetQuickAttrs(section, ctx->asn32, first)) return false;
    const size_t width = ctx->asn32 ? 4 : 2;
    const Bgpattr *path = first[BGP_ATTR_AS_PATH];
    const Bgpattr *nh = first[BGP_ATTR_NEXT_HOP], *origin = first[BGP_ATTR_ORIGIN];
    const Bgpattr *atomic = first[BGP_ATTR_ATOMIC_AGGREGATE], *aggr = first[BGP_ATTR_AGGREGATOR];
    const Bgpattr *comm = first[BGP_ATTR_COMMUNITY], *lcomm = first[BGP_ATTR_LARGE_COMMUNITY];
    uint32_t aggrAs = 0;
    // The length of the attribute isn't tested here: a true result from Bgp_GetQuickAttrs vouches
    // for it, as it does for the other fields below.
    if (aggr) aggrAs = width == 4 ? Ld32be(Bgp_AttrData(aggr)) : Ld16be(Bgp_AttrData(aggr));

    // Nothing may return false from here on. CheckedFields would then write the same keys again
    // and the object would hold them twice.
    Lit(out, ",\"as_path\":[");
    if (path) {
        bool any = false;
        const uint8_t *seg = Bgp_AttrData(path), *const end = seg + Bgp_AttrLen(path);
        // Each segment is a type byte, a count byte and count AS numbers: a count of 3 at width 4
        // spans 2 + 12 = 14 bytes.
        while (seg < end) {
            const uint8_t type = seg[0];
            const unsigned count = seg[1];
            const uint8_t *asp = seg + 2;
            seg = asp + count * width;
            // An empty segment gets no entry, as in AsPath, where a segment shows up through its
            // first AS number.
            if (count == 0) continue;
            for (unsigned i = 0; i < count; i++, asp += width) {
                char *p = Bufio_Reserve(out, 48);
                if (!p) continue;
                if (i == 0) {
                    // Here `any` means that an earlier segment is still open and has to be closed
                    // before this one begins.
                    if (any) p = Copy(p, "]},");
                    p = Copy(p, "{\"type\":\"");
                    p = Copy(p, SegmentName(type));
                    p = Copy(p, "\",\"asns\":[");
                } else {
                    *p++ = ',';
                }
                Bufio_Commit(out, Utoa(width == 4 ? Ld32be(asp) : Ld16be(asp), p));
            }
            any = true;
        }
        if (any) Lit(out, "]}");
    }
    Lit(out, "],\"next_hops\":[");
    // With MP_REACH_NLRI ruled out, NEXT_HOP is the one source of a next hop, so the array has one
    // address or none.
    if (nh) Ipv4(out, Bgp_AttrData(nh));
    Bufio_Putc(out, ']');
    if (origin) {
        Lit(out, ",\"origin\":\"");
        Str(out, originNames[Bgp_AttrData(origin)[0]]);
        Bufio_Putc(out, '"');
    }
    if (atomic) Lit(out, ",\"atomic_aggregate\":true");
    if (aggr) {
        Lit(out, ",\"aggregator\":{\"as\":");
        Num(out, aggrAs);
        Lit(out, ",\"address\":");
        Ipv4(out, Bgp_AttrData(aggr) + width);
        Bufio_Putc(out, '}');
    }
    if (comm) {
        Lit(out, ",\"communities\":[");
        const uint8_t *c = Bgp_AttrData(comm), *const end = c + Bgp_AttrLen(comm);
        for (; c < end; c += BGP_COMMUNITY_SIZE) {
            // The longest entry, a comma and "65535:65535" in quotes, takes 14 of the 16 bytes.
            char *p = Bufio_Reserve(out, 16);
            if (!p) continue;
            if (c != Bgp_AttrData(comm)) *p++ = ',';
            *p++ = '"';
            p = Utoa(Ld16be(c), p);
            *p++ = ':';
            p = Utoa(Ld16be(c + 2), p);
            *p++ = '"';
            Bufio_Commit(out, p);
        }
        Bufio_Putc(out, ']');
    }
    if (lcomm) {
        Lit(out, ",\"large_communities\":[");
        const uint8_t *c = Bgp_AttrData(lcomm), *const end = c + Bgp_AttrLen(lcomm);
        for (; c < end; c += BGP_LARGECOMMUNITY_SIZE) {
            // Three 10-digit numbers, two colons, two quotes and the comma make 35 of the 40
            // bytes.
            char *p = Bufio_Reserve(out, 40);
            if (!p) continue;
            if (c != Bgp_AttrData(lcomm)) *p++ = ',';
            *p++ = '"';
            p = Utoa(Ld32be(c), p);
            *p++ = ':';
            p = Utoa(Ld32be(c + 4), p);
            *p++ = ':';
            p = Utoa(Ld32be(c + 8), p);
            *p++ = '"';
            Bufio_Commit(out, p);
        }
        Bufio_Putc(out, ']');
    }
    return true;
}

// The fields of the default format, in its order; false at the first
// fault, with the fields read so far written.
bool CheckedFields(Bufio *out, const uint8_t *section, Bgpattrtab tab, const Jsonctx *ctx) {
    // When the quick walk declines it has written nothing, so the checked reads can start from the
    // first field.
    if (QuickFields(out, section, ctx)) return true;
    // The order of the reads decides which fault is reported when a message has several, so fields
    // can't be moved freely. The AS path comes first, then the next hops.
    if (!AsPath(out, section, tab, ctx) || !NextHops(out, section, tab, ctx)) return false;

    const Bgpattr *a;
    if (!Lookup(section, BGP_ATTR_ORIGIN, tab, &a)) return false;
    if (a) {
        // The length is tested before the data byte is read, and the value bounds the index into
        // originNames. The lookup has succeeded at this point, so the error has to be set by hand.
        if (Bgp_AttrLen(a) != 1 || Bgp_AttrData(a)[0] > 2) {
            Bgp_SetErrStat(BGP_ETRUNCATTR);
            return false;
        }
        Lit(out, ",\"origin\":");
        Bufio_Putc(out, '"');
        Str(out, originNames[Bgp_AttrData(a)[0]]);
        Bufio_Putc(out, '"');
    }
    if (!Lookup(section, BGP_ATTR_ATOMIC_AGGREGATE, tab, &a)) return false;
    if (a) {
        if (Bgp_AttrLen(a) != 0) {
            Bgp_SetErrStat(BGP_ETRUNCATTR);
            return false;
        }
        Lit(out, ",\"atomic_aggregate\":true");
    }
    // Passed by address, so the call can change it to the width of the aggregator it returns. From
    // here the local copy, not ctx->asn32, decides the size: 8 bytes with 4-byte AS numbers, 6
    // with 2-byte ones.
    int asn32 = ctx->asn32;
    a = Bgp_GetRealAggregator(section, &asn32, tab);
    if (!a && Failed()) return false;
    if (a) {
        const size_t asSize = asn32 ? 4 : 2;
        if (Bgp_AttrLen(a) != asSize + 4) {
            Bgp_SetErrStat(BGP_ETRUNCATTR);
            return false;
        }
        const uint8_t *d = Bgp_AttrData(a);
        Lit(out, ",\"aggregator\":{\"as\":");
        Num(out, asn32 ? Ld32be(d) : Ld16be(d));
        Lit(out, ",\"address\":");
        Ipv4(out, d + asSize);
        Bufio_Putc(out, '}');
    }

    Communityiter cit;
    if (!Lookup(section, BGP_ATTR_COMMUNITY, tab, &a)) return false;
    if (a) {
        // Tested before the key is written, so a failed start leaves no member without a value.
        if (Bgp_StartCommunity(&cit, a) != 0) return false;
        Lit(out, ",\"communities\":");
        Bufio_Putc(out, '[');
        bool any = false;
        while (const uint8_t *c = Bgp_NextCommunity(&cit)) {
            char *p = Bufio_Reserve(out, 16);
            if (!p) continue;
            if (any) *p++ = ',';
            any = true;
            *p++ = '"';
            p = Utoa(Ld16be(c), p);
            *p++ = ':';
            p = Utoa(Ld16be(c + 2), p);
            *p++ = '"';
            Bufio_Commit(out, p);
        }
        Bufio_Putc(out, ']');
        // The array is closed before the fault is tested: communities read before the damage stay
        // in the object, and the object stays valid JSON.
        if (Failed()) return false;
    }
    if (!Lookup(section, BGP_ATTR_LARGE_COMMUNITY, tab, &a)) return false;
    if (a) {
        if (Bgp_StartCommunity(&cit, a) != 0) return false;
        Lit(out, ",\"large_communities\":");
        Bufio_Putc(out, '[');
        bool any = false;
        while (const uint8_t *c = Bgp_NextLargeCommunity(&cit)) {
            char *p = Bufio_Reserve(out, 40);
            if (!p) continue;
            if (any) *p++ = ',';
            any = true;
            *p++ = '"';
            p = Utoa(Ld32be(c), p);
            *p++ = ':';
            p = Utoa(Ld32be(c + 4), p);
            *p++ = ':';
            p = Utoa(Ld32be(c + 8), p);
            *p++ = '"';
            Bufio_Commit(out, p);
        }
        Bufio_Putc(out, ']');
        if (Failed()) return false;
    }
    return true;
}

// Has to stay below 64 to get a bit in the `seen` mask of OtherFields.
constexpr uint8_t ATTR_OTC = 35;

// Attributes shown by the checked fields or as prefixes and next hops.
bool ShownElsewhere(uint8_t code) {
    // OtherFields skips these codes in both of its walks. A code added here without being written
    // somewhere else vanishes from the output.
    switch (code) {
    case BGP_ATTR_ORIGIN:
    case BGP_ATTR_AS_PATH:
    case BGP_ATTR_NEXT_HOP:
    case BGP_ATTR_ATOMIC_AGGREGATE:
    case BGP_ATTR_AGGREGATOR:
    case BGP_ATTR_COMMUNITY:
    case BGP_ATTR_MP_REACH_NLRI:
    case BGP_ATTR_MP_UNREACH_NLRI:
    case BGP_ATTR_AS4_PATH:
    case BGP_ATTR_AS4_AGGREGATOR:
    case BGP_ATTR_LARGE_COMMUNITY:
        return true;
    default:
        return false;
    }
}

// Whether the attribute has a key of its own: the first of its code, when
// its length fits.
bool HasKey(uint8_t code, size_t n) {
    // An attribute whose length doesn't fit isn't dropped: OtherFields shows it as hex under
    // "other_attributes". Zero is a multiple of 4 and of 8, so an empty CLUSTER_LIST or extended
    // community attribute gets its key with an empty array.
    switch (code) {
    case BGP_ATTR_MULTI_EXIT_DISC:
    case BGP_ATTR_LOCAL_PREF:
    case BGP_ATTR_ORIGINATOR_ID:
    case ATTR_OTC:
        return n == 4;
    case BGP_ATTR_CLUSTER_LIST:
        return n % 4 == 0;
    case BGP_ATTR_EXTENDED_COMMUNITY:
        return n % 8 == 0;
    default:
        return false;
    }
}

// An extended community in the words of the filter term that matches it:
// "rt:" or "soo:" and the administrator and number of the transitive
// route targets and origins (RFC 4360, RFC 5668), otherwise the raw
// "0xTTSS:" type and subtype and 12 digits of value.
constexpr size_t EXTCOMM_STRLEN = 4 + IPV4_STRLEN + 1 + 10;

// Writes at most EXTCOMM_STRLEN characters, with no terminating zero, and returns the end. The
// bytes 00 02 FD E8 00 00 00 64 give rt:65000:100.
char *ExtCommunity(char *p, const uint8_t *c) {
    static constexpr char digits[] = "0123456789abcdef";
    const uint8_t type = c[0], subtype = c[1];
    // The match is on the whole type byte, so types with the non-transitive bit, such as 0x40, go
    // to the raw form.
    if (type <= 0x02 && (subtype == 0x02 || subtype == 0x03)) {
        p = Copy(p, subtype == 0x02 ? "rt:" : "soo:");
        // Type 0 has a 2-byte administrator and a 4-byte number. Types 1 and 2 have it the other
        // way round, 4 bytes and then 2, with type 1 written as an IPv4 address.
        if (type == 0x00) {
            p = Utoa(Ld16be(c + 2), p);
            *p++ = ':';
            return Utoa(Ld32be(c + 4), p);
        }
        if (type == 0x01) {
            Ipv4adr adr;
            std::memcpy(adr.bytes, c + 2, 4);
            p = Ipv4_AdrToString(&adr, p);
        } else {
            p = Utoa(Ld32be(c + 2), p);
        }
        *p++ = ':';
        return Utoa(Ld16be(c + 6), p);
    }
    *p++ = '0';
    *p++ = 'x';
    // The raw form is 19 characters long: "0x", 4 digits, a colon and 12 digits.
    for (int i = 0; i < 8; i++) {
        if (i == 2) *p++ = ':';
        *p++ = digits[c[i] >> 4];
        *p++ = digits[c[i] & 15];
    }
    return p;
}

// Call it only for a code and length that HasKey accepts: the reads here test nothing. A code
// added to HasKey needs a case here too, or it would be printed as extended communities.
void KeyOf(Bufio *out, uint8_t code, const uint8_t *d, size_t n) {
    switch (code) {
    case BGP_ATTR_MULTI_EXIT_DISC:
        Lit(out, ",\"med\":");
        return Num(out, Ld32be(d));
    case BGP_ATTR_LOCAL_PREF:
        Lit(out, ",\"local_pref\":");
        return Num(out, Ld32be(d));
    case BGP_ATTR_ORIGINATOR_ID:
        Lit(out, ",\"originator_id\":");
        return Ipv4(out, d);
    case ATTR_OTC:
        Lit(out, ",\"otc\":");
        return Num(out, Ld32be(d));
    case BGP_ATTR_CLUSTER_LIST:
        Lit(out, ",\"cluster_list\":[");
        for (size_t i = 0; i < n; i += 4) {
            if (i > 0) Bufio_Putc(out, ',');
            Ipv4(out, d + i);
        }
        Bufio_Putc(out, ']');
        return;
    default: // extended communities
        Lit(out, ",\"extended_communities\":[");
        for (size_t i = 0; i < n; i += 8) {
            // The 3 extra bytes are the comma and the two quotes.
            char *p = Bufio_Reserve(out, EXTCOMM_STRLEN + 3);
            if (!p) continue;
            if (i > 0) *p++ = ',';
            *p++ = '"';
            p = ExtCommunity(p, d + i);
            *p++ = '"';
            Bufio_Commit(out, p);
        }
        Bufio_Putc(out, ']');
        return;
    }
}

// MED, LOCAL_PREF, ORIGINATOR_ID, CLUSTER_LIST, extended communities and
// OTC (`others` false), or the array of every other attribute (`others`
// true), from a walk that reports nothing; false when the list breaks.
bool OtherFields(Bufio *out, const uint8_t *section, bool others, bool *anyLeft) {
    // The section starts with the 2-byte length of the list, and the list follows it.
    const uint8_t *cur = section + 2, *const lim = cur + Ld16be(section);
    uint64_t seen = 0; // codes with a key already met
    bool anyOther = false;
    while (cur < lim) {
        const auto *attr = reinterpret_cast<const Bgpattr *>(cur);
        // Three bytes are the shortest attribute header: flags, code and a 1-byte length.
        if (lim - cur < 3) return false;
        const size_t hdr = Bgp_AttrHdrSize(attr);
        const size_t avail = size_t(lim - cur);
        // The header must fit before the length is read from it, and that test also keeps avail -
        // hdr from wrapping. The walk with `others` true runs after one over the same bytes has
        // reached the end, so it doesn't return here with its array left open.
        if (avail < hdr || avail - hdr < Bgp_AttrLen(attr)) return false;
        // Advanced before the tests below, since each `continue` relies on it.
        cur += hdr + Bgp_AttrLen(attr);
        const uint8_t code = attr->code;
        const uint8_t *d = Bgp_AttrData(attr);
        const size_t n = Bgp_AttrLen(attr);
        if (ShownElsewhere(code)) continue;
        // The code is compared with 64 first because a larger shift would be undefined. A second
        // attribute of the same code fails the `seen` test: of two MEDs the first becomes "med"
        // and the second goes to "other_attributes". Both walks build `seen` the same way, so they
        // sort the attributes alike.
        if (code < 64 && HasKey(code, n) && !(seen & (uint64_t(1) << code))) {
            seen |= uint64_t(1) << code;
            if (!others) KeyOf(out, code, d, n);
            continue;
        }
        *anyLeft = true;
        // The first walk merely notes that something is left over; the array is written by the
        // second.
        if (!others) continue;
        if (anyOther)
            Lit(out, ",{\"type\":");
        else
            Lit(out, ",\"other_attributes\":[{\"type\":");
        anyOther = true;
        Num(out, code);
        Lit(out, ",\"flags\":");
        Num(out, attr->flags);
        Lit(out, ",\"value\":");
        Hex(out, d, n);
        Bufio_Putc(out, '}');
    }
    // The array is opened by its first entry, so there is something to close only if one was
    // written.
    if (anyOther) Bufio_Putc(out, ']');
    return true;
}

// Reports every byte as written, so the writer sees a stream that never fails.
int64_t Discard(void *, const void *, size_t n) {
    return int64_t(n);
}
constexpr StmOps discardOps = {nullptr, Discard, nullptr, nullptr, nullptr, nullptr};

void Attributes(Bufio *out, const uint8_t *section, Bgpattrtab tab, Jsonctx *ctx);

// The attributes of a route object. Withdrawn routes have none to show,
// but the reads are made all the same, so that a damaged list is reported
// and marked as on the announcements.
void RouteAttributes(Bufio *out, const char *kind, const uint8_t *section, Bgpattrtab tab,
                     Jsonctx *ctx) {
    // The first letter tells "withdraw" from "announce". A new kind that starts with w would lose
    // its attributes here.
    if (kind[0] != 'w') return Attributes(out, section, tab, ctx);
    // Takes the text that isn't to be shown, while ctx and the error status still receive what the
    // reads find. The null stream will do because Discard ignores its first argument.
    Bufio none;
    Bufio_Init(&none, nullptr, &discardOps);
    Attributes(&none, section, tab, ctx);
}

void Attributes(Bufio *out, const uint8_t *section, Bgpattrtab tab, Jsonctx *ctx) {
    // After a fault the remaining attributes are left out, since the list can no longer be relied
    // on.
    if (!CheckedFields(out, section, tab, ctx)) {
        ctx->corrupted = true;
        return;
    }
    // The second walk only when the first met an attribute without a key.
    bool anyLeft = false;
    if (!OtherFields(out, section, false, &anyLeft) ||
        (anyLeft && !OtherFields(out, section, true, &anyLeft)))
        ctx->corrupted = true;
}

// --- Routes ----------------------------------------------------------------------------

// One object of a prefix walk; false when the walk faults (the object is
// closed as corrupted then).
bool PlainRoutes(Bufio *out, const char *kind, Prefixiter *it, const uint8_t *section,
                 Bgpattrtab tab, Jsonctx *ctx) {
    // The first prefix is fetched before the object is opened, so a walk without prefixes writes
    // nothing and counts as success. An UPDATE that only announces therefore has no "withdraw"
    // object.
    const Prefix *pfx = Bgp_NextMpPrefix(it);
    if (!pfx) {
        if (!Failed()) return true;
        Open(out, ctx, kind);
        Lit(out, ",\"prefixes\":[]");
        ctx->corrupted = true;
        Close(out, ctx);
        return false;
    }
    Open(out, ctx, kind);
    Lit(out, ",\"prefixes\":[");
    bool any = false;
    do {
        if (any) Bufio_Putc(out, ',');
        any = true;
        PrefixText(out, pfx->afi, PfxRaw(pfx));
    } while ((pfx = Bgp_NextMpPrefix(it)) != nullptr);
    Bufio_Putc(out, ']');
    // A fault in mid-walk keeps the prefixes already written but skips the attributes. The false
    // result makes DumpUpdate stop.
    if (Failed()) {
        ctx->corrupted = true;
        Close(out, ctx);
        return false;
    }
    RouteAttributes(out, kind, section, tab, ctx);
    // Read before Close, which clears the mark.
    const bool ok = !ctx->corrupted;
    Close(out, ctx);
    return ok;
}

// ADD_PATH: the default format's order, identifiers ascending and the
// prefixes of one identifier latest first; the keys are those of its sort.
constexpr unsigned KEY_POS_BITS = 15;
// 32767, the highest position that a sort key can hold.
constexpr uint64_t KEY_POS_MAX = (uint64_t(1) << KEY_POS_BITS) - 1;
// A prefix under ADD_PATH takes at least 5 bytes, 4 of identifier and 1 of width, so 65535 bytes
// hold at most 13107. That is below KEY_POS_MAX, so each position fits its 15 bits.
constexpr size_t MAX_KEYS = 65535 / 5;
// On the heap at first use: in static thread storage every thread of the
// process would clear them when it starts.
thread_local std::unique_ptr<std::array<uint64_t, MAX_KEYS>> addPathKeys;

bool AddPathRoutes(Bufio *out, const char *kind, Prefixiter *it, const uint8_t *body, size_t n,
                   const uint8_t *section, Bgpattrtab tab, Jsonctx *ctx) {
    // The array starts uninitialised and keeps old keys between calls; nothing at or beyond
    // `count` may be read.
    if (!addPathKeys)
        addPathKeys = std::make_unique_for_overwrite<std::array<uint64_t, MAX_KEYS>>();
    auto &keys = *addPathKeys;
    size_t count = 0;
    bool fault = false;
    while (const Prefix *pfx = Bgp_NextMpPrefix(it)) {
        // The iterator stands just behind the prefix it returned, so stepping back over the
        // address bytes and the width byte finds the width. For a /24 that is 3 + 1 = 4 bytes
        // back.
        const uint8_t *width = it->cur - PfxLen(pfx->width) - 1;
        // The offset has to lie inside the body and fit the low 16 bits of the key. Anything else
        // is reported as a fault instead of being cut off.
        if (count == keys.size() || count > KEY_POS_MAX || width < body || width >= body + n ||
            n > 65535) {
            Bgp_SetErrStat(BGP_EOVRSIZ);
            break;
        }
        // The identifier is kept in network order; loading it big-endian makes the keys sort by
        // its numeric value.
        uint8_t id[4];
        std::memcpy(id, &pfx->pathId, 4);
        // From the top: 32 bits of identifier, 15 bits of reversed position, 1 bit for IPv6 and 16
        // bits of offset. Position 0 is stored as 32767 and position 1 as 32766, so within one
        // identifier the later prefix sorts first. The lower bits never decide the order, as no
        // two positions are equal.
        keys[count] = (uint64_t(Ld32be(id)) << 32) | ((KEY_POS_MAX - count) << 17) |
                      (uint64_t(pfx->afi == AFI_IP6) << 16) | size_t(width - body);
        count++;
    }
    // Noted now because the prefixes read before the fault are still sorted and written below.
    if (Failed()) fault = true;
    std::sort(keys.begin(), keys.begin() + ptrdiff_t(count));
    for (size_t i = 0; i < count;) {
        size_t end = i;
        while (end < count && keys[end] >> 32 == keys[i] >> 32) end++;
        Open(out, ctx, kind);
        Lit(out, ",\"path_id\":");
        Num(out, keys[i] >> 32);
        Lit(out, ",\"prefixes\":[");
        for (size_t j = i; j < end; j++) {
            if (j > i) Bufio_Putc(out, ',');
            // The offset leads to the width byte, where a RawPrefix begins, so the prefix is
            // printed from the message itself without a copy. The body must therefore stay
            // unchanged until the last object is written.
            const auto *raw = reinterpret_cast<const RawPrefix *>(body + (keys[j] & 0xFFFF));
            PrefixText(out, (keys[j] >> 16) & 1 ? AFI_IP6 : AFI_IP, raw);
        }
        Bufio_Putc(out, ']');
        if (!fault) RouteAttributes(out, kind, section, tab, ctx);
        if (fault) ctx->corrupted = true;
        const bool ok = !ctx->corrupted;
        Close(out, ctx);
        // After a fault in the walk this ends the output with the object of the lowest identifier,
        // marked as corrupted. A fault in the attributes ends it in the same way.
        if (!ok) return false;
        i = end;
    }
    // No key means that the loop wrote nothing, so the fault gets an object of its own with an
    // empty prefix list.
    if (fault && count == 0) {
        Open(out, ctx, kind);
        Lit(out, ",\"prefixes\":[]");
        ctx->corrupted = true;
        Close(out, ctx);
    }
    return !fault;
}

// The body and its size serve the ADD_PATH way, which keeps offsets into it; the plain way prints
// each prefix as the iterator returns it.
bool Routes(Bufio *out, const char *kind, Prefixiter *it, const uint8_t *body, size_t n,
            const uint8_t *section, Bgpattrtab tab, Jsonctx *ctx) {
    if (ctx->addPath) return AddPathRoutes(out, kind, it, body, n, section, tab, ctx);
    return PlainRoutes(out, kind, it, section, tab, ctx);
}

// --- Messages -------------------------------------------------------------------------

void Corrupted(Bufio *out, Jsonctx *ctx, const char *kind) {
    Open(out, ctx, kind);
    ctx->corrupted = true;
    Close(out, ctx);
}

// Finds the attribute section first, then walks withdrawn and announced prefixes in turn with one
// iterator. Either walk may write no object, so an UPDATE without any routes prints nothing.
void DumpUpdate(Bufio *out, const uint8_t *body, size_t n, Bgpattrtab tab, Jsonctx *ctx) {
    const uint8_t *section = Bgp_GetAttributesFromMemory(body, n);
    if (!section) return Corrupted(out, ctx, "update");
    // Declared outside the `if` because tab keeps pointing at it for the rest of the function. It
    // starts with every entry unknown and is shared by all lookups in this message.
    Bgpattrtab localTab;
    if (!tab) {
        std::fill(std::begin(localTab), std::end(localTab), BGP_ATTROFF_UNKNOWN);
        tab = localTab;
    }
    Prefixiter it;
    const Bgpattr *mp = Bgp_GetUpdateAttribute(section, BGP_ATTR_MP_UNREACH_NLRI, tab);
    if (!mp && Failed()) return Corrupted(out, ctx, "update");
    Bgp_InitMpWithdrawn(&it, body, mp, ctx->addPath);
    // A fault has already been shown on a "withdraw" object, so the announcements aren't tried.
    if (!Routes(out, "withdraw", &it, body, n, section, tab, ctx)) return;

    mp = Bgp_GetUpdateAttribute(section, BGP_ATTR_MP_REACH_NLRI, tab);
    if (!mp && Failed()) return Corrupted(out, ctx, "update");
    // The announced prefixes follow the attribute list and run to the end of the body. With the
    // section at body + 2 and a list of 20 bytes they start at body + 24; a body of 28 bytes
    // leaves 4, room for one /24.
    const uint8_t *nlri = section + 2 + Ld16be(section);
    Bgp_InitMpNlri(&it, nlri, size_t(body + n - nlri), mp, ctx->addPath);
    Routes(out, "announce", &it, body, n, section, tab, ctx);
}

void DumpOpen(Bufio *out, const uint8_t *body, size_t n, Jsonctx *ctx) {
    Open(out, ctx, "open");
    // Must come before the fixed fields are read: a null result covers a body too short to hold
    // them.
    const uint8_t *parms = Bgp_GetParmsFromMemory(body, n);
    if (!parms) {
        ctx->corrupted = true;
        return Close(out, ctx);
    }
    // Version, AS, hold time and identifier lie in front of the parameters.
    Lit(out, ",\"version\":");
    Num(out, body[0]);
    Lit(out, ",\"my_as\":");
    // This field has 2 bytes. A speaker with a larger AS number gives it in a capability, which
    // appears as hex in the list below.
    Num(out, Ld16be(body + 1));
    Lit(out, ",\"hold_time\":");
    Num(out, Ld16be(body + 3));
    Lit(out, ",\"bgp_id\":");
    Ipv4(out, body + 5);
    Lit(out, ",\"capabilities\":[");
    Bgpcapiter it;
    Bgp_StartCaps(&it, parms);
    bool any = false;
    while (const uint8_t *cap = Bgp_NextCap(&it)) {
        if (any) Bufio_Putc(out, ',');
        any = true;
        Lit(out, "{\"code\":");
        Num(out, Bgp_CapCode(cap));
        Lit(out, ",\"value\":");
        Hex(out, Bgp_CapValue(cap), Bgp_CapLength(cap));
        Bufio_Putc(out, '}');
    }
    Bufio_Putc(out, ']');
    Close(out, ctx);
}

// Expects the body without its BGP header. It is the common end of the paths for bare messages,
// BGP4MP and Zebra records, which differ in how they find type and body.
void DumpMsgBody(Bufio *out, uint8_t type, const uint8_t *body, size_t n, Bgpattrtab tab,
                 Jsonctx *ctx) {
    switch (type) {
    case BGP_OPEN:
        return DumpOpen(out, body, n, ctx);
    case BGP_UPDATE:
        return DumpUpdate(out, body, n, tab, ctx);
    case BGP_NOTIFICATION:
        Open(out, ctx, "notification");
        // Code and subcode are required; the test also keeps n - 2 from wrapping. A notification
        // of exactly 2 bytes shows "data":"".
        if (n >= 2) {
            Lit(out, ",\"code\":");
            Num(out, body[0]);
            Lit(out, ",\"subcode\":");
            Num(out, body[1]);
            Lit(out, ",\"data\":");
            Hex(out, body + 2, n - 2);
        } else {
            ctx->corrupted = true;
        }
        return Close(out, ctx);
    case BGP_KEEPALIVE:
        Open(out, ctx, "keepalive");
        return Close(out, ctx);
    case BGP_ROUTE_REFRESH:
        Open(out, ctx, "route_refresh");
        if (n >= 4) {
            Lit(out, ",\"afi\":");
            Num(out, Ld16be(body));
            Lit(out, ",\"subtype\":");
            Num(out, body[2]);
            Lit(out, ",\"safi\":");
            Num(out, body[3]);
        }
        return Close(out, ctx);
    default:
        Open(out, ctx, "message");
        Lit(out, ",\"message_type\":");
        Num(out, type);
        return Close(out, ctx);
    }
}

// States are written as the numbers in the record, without names or a range check.
void StateChange(Bufio *out, Jsonctx *ctx, uint16_t oldState, uint16_t newState) {
    Open(out, ctx, "state");
    Lit(out, ",\"old_state\":");
    Num(out, oldState);
    Lit(out, ",\"new_state\":");
    Num(out, newState);
    Close(out, ctx);
}

// Copies 16 or 4 bytes, which the caller must have checked. The rest of the address keeps the
// zeros of the fresh context, as the comparison in Peer expects.
void SetPeer(Jsonctx *ctx, bool ipv6, const uint8_t *addr) {
    ctx->peerAddr.family = ipv6 ? IP6 : IP4;
    std::memcpy(ctx->peerAddr.bytes, addr, ipv6 ? 16 : 4);
}

// "rib" object of a RIB entry.
void RibEntry(Bufio *out, Afi afi, const RawPrefix *pfx, const uint8_t *pathId,
              const uint8_t *section, Bgpattrtab tab, Jsonctx *ctx) {
    Open(out, ctx, "rib");
    // Null for entries without a path identifier, which then have no "path_id" member.
    if (pathId) {
        Lit(out, ",\"path_id\":");
        Num(out, Ld32be(pathId));
    }
    // Tested before the prefix is formatted, as its text has to fit the space PrefixText reserves.
    // An IPv4 entry with width 33 ends here, marked and without "prefix".
    if (pfx->width > (afi == AFI_IP6 ? 128u : 32u)) {
        Bgp_SetErrStat(BGP_EBADPFXWIDTH);
        ctx->corrupted = true;
        return Close(out, ctx);
    }
    Lit(out, ",\"prefix\":");
    PrefixText(out, afi, pfx);
    Bgpattrtab localTab;
    if (!tab) {
        std::fill(std::begin(localTab), std::end(localTab), BGP_ATTROFF_UNKNOWN);
        tab = localTab;
    }
    Attributes(out, section, tab, ctx);
    Close(out, ctx);
}

// --- Slot operations -------------------------------------------------------------------

int64_t DumpMsg(const void *msg, unsigned flags, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    // A bare message has no record around it, so hasPeer and type stay unset and the objects show
    // no time, peer or type.
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    Jsonctx ctx{};
    ctx.asn32 = (flags & BGPF_AS4) != 0;
    ctx.addPath = (flags & BGPF_ADDPATH) != 0;
    const auto *m = static_cast<const uint8_t *>(msg);
    const size_t len = Ld16be(m + BGP_MARKERSIZ);
    // A length below the header size would make the subtraction below wrap to a huge body.
    if (len < BGP_HDRSIZ) {
        Bgp_SetErrStat(BGP_ETRUNCMSG);
        Corrupted(&out, &ctx, "message");
    } else {
        DumpMsgBody(&out, m[18], m + BGP_HDRSIZ, len - BGP_HDRSIZ, tab, &ctx);
    }
    return Bufio_Flush(&out);
}

int64_t DumpRibv2(const Mrthdr *rec, const Mrtpeerentv2 *peer, const Mrtribentv2 *entry,
                  void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    const unsigned subtype = rec->subtype();
    const bool addPath = Bgp_IsRibv2AddPath(subtype);
    Jsonctx ctx{};
    // AS numbers in the attributes of TABLE_DUMP_V2 are 4 bytes wide whatever the subtype, so the
    // flag isn't derived from the record.
    ctx.hasPeer = ctx.asn32 = ctx.isRibv2 = true;
    ctx.addPath = addPath;
    ctx.rec = rec;
    ctx.type = "TABLE_DUMP_V2";
    ctx.seconds = rec->timestamp();
    ctx.hasOriginated = true;
    ctx.originated = entry->originatedTime();
    ctx.peerAs = peer->asn();
    SetPeer(&ctx, peer->isIpv6(), peer->addr());
    const auto *ribHdr = reinterpret_cast<const Mrtribhdrv2 *>(rec->raw + MRT_HDRSIZ);
    // A generic record names its address family in its own header; for the others the subtype
    // implies it. The same flag tells prefix() which header layout to skip.
    const bool generic = Bgp_IsRibv2Generic(subtype);
    const Afi afi = generic                    ? Bgp_WireAfi(ribHdr->afi())
                    : Bgp_IsRibv2Ipv6(subtype) ? AFI_IP6
                                               : AFI_IP;
    RibEntry(&out, afi, reinterpret_cast<const RawPrefix *>(ribHdr->prefix(generic)),
             addPath ? entry->pathId() : nullptr, entry->attrField(addPath), tab, &ctx);
    return Bufio_Flush(&out);
}

int64_t DumpRib(const Mrthdr *rec, const Mrtribent *entry, void *streamp, const StmOps *ops,
                Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    // Subtype 2 holds IPv6 entries and anything else is read as IPv4. The flag goes to each
    // accessor because the address size moves the fields behind it. asn32 stays false, as this
    // format has 2-byte AS numbers.
    const bool ipv6 = rec->subtype() == 2;
    Jsonctx ctx{};
    ctx.hasPeer = true;
    ctx.type = "TABLE_DUMP";
    ctx.seconds = rec->timestamp();
    ctx.hasOriginated = true;
    ctx.originated = entry->originatedTime(ipv6);
    ctx.peerAs = entry->peerAs(ipv6);
    SetPeer(&ctx, ipv6, entry->peerAddr(ipv6));
    RawPrefix pfx;
    // Width and address lie apart in this record, so a RawPrefix is put together for RibEntry. The
    // full address is copied whatever the width, which RibEntry checks afterwards.
    pfx.width = uint8_t(entry->width(ipv6));
    std::memcpy(pfx.bytes, entry->prefix(), Mrtribent::AddrSize(ipv6));
    RibEntry(&out, ipv6 ? AFI_IP6 : AFI_IP, &pfx, nullptr, entry->attrField(ipv6), tab, &ctx);
    return Bufio_Flush(&out);
}

int64_t DumpBgp4mp(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    const unsigned subtype = rec->subtype();
    const bool as4 = Bgp_IsBgp4mpAs4(subtype);
    Jsonctx ctx{};
    ctx.hasPeer = true;
    ctx.asn32 = as4;
    ctx.addPath = Bgp_IsBgp4mpAddPath(subtype);
    ctx.rec = rec;
    ctx.type = rec->type() == MRT_BGP4MP_ET ? "BGP4MP_ET" : "BGP4MP";
    ctx.seconds = rec->timestamp();

    const uint8_t *data = rec->raw + MRT_HDRSIZ;
    size_t n = rec->length();
    if (rec->type() == MRT_BGP4MP_ET) {
        if (n < 4) {
            Corrupted(&out, &ctx, "message");
            return Bufio_Flush(&out);
        }
        // A field of a second or more is damage (the BGP4MP accessors
        // refuse it): it never adds to the seconds.
        const uint32_t micro = Ld32be(data);
        ctx.micro = micro < 1000000 ? micro : 0;
        // Data and length move together past the microseconds, so the code below sees the same
        // layout for both record types.
        data += 4;
        n -= 4;
    }
    const auto *hdr = reinterpret_cast<const Bgp4mphdr *>(data);
    const size_t fixed = as4 ? 12 : 8;
    // The family is read only once the fixed part is known to be there; a shorter record counts as
    // IPv4 and then fails the size test below. With 4-byte AS numbers the header takes 12 + 8 = 20
    // bytes for IPv4 and 12 + 32 = 44 for IPv6, otherwise 16 and 40.
    const bool ipv6 = n >= fixed && hdr->afi(as4) != 1;
    const size_t hdrSize = fixed + (ipv6 ? 32 : 8);
    if (n < hdrSize) {
        Corrupted(&out, &ctx, "message");
        return Bufio_Flush(&out);
    }
    ctx.peerAs = hdr->peerAs(as4);
    SetPeer(&ctx, ipv6, hdr->peerAddr(as4));
    const uint8_t *rest = data + hdrSize;
    if (Bgp_IsBgp4mpStateChange(subtype)) {
        if (n - hdrSize < 4)
            Corrupted(&out, &ctx, "state");
        else
            StateChange(&out, &ctx, Ld16be(rest), Ld16be(rest + 2));
    } else if (Bgp_IsBgp4mpMessage(subtype)) {
        // Zero stands for a header that failed the check. Any other result is the message length,
        // from which the header size is taken to get the body.
        const size_t len = Bgp_CheckMsgHdr(rest, n - hdrSize, true);
        if (len == 0)
            Corrupted(&out, &ctx, "message");
        else
            DumpMsgBody(&out, rest[18], rest + BGP_HDRSIZ, len - BGP_HDRSIZ, tab, &ctx);
    } else {
        Open(&out, &ctx, "unknown_record");
        Lit(&out, ",\"subtype\":");
        Num(&out, subtype);
        Close(&out, &ctx);
    }
    return Bufio_Flush(&out);
}

int64_t DumpZebra(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    Bufio out;
    Bufio_Init(&out, streamp, ops);
    Jsonctx ctx{};
    ctx.hasPeer = true;
    ctx.type = "BGP";
    ctx.seconds = rec->timestamp();
    const auto *hdr = reinterpret_cast<const Zebrahdr *>(rec->raw + MRT_HDRSIZ);
    const size_t n = rec->length();
    const unsigned subtype = rec->subtype();
    const uint8_t type = Bgp_ZebraMsgType(subtype);
    // Bytes needed before the fields are read: 6 for peer AS and address, 10 with the two states,
    // 12 up to where a message body begins.
    const size_t need = type ? 12 : subtype == ZEBRA_STATE_CHANGE ? 10 : 6;
    if (n < need) {
        // The peer can't be read from so short a record, so the object leaves it out, and the time
        // with it.
        ctx.hasPeer = false;
        Corrupted(&out, &ctx, "message");
        return Bufio_Flush(&out);
    }
    ctx.peerAs = hdr->peerAs();
    SetPeer(&ctx, false, hdr->peerAddr());
    if (subtype == ZEBRA_STATE_CHANGE) {
        StateChange(&out, &ctx, hdr->oldState(), hdr->newState());
    } else if (type) {
        // These records store the message without its BGP header: the type comes from the subtype,
        // and the body is all that follows the first 12 bytes.
        DumpMsgBody(&out, type, hdr->bytes() + 12, n - 12, tab, &ctx);
    } else {
        Open(&out, &ctx, "unknown_record");
        Lit(&out, ",\"subtype\":");
        Num(&out, subtype);
        Close(&out, &ctx);
    }
    return Bufio_Flush(&out);
}

// Filled by position, so the order must match the members of Bgpdumpfmt.
constexpr Bgpdumpfmt jsonFmt = {DumpMsg, DumpRibv2, DumpRib, DumpBgp4mp, DumpZebra};

} // namespace

// A const object at namespace scope is private to its file unless declared extern first, so such a
// declaration must be visible here for others to link to it.
const Bgpdumpfmt *const Bgp_JsonFmt = &jsonFmt;
