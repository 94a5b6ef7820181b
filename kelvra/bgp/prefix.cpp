// Prefix decoding, walks and text.
#include "kelvra/bgp/prefix.h"

#include <arpa/inet.h>
#include <cstring>

#include "kelvra/bgp/attribute.h"
#include "kelvra/base/endian.h"
#include "kelvra/base/ip.h"
#include "kelvra/base/numlib.h"
#include "kelvra/sys/err.h"

namespace {

// Any family but AFI_IP6 gets 32, so the result means something only after isSupportedAfi has
// passed, as Bgp_StartPrefixes ensures for iterators.
constexpr unsigned maxWidth(Afi afi) {
    return afi == AFI_IP6 ? 128 : 32;
}

constexpr bool isSupportedAfi(Afi afi) {
    return afi == AFI_IP || afi == AFI_IP6;
}

// Raw 16-bit load: AFIs stay in wire order.
Afi loadAfi(const uint8_t *p) {
    // Copied bytewise because the field may lie at an odd address inside a message.
    Afi v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// A '.' at index 1, 2 or 3 with no NUL before it marks IPv4 text.
bool isIpv4Text(const char *s) {
    for (int i = 0; i < 4 && s[i] != '\0'; i++)
        if (i > 0 && s[i] == '.') return true;
    return false;
}

} // namespace

// Both family checks come before the first store, so a rejected start leaves the iterator as it
// was.
int Bgp_StartPrefixes(Prefixiter *it, Afi afi, Safi safi, const void *data, size_t nbytes,
                      int isAddPath) {
    if (!isSupportedAfi(afi)) [[unlikely]]
        return Bgp_SetErrStat(BGP_EAFIUNSUP);
    if (safi != SAFI_UNICAST && safi != SAFI_MULTICAST) [[unlikely]]
        return Bgp_SetErrStat(BGP_ESAFIUNSUP);

    it->afi = afi;
    it->safi = safi;
    // Reduced to 0 or 1 because the field is one byte: a plain store of 256 would become 0.
    it->isAddPath = isAddPath ? 1 : 0;
    it->base = static_cast<const uint8_t *>(data);
    it->cur = it->base;
    it->lim = it->base + nbytes;
    return Bgp_SetErrStat(BGP_ENOERR);
}

const void *Bgp_NextPrefix(Prefixiter *it) {
    if (it->cur >= it->lim) {
        Bgp_SetErrStat(BGP_ENOERR);
        return nullptr;
    }
    const size_t avail = size_t(it->lim - it->cur);
    // The width is the last header byte, after the four identifier bytes if there are any.
    const size_t hdr = it->isAddPath ? 5 : 1;
    if (avail < hdr) [[unlikely]] {
        Bgp_SetErrStat(BGP_ETRUNCPFX);
        return nullptr;
    }
    const unsigned width = it->cur[hdr - 1];
    // This bound keeps PfxLen(width) within 16, which the copy into pfx.bytes in Bgp_NextMpPrefix
    // relies on.
    if (width > maxWidth(it->afi)) [[unlikely]] {
        Bgp_SetErrStat(BGP_EBADPFXWIDTH);
        return nullptr;
    }
    // Width 20 without an identifier takes 1 + 3 = 4 bytes; width 0 takes the width byte alone.
    const size_t size = hdr + PfxLen(width);
    if (avail < size) [[unlikely]] {
        Bgp_SetErrStat(BGP_ETRUNCPFX);
        return nullptr;
    }
    const uint8_t *p = it->cur;
    it->cur += size;
    Bgp_SetErrStat(BGP_ENOERR);
    return p;
}

// The loop goes round again only after switching to the routes of `nextAttr`, so one call can
// cross from the first run into the second, even when either is empty.
Prefix *Bgp_NextMpPrefix(Prefixiter *it) {
    for (;;) {
        if (const auto *p = static_cast<const uint8_t *>(Bgp_NextPrefix(it))) {
            Prefix &pfx = it->pfx;
            pfx.afi = it->afi;
            pfx.safi = it->safi;
            if (it->isAddPath) {
                pfx.isAddPath = 1;
                std::memcpy(&pfx.pathId, p, sizeof(pfx.pathId));
                p += 4;
            } else {
                pfx.isAddPath = 0;
                pfx.pathId = 0;
            }
            pfx.width = p[0];
            // The record is reused, so bytes past PfxLen(width) may still hold those of an earlier
            // prefix.
            std::memcpy(pfx.bytes, p + 1, PfxLen(p[0]));
            return &pfx;
        }
        // Null from Bgp_NextPrefix means either end of run or bad data; only the status tells them
        // apart, and a damaged run must not continue into the attribute.
        if (bgp_errStat.code != BGP_ENOERR || !it->nextAttr) return nullptr;

        const auto *attr = static_cast<const Bgpattr *>(it->nextAttr);
        const uint8_t *family = Bgp_GetMpFamily(attr);
        if (!family) return nullptr;
        size_t nbytes = 0;
        const uint8_t *routes = Bgp_GetMpRoutes(attr, &nbytes);
        if (!routes) return nullptr;
        // The new run takes its family from the attribute but keeps the identifier setting of the
        // first run.
        if (Bgp_StartPrefixes(it, loadAfi(family), family[2], routes, nbytes, it->isAddPath) != 0)
            return nullptr;
        // Without this the end of the attribute's routes would start the same routes over,
        // endlessly.
        it->nextAttr = nullptr;
    }
}

char *Bgp_PrefixToString(Afi afi, const RawPrefix *pfx, char *dest) {
    if (!isSupportedAfi(afi)) return nullptr;

    // The width is trusted to fit the family; the copy is still bounded by
    // the address size so a bad one cannot write past it.
    const size_t n = PfxLen(pfx->width);
    char *p;
    if (afi == AFI_IP6) {
        Ipv6adr adr{};
        std::memcpy(adr.bytes, pfx->bytes, n < 16 ? n : 16);
        p = Ipv6_AdrToString(&adr, dest);
    } else {
        // Byte by byte without a loop: a copy of variable size would be a
        // library call on every line.
        Ipv4adr v4{};
        const uint8_t *b = pfx->bytes;
        switch (n < 4 ? n : 4) {
        case 4:
            v4.bytes[3] = b[3];
            [[fallthrough]];
        case 3:
            v4.bytes[2] = b[2];
            [[fallthrough]];
        case 2:
            v4.bytes[1] = b[1];
            [[fallthrough]];
        case 1:
            v4.bytes[0] = b[0];
            break;
        default:
            break;
        }
        p = Ipv4_AdrToString(&v4, dest);
    }
    *p++ = '/';
    return Utoa(pfx->width, p);
}

char *Bgp_ApPrefixToString(Afi afi, const ApRawPrefix *pfx, char *dest) {
    // Checked here too, since the identifier is written before Bgp_PrefixToString makes its own
    // check.
    if (!isSupportedAfi(afi)) return nullptr;

    const auto *raw = reinterpret_cast<const uint8_t *>(pfx);
    char *p = Utoa(Ld32be(raw), dest);
    *p++ = ' ';
    return Bgp_PrefixToString(afi, reinterpret_cast<const RawPrefix *>(raw + 4), p);
}

int Bgp_StringToPrefix(const char *s, Prefix *dest) {
    // Longer than any address text: such input is rejected outright.
    char adrText[64];
    const char *slash = std::strchr(s, '/');
    const size_t adrLen = slash ? size_t(slash - s) : std::strlen(s);
    // Equality is refused as well, to keep room for the NUL.
    if (adrLen >= sizeof(adrText)) return -1;
    std::memcpy(adrText, s, adrLen);
    adrText[adrLen] = '\0';

    const bool v4 = isIpv4Text(adrText);
    uint8_t adr[16];
    if (inet_pton(v4 ? AF_INET : AF_INET6, adrText, adr) != 1) return -1;

    const unsigned max = v4 ? 32 : 128;
    unsigned width = max;
    if (slash) {
        const char *w = slash + 1;
        // A lone '+' would parse as width 0 and match everything.
        const char *digit = *w == '+' ? w + 1 : w;
        if (*digit < '0' || *digit > '9') return -1;
        char *end;
        int err;
        width = Atou(w, &end, 10, &err);
        if (err != NUMERR_OK || *end != '\0') return -1;
        if (width > max) return -1;
    }

    // Nothing is stored until all checks have passed, so malformed text leaves `dest` untouched.
    dest->isAddPath = 0;
    dest->afi = v4 ? AFI_IP : AFI_IP6;
    dest->width = static_cast<uint8_t>(width);
    std::memcpy(dest->bytes, adr, PfxLen(width));
    return 0;
}
