// Record dispatch: turns each MRT record into BGP messages (RIB entries are
// rebuilt into UPDATEs so that one filter program serves every kind),
// publishes peer and time for the filter terms, runs the filter and prints
// what passes. State changes are printed whatever the filter.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <cstdarg>

#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/dump_json.h"
#include "kelvra/bgp/dump_source.h"
#include "kelvra/bgp/patricia.h"
#include "kelvra/bgp/rib.h"
#include "kelvra/bgp/vmops.h"
#include "kelvra/base/endian.h"
#include "kelvra/sys/err.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"
#include "kelvra/text/diag.h"

namespace {

// The dispatchers work on the thread's state they are given and hand it on:
// reaching it through the thread pointer at every use would cost the
// one-thread run.
inline bool Dropping(const Mrtsiftstate &s) {
    return s.drop != MrtsiftDrop::NONE;
}

// Every print runs with inOutput set, so that a damaged message being
// printed only warns and the line is completed as far as it can be.
// The prints of a run with --source go through the input's name on their
// way out; the print operations read the stream from the context.
template <class Print> [[gnu::noinline]] void OutputWithSource(Mrtsiftstate &S, Print print) {
    thread_local Dumpsource source;
    source.streamp = S.outStream;
    source.ops = S.outOps;
    Bgp_SetDumpSource(&source, S.fileName ? S.fileName : "-", S.outFmt == Bgp_JsonFmt);
    S.outStream = &source;
    S.outOps = Bgp_DumpSourceOps;
    print();
    S.outStream = source.streamp;
    S.outOps = source.ops;
}

template <class Print> void Output(Mrtsiftstate &S, Print print) {
    S.inOutput = true;
    if (S.conf.withSource) [[unlikely]]
        OutputWithSource(S, print);
    else
        print();
    S.inOutput = false;
}

void ForgetAttrOffsets(Mrtsiftstate &S) {
    for (auto &slot : S.msg.attrOffs) slot = BGP_ATTROFF_UNKNOWN;
}

void PublishPeer(Mrtsiftstate &S, bool ipv6, const uint8_t *addr, bool as4, const uint8_t *as) {
    S.peerAddr.family = ipv6 ? IP6 : IP4;
    // Fixed sizes: copies the compiler writes out in place.
    if (ipv6)
        std::memcpy(S.peerAddr.bytes, addr, 16);
    else
        std::memcpy(S.peerAddr.bytes, addr, 4);
    if (as4)
        S.peerAs = (uint64_t(1) << 62) | Ld32be(as);
    else
        S.peerAs = Ld16be(as);
}

// A record whose message cannot be taken as a BGP message (a damaged BGP
// header, a Zebra message past the largest BGP message) is filtered as a
// message of which nothing can be read but its `type` when the record
// tells it (0 when not): the peer, time and type terms find what they
// look for, every other term nothing. Printing shows and reports it as it
// does unfiltered.
[[gnu::cold, gnu::noinline]] bool PassesUnreadable(Mrtsiftstate &S, uint8_t type) {
    uint8_t hdr[BGP_HDRSIZ];
    std::memset(hdr, 0xFF, BGP_MARKERSIZ);
    St16be(hdr + BGP_MARKERSIZ, uint16_t(BGP_HDRSIZ));
    hdr[BGP_MARKERSIZ + 2] = type;
    Bgpmsg msg{};
    msg.buf = type ? hdr : nullptr;
    msg.flags = BGPF_UNOWNED;
    for (auto &slot : msg.attrOffs) slot = BGP_ATTROFF_UNKNOWN;
    return Bgp_VmExec(&S.vm, &msg) != 0 && !Dropping(S);
}

constexpr size_t ATTRSLOT_MP_REACH = 6, ATTRSLOT_MP_UNREACH = 7;

// Size of the attribute at `off` of a section of `len` bytes, 0 when it
// does not fit.
size_t AttrSizeAt(const uint8_t *section, size_t len, size_t off) {
    if (off + 3 > len) return 0;
    bool ext = section[off] & 0x10;
    if (ext && off + 4 > len) return 0;
    size_t n = ext ? 4 + Ld16be(section + off + 2) : 3 + section[off + 2];
    return off + n <= len ? n : 0;
}

// A passing RIB entry is printed from the attributes as stored in the
// record, but the offsets were recorded in the rebuilt message. The two
// lists agree up to the first attribute the rebuild changed: MP_UNREACH_NLRI
// cut down to its family, MP_REACH_NLRI rewritten (and, for TABLE_DUMP
// entries, possibly left out) or added to an IPv6 entry that has none, a
// duplicate skipped. Slots beyond that are looked up again in the stored
// entry.
void ResetRibAttrOffsets(Mrtsiftstate &S, bool isRibv2, const uint8_t *stored, size_t storedLen) {
    auto counts = [](uint16_t v) { return v != BGP_ATTROFF_ABSENT && v != BGP_ATTROFF_UNKNOWN; };
    uint16_t unreach = S.msg.attrOffs[ATTRSLOT_MP_UNREACH];
    uint16_t reach = S.msg.attrOffs[ATTRSLOT_MP_REACH];
    long limit = counts(unreach) ? long(unreach) : -1;
    if (isRibv2 && counts(reach) && (limit < 0 || reach < limit)) limit = reach;

    // Where the rebuilt list stops being a copy of the stored one.
    const uint8_t *rebuilt = S.msg.buf + BGP_HDRSIZ + 4;
    size_t rebuiltLen = Ld16be(S.msg.buf + BGP_HDRSIZ + 2);
    size_t same = 0, n = std::min(rebuiltLen, storedLen);
    while (same < n && rebuilt[same] == stored[same]) same++;

    // An attribute the rebuild left out is absent from the rebuilt list
    // only: once the lists differ, "absent" must be looked up again too.
    bool differ = same != rebuiltLen || same != storedLen;
    for (auto &slot : S.msg.attrOffs) {
        if (slot == BGP_ATTROFF_ABSENT && differ) slot = BGP_ATTROFF_UNKNOWN;
        if (!counts(slot)) continue;
        size_t size = AttrSizeAt(stored, storedLen, slot);
        // The limit attribute itself was rewritten, but lies where it lies
        // in the stored list as long as everything before it agrees; one
        // the rebuild added lies past the stored list.
        bool valid = slot <= same && size != 0 && (slot + size <= same || slot == limit);
        if (!valid || (limit >= 0 && slot > limit)) slot = BGP_ATTROFF_UNKNOWN;
    }
}

} // namespace

// Each context has its own shortcut (declared in mrtsift.h, hence outside
// the anonymous namespace), which learns the filter at its first entry.
//
// A filter that reads of a message only its type, its prefixes and its
// effective AS path (its other terms, peer and time, read the published
// values) says of a RIB entry whose prefix is neither in, nor covers, nor
// lies inside a prefix of any of its tries what it says of an UPDATE
// without routes that holds the entry's four attributes the effective path
// depends on: each of its prefix tests fails on both, and the path is the
// same. Such entries are only checked, by the rebuild's own rules and with
// its diagnostics, and the filter runs on that small UPDATE instead of a
// rebuilt one; when the filter reads nothing but type and prefixes its
// answer is found once, and when it reads only the peer besides, it holds
// for the next entries of the same peer. A filter that also reads
// attributes the rebuild passes on unchanged (all but the multiprotocol
// ones: communities, MED, LOCAL_PREF, ORIGIN, ...) runs on an UPDATE made
// in place around the entry's own attribute list; when it reads next hops,
// only IPv4 entries whose list is as stored (NEXT_HOP, no multiprotocol
// attribute) are answered so. A filter that calls no function answers a
// list as stored as it answered it before (most of a RIB repeats a few
// lists), and, when it reads a few named attributes and not the path, any
// list whose attributes of those codes are the same. Passing entries are
// printed straight from the record. The others are rebuilt and filtered;
// so is an entry that keeps an MP_UNREACH_NLRI, whose family is then read.
class RibShortcut {
    // A list answered before, and the answer; `key` holds the list's length,
    // the rebuild flags, the family and (with `withRoute_`) the width, 0 for
    // none: rebuild flags are never 0.
    struct Memo {
        uint64_t key = 0;
        bool passes = false;
        uint8_t list[119];
    };
    struct MemoRef {
        Memo *memo = nullptr;
        uint64_t key = 0;
    };
    static constexpr unsigned MEMOBITS = 11;
    // The same for the attributes a filter reads, when it reads a few named
    // ones and not the path: lists that differ elsewhere share the answer.
    struct Values {
        uint64_t key = 0;
        bool passes = false;
        uint8_t attrs[55];
    };
    static constexpr size_t MAXVALUESLIST = 2048;
    struct ValuesRef {
        Values *slot = nullptr;
        uint64_t key = 0; // its low 16 bits: the length of the attributes
    };

public:
    // True when the entry is answered here, the answer in `*passes`; false
    // when it must be rebuilt and filtered.
    // `publish` publishes the entry's peer and time, for a filter that
    // reads them; the caller publishes them before it rebuilds the entry.
    template <class Publish>
    [[gnu::always_inline]] bool Answers(Mrtsiftstate &S, const Prefix &pfx, const void *attrField,
                                        unsigned rebuildFlags, Publish &&publish, bool *passes) {
        if (state_ == State::UNKNOWN) SetUp(S);
        if (state_ == State::OFF || IsRelated(pfx)) return false;
        if (calls_) publish();
        const auto *field = static_cast<const uint8_t *>(attrField);
        MemoRef memo;
        if (memoOn_ && Remembers(pfx, field, rebuildFlags, &memo, passes)) return true;
        unsigned shape;
        if (Bgp_CheckRibEntryOffsets(&pfx, attrField, rebuildFlags, &shape, plainOffs_) != 0 ||
            Dropping(S))
            return true; // the check dropped the entry, as the rebuild would
        if (shape & BGP_RIBSHAPE_MPUNREACH) return false;
        if (state_ == State::FIXED) {
            *passes = passes_;
            return true;
        }
        ValuesRef values;
        if (valuesOn_ && (shape & BGP_RIBSHAPE_PLAIN) &&
            RemembersValues(pfx, field, rebuildFlags, &values, passes)) {
            Keep(memo, field, *passes);
            return true;
        }
        return RunFilter(S, pfx, field, rebuildFlags, shape, memo, values, passes);
    }

private:
    // A filter that reads of the small UPDATE nothing but its list (and,
    // with `withRoute_`, the entry's route, of which only family and width
    // matter away from the tries) answers a list as it answered it before:
    // a peer often sends the same list for a run of prefixes, and a few
    // lists serve most of a RIB. Only lists the check found plain are kept,
    // whose check passes again for any prefix of the family of a valid
    // width. `*memo` gets the slot of the entry, none when it has none.
    bool Remembers(const Prefix &pfx, const uint8_t *attrField, unsigned rebuildFlags,
                   MemoRef *memo, bool *passes) {
        const size_t len = Ld16be(attrField);
        if (len > sizeof(Memo::list) || pfx.width > (pfx.afi == AFI_IP ? 32 : 128) ||
            (withRoute_ && pfx.isAddPath))
            return false;
        const uint8_t *list = attrField + 2;
        const uint64_t key = uint64_t(len) | uint64_t(rebuildFlags & 0xFF) << 16 |
                             uint64_t(pfx.afi) << 24 | uint64_t(pfx.safi) << 40 |
                             (withRoute_ ? uint64_t(pfx.width) << 48 : 0);
        Memo *m = &memos_[HashOf(list, len, key)];
        *memo = MemoRef{m, key};
        if (m->key != key || !SameBytes(m->list, list, len)) return false;
        *passes = m->passes;
        return true;
    }

    static uint64_t Word(const uint8_t *p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }

    // Lists of fewer than 8 bytes are rare: the word loops take the others.
    static size_t HashOf(const uint8_t *list, size_t len, uint64_t key) {
        constexpr uint64_t MUL = 0x9E3779B97F4A7C15u;
        uint64_t h = (key + 1) * MUL;
        if (len >= 8) {
            for (size_t i = 0; i + 8 < len; i += 8) h = (h ^ Word(list + i)) * MUL;
            h = (h ^ Word(list + len - 8)) * MUL;
        } else {
            uint64_t w = 0;
            std::memcpy(&w, list, len);
            h = (h ^ w) * MUL;
        }
        return size_t(h >> (64 - MEMOBITS));
    }

    static bool SameBytes(const uint8_t *a, const uint8_t *b, size_t len) {
        if (len < 8) return std::memcmp(a, b, len) == 0;
        uint64_t diff = 0;
        for (size_t i = 0; i + 8 < len; i += 8) diff |= Word(a + i) ^ Word(b + i);
        return (diff | (Word(a + len - 8) ^ Word(b + len - 8))) == 0;
    }

    // Remembers for the attributes of `readCodes_` in the plain list
    // `attrField`, taken whole in their order (into `valueKey_`); `*ref`
    // gets the slot.
    bool RemembersValues(const Prefix &pfx, const uint8_t *attrField, unsigned rebuildFlags,
                         ValuesRef *ref, bool *passes) {
        size_t n = 0;
        const size_t len = Ld16be(attrField);
        // As for Remembers; and the small UPDATE must hold any list answered so.
        if (len > MAXVALUESLIST || (withRoute_ && pfx.isAddPath)) return false;
        const uint8_t *a = attrField + 2, *const end = a + len;
        while (a != end) {
            const size_t size = (a[0] & BGP_ATTRF_EXTENDED) ? 4 + Ld16be(a + 2) : 3 + a[2];
            if (readCodes_[a[1] >> 6] & (uint64_t(1) << (a[1] & 63))) {
                if (size > sizeof(valueKey_) - n) return false;
                std::memcpy(valueKey_ + n, a, size);
                n += size;
            }
            a += size;
        }
        const uint64_t key = uint64_t(n) | uint64_t(rebuildFlags & 0xFF) << 16 |
                             uint64_t(pfx.afi) << 24 | uint64_t(pfx.safi) << 40 |
                             (withRoute_ ? uint64_t(pfx.width) << 48 : 0);
        Values *v = &values_[HashOf(valueKey_, n, key)];
        *ref = ValuesRef{v, key};
        if (v->key != key || !SameBytes(v->attrs, valueKey_, n)) return false;
        *passes = v->passes;
        return true;
    }

    // Puts the answer into the slot RemembersValues found.
    void KeepValues(const ValuesRef &ref, bool passes) {
        if (!ref.slot) return;
        ref.slot->key = ref.key;
        ref.slot->passes = passes;
        std::memcpy(ref.slot->attrs, valueKey_, size_t(ref.key & 0xFFFF));
    }

    // Puts the answer of the entry's list into the slot Remembers found.
    static void Keep(const MemoRef &ref, const uint8_t *attrField, bool passes) {
        if (!ref.memo) return;
        ref.memo->key = ref.key;
        ref.memo->passes = passes;
        std::memcpy(ref.memo->list, attrField + 2, Ld16be(attrField));
    }

    [[gnu::noinline]] bool RunFilter(Mrtsiftstate &S, const Prefix &pfx, const uint8_t *attrField,
                                     unsigned rebuildFlags, unsigned shape, const MemoRef &memo,
                                     const ValuesRef &values, bool *passes) {
        if (state_ == State::PATH || state_ == State::ATTRS) {
            // The next hops of the small UPDATE are those of the rebuilt
            // one only for an IPv4 entry whose list is as stored: NEXT_HOP.
            if (nextHops_ && (pfx.afi != AFI_IP || !(shape & BGP_RIBSHAPE_PLAIN))) return false;
            // A list as stored holds the path attributes where the rebuilt
            // message holds them, and nothing a reader of the path looks at
            // besides.
            const bool plain = shape & BGP_RIBSHAPE_PLAIN;
            const bool projected = (plain && ProjectPlain(attrField)) || Project(attrField);
            if (!projected || (withRoute_ && !AddRoute(pfx))) return false;
            path_.flags = uint16_t(BGPF_UNOWNED | ((rebuildFlags & BGPF_RIBV2) ? BGPF_AS4 : 0));
            *passes = Bgp_VmExec(&S.vm, &path_) != 0;
            if ((shape & BGP_RIBSHAPE_PLAIN) && S.vm.errCode == BGP_ENOERR) {
                Keep(memo, attrField, *passes);
                KeepValues(values, *passes);
            }
        } else if (peerOnly_ && known_ && S.peerAs == lastAs_ &&
                   S.peerAddr.family == lastAddr_.family &&
                   std::memcmp(S.peerAddr.bytes, lastAddr_.bytes, 16) == 0) {
            *passes = passes_; // the same peer as the entry before
        } else {
            *passes = passes_ = Bgp_VmExec(&S.vm, &noRoutes_) != 0;
            known_ = peerOnly_;
            lastAddr_ = S.peerAddr;
            lastAs_ = S.peerAs;
        }
        return true;
    }

    static constexpr unsigned MAXTRIES = 8; // per family; more turn the shortcut off

    enum class State : uint8_t { UNKNOWN, OFF, FIXED, RUN, PATH, ATTRS };

    // Attributes a RIB rebuild passes on unchanged to the UPDATE it makes
    // (the first of each type code): all but the multiprotocol ones.
    static bool IsKeptCode(uint8_t code) {
        return code != BGP_ATTR_MP_REACH_NLRI && code != BGP_ATTR_MP_UNREACH_NLRI;
    }

    // The attributes the effective AS path is made of.
    static bool IsPathCode(uint8_t code) {
        return code == BGP_ATTR_AS_PATH || code == BGP_ATTR_AS4_PATH ||
               code == BGP_ATTR_AGGREGATOR || code == BGP_ATTR_AS4_AGGREGATOR;
    }

    // Project under ATTRS for a list as stored (BGP_RIBSHAPE_PLAIN), whose
    // offsets the check has found: all of it, in one copy. False when it
    // does not fit.
    bool ProjectPlain(const uint8_t *attrField) {
        const size_t total = Ld16be(attrField);
        constexpr size_t start = BGP_HDRSIZ + 4;
        if (total > sizeof(pathBuf_) - start) return false;
        std::memcpy(path_.attrOffs, plainOffs_, sizeof(plainOffs_));
        std::memcpy(pathBuf_ + start, attrField + 2, total);
        St16be(pathBuf_ + BGP_MARKERSIZ, uint16_t(start + total));
        St16be(pathBuf_ + BGP_HDRSIZ + 2, uint16_t(total));
        return true;
    }

    // Writes the UPDATE without routes that holds the first of each path
    // attribute of the checked list `attrField` (under ATTRS, of each
    // attribute but the multiprotocol ones), in their order, into `path_`;
    // false when they do not fit its buffer.
    bool Project(const uint8_t *attrField) {
        for (auto &slot : path_.attrOffs) slot = BGP_ATTROFF_ABSENT;
        const uint8_t *a = attrField + 2, *const end = a + Ld16be(attrField);
        size_t pos = BGP_HDRSIZ + 4;
        unsigned seen = 0;
        const bool all = state_ == State::ATTRS;
        while (a < end) {
            // A list damaged part of the way gives the attributes in front
            // of the damage, as the rebuild does.
            const size_t avail = size_t(end - a);
            if (avail < 3 || ((a[0] & BGP_ATTRF_EXTENDED) && avail < 4)) break;
            const size_t size = Bgp_AttrHdrSize(reinterpret_cast<const Bgpattr *>(a)) +
                                Bgp_AttrLen(reinterpret_cast<const Bgpattr *>(a));
            if (size > avail) break;
            const int slot = bgp_attrTabIdx[a[1]];
            // Later copies of an attribute are invisible to every reader;
            // those of an uncached type are copied along.
            const bool wanted = all ? IsKeptCode(a[1]) : IsPathCode(a[1]);
            if (wanted && (slot < 0 || !(seen & (1u << slot)))) {
                if (size > sizeof(pathBuf_) - pos) return false;
                if (slot >= 0) {
                    seen |= 1u << slot;
                    path_.attrOffs[slot] = uint16_t(pos - (BGP_HDRSIZ + 4));
                }
                std::memcpy(pathBuf_ + pos, a, size);
                pos += size;
            }
            a += size;
        }
        St16be(pathBuf_ + BGP_MARKERSIZ, uint16_t(pos));
        St16be(pathBuf_ + BGP_HDRSIZ + 2, uint16_t(pos - (BGP_HDRSIZ + 4)));
        return true;
    }

    // Appends the entry's route to the UPDATE that Project wrote, for a
    // filter that reads prefix lengths: in NLRI for IPv4 unicast, else in
    // an MP_REACH_NLRI without next hops; false for a route with a path
    // identifier, or when it does not fit.
    bool AddRoute(const Prefix &pfx) {
        size_t pos = Ld16be(pathBuf_ + BGP_MARKERSIZ);
        const size_t bytes = PfxLen(pfx.width);
        if (pfx.isAddPath || pos + 10 + bytes > sizeof(pathBuf_)) return false;
        if (pfx.afi == AFI_IP && pfx.safi == SAFI_UNICAST) {
            pathBuf_[pos++] = pfx.width;
        } else {
            // Flags, code, length; AFI, SAFI, no next hop, reserved byte.
            const uint8_t head[] = {
                0x80, BGP_ATTR_MP_REACH_NLRI, uint8_t(6 + bytes), 0, 0, pfx.safi, 0, 0, pfx.width};
            std::memcpy(pathBuf_ + pos, head, sizeof(head));
            std::memcpy(pathBuf_ + pos + 3, &pfx.afi, 2); // wire order already
            path_.attrOffs[bgp_attrTabIdx[BGP_ATTR_MP_REACH_NLRI]] =
                uint16_t(pos - (BGP_HDRSIZ + 4));
            pos += sizeof(head);
            St16be(pathBuf_ + BGP_HDRSIZ + 2, uint16_t(pos + bytes - (BGP_HDRSIZ + 4)));
        }
        std::memcpy(pathBuf_ + pos, pfx.bytes, bytes);
        St16be(pathBuf_ + BGP_MARKERSIZ, uint16_t(pos + bytes));
        return true;
    }

    // What the program reads besides message type and prefixes; `*peerOnly`
    // when that is only the peer, `*withRoute` when it reads prefix lengths,
    // `*nextHops` when it reads next hops.
    static State Classify(const Bgpvm *vm, bool *peerOnly, bool *withRoute, bool *nextHops,
                          bool *calls) {
        State state = State::FIXED;
        *calls = false;
        *peerOnly = true;
        *withRoute = false;
        *nextHops = false;
        for (uint32_t i = 0; i < vm->progLen; i++) {
            const uint16_t word = vm->prog[i];
            switch (Bgp_VmOpcode(word)) {
            case BGP_VMOP_CALL:
                *calls = true;
                switch (Bgp_VmOperand(word)) {
                case MRTSIFT_FN_TIMESTAMPCOMPARE:
                    *peerOnly = false;
                    [[fallthrough]];
                case MRTSIFT_FN_PEERADDRMATCH:
                    if (state == State::FIXED) state = State::RUN;
                    break;
                case MRTSIFT_FN_FINDASLOOPS:
                case MRTSIFT_FN_BOGONASN:
                    if (state != State::ATTRS) state = State::PATH;
                    break;
                default:
                    return State::OFF;
                }
                break;
            case BGP_VMOP_ASMTCH:
            case BGP_VMOP_ORIGAS:
                if (state != State::ATTRS) state = State::PATH;
                break;
            case BGP_VMOP_RANGE: {
                const uint8_t q = Bgp_VmOperand(word) & ~BGP_VMOPQ_OUTSIDE;
                if (q == BGP_VMOPQ_PATH_LENGTH) {
                    if (state != State::ATTRS) state = State::PATH;
                } else if (q == BGP_VMOPQ_MED || q == BGP_VMOPQ_LOCAL_PREF) {
                    state = State::ATTRS;
                } else if (q == BGP_VMOPQ_PREFIX_LENGTH) {
                    *withRoute = true;
                    if (state != State::ATTRS) state = State::PATH;
                } else {
                    return State::OFF;
                }
                break;
            }
            case BGP_VMOP_CHKA:
                if (!IsKeptCode(Bgp_VmOperand(word))) return State::OFF;
                state = State::ATTRS;
                break;
            case BGP_VMOP_COMTCH:
            case BGP_VMOP_ACOMTC:
            case BGP_VMOP_LCOMTC:
            case BGP_VMOP_ALCOMT:
            case BGP_VMOP_XCOMTC:
            case BGP_VMOP_ORIGIN:
                state = State::ATTRS;
                break;
            case BGP_VMOP_NHOP:
                *nextHops = true;
                state = State::ATTRS;
                break;
            case BGP_VMOP_NOP:
            case BGP_VMOP_LOAD:
            case BGP_VMOP_LOADU:
            case BGP_VMOP_LOADN:
            case BGP_VMOP_LOADK:
            case BGP_VMOP_BLK:
            case BGP_VMOP_ENDBLK:
            case BGP_VMOP_TAG:
            case BGP_VMOP_NOT:
            case BGP_VMOP_CFAIL:
            case BGP_VMOP_CPASS:
            case BGP_VMOP_ORFAIL:
            case BGP_VMOP_ORPASS:
            case BGP_VMOP_JZ:
            case BGP_VMOP_JNZ:
            case BGP_VMOP_CHKT:
            case BGP_VMOP_EXCT:
            case BGP_VMOP_SUPN:
            case BGP_VMOP_SUBN:
            case BGP_VMOP_RELT:
            case BGP_VMOP_END:
                break;
            default:
                // Anything else reads the message: attributes, next hops
                // or the length of its prefixes.
                return State::OFF;
            }
        }
        return state;
    }

    // The attribute codes a program of the shortcut reads, into `codes`;
    // false when it reads the path or what no code names.
    static bool ReadCodes(const Bgpvm *vm, uint64_t codes[4]) {
        auto add = [codes](uint8_t code) { codes[code >> 6] |= uint64_t(1) << (code & 63); };
        for (uint32_t i = 0; i < vm->progLen; i++) {
            const uint16_t word = vm->prog[i];
            switch (Bgp_VmOpcode(word)) {
            case BGP_VMOP_CALL:
            case BGP_VMOP_ASMTCH:
            case BGP_VMOP_ORIGAS:
                return false;
            case BGP_VMOP_RANGE:
                switch (Bgp_VmOperand(word) & ~BGP_VMOPQ_OUTSIDE) {
                case BGP_VMOPQ_PREFIX_LENGTH:
                    break; // the route, in the key
                case BGP_VMOPQ_MED:
                    add(BGP_ATTR_MULTI_EXIT_DISC);
                    break;
                case BGP_VMOPQ_LOCAL_PREF:
                    add(BGP_ATTR_LOCAL_PREF);
                    break;
                default:
                    return false;
                }
                break;
            case BGP_VMOP_CHKA:
                add(Bgp_VmOperand(word));
                break;
            case BGP_VMOP_COMTCH:
            case BGP_VMOP_ACOMTC:
                add(BGP_ATTR_COMMUNITY);
                break;
            case BGP_VMOP_LCOMTC:
            case BGP_VMOP_ALCOMT:
                add(BGP_ATTR_LARGE_COMMUNITY);
                break;
            case BGP_VMOP_XCOMTC:
                add(BGP_ATTR_EXTENDED_COMMUNITY);
                break;
            case BGP_VMOP_ORIGIN:
                add(BGP_ATTR_ORIGIN);
                break;
            case BGP_VMOP_NHOP:
                add(BGP_ATTR_NEXT_HOP);
                break;
            default:
                break; // reads no attribute, as Classify has found
            }
        }
        return true;
    }

    void SetUp(Mrtsiftstate &S) {
        state_ = State::OFF;
        bool calls;
        const State state = Classify(&S.vm, &peerOnly_, &withRoute_, &nextHops_, &calls);
        if (state == State::OFF) return;
        // Functions may read the peer or the time. A fixed answer costs
        // less than a look into the memo.
        calls_ = calls;
        // Only a filter that uses the memo pays for its room; without the
        // room it goes without.
        if (!calls && state != State::FIXED)
            memos_.reset(new (std::nothrow) Memo[size_t(1) << MEMOBITS]);
        memoOn_ = memos_ != nullptr;
        if (memoOn_ && ReadCodes(&S.vm, readCodes_))
            values_.reset(new (std::nothrow) Values[size_t(1) << MEMOBITS]);
        valuesOn_ = values_ != nullptr;
        for (const TrieConst *tc = S.tries; tc; tc = tc->next) {
            const int f = tc->pat.afi == AFI_IP6;
            if (ntries_[f] == MAXTRIES) return;
            tries_[f][ntries_[f]++] = &tc->pat;
        }

        std::memset(pathBuf_, 0xFF, BGP_MARKERSIZ);
        pathBuf_[18] = BGP_UPDATE;
        path_.buf = pathBuf_;
        std::memset(update_, 0xFF, BGP_MARKERSIZ);
        update_[17] = sizeof(update_);
        update_[18] = BGP_UPDATE;
        // A fault here is the filter's own and would show on the first
        // message anyway; the shortcut stays off then.
        BgpErrStat saved;
        Bgp_GetErrStat(&saved);
        Bgp_SetErrFunc(nullptr, nullptr);
        bool ok = Bgp_MsgFromBuf(&noRoutes_, update_, sizeof(update_), BGPF_UNOWNED) == 0;
        const bool passes = ok && Bgp_VmExec(&S.vm, &noRoutes_);
        ok = ok && S.vm.errCode == BGP_ENOERR;
        Bgp_SetErrFunc(saved.func, saved.obj);
        Bgp_SetErrStat(BGP_ENOERR);
        if (!ok) return;
        passes_ = passes;
        state_ = state;
    }

    bool IsRelated(const Prefix &pfx) const {
        if (pfx.afi != AFI_IP && pfx.afi != AFI_IP6) return true;
        const int f = pfx.afi == AFI_IP6;
        if (ntries_[f] == 0) [[likely]]
            return false;
        for (unsigned i = 0; i < ntries_[f]; i++)
            if (Pat_IsRelatedOf(tries_[f][i], PfxRaw(&pfx))) return true;
        return false;
    }

    State state_ = State::UNKNOWN;
    bool passes_ = false; // the fixed answer, or the last one
    // A filter that reads only the peer answers every entry of one peer
    // alike: the last peer asked about, when `known_`.
    bool peerOnly_ = false, known_ = false;
    bool withRoute_ = false; // the small UPDATE carries the entry's route
    bool nextHops_ = false;  // IPv4 entries as stored only
    Bgpattrtab plainOffs_{}; // the check's offsets in the entry's list
    // The answer depends on the list alone (and the route, with
    // `withRoute_`).
    bool memoOn_ = false;
    bool calls_ = false; // the filter calls functions, which read peer and time
    std::unique_ptr<Memo[]> memos_;
    // The attribute codes the filter reads, when it reads no path.
    bool valuesOn_ = false;
    uint64_t readCodes_[4] = {};
    std::unique_ptr<Values[]> values_;
    uint8_t valueKey_[sizeof(Values::attrs)] = {}; // of the entry asked about
    Ipadr lastAddr_{};
    uint64_t lastAs_ = 0;
    unsigned ntries_[2] = {};
    const Pat *tries_[2][MAXTRIES] = {};
    uint8_t update_[BGP_HDRSIZ + 4] = {};
    Bgpmsg noRoutes_{}; // borrows update_
    uint8_t pathBuf_[BGP_MAXMSGSIZ] = {};
    Bgpmsg path_{}; // borrows pathBuf_
};

RibShortcut *MrtsiftD_NewShortcut() {
    return new RibShortcut{};
}

void MrtsiftD_FreeShortcut(RibShortcut *shortcut) {
    delete shortcut;
}

namespace {

constexpr unsigned RIBV2_REBUILD = unsigned(BGPF_RIBV2) | unsigned(BGPF_CLEARUNREACH) | BGPF_EXTMSG;
constexpr unsigned RIB_REBUILD = unsigned(BGPF_CLEARUNREACH) | BGPF_EXTMSG;

void RibEntryv2(Mrtsiftstate &S, RibShortcut &shortcut, const Mrthdr *mrt, const Mrtribentv2 *ent,
                Prefix &pfx, bool addPath) {
    const Mrtpeerentv2 *peer = Bgp_GetMrtPeerByIndex(S.peers, ent->peerIndex());
    if (!peer || Dropping(S)) return;
    if (S.noFilter) {
        ForgetAttrOffsets(S);
        Output(S,
               [&] { S.outFmt->DumpRibv2(mrt, peer, ent, S.outStream, S.outOps, S.msg.attrOffs); });
        return;
    }
    auto publish = [&] {
        PublishPeer(S, peer->isIpv6(), peer->addr(), peer->isAs4(), peer->asField());
        S.timestamp = ent->originatedTime();
        S.microsecs = 0;
    };
    pfx.pathId = 0;
    if (addPath) std::memcpy(&pfx.pathId, ent->pathId(), 4);
    if (bool passes = false;
        shortcut.Answers(S, pfx, ent->attrField(addPath), RIBV2_REBUILD, publish, &passes)) {
        if (passes && !Dropping(S)) {
            ForgetAttrOffsets(S);
            Output(S, [&] {
                S.outFmt->DumpRibv2(mrt, peer, ent, S.outStream, S.outOps, S.msg.attrOffs);
            });
        }
        return;
    }
    publish();
    if (Bgp_RebuildMsgFromRib(&pfx, ent->attrField(addPath), &S.msg, RIBV2_REBUILD) != 0 ||
        Dropping(S))
        return;
    if (Bgp_VmExec(&S.vm, &S.msg) && !Dropping(S)) {
        ResetRibAttrOffsets(S, true, ent->attrs(addPath), ent->attrLength(addPath));
        Output(S,
               [&] { S.outFmt->DumpRibv2(mrt, peer, ent, S.outStream, S.outOps, S.msg.attrOffs); });
    }
    Bgp_ClearMsg(&S.msg);
}

} // namespace

void MrtsiftD_Bgp4mp(Mrtsiftstate &S) {
    size_t hdrSize;
    const Bgp4mphdr *hdr = Bgp_GetBgp4mpHdr(&S.rec, &hdrSize);
    if (!hdr || Dropping(S)) return;
    const Mrthdr *mrt = Bgp_GetMrtHdr(&S.rec);
    unsigned subtype = mrt->subtype();
    if (Bgp_IsBgp4mpStateChange(subtype)) {
        Output(S, [&] { S.outFmt->DumpBgp4mp(mrt, S.outStream, S.outOps, nullptr); });
        return;
    }
    if (!Bgp_IsBgp4mpMessage(subtype)) return;

    bool as4 = Bgp_IsBgp4mpAs4(subtype);
    PublishPeer(S, hdr->isIpv6(as4), hdr->peerAddr(as4), as4, hdr->bytes());
    S.timestamp = mrt->timestamp();
    // The header accessor has refused microseconds of a second or more.
    S.microsecs = mrt->type() == MRT_BGP4MP_ET ? Ld32be(S.rec.buf + MRT_HDRSIZ) : 0;
    // Extended messages (RFC 8654) are valid data: let them through. A
    // damaged header is the printer's to report, not the loader's.
    const BgpErrFunc errFunc = bgp_errStat.func;
    bgp_errStat.func = nullptr;
    const int loaded = Bgp_UnwrapBgp4mp(&S.rec, &S.msg, BGPF_UNOWNED | BGPF_EXTMSG);
    bgp_errStat.func = errFunc;
    if (loaded != 0) [[unlikely]] {
        if (PassesUnreadable(S, 0))
            Output(S, [&] { S.outFmt->DumpBgp4mp(mrt, S.outStream, S.outOps, nullptr); });
        return;
    }
    // Routes that read only as ADD_PATH ones: the record, our own copy,
    // takes the ADD_PATH subtype, so that the printers read them so too.
    if (!(S.msg.flags & BGPF_ADDPATH) && Bgp_UpdateReadsAsAddPath(S.msg.buf)) [[unlikely]] {
        St16be(S.rec.buf + 6, uint16_t(Bgp_Bgp4mpAddPathSubtype(subtype)));
        S.msg.flags |= BGPF_ADDPATH;
        S.addPathGuesses++;
    }
    if (Bgp_VmExec(&S.vm, &S.msg) && !Dropping(S))
        Output(S, [&] { S.outFmt->DumpBgp4mp(mrt, S.outStream, S.outOps, S.msg.attrOffs); });
    Bgp_ClearMsg(&S.msg);
}

void MrtsiftD_Zebra(Mrtsiftstate &S) {
    size_t hdrSize;
    const Zebrahdr *hdr = Bgp_GetZebraHdr(&S.rec, &hdrSize);
    if (!hdr || Dropping(S)) return;
    const Mrthdr *mrt = Bgp_GetMrtHdr(&S.rec);
    unsigned subtype = mrt->subtype();
    if (subtype == ZEBRA_STATE_CHANGE) {
        Output(S, [&] { S.outFmt->DumpZebra(mrt, S.outStream, S.outOps, nullptr); });
        return;
    }
    if (subtype != ZEBRA_UPDATE && subtype != ZEBRA_OPEN && subtype != ZEBRA_NOTIFY &&
        subtype != ZEBRA_KEEPALIVE)
        return;
    if (S.noFilter) {
        ForgetAttrOffsets(S);
        Output(S, [&] { S.outFmt->DumpZebra(mrt, S.outStream, S.outOps, S.msg.attrOffs); });
        return;
    }
    PublishPeer(S, false, hdr->peerAddr(), false, hdr->bytes());
    S.timestamp = mrt->timestamp();
    S.microsecs = 0;
    // Printing takes a record of any length; the message the filter reads
    // must fit a BGP length field, its 12-byte Zebra header made 19 bytes.
    if (mrt->length() + 7 > BGP_EXTMAXMSGSIZ) [[unlikely]] {
        const uint8_t type = subtype == ZEBRA_UPDATE   ? BGP_UPDATE
                             : subtype == ZEBRA_OPEN   ? BGP_OPEN
                             : subtype == ZEBRA_NOTIFY ? BGP_NOTIFICATION
                                                       : BGP_KEEPALIVE;
        if (PassesUnreadable(S, type)) {
            ForgetAttrOffsets(S);
            Output(S, [&] { S.outFmt->DumpZebra(mrt, S.outStream, S.outOps, S.msg.attrOffs); });
        }
        return;
    }
    if (Bgp_UnwrapZebra(&S.rec, &S.msg, BGPF_EXTMSG) != 0 || Dropping(S)) return;
    if (Bgp_VmExec(&S.vm, &S.msg) && !Dropping(S))
        Output(S, [&] { S.outFmt->DumpZebra(mrt, S.outStream, S.outOps, S.msg.attrOffs); });
    Bgp_ClearMsg(&S.msg);
}

// Where the entry loop lies against the printers' code moved the time of
// printing every entry by 5% from one build to the next: at the start of a
// page it lies alike in every build.
[[gnu::aligned(4096)]] void MrtsiftD_TableDumpv2(Mrtsiftstate &S) {
    const Mrthdr *mrt = Bgp_GetMrtHdr(&S.rec);
    unsigned subtype = mrt->subtype();
    if (subtype == PEER_INDEX_TABLE) {
        Bgp_ClearMrt(&S.peerTable);
        S.peerTable = S.rec;
        S.rec.buf = nullptr;
        S.rec.peerOffTab = nullptr;
        S.peers = &S.peerTable;
        return;
    }
    if (!Bgp_IsRibv2Subtype(subtype)) return;
    if (!S.peers) {
        Mrtsift_DropRecord(S, "SKIPPING TABLE_DUMPV2 RECORD - No PEER_INDEX_TABLE found yet");
        return;
    }

    // Starting the entry walk checks the RIB header and the entries with
    // the same diagnostics as the header and entry accessors; the prefix of
    // the header is needed only to rebuild entries for the filter.
    Mrtribiterv2 it;
    if (Bgp_StartMrtRibEntriesv2(&it, &S.rec) != 0 || Dropping(S)) return;
    bool addPath = Bgp_IsRibv2AddPath(subtype);
    Prefix pfx{};
    if (!S.noFilter) {
        // The start of the walk has checked the header as its accessor would.
        const auto *rib = reinterpret_cast<const Mrtribhdrv2 *>(S.rec.buf + MRT_HDRSIZ);
        bool generic = Bgp_IsRibv2Generic(subtype);
        pfx.isAddPath = addPath;
        if (generic) {
            pfx.afi = Bgp_WireAfi(rib->afi());
            pfx.safi = rib->safi();
        } else {
            pfx.afi = Bgp_IsRibv2Ipv6(subtype) ? AFI_IP6 : AFI_IP;
            pfx.safi = Bgp_IsRibv2Multicast(subtype) ? SAFI_MULTICAST : SAFI_UNICAST;
        }
        pfx.width = uint8_t(rib->width(generic));
        std::memcpy(pfx.bytes, rib->prefixBytes(generic),
                    std::min<size_t>((pfx.width + 7) / 8, sizeof(pfx.bytes)));
    }

    RibShortcut &shortcut = *S.shortcut;
    for (;;) {
        const Mrtribentv2 *ent = Bgp_NextRibEntryv2(&it);
        if (!ent || Dropping(S)) return;
        RibEntryv2(S, shortcut, mrt, ent, pfx, addPath);
        // A dropped entry resumes with the next one.
        if (S.drop != MrtsiftDrop::MESSAGE) {
            if (Dropping(S)) return;
            continue;
        }
        S.drop = MrtsiftDrop::NONE;
        S.inOutput = false;
        Bgp_ClearMsg(&S.msg);
    }
}

void MrtsiftD_TableDump(Mrtsiftstate &S) {
    RibShortcut &shortcut = *S.shortcut;
    const Mrtribent *ent = Bgp_GetMrtRibHdr(&S.rec);
    if (!ent || Dropping(S)) return;
    const Mrthdr *mrt = Bgp_GetMrtHdr(&S.rec);
    if (S.noFilter) {
        ForgetAttrOffsets(S);
        Output(S, [&] { S.outFmt->DumpRib(mrt, ent, S.outStream, S.outOps, S.msg.attrOffs); });
        return;
    }
    bool ipv6 = mrt->subtype() == 2;
    PublishPeer(S, ipv6, ent->peerAddr(ipv6), false, ent->peerAddr(ipv6) + (ipv6 ? 16 : 4));
    S.timestamp = ent->originatedTime(ipv6);
    S.microsecs = 0;

    Prefix pfx{};
    pfx.afi = ipv6 ? AFI_IP6 : AFI_IP;
    pfx.safi = SAFI_UNICAST;
    pfx.width = uint8_t(ent->width(ipv6));
    // A width beyond the family's maximum names no prefix: such an entry
    // cannot be rebuilt into a route.
    if (pfx.width > (ipv6 ? 128 : 32)) [[unlikely]] {
        if (PassesUnreadable(S, BGP_UPDATE)) {
            ForgetAttrOffsets(S);
            Output(S, [&] { S.outFmt->DumpRib(mrt, ent, S.outStream, S.outOps, S.msg.attrOffs); });
        }
        return;
    }
    std::memcpy(pfx.bytes, ent->prefix(), (pfx.width + 7) / 8);
    if (bool passes = false; shortcut.Answers(
            S, pfx, ent->attrField(ipv6), RIB_REBUILD, [] {}, &passes)) {
        if (passes && !Dropping(S)) {
            ForgetAttrOffsets(S);
            Output(S, [&] { S.outFmt->DumpRib(mrt, ent, S.outStream, S.outOps, S.msg.attrOffs); });
        }
        return;
    }
    if (Bgp_RebuildMsgFromRib(&pfx, ent->attrField(ipv6), &S.msg, RIB_REBUILD) != 0 || Dropping(S))
        return;
    if (Bgp_VmExec(&S.vm, &S.msg) && !Dropping(S)) {
        ResetRibAttrOffsets(S, false, ent->attrField(ipv6) + 2, ent->attrLength(ipv6));
        Output(S, [&] { S.outFmt->DumpRib(mrt, ent, S.outStream, S.outOps, S.msg.attrOffs); });
    }
    Bgp_ClearMsg(&S.msg);
}

namespace {

[[gnu::format(printf, 2, 3)]] void Warning(const char *fileName, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(fileName, "WARNING: ", fmt, ap);
    va_end(ap);
}

} // namespace

void Mrtsift_ReportLeniency(const char *fileName, uint32_t addPathGuesses,
                            uint32_t shortEtRecords) {
    if (addPathGuesses != 0)
        Warning(fileName,
                "%u UPDATE message%s read as ADD_PATH: %s routes carry path identifiers that "
                "the BGP4MP record subtype does not announce",
                unsigned(addPathGuesses), addPathGuesses == 1 ? "" : "s",
                addPathGuesses == 1 ? "its" : "their");
    if (shortEtRecords != 0)
        Warning(fileName,
                "%u BGP4MP_ET record%s read whole: %s length left out the 4 bytes of %s "
                "microseconds",
                unsigned(shortEtRecords), shortEtRecords == 1 ? "" : "s",
                shortEtRecords == 1 ? "its" : "their", shortEtRecords == 1 ? "its" : "their");
}
