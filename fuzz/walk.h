// Shared by the fuzz targets: reads a loaded BGP message through every
// accessor and walk the library offers, touching every byte each one hands
// out, so that the sanitizers see any pointer that leaves the message.
// Walks that stop advancing trap instead of hanging: no walk may return
// more items than the message has bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/dump.h"
#include "kelvra/bgp/dump_tessel.h"
#include "kelvra/bgp/parameters.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/err.h"

namespace fuzzwalk {

inline volatile uint8_t sink;

inline void Touch(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++) acc ^= b[i];
    sink = sink ^ acc;
}

// Output that goes nowhere; it refuses NUL bytes and remembers the last
// byte, so that a print operation can be checked to write text that ends
// with a complete line.
struct Discard {
    size_t total = 0;
    uint8_t last = 0;
};
inline int64_t DiscardWrite(void *streamp, const void *buf, size_t n) {
    auto *d = static_cast<Discard *>(streamp);
    Touch(buf, n);
    if (std::memchr(buf, 0, n)) __builtin_trap(); // text only
    if (n > 0) d->last = static_cast<const uint8_t *>(buf)[n - 1];
    d->total += n;
    return int64_t(n);
}
inline constexpr StmOps discardOps = {nullptr, DiscardWrite, nullptr, nullptr, nullptr, nullptr};

// Runs one print operation into a Discard and checks what it returned.
template <class Print> void Printed(Print print) {
    Discard d;
    int64_t r = print(&d);
    if (d.total > 0 && d.last != '\n') __builtin_trap();
    if (r < 0) __builtin_trap();
}

// Counts the steps of one walk against the size of what it walks.
struct Bound {
    size_t left;
    void Step() {
        if (left-- == 0) __builtin_trap();
    }
};

inline size_t MsgSize(const Bgpmsg *msg) {
    return size_t(msg->buf[16]) << 8 | msg->buf[17];
}

inline void Prefixes(Prefixiter *it, size_t limit, bool decoded) {
    Bound b{limit};
    char text[APPFX_STRLEN];
    if (decoded) {
        while (Prefix *p = Bgp_NextMpPrefix(it)) {
            b.Step();
            Touch(p->bytes, PfxLen(p->width) > 16 ? 16 : PfxLen(p->width));
            if (p->isAddPath)
                Bgp_ApPrefixToString(p->afi, PfxApRaw(p), text);
            else
                Bgp_PrefixToString(p->afi, PfxRaw(p), text);
        }
        return;
    }
    while (const void *raw = Bgp_NextPrefix(it)) {
        b.Step();
        const auto *bytes = static_cast<const uint8_t *>(raw);
        if (it->isAddPath) Touch(bytes, 4), bytes += 4;
        const auto *rp = reinterpret_cast<const RawPrefix *>(bytes);
        Touch(rp, 1 + PfxLen(rp->width));
        Bgp_PrefixToString(it->afi, rp, text);
    }
}

inline void Open(Bgpmsg *msg) {
    if (!Bgp_GetMsgOpen(msg)) return;
    size_t limit = MsgSize(msg);
    Bgpparmiter pi;
    if (Bgp_StartMsgParms(&pi, msg) == 0) {
        Bound b{limit};
        while (const uint8_t *p = Bgp_NextParm(&pi)) {
            b.Step();
            Touch(Bgp_ParmValue(p), Bgp_ParmLength(p));
        }
    }
    Bgpcapiter ci;
    if (Bgp_StartMsgCaps(&ci, msg) == 0) {
        Bound b{limit};
        while (const uint8_t *c = Bgp_NextCap(&ci)) {
            b.Step();
            Touch(Bgp_CapValue(c), Bgp_CapLength(c));
        }
    }
}

inline void Communities(const Bgpattr *attr, size_t limit) {
    if (!attr) return;
    Communityiter it;
    if (Bgp_StartCommunity(&it, attr) != 0) return;
    Bound b{limit};
    if (attr->code == BGP_ATTR_COMMUNITY)
        while (const uint8_t *v = Bgp_NextCommunity(&it)) b.Step(), Touch(v, BGP_COMMUNITY_SIZE);
    else if (attr->code == BGP_ATTR_EXTENDED_COMMUNITY)
        while (const uint8_t *v = Bgp_NextExtendedCommunity(&it))
            b.Step(), Touch(v, BGP_EXTCOMMUNITY_SIZE);
    else
        while (const uint8_t *v = Bgp_NextLargeCommunity(&it))
            b.Step(), Touch(v, BGP_LARGECOMMUNITY_SIZE);
}

inline void Segments(const Bgpattr *attr, bool as4Path, bool asn32, size_t limit) {
    if (!attr) return;
    Assegiter it;
    int rc = as4Path ? Bgp_StartAs4Segments(&it, attr) : Bgp_StartAsSegments(&it, attr, asn32);
    if (rc != 0) return;
    Bound b{limit};
    size_t width = it.asn32 ? 4 : 2;
    while (const uint8_t *seg = Bgp_NextAsSegment(&it)) {
        b.Step();
        Touch(seg, 2 + seg[1] * width);
    }
}

// Every attribute accessor, in an order that leaves the offset cache cold
// for the first lookups and warm for the later ones.
inline void Attributes(Bgpmsg *msg) {
    size_t limit = MsgSize(msg);
    bool asn32 = msg->flags & BGPF_AS4;

    static constexpr uint8_t codes[] = {
        BGP_ATTR_LARGE_COMMUNITY,    BGP_ATTR_ORIGIN,           BGP_ATTR_AS_PATH,
        BGP_ATTR_NEXT_HOP,           BGP_ATTR_ATOMIC_AGGREGATE, BGP_ATTR_AGGREGATOR,
        BGP_ATTR_COMMUNITY,          BGP_ATTR_MP_REACH_NLRI,    BGP_ATTR_MP_UNREACH_NLRI,
        BGP_ATTR_EXTENDED_COMMUNITY, BGP_ATTR_AS4_PATH,         BGP_ATTR_AS4_AGGREGATOR,
        BGP_ATTR_LOCAL_PREF,         BGP_ATTR_MULTI_EXIT_DISC,
    };
    for (int round = 0; round < 2; round++) {
        for (uint8_t code : codes) {
            const Bgpattr *a = Bgp_GetMsgAttribute(msg, code);
            if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) continue;
            // The cached answer is the one a walk without the cache gives.
            const uint8_t *section = Bgp_GetUpdateAttributes(msg->buf);
            if (section && Bgp_GetUpdateAttribute(section, code, nullptr) != a) __builtin_trap();
            if (!a) continue;
            if (a->code != code) __builtin_trap();
            Touch(Bgp_AttrData(a), Bgp_AttrLen(a));
        }
    }

    Attriter ai;
    if (Bgp_StartMsgAttributes(&ai, msg) == 0) {
        Bound b{limit};
        while (const Bgpattr *a = Bgp_NextAttribute(&ai)) {
            b.Step();
            Touch(Bgp_AttrData(a), Bgp_AttrLen(a));
            size_t n;
            if (a->code == BGP_ATTR_MP_REACH_NLRI || a->code == BGP_ATTR_MP_UNREACH_NLRI) {
                if (const uint8_t *f = Bgp_GetMpFamily(a)) Touch(f, 3);
                if (const uint8_t *r = Bgp_GetMpRoutes(a, &n)) Touch(r, n);
                if (const uint8_t *h = Bgp_GetMpNextHop(a, &n)) Touch(h, n);
            }
        }
    }

    Communities(Bgp_GetMsgAttribute(msg, BGP_ATTR_COMMUNITY), limit);
    Communities(Bgp_GetMsgAttribute(msg, BGP_ATTR_EXTENDED_COMMUNITY), limit);
    Communities(Bgp_GetMsgAttribute(msg, BGP_ATTR_LARGE_COMMUNITY), limit);
    Segments(Bgp_GetMsgAttribute(msg, BGP_ATTR_AS_PATH), false, asn32, limit);
    Segments(Bgp_GetMsgAttribute(msg, BGP_ATTR_AS4_PATH), true, true, limit);

    Nexthopiter nh;
    if (Bgp_StartAllMsgNextHops(&nh, msg) == 0) {
        Bound b{limit};
        while (Ipadr *a = Bgp_NextNextHop(&nh)) b.Step(), Touch(a, sizeof(*a));
    }

    Aspathiter ap;
    if (Bgp_StartMsgRealAsPath(&ap, msg) == 0) {
        Bound b{limit};
        while (Bgp_NextAsPath(&ap) != ASN_NONE) b.Step();
    }
    int aggr32 = asn32;
    if (const Bgpattr *ag = Bgp_GetRealMsgAggregator(msg, &aggr32))
        Touch(Bgp_AttrData(ag), Bgp_AttrLen(ag));
}

inline void Update(Bgpmsg *msg) {
    if (!Bgp_GetMsgUpdate(msg)) return;
    size_t limit = MsgSize(msg), n;
    if (const uint8_t *w = Bgp_GetUpdateWithdrawn(msg->buf)) Touch(w, 2);
    if (const uint8_t *a = Bgp_GetUpdateAttributes(msg->buf)) Touch(a, 2);
    if (const uint8_t *r = Bgp_GetUpdateNlri(msg->buf, &n)) Touch(r, n);

    Prefixiter it;
    if (Bgp_StartMsgWithdrawn(&it, msg) == 0) Prefixes(&it, limit, false);
    if (Bgp_StartMsgNlri(&it, msg) == 0) Prefixes(&it, limit, false);
    Attributes(msg);
    if (Bgp_StartAllMsgWithdrawn(&it, msg) == 0) Prefixes(&it, limit, true);
    if (Bgp_StartAllMsgNlri(&it, msg) == 0) Prefixes(&it, limit, true);
}

// The whole message: typed access, then both text formats.
inline void Message(Bgpmsg *msg) {
    Open(msg);
    if (const uint8_t *n = Bgp_GetNotification(msg)) Touch(n, MsgSize(msg));
    Update(msg);
    unsigned flags = msg->flags & (BGPF_AS4 | BGPF_ADDPATH);
    for (const Bgpdumpfmt *fmt : {Bgp_TesselFmt, Bgp_TesselFmtWc})
        Printed([&](Discard *d) {
            return fmt->DumpMsg(msg->buf, flags, d, &discardOps, msg->attrOffs);
        });
}

} // namespace fuzzwalk
