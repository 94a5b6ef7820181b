// Tests of single values of a route.
//
// RANGE reads one number of the message and compares it with a range
// cell. The AS path length counts as BGP counts it when it compares paths
// (RFC 4271 9.1.2.2, RFC 5065): every AS number of an AS_SEQUENCE, one for
// each AS_SET, nothing for the confederation segments; it is taken over the
// effective path (AS_PATH merged with AS4_PATH). A message without the
// attribute that holds the value (AS_PATH, MULTI_EXIT_DISC, LOCAL_PREF, or
// without any prefix) fails, whatever the range; so does one whose
// attribute has the wrong length.
#include "kelvra/bgp/vm_valtst.h"

#include <cstring>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/patricia.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/base/endian.h"
#include "kelvra/sys/err.h"

using namespace vmcore;

namespace {

struct Range {
    uint32_t lo, hi;
    bool outside;
    bool Passes(uint32_t v) const { return (lo <= v && v <= hi) != outside; }
};

void Push(Bgpvm *vm, bool matching, const uint8_t *base = nullptr, const uint8_t *lim = nullptr,
          const void *pos = nullptr) {
    PushUnchecked(vm, matching);
    MakeMatch(vm, base, lim, pos, matching);
}

// The common UPDATE of plain IPv4 routes: no ADD_PATH, neither
// multiprotocol attribute (known absent), fields that fit. 1 or 0 when a
// prefix of a length in range is there or not, the matched one in *hit;
// -1 when the walks of the general form must decide.
int PlainPrefixLength(Bgpvm *vm, Range r, const uint8_t **hit) {
    const Bgpmsg *msg = vm->msg;
    if (msg->flags & BGPF_ADDPATH) return -1;
    for (uint8_t code : {BGP_ATTR_MP_REACH_NLRI, BGP_ATTR_MP_UNREACH_NLRI})
        if (msg->attrOffs[bgp_attrTabIdx[code]] != BGP_ATTROFF_ABSENT) return -1;
    Bgpupdatefields f;
    if (!Bgp_LocateUpdateFields(msg->buf, &f) || !f.attrsFit) return -1;
    const uint8_t *fields[2][2] = {{f.nlri, f.nlri + f.nlriSize},
                                   {f.withdrawn + 2, f.withdrawn + 2 + Ld16be(f.withdrawn)}};
    for (const auto &field : fields) {
        for (const uint8_t *p = field[0]; p != field[1];) {
            const unsigned width = p[0];
            if (width > 32 || size_t(field[1] - p) < 1 + PfxLen(width)) return -1;
            if (r.Passes(width)) {
                *hit = p;
                return 1;
            }
            p += 1 + PfxLen(width);
        }
    }
    return 0;
}

// Any prefix, announced or withdrawn, of a length in range.
void PrefixLength(Bgpvm *vm, Range r) {
    const uint8_t *hit = nullptr;
    if (const int plain = PlainPrefixLength(vm, r, &hit); plain >= 0) {
        Push(vm, plain != 0, nullptr, nullptr, hit);
        return;
    }
    for (uint8_t section : {BGP_VMOPA_ALL_NLRI, BGP_VMOPA_ALL_WITHDRAWN}) {
        Prefixiter it;
        if (!StartPrefixOperand(vm, &it, section)) return;
        while (const Prefix *p = Bgp_NextMpPrefix(&it)) {
            if (r.Passes(p->width)) {
                const size_t encSize = (it.isAddPath ? 5 : 1) + PfxLen(p->width);
                Push(vm, true, it.base, it.lim, it.cur - encSize);
                return;
            }
        }
        if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
            vm->errCode = BGP_EVMMSGERR;
            return;
        }
    }
    Push(vm, false);
}

void PathLength(Bgpvm *vm, Range r) {
    const uint8_t *p, *end;
    size_t width;
    if (const int plain = PlainAsPath(vm, &p, &end, &width); plain >= 0) {
        if (plain == 0) {
            Push(vm, false);
            return;
        }
        const uint8_t *const data = p;
        uint32_t length = 0;
        for (; p != end; p += 2 + p[1] * width) {
            if (p[0] == AS_SEQUENCE) length += p[1];
            if (p[0] == AS_SET && p[1] != 0) length++;
        }
        Push(vm, r.Passes(length), data, end, nullptr);
        return;
    }
    if (vm->errCode != BGP_ENOERR) return;
    const uint8_t *section;
    const Bgpattr *asPath = MsgAttribute(vm, BGP_ATTR_AS_PATH, &section);
    if (!asPath) {
        if (vm->errCode == BGP_ENOERR) Push(vm, false);
        return;
    }
    Aspathiter it;
    if (Bgp_StartMsgRealAsPath(&it, vm->msg) != 0) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return;
    }
    uint32_t length = 0;
    const uint8_t *seg = nullptr;
    while (Bgp_NextAsPath(&it) != ASN_NONE) {
        const uint8_t type = it.seg[0];
        if (type == AS_SEQUENCE)
            length++;
        else if (type == AS_SET && it.seg != seg)
            length++;
        seg = it.seg;
    }
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return;
    }
    const uint8_t *data = Bgp_AttrData(asPath);
    Push(vm, r.Passes(length), data, data + Bgp_AttrLen(asPath), asPath);
}

// The first attribute `code` of a section, for a code the offset table
// does not cache: one plain scan instead of the walk that also checks for
// repeated attributes. False when the scan meets what only that walk
// judges (a header that does not fit, a second multiprotocol attribute).
bool ScanForAttr(const uint8_t *section, uint8_t code, const Bgpattr **found) {
    const uint8_t *p = section + 2, *const end = p + Ld16be(section);
    bool reach = false, unreach = false;
    while (p != end) {
        const size_t avail = size_t(end - p);
        if (avail < 3 || ((p[0] & BGP_ATTRF_EXTENDED) && avail < 4)) return false;
        const auto *attr = reinterpret_cast<const Bgpattr *>(p);
        const size_t size = Bgp_AttrHdrSize(attr) + Bgp_AttrLen(attr);
        if (size > avail) return false;
        if (attr->code == code) {
            *found = attr;
            return true;
        }
        bool &seen = attr->code == BGP_ATTR_MP_REACH_NLRI ? reach : unreach;
        if (attr->code == BGP_ATTR_MP_REACH_NLRI || attr->code == BGP_ATTR_MP_UNREACH_NLRI) {
            if (seen) return false;
            seen = true;
        }
        p += size;
    }
    *found = nullptr;
    return true;
}

void FourOctetValue(Bgpvm *vm, uint8_t code, Range r) {
    const uint8_t *section = MsgAttributes(vm);
    if (!section) return;
    const Bgpattr *attr;
    if (!ScanForAttr(section, code, &attr)) attr = MsgAttribute(vm, code, &section);
    if (vm->errCode != BGP_ENOERR) return;
    if (!attr || Bgp_AttrLen(attr) != 4) {
        Push(vm, false);
        return;
    }
    const uint8_t *data = Bgp_AttrData(attr);
    Push(vm, r.Passes(Ld32be(data)), section + 2, section + 2 + Ld16be(section), attr);
}

const Pat emptyTrie4 = {AFI_IP, 0, nullptr, nullptr, {}};
const Pat emptyTrie6 = {AFI_IP6, 0, nullptr, nullptr, {}};

} // namespace

void Bgp_VmDoRange(Bgpvm *vm, uint8_t quantity) {
    if (!NeedCells(vm, 1)) return;
    const uint64_t cell = Pop(vm);
    const Range r = {uint32_t(cell), uint32_t(cell >> 32), (quantity & BGP_VMOPQ_OUTSIDE) != 0};
    if (!IsUpdate(vm)) {
        PushNotUpdate(vm);
        return;
    }
    switch (quantity & ~BGP_VMOPQ_OUTSIDE) {
    case BGP_VMOPQ_PREFIX_LENGTH:
        PrefixLength(vm, r);
        break;
    case BGP_VMOPQ_PATH_LENGTH:
        PathLength(vm, r);
        break;
    case BGP_VMOPQ_MED:
        FourOctetValue(vm, BGP_ATTR_MULTI_EXIT_DISC, r);
        break;
    case BGP_VMOPQ_LOCAL_PREF:
        FourOctetValue(vm, BGP_ATTR_LOCAL_PREF, r);
        break;
    default:
        vm->errCode = BGP_EVMBADOP;
        break;
    }
}

void Bgp_VmDoOrigin(Bgpvm *vm, uint8_t origin) {
    if (!NeedRoom(vm)) return;
    if (!IsUpdate(vm)) {
        PushNotUpdate(vm);
        return;
    }
    const uint8_t *section;
    const Bgpattr *attr = MsgAttribute(vm, BGP_ATTR_ORIGIN, &section);
    if (vm->errCode != BGP_ENOERR) return;
    const bool matching = attr && Bgp_AttrLen(attr) == 1 && Bgp_AttrData(attr)[0] == origin;
    if (attr)
        Push(vm, matching, section + 2, section + 2 + Ld16be(section), attr);
    else
        Push(vm, false);
}

void Bgp_VmDoNhop(Bgpvm *vm) {
    if (!NeedCells(vm, 2)) return;
    const Pat *v6 = Bgp_VmCellPtr<const Pat>(Pop(vm));
    const Pat *v4 = Bgp_VmCellPtr<const Pat>(Pop(vm));
    if (!v4) v4 = &emptyTrie4;
    if (!v6) v6 = &emptyTrie6;
    if (v4->afi != AFI_IP || v6->afi != AFI_IP6) [[unlikely]] {
        vm->errCode = BGP_EVMBADOP;
        return;
    }
    if (!IsUpdate(vm)) {
        PushNotUpdate(vm);
        return;
    }
    // Most messages carry one IPv4 next hop, in NEXT_HOP and nowhere else,
    // which the offset table often knows: tested without the walk.
    const uint16_t nhOff = vm->msg->attrOffs[bgp_attrTabIdx[BGP_ATTR_NEXT_HOP]];
    if (vm->msg->attrOffs[bgp_attrTabIdx[BGP_ATTR_MP_REACH_NLRI]] == BGP_ATTROFF_ABSENT &&
        nhOff != BGP_ATTROFF_ABSENT && nhOff != BGP_ATTROFF_UNKNOWN) {
        const uint8_t *section = MsgAttributes(vm);
        if (!section) return;
        const auto *nh = reinterpret_cast<const Bgpattr *>(section + 2 + nhOff);
        if (Bgp_AttrLen(nh) == 4) {
            RawPrefix key{};
            key.width = 32;
            const uint8_t *data = Bgp_AttrData(nh);
            std::memcpy(key.bytes, data, 4);
            if (Pat_IsSubnetOf(v4, &key))
                Push(vm, true, data, data + 4, data);
            else
                Push(vm, false);
            return;
        }
    }
    Nexthopiter it;
    if (Bgp_StartAllMsgNextHops(&it, vm->msg) != 0) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return;
    }
    // A next hop of a family without addresses (or a damaged field) ends
    // the walk: the filter answers for the next hops it could read.
    while (const Ipadr *a = Bgp_NextNextHop(&it)) {
        RawPrefix key{};
        const bool v6addr = a->family == IP6;
        key.width = v6addr ? 128 : 32;
        std::memcpy(key.bytes, a->bytes, v6addr ? 16 : 4);
        if (Pat_IsSubnetOf(v6addr ? v6 : v4, &key)) {
            Push(vm, true, it.nhStart, it.lim, it.cur - (v6addr ? 16 : 4));
            return;
        }
    }
    Bgp_SetErrStat(BGP_ENOERR);
    Push(vm, false);
}
