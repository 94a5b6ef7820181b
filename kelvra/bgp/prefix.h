// Network prefixes as they lie in BGP data (RawPrefix, ApRawPrefix with an
// ADD_PATH identifier) and decoded (Prefix); the zero-copy walk over a run
// of encoded prefixes (Prefixiter), continued into a pending MP_REACH_NLRI or
// MP_UNREACH_NLRI; prefix text in both directions.
// Iterators own nothing: the walked buffer must outlive the walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/base/endian.h"

// AFIs are held everywhere in wire byte order, so a field read from a
// message compares with the constants below without swapping.
using Afi = uint16_t;
using Safi = uint8_t;

constexpr Afi Bgp_WireAfi(uint16_t host) {
    return Hton16(host);
}

inline constexpr Afi AFI_IP = Bgp_WireAfi(1);
inline constexpr Afi AFI_IP6 = Bgp_WireAfi(2);

inline constexpr Safi SAFI_UNICAST = 1;
inline constexpr Safi SAFI_MULTICAST = 2;

// Longest prefix text with the NUL ("ffff:...:ffff/128"), and with a path
// identifier in front of it ("4294967295 ").
inline constexpr size_t PFX_STRLEN = 44;
inline constexpr size_t APPFX_STRLEN = PFX_STRLEN + 11;

// Address bytes that follow the width byte of an encoded prefix.
constexpr size_t PfxLen(unsigned width) {
    return (width + 7) / 8;
}

#pragma pack(push, 1)

// Width byte, then PfxLen(width) leading address bytes; bits beyond the width
// in the last byte are carried as they are. Wire data holds only the bytes the
// width asks for: never read past them.
struct RawPrefix {
    uint8_t width;
    uint8_t bytes[16];
};

// RawPrefix preceded by a big-endian path identifier.
struct ApRawPrefix {
    uint32_t pathId; // wire order
    uint8_t width;
    uint8_t bytes[16];
};

// Decoded prefix. Packed so that from `pathId` on it is an ApRawPrefix and
// from `width` on a RawPrefix; use PfxRaw()/PfxApRaw() to view it so.
struct Prefix {
    uint8_t isAddPath; // 1 when pathId is meaningful
    Afi afi;           // wire order
    Safi safi;
    uint32_t pathId; // wire order, 0 without ADD_PATH
    uint8_t width;
    uint8_t bytes[16]; // only the first PfxLen(width) are defined
};

#pragma pack(pop)

static_assert(sizeof(RawPrefix) == 17 && sizeof(ApRawPrefix) == 21 && sizeof(Prefix) == 25);
static_assert(offsetof(Prefix, width) - offsetof(Prefix, pathId) == offsetof(ApRawPrefix, width));

inline RawPrefix *PfxRaw(Prefix *p) {
    return reinterpret_cast<RawPrefix *>(reinterpret_cast<uint8_t *>(p) + offsetof(Prefix, width));
}
inline const RawPrefix *PfxRaw(const Prefix *p) {
    return reinterpret_cast<const RawPrefix *>(reinterpret_cast<const uint8_t *>(p) +
                                               offsetof(Prefix, width));
}
inline ApRawPrefix *PfxApRaw(Prefix *p) {
    return reinterpret_cast<ApRawPrefix *>(reinterpret_cast<uint8_t *>(p) +
                                           offsetof(Prefix, pathId));
}
inline const ApRawPrefix *PfxApRaw(const Prefix *p) {
    return reinterpret_cast<const ApRawPrefix *>(reinterpret_cast<const uint8_t *>(p) +
                                                 offsetof(Prefix, pathId));
}

struct Prefixiter {
    Afi afi; // wire order, family of every prefix of the current run
    Safi safi;
    uint8_t isAddPath; // every prefix of the run starts with a path identifier
    const uint8_t *base;
    const uint8_t *lim;
    const uint8_t *cur;
    // MP_REACH_NLRI or MP_UNREACH_NLRI attribute header whose routes follow
    // the current run, or null.
    const void *nextAttr;
    Prefix pfx; // filled by Bgp_NextMpPrefix
};

// Starts a walk over `nbytes` of encoded prefixes at `data`; leaves
// `nextAttr` and `pfx` alone. 0, or -1 with BGP_EAFIUNSUP / BGP_ESAFIUNSUP.
int Bgp_StartPrefixes(Prefixiter *it, Afi afi, Safi safi, const void *data, size_t nbytes,
                      int isAddPath);

// Next encoded prefix of the run (a RawPrefix, or an ApRawPrefix when the
// iterator's isAddPath is set), or null: end of run with BGP_ENOERR, or
// BGP_ETRUNCPFX / BGP_EBADPFXWIDTH without advancing.
const void *Bgp_NextPrefix(Prefixiter *it);

// Next prefix decoded into it->pfx, moving on once into the routes of
// `nextAttr` after the run; null at the end (BGP_ENOERR) or on failure.
Prefix *Bgp_NextMpPrefix(Prefixiter *it);

// "addr/width"; null with nothing written for an unsupported AFI. Host bits
// beyond the width are printed as they are. `dest` needs PFX_STRLEN bytes.
char *Bgp_PrefixToString(Afi afi, const RawPrefix *pfx, char *dest);
// "pathid addr/width"; `dest` needs APPFX_STRLEN bytes.
char *Bgp_ApPrefixToString(Afi afi, const ApRawPrefix *pfx, char *dest);

// "addr" or "addr/width"; 0, or -1 on malformed text. Writes isAddPath, afi,
// width and PfxLen(width) address bytes of `dest`, nothing else.
int Bgp_StringToPrefix(const char *s, Prefix *dest);
