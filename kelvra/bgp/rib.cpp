// RIB entry to UPDATE rebuild.
//
// The message is written in one pass into a 4096-byte buffer that grows
// once, to 65535 bytes, when the caller allows extended messages, and is
// shrunk to its final length at the end: at most three allocator calls,
// all at the top of the arena with the tools' allocator. Attributes are
// copied in the entry's order except the multiprotocol ones:
//   - MP_REACH_NLRI becomes the full UPDATE form (AFI, SAFI, next hop,
//     reserved byte, the entry's prefix) whether the entry held the
//     abbreviated RIB form or the full one;
//   - MP_UNREACH_NLRI is kept, cut down to its AFI and SAFI, or dropped,
//     as the caller asks;
//   - an IPv6 entry without MP_REACH_NLRI of its family gets one with an
//     empty next hop, last.
// What cannot be read is left as the printer finds it, unreported: an
// MP_REACH_NLRI whose next hop cannot be read gets an empty one, an
// MP_UNREACH_NLRI without a family is copied as it is, and with extended
// messages an attribute that would take the message past its largest size
// is left out, so that every entry that can be printed can be filtered.
// The attribute offset table is filled as attributes are written, so the
// message needs no lookup walk afterwards. The same code, with every write
// and allocation left out, checks an entry without building it.
#include "kelvra/bgp/rib.h"

#include <cstring>

#include "kelvra/bgp/attribute.h"
#include "kelvra/base/endian.h"
#include "kelvra/base/mem.h"
#include "kelvra/sys/err.h"

namespace {

constexpr size_t ATTRS_OFF = 23; // first attribute byte of the message
constexpr size_t FIRST_BUFSIZ = BGP_MAXMSGSIZ;
constexpr size_t MAX_PFXSIZ = 4 + 1 + 16; // path identifier, width, IPv6 address
// The most written after the list: the prefix, in an MP_REACH_NLRI with an
// empty next hop for an IPv6 entry that has none.
constexpr size_t MAX_TAILSIZ = 3 + 5 + MAX_PFXSIZ;

// `Write` false: only positions are kept (the check of an entry).
template <bool Write> struct Builder {
    Bgpmsg *msg;
    const MemOps *mem;
    uint8_t *buf;
    size_t cap;
    size_t pos;
    unsigned flags;
    unsigned shape; // BGP_RIBSHAPE_*
    bool failed;
    uint16_t *offs = nullptr; // the check's offsets in the list, when asked
    bool repeats = false;     // the check met a repeated attribute
};

// Attribute offsets are 16-bit; every slot starts out absent.
template <bool Write> void recordSlot(Builder<Write> &b, uint8_t code, size_t at) {
    if (code == BGP_ATTR_MP_REACH_NLRI) b.shape |= BGP_RIBSHAPE_MPREACH;
    if (code == BGP_ATTR_MP_UNREACH_NLRI) b.shape |= BGP_RIBSHAPE_MPUNREACH;
    if constexpr (Write) {
        int slot = bgp_attrTabIdx[code];
        if (slot >= 0) b.msg->attrOffs[slot] = uint16_t(at - ATTRS_OFF);
    }
}

} // namespace

// Makes room for `extra` more bytes at the write position.
template <bool Write> static int Bgp_EnsureMsgBuffer(Builder<Write> &b, size_t extra) {
    size_t need = b.pos + extra;
    if (need <= b.cap) [[likely]]
        return 0;
    if (need > BGP_EXTMAXMSGSIZ || !(b.flags & BGPF_EXTMSG)) return Bgp_SetErrStat(BGP_EOVRSIZ);
    if constexpr (Write) {
        auto *grown = static_cast<uint8_t *>(b.mem->Alloc(b.msg->allocp, BGP_EXTMAXMSGSIZ, b.buf));
        if (!grown) return Bgp_SetErrStat(BGP_ENOMEM);
        b.buf = grown;
    }
    b.cap = BGP_EXTMAXMSGSIZ;
    return 0;
}

namespace {

// Whether `extra` more bytes fit in front of the most that is written after
// the list. Only extended messages leave attributes out: a caller that
// asks for standard messages gets BGP_EOVRSIZ for a longer one.
template <bool Write> bool LeavesOut(const Builder<Write> &b, size_t extra) {
    return (b.flags & BGPF_EXTMSG) && b.pos + extra + MAX_TAILSIZ > BGP_EXTMAXMSGSIZ;
}

// Appends the entry's prefix in the message's encoding.
// Prefix lays out pathId, width and bytes exactly as ApRawPrefix.
template <bool Write> void putPrefix(Builder<Write> &b, const Prefix *pfx, bool addPath) {
    size_t n = 1 + PfxLen(pfx->width);
    if constexpr (Write) {
        if (addPath)
            std::memcpy(b.buf + b.pos, PfxApRaw(pfx), 4 + n);
        else
            std::memcpy(b.buf + b.pos, PfxRaw(pfx), n);
    }
    b.pos += n + (addPath ? 4 : 0);
}

// Writes an MP_REACH_NLRI in UPDATE form: afi (wire order), safi, the next
// hop and the prefix. The extended-length bit follows the new data length.
// 1, with nothing written, when it is left out for its size; never the
// `last` one, for which the list keeps room.
template <bool Write>
int putMpReach(Builder<Write> &b, uint8_t entryFlags, const uint8_t *afi, uint8_t safi,
               size_t nhLen, const uint8_t *nh, const Prefix *pfx, bool addPath, size_t pfxSize,
               bool last = false) {
    size_t d = 5 + nhLen + pfxSize;
    bool ext = d >= 256;
    if (!last && LeavesOut(b, (ext ? 4 : 3) + d)) return 1;
    if (Bgp_EnsureMsgBuffer(b, (ext ? 4 : 3) + d)) return -1;
    recordSlot(b, BGP_ATTR_MP_REACH_NLRI, b.pos);
    if constexpr (!Write) {
        b.pos += (ext ? 4 : 3) + d;
        return 0;
    }
    uint8_t *p = b.buf + b.pos;
    *p++ = uint8_t((entryFlags & ~BGP_ATTRF_EXTENDED) | (ext ? BGP_ATTRF_EXTENDED : 0));
    *p++ = BGP_ATTR_MP_REACH_NLRI;
    if (ext) *p++ = uint8_t(d >> 8);
    *p++ = uint8_t(d);
    std::memcpy(p, afi, 2);
    p[2] = safi;
    p[3] = uint8_t(nhLen);
    std::memmove(p + 4, nh, nhLen);
    p[4 + nhLen] = 0;
    b.pos = size_t(p + 5 + nhLen - b.buf);
    putPrefix(b, pfx, addPath);
    return 0;
}

template <bool Write> int copyAttr(Builder<Write> &b, const Bgpattr *attr) {
    size_t size = Bgp_AttrHdrSize(attr) + Bgp_AttrLen(attr);
    if (LeavesOut(b, size)) return 0;
    if (Bgp_EnsureMsgBuffer(b, size)) return -1;
    recordSlot(b, attr->code, b.pos);
    if constexpr (Write) std::memcpy(b.buf + b.pos, attr, size);
    b.pos += size;
    return 0;
}

} // namespace

namespace {

// Most entries hold neither a multiprotocol attribute nor a duplicate: their
// list is copied whole after one pass that checks it and records the
// offsets. False for any other list, which the attribute walk then copies
// one by one.
// `Offs`: the check records the offsets and notes repeats in `b`.
template <bool Write, bool Offs = false>
bool CopyPlainList(Builder<Write> &b, const void *attrField) {
    const auto *field = static_cast<const uint8_t *>(attrField);
    const uint8_t *base = field + 2;
    const size_t total = Ld16be(field);
    // Near the limit the attribute walk decides what fits (repeats do not
    // count in the message); the copy decides before it records offsets.
    const size_t limit = (b.flags & BGPF_EXTMSG) ? BGP_EXTMAXMSGSIZ : FIRST_BUFSIZ;
    if constexpr (Write) {
        if (b.pos + total + MAX_TAILSIZ > limit) return false;
    }
    [[maybe_unused]] uint64_t seen[4] = {};
    for (size_t off = 0; off < total;) {
        const size_t avail = total - off;
        if (avail < 3) return false;
        const uint8_t *a = base + off;
        const size_t hdr = (a[0] & BGP_ATTRF_EXTENDED) ? 4 : 3;
        if (avail < hdr) return false;
        const size_t len = hdr == 4 ? Ld16be(a + 2) : a[2];
        if (avail - hdr < len) return false;
        const uint8_t code = a[1];
        if (code == BGP_ATTR_MP_REACH_NLRI || code == BGP_ATTR_MP_UNREACH_NLRI) return false;
        // A repeated attribute is left out of the message: no copy in one
        // piece then. The check only notes it.
        [[maybe_unused]] const uint64_t bit = uint64_t(1) << (code & 63);
        if constexpr (Offs) {
            const bool repeated = (seen[code >> 6] & bit) != 0;
            seen[code >> 6] |= bit;
            b.repeats |= repeated;
            if (const int slot = bgp_attrTabIdx[code]; slot >= 0 && !repeated)
                b.offs[slot] = uint16_t(off);
        } else if constexpr (Write) {
            if (seen[code >> 6] & bit) return false;
            seen[code >> 6] |= bit;
            // Every attribute up to one that stops this lies at the same
            // place in the message the attribute walk then writes.
            recordSlot(b, code, b.pos + off);
        }
        off += hdr + len;
    }
    if constexpr (!Write) {
        if (b.pos + total + MAX_TAILSIZ > limit) return false;
    }
    if (Bgp_EnsureMsgBuffer(b, total)) {
        b.failed = true;
        return true;
    }
    if constexpr (Write) std::memcpy(b.buf + b.pos, base, total);
    b.pos += total;
    return true;
}

// The rebuild's own faults carry its public name, for the check as well.
int RebuildFault(int code, unsigned line = __builtin_LINE()) {
    return Bgp_SetErrStat(code, Srcpos::current(__builtin_FILE(), "Bgp_RebuildMsgFromRib", line));
}

// `Offs`: the check fills `offs` and tells BGP_RIBSHAPE_PLAIN.
template <bool Write, bool Offs = false>
int Rebuild(const Prefix *pfx, const void *attrField, Bgpmsg *msg, unsigned flags, unsigned *shape,
            uint16_t *offs = nullptr) {
    const Afi afi = pfx->afi;
    const Safi safi = pfx->safi;
    bool ribv2 = flags & BGPF_RIBV2;
    bool addPath = ribv2 && pfx->isAddPath;
    // The prefix is copied by its width: never past its 16 address bytes.
    if (pfx->width > (afi == AFI_IP ? 32 : 128)) return RebuildFault(BGP_EBADPFXWIDTH);
    size_t pfxSize = 1 + PfxLen(pfx->width) + (addPath ? 4 : 0);

    Builder<Write> b{msg, nullptr, nullptr, FIRST_BUFSIZ, ATTRS_OFF, flags, 0, false};
    if constexpr (Write) {
        b.mem = Mem_Ops(msg->memOps);
        b.buf = static_cast<uint8_t *>(b.mem->Alloc(msg->allocp, FIRST_BUFSIZ, nullptr));
        if (!b.buf) {
            msg->buf = nullptr;
            msg->flags = 0;
            return RebuildFault(BGP_ENOMEM);
        }
        std::memset(b.buf, 0xFF, BGP_MARKERSIZ);
        b.buf[18] = BGP_UPDATE;
        b.buf[19] = b.buf[20] = 0;
        for (auto &slot : msg->attrOffs) slot = BGP_ATTROFF_ABSENT;
    }

    auto fail = [&] {
        if constexpr (Write) {
            b.mem->Free(msg->allocp, b.buf);
            msg->buf = nullptr;
            msg->flags = 0;
        }
        return -1;
    };

    bool wroteMpReach = false;
    if constexpr (Offs) {
        b.offs = offs;
        for (size_t i = 0; i < BGP_ATTRTAB_LEN; i++) offs[i] = BGP_ATTROFF_ABSENT;
    }
    if (CopyPlainList<Write, Offs>(b, attrField)) {
        if (b.failed) return fail();
        if (Offs && !b.repeats) b.shape |= BGP_RIBSHAPE_PLAIN;
    } else {
        Attriter it;
        Bgp_StartUpdateAttributes(&it, attrField, nullptr);
        // A list damaged part of the way holds the attributes in front of
        // the damage and nothing after it. The damage is the printer's to
        // report, as it is without a rebuild: the walk keeps quiet.
        auto next = [&it] {
            const BgpErrFunc func = bgp_errStat.func;
            bgp_errStat.func = nullptr;
            const Bgpattr *attr = Bgp_NcNextAttribute(&it);
            bgp_errStat.func = func;
            return attr;
        };
        while (const Bgpattr *attr = next()) {
            const uint8_t *data = Bgp_AttrData(attr);
            size_t len = Bgp_AttrLen(attr);
            switch (attr->code) {
            case BGP_ATTR_MP_REACH_NLRI: {
                // A next hop that cannot be read is left empty, as the
                // printer shows it; the route is the entry's all the same.
                size_t nhLen = 0;
                const uint8_t *nh = data;
                const uint8_t *family = reinterpret_cast<const uint8_t *>(&afi);
                uint8_t mpSafi = safi;
                if (ribv2) {
                    if (!(flags & BGPF_STRICTMPREACH) && len >= 5 &&
                        std::memcmp(data, &afi, 2) == 0 && data[2] == safi &&
                        4 + size_t(data[3]) <= len) {
                        nhLen = data[3]; // full UPDATE form
                        nh = data + 4;
                    } else if (len >= 1 && size_t(data[0]) + 1 <= len) {
                        nhLen = data[0]; // abbreviated RIB form
                        nh = data + 1;
                    }
                } else if (len >= 3) {
                    if (std::memcmp(data, &afi, 2) != 0) break; // another family
                    family = data;
                    mpSafi = data[2];
                    if (len >= 4 && 4 + size_t(data[3]) <= len) {
                        nhLen = data[3];
                        nh = data + 4;
                    }
                }
                const int r =
                    putMpReach(b, attr->flags, family, mpSafi, nhLen, nh, pfx, addPath, pfxSize);
                if (r < 0) return fail();
                wroteMpReach = r == 0;
                break;
            }

            case BGP_ATTR_MP_UNREACH_NLRI:
                if (flags & BGPF_STRIPUNREACH) break;
                if ((flags & BGPF_CLEARUNREACH) && len >= 3) {
                    // Without a family it is copied as it is.
                    const uint8_t *family = data;
                    if (LeavesOut(b, 6)) break;
                    if (Bgp_EnsureMsgBuffer(b, 6)) return fail();
                    recordSlot(b, attr->code, b.pos);
                    if constexpr (Write) {
                        uint8_t *p = b.buf + b.pos;
                        p[0] = uint8_t(attr->flags & ~BGP_ATTRF_EXTENDED);
                        p[1] = BGP_ATTR_MP_UNREACH_NLRI;
                        p[2] = 3;
                        std::memcpy(p + 3, family, 3);
                    }
                    b.pos += 6;
                    break;
                }
                if (copyAttr(b, attr)) return fail();
                break;

            default:
                if (copyAttr(b, attr)) return fail();
                break;
            }
        }
        Bgp_SetErrStat(BGP_ENOERR);
    }

    if (!wroteMpReach && afi == AFI_IP6) {
        // Some routers store IPv6 routes with no next hop at all: the prefix
        // still needs MP_REACH_NLRI to be a route, so it gets one with an
        // empty next hop.
        static constexpr uint8_t noNextHop[1] = {};
        if (putMpReach(b, uint8_t(BGP_ATTRF_OPTIONAL), reinterpret_cast<const uint8_t *>(&afi),
                       safi, 0, noNextHop, pfx, addPath, pfxSize, true))
            return fail();
        wroteMpReach = true;
    }
    if constexpr (Write) St16be(b.buf + 21, uint16_t(b.pos - ATTRS_OFF));

    if (!wroteMpReach) {
        if (Bgp_EnsureMsgBuffer(b, pfxSize)) return fail();
        putPrefix(b, pfx, addPath);
    }
    if (shape) *shape = b.shape;

    if constexpr (Write) {
        St16be(b.buf + 16, uint16_t(b.pos));
        if (b.pos < b.cap) {
            if (auto *shrunk = static_cast<uint8_t *>(b.mem->Alloc(msg->allocp, b.pos, b.buf)))
                b.buf = shrunk;
        }
        msg->buf = b.buf;
        msg->flags = uint16_t((flags & BGPF_EXTMSG) | (ribv2 ? unsigned(BGPF_AS4) : 0u) |
                              (addPath ? unsigned(BGPF_ADDPATH) : 0u));
    }
    return Bgp_SetErrStat(BGP_ENOERR);
}

// The check of the common entry in one pass: a list that walks to its end,
// fits, and holds no multiprotocol attribute and no repeat, its offsets
// recorded. False for anything else, which the full check then decides.
bool CheckPlain(const Prefix *pfx, const void *attrField, unsigned flags, unsigned *shape,
                uint16_t *offs) {
    const Afi afi = pfx->afi;
    if (pfx->width > (afi == AFI_IP ? 32 : 128)) return false;
    const auto *field = static_cast<const uint8_t *>(attrField);
    const size_t total = Ld16be(field);
    const size_t limit = (flags & BGPF_EXTMSG) ? BGP_EXTMAXMSGSIZ : FIRST_BUFSIZ;
    if (ATTRS_OFF + total + MAX_TAILSIZ > limit) return false;
    for (size_t i = 0; i < BGP_ATTRTAB_LEN; i++) offs[i] = BGP_ATTROFF_ABSENT;
    const uint8_t *const base = field + 2;
    uint64_t seen[4] = {};
    for (size_t off = 0; off != total;) {
        const uint8_t *a = base + off;
        const size_t avail = total - off;
        if (avail < 3) return false;
        size_t len = a[2], hdr = 3;
        if (a[0] & BGP_ATTRF_EXTENDED) {
            if (avail < 4) return false;
            len = Ld16be(a + 2);
            hdr = 4;
        }
        if (avail - hdr < len) return false;
        const uint8_t code = a[1];
        const uint64_t bit = uint64_t(1) << (code & 63);
        if ((seen[code >> 6] & bit) || code == BGP_ATTR_MP_REACH_NLRI ||
            code == BGP_ATTR_MP_UNREACH_NLRI)
            return false;
        seen[code >> 6] |= bit;
        if (const int slot = bgp_attrTabIdx[code]; slot >= 0) offs[slot] = uint16_t(off);
        off += hdr + len;
    }
    // An IPv6 route without MP_REACH_NLRI gets one.
    if (shape) *shape = BGP_RIBSHAPE_PLAIN | (afi == AFI_IP6 ? BGP_RIBSHAPE_MPREACH : 0u);
    Bgp_SetErrStat(BGP_ENOERR);
    return true;
}

} // namespace

int Bgp_RebuildMsgFromRib(const Prefix *pfx, const void *attrField, Bgpmsg *msg, unsigned flags) {
    return Rebuild<true>(pfx, attrField, msg, flags, nullptr);
}

int Bgp_CheckRibEntry(const Prefix *pfx, const void *attrField, unsigned flags, unsigned *shape) {
    Bgpattrtab offs;
    if (unsigned plain; CheckPlain(pfx, attrField, flags, &plain, offs)) {
        if (shape) *shape = plain & ~unsigned(BGP_RIBSHAPE_PLAIN);
        return 0;
    }
    return Rebuild<false>(pfx, attrField, nullptr, flags, shape);
}

int Bgp_CheckRibEntryOffsets(const Prefix *pfx, const void *attrField, unsigned flags,
                             unsigned *shape, Bgpattrtab attrOffs) {
    if (CheckPlain(pfx, attrField, flags, shape, attrOffs)) return 0;
    return Rebuild<false, true>(pfx, attrField, nullptr, flags, shape, attrOffs);
}
