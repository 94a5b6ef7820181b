// The matchers of the wider communities.
//
// Large communities: a wanted item leaves some of its three parts wild.
// Items with the same wild parts form a group, kept sorted with the wild
// parts zeroed, so a community is looked up in each group by halving after
// zeroing the same parts: at most seven searches per community, whatever
// the number of items. For "all of" matching a bitmap, one bit per key in
// the run's temporary region, records the keys some community of the
// message satisfied; one community may satisfy one key of each group.
//
// Extended communities: exact 8-byte values, one sorted list.
#include "kelvra/bgp/vm_lcomtch.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/base/endian.h"
#include "kelvra/sys/err.h"

using namespace vmcore;

namespace {

auto KeyOf(const Largecommunitymatch &m) {
    return std::tie(m.global, m.local1, m.local2);
}

bool Less(const Largecommunitymatch &a, const Largecommunitymatch &b) {
    return KeyOf(a) < KeyOf(b);
}

bool Same(const Largecommunitymatch &a, const Largecommunitymatch &b) {
    return KeyOf(a) == KeyOf(b);
}

// The community at `c` with the parts that `wildcards` names zeroed.
Largecommunitymatch Masked(const uint8_t *c, uint32_t wildcards) {
    return {(wildcards & BGP_LCOM_ANYGLOBAL) ? 0 : Ld32be(c),
            (wildcards & BGP_LCOM_ANYLOCAL1) ? 0 : Ld32be(c + 4),
            (wildcards & BGP_LCOM_ANYLOCAL2) ? 0 : Ld32be(c + 8), wildcards};
}

// Pops the compiled table and finds the attribute `code`; null when the
// instruction is already decided (a result pushed or a fault set).
template <typename Prog> const Bgpattr *StartMatch(Bgpvm *vm, uint8_t code, const Prog **prog) {
    if (!NeedCells(vm, 1)) return nullptr;
    *prog = Bgp_VmCellPtr<const Prog>(Pop(vm));
    if (!*prog) [[unlikely]] {
        vm->errCode = BGP_EVMBADCOMTCH;
        return nullptr;
    }
    if (!IsUpdate(vm)) {
        PushNotUpdate(vm);
        return nullptr;
    }
    const uint8_t *section;
    const Bgpattr *attr = MsgAttribute(vm, code, &section);
    if (vm->errCode != BGP_ENOERR) return nullptr;
    if (!attr) {
        PushUnchecked(vm, 0);
        MakeMatch(vm, nullptr, nullptr, nullptr, false);
    }
    return attr;
}

// Calls fn(value) for every value of the attribute until it returns false;
// false after a fault.
template <typename Next, typename Fn>
bool ForEachValue(Bgpvm *vm, const Bgpattr *attr, Next next, Fn fn) {
    Communityiter it;
    if (Bgp_StartCommunity(&it, attr) != 0) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return false;
    }
    while (const uint8_t *c = next(&it))
        if (!fn(c)) return true;
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return false;
    }
    return true;
}

void PushResult(Bgpvm *vm, const Bgpattr *attr, const uint8_t *hit, bool matching) {
    PushUnchecked(vm, matching);
    const uint8_t *base = Bgp_AttrData(attr);
    MakeMatch(vm, base, base + Bgp_AttrLen(attr), hit, matching);
}

void DoLargeMatch(Bgpvm *vm, bool all) {
    const Largecommunitymatchprog *cprog;
    const Bgpattr *attr = StartMatch(vm, BGP_ATTR_LARGE_COMMUNITY, &cprog);
    if (!attr) return;
    if ((cprog->mode == BGP_COMTCH_ALL) != all) [[unlikely]] {
        vm->errCode = BGP_EVMBADCOMTCH;
        return;
    }
    // The compiled record is read-only, and may be shared: the bitmap of
    // "all of" lives in the run's temporary region.
    const Largecommunitymatchprog *prog = cprog;
    const size_t nwords = all ? (prog->nkeys + 31) / 32 : 0;
    uint32_t *bitmap = nullptr;
    if (all) {
        bitmap = static_cast<uint32_t *>(Bgp_VmTempAlloc(vm, 4 * nwords + 4));
        if (!bitmap) return; // BGP_EVMOOM
        std::fill(bitmap, bitmap + nwords, 0u);
    }
    const uint8_t *hit = nullptr;
    const bool ok = ForEachValue(vm, attr, Bgp_NextLargeCommunity, [&](const uint8_t *c) {
        for (uint32_t g = 0; g < prog->ngroups; g++) {
            const auto &grp = prog->groups[g];
            const Largecommunitymatch *first = prog->keys + grp.first;
            const Largecommunitymatch *last = first + grp.count;
            const Largecommunitymatch key = Masked(c, grp.wildcards);
            const Largecommunitymatch *p = std::lower_bound(first, last, key, Less);
            if (p == last || !Same(*p, key)) continue;
            if (!all) {
                hit = c;
                return false;
            }
            const size_t bit = size_t(p - prog->keys);
            bitmap[bit / 32] |= uint32_t(1) << (bit % 32);
        }
        return true;
    });
    bool matching = hit != nullptr;
    if (all) {
        matching = true;
        for (size_t bit = 0; bit < prog->nkeys && matching; bit++)
            matching = (bitmap[bit / 32] >> (bit % 32)) & 1;
        Bgp_VmTempFree(vm, 4 * nwords + 4);
    }
    if (ok) PushResult(vm, attr, hit, matching);
}

} // namespace

Largecommunitymatchprog *
Bgp_VmCompileLargeCommunityMatch(Bgpvm *vm, const Largecommunitymatch *items, size_t n, int mode) {
    for (size_t i = 0; i < n; i++) {
        if ((items[i].wildcards & BGP_LCOM_ANYPART) == BGP_LCOM_ANYPART) {
            vm->errCode = BGP_EVMBADCOMTCH;
            return nullptr;
        }
    }
    const size_t size = sizeof(Largecommunitymatchprog) + n * sizeof(Largecommunitymatch);
    const uint32_t mark = vm->hLowMark;
    auto *prog = static_cast<Largecommunitymatchprog *>(Bgp_VmPermAlloc(vm, size));
    if (!prog) return nullptr;

    Largecommunitymatch *keys = prog->keys;
    for (size_t i = 0; i < n; i++) {
        Largecommunitymatch m = items[i];
        m.wildcards &= BGP_LCOM_ANYPART;
        if (m.wildcards & BGP_LCOM_ANYGLOBAL) m.global = 0;
        if (m.wildcards & BGP_LCOM_ANYLOCAL1) m.local1 = 0;
        if (m.wildcards & BGP_LCOM_ANYLOCAL2) m.local2 = 0;
        keys[i] = m;
    }
    // Grouped by wildcards, then sorted within the group.
    std::sort(keys, keys + n, [](const Largecommunitymatch &a, const Largecommunitymatch &b) {
        return a.wildcards != b.wildcards ? a.wildcards < b.wildcards : Less(a, b);
    });
    const size_t nkeys =
        size_t(std::unique(keys, keys + n,
                           [](const Largecommunitymatch &a, const Largecommunitymatch &b) {
                               return a.wildcards == b.wildcards && Same(a, b);
                           }) -
               keys);

    prog->mode = mode;
    prog->nkeys = uint32_t(nkeys);
    prog->ngroups = 0;
    for (size_t i = 0; i < nkeys; i++) {
        if (prog->ngroups == 0 || prog->groups[prog->ngroups - 1].wildcards != keys[i].wildcards)
            prog->groups[prog->ngroups++] = {keys[i].wildcards, uint32_t(i), 0};
        prog->groups[prog->ngroups - 1].count++;
    }
    const size_t usedSize = sizeof(Largecommunitymatchprog) + nkeys * sizeof(Largecommunitymatch);
    vm->hLowMark = mark + uint32_t(RoundUp(usedSize));
    return prog;
}

Extcommunitymatchprog *Bgp_VmCompileExtCommunityMatch(Bgpvm *vm, const uint64_t *values, size_t n) {
    const uint32_t mark = vm->hLowMark;
    auto *prog = static_cast<Extcommunitymatchprog *>(
        Bgp_VmPermAlloc(vm, sizeof(Extcommunitymatchprog) + n * sizeof(uint64_t)));
    if (!prog) return nullptr;
    std::copy(values, values + n, prog->values);
    std::sort(prog->values, prog->values + n);
    prog->n = uint64_t(std::unique(prog->values, prog->values + n) - prog->values);
    vm->hLowMark =
        mark + uint32_t(RoundUp(sizeof(Extcommunitymatchprog) + prog->n * sizeof(uint64_t)));
    return prog;
}

void Bgp_VmDoLcomtc(Bgpvm *vm) {
    DoLargeMatch(vm, false);
}

void Bgp_VmDoAlcomt(Bgpvm *vm) {
    DoLargeMatch(vm, true);
}

void Bgp_VmDoXcomtc(Bgpvm *vm) {
    const Extcommunitymatchprog *prog;
    const Bgpattr *attr = StartMatch(vm, BGP_ATTR_EXTENDED_COMMUNITY, &prog);
    if (!attr) return;
    const uint8_t *hit = nullptr;
    const uint64_t *const end = prog->values + prog->n;
    const bool ok = ForEachValue(vm, attr, Bgp_NextExtendedCommunity, [&](const uint8_t *c) {
        const uint64_t v = Ld64be(c);
        const uint64_t *p = std::lower_bound(prog->values, end, v);
        if (p != end && *p == v) hit = c;
        return hit == nullptr;
    });
    if (ok) PushResult(vm, attr, hit, hit != nullptr);
}
