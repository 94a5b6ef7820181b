// The community matcher of the filter VM.
//
// The wanted communities are split into three sorted lists (full values,
// high halves of hi:*, low halves of *:lo) searched by halving. Every value
// is kept exactly as it lies in the attribute; sorting only needs an order
// that is consistent between compiling and matching, so the raw loads are
// compared as they are. For "all of" matching a bitmap, one bit per list
// entry, records which entries the message satisfied.
#include "kelvra/bgp/vm_comtch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/sys/err.h"

using namespace vmcore;

namespace {

template <typename T> T LoadRaw(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The 32-bit community of an item without wildcards, as in the attribute.
uint32_t FullValue(const Communitymatch &item) {
    uint8_t wire[4];
    std::memcpy(wire, &item.hi, 2);
    std::memcpy(wire + 2, &item.lo, 2);
    return LoadRaw<uint32_t>(wire);
}

template <typename T> size_t SortUnique(T *v, size_t n) {
    std::sort(v, v + n);
    return size_t(std::unique(v, v + n) - v);
}

// Index of `v` in the sorted list, or -1.
template <typename T> long Find(const T *list, size_t n, T v) {
    const T *p = std::lower_bound(list, list + n, v);
    return p != list + n && *p == v ? long(p - list) : -1;
}

inline void SetBit(uint32_t *bitmap, size_t bit) {
    bitmap[bit / 32] |= uint32_t(1) << (bit % 32);
}
inline bool GetBit(const uint32_t *bitmap, size_t bit) {
    return (bitmap[bit / 32] >> (bit % 32)) & 1;
}

// Keeps the entries of `list` whose bit (from `first`) is clear.
template <typename T> size_t KeepClear(T *list, size_t n, const uint32_t *bitmap, size_t first) {
    size_t kept = 0;
    for (size_t i = 0; i < n; i++)
        if (!GetBit(bitmap, first + i)) list[kept++] = list[i];
    return kept;
}

// Pops the compiled record and finds the COMMUNITY attribute; null when
// the instruction is already decided (a result pushed or a fault set).
const Bgpattr *StartCommunityMatch(Bgpvm *vm, int refusedMode, const Communitymatchprog **prog) {
    if (!NeedCells(vm, 1)) return nullptr;
    *prog = Bgp_VmCellPtr<const Communitymatchprog>(Pop(vm));
    if (!*prog || (*prog)->mode == refusedMode) [[unlikely]] {
        vm->errCode = BGP_EVMBADCOMTCH;
        return nullptr;
    }
    if (!IsUpdate(vm)) {
        PushNotUpdate(vm);
        return nullptr;
    }
    const uint8_t *section;
    const Bgpattr *attr = MsgAttribute(vm, BGP_ATTR_COMMUNITY, &section);
    if (vm->errCode != BGP_ENOERR) return nullptr;
    if (!attr) PushUnchecked(vm, 0);
    return attr;
}

// Calls fn(community) for every value; false after a fault.
template <typename Fn> bool ForEachCommunity(Bgpvm *vm, const Bgpattr *attr, Fn fn) {
    Communityiter it;
    if (Bgp_StartCommunity(&it, attr) != 0) {
        vm->errCode = BGP_EVMMSGERR;
        return false;
    }
    while (const uint8_t *c = Bgp_NextCommunity(&it))
        if (!fn(c)) return true;
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return false;
    }
    return true;
}

} // namespace

Communitymatchprog *Bgp_VmCompileCommunityMatch(Bgpvm *vm, const Communitymatch *items, size_t n,
                                                int mode) {
    size_t nhi = 0, nlo = 0, nfull = 0;
    for (size_t i = 0; i < n; i++) {
        if (items[i].hiWildcard && items[i].loWildcard) {
            vm->errCode = BGP_EVMBADCOMTCH;
            return nullptr;
        }
        if (items[i].loWildcard)
            nhi++;
        else if (items[i].hiWildcard)
            nlo++;
        else
            nfull++;
    }
    // Any mode but "any of" tracks presence.
    const size_t nwords = mode == BGP_COMTCH_ANY ? 0 : (n + 31) / 32;
    const size_t size = sizeof(Communitymatchprog) + 4 * (nfull + nwords) + 2 * (nhi + nlo);
    const uint32_t mark = vm->hLowMark;
    auto *prog = static_cast<Communitymatchprog *>(Bgp_VmPermAlloc(vm, size));
    if (!prog) return nullptr;

    // Lay the lists out at full size, reduce them, then move them together.
    uint32_t *full = prog->fullList;
    uint32_t *bitmap = full + nfull;
    uint16_t *hi = reinterpret_cast<uint16_t *>(bitmap + nwords);
    uint16_t *lo = hi + nhi;
    nhi = nlo = nfull = 0;
    for (size_t i = 0; i < n; i++) {
        const Communitymatch &it = items[i];
        if (it.loWildcard)
            hi[nhi++] = it.hi;
        else if (it.hiWildcard)
            lo[nlo++] = it.lo;
        else
            full[nfull++] = FullValue(it);
    }
    nfull = SortUnique(full, nfull);
    nhi = SortUnique(hi, nhi);
    nlo = SortUnique(lo, nlo);

    if (mode == BGP_COMTCH_ANY) {
        // A full value that a wildcard covers can never decide anything.
        size_t kept = 0;
        for (size_t i = 0; i < nfull; i++) {
            const uint32_t v = full[i];
            if (Find(hi, nhi, LoadRaw<uint16_t>(&v)) < 0 &&
                Find(lo, nlo, LoadRaw<uint16_t>(reinterpret_cast<const uint8_t *>(&v) + 2)) < 0)
                full[kept++] = v;
        }
        nfull = kept;
    } else if (mode == BGP_COMTCH_ALL) {
        // A wildcard that some wanted full value implies is satisfied
        // whenever that value is.
        std::fill(bitmap, bitmap + nwords, 0u);
        for (size_t i = 0; i < nfull; i++) {
            const auto *v = reinterpret_cast<const uint8_t *>(&full[i]);
            if (long h = Find(hi, nhi, LoadRaw<uint16_t>(v)); h >= 0) SetBit(bitmap, nfull + h);
            if (long l = Find(lo, nlo, LoadRaw<uint16_t>(v + 2)); l >= 0)
                SetBit(bitmap, nfull + nhi + l);
        }
        const size_t oldNhi = nhi;
        nhi = KeepClear(hi, nhi, bitmap, nfull);
        nlo = KeepClear(lo, nlo, bitmap, nfull + oldNhi);
    }

    prog->mode = mode;
    prog->nfull = uint32_t(nfull);
    prog->nhi = uint32_t(nhi);
    prog->nlo = uint32_t(nlo);
    prog->nwords = uint32_t(nwords);
    prog->bitmap = prog->fullList + nfull;
    prog->hiList = reinterpret_cast<uint16_t *>(prog->bitmap + nwords);
    prog->loList = prog->hiList + nhi;
    std::memmove(prog->hiList, hi, nhi * sizeof(uint16_t));
    std::memmove(prog->loList, lo, nlo * sizeof(uint16_t));

    const size_t usedSize = sizeof(Communitymatchprog) + 4 * (nfull + nwords) + 2 * (nhi + nlo);
    vm->hLowMark = mark + uint32_t(RoundUp(usedSize));
    return prog;
}

void Bgp_VmDoComtch(Bgpvm *vm) {
    const Communitymatchprog *prog;
    const Bgpattr *attr = StartCommunityMatch(vm, BGP_COMTCH_ALL, &prog);
    if (!attr) return;
    bool hit = false;
    const bool ok = ForEachCommunity(vm, attr, [&](const uint8_t *c) {
        hit = Find(prog->hiList, prog->nhi, LoadRaw<uint16_t>(c)) >= 0 ||
              Find(prog->loList, prog->nlo, LoadRaw<uint16_t>(c + 2)) >= 0 ||
              Find(prog->fullList, prog->nfull, LoadRaw<uint32_t>(c)) >= 0;
        return !hit;
    });
    if (ok) PushUnchecked(vm, hit);
}

void Bgp_VmDoAcomtc(Bgpvm *vm) {
    const Communitymatchprog *cprog;
    const Bgpattr *attr = StartCommunityMatch(vm, BGP_COMTCH_ANY, &cprog);
    if (!attr) return;
    // The compiled record is shared by the VMs of every thread: the
    // presence bits of this run are scratch of this VM.
    const Communitymatchprog *prog = cprog;
    const size_t nfull = prog->nfull, nhi = prog->nhi, nlo = prog->nlo;
    constexpr size_t SMALL_WORDS = 64;
    uint32_t small[SMALL_WORDS];
    uint32_t *bitmap = small;
    const size_t scratch = prog->nwords > SMALL_WORDS ? size_t(prog->nwords) * 4 : 0;
    if (scratch) {
        bitmap = static_cast<uint32_t *>(Bgp_VmTempAlloc(vm, scratch));
        if (!bitmap) return;
    }
    std::fill(bitmap, bitmap + prog->nwords, 0u);
    const bool ok = ForEachCommunity(vm, attr, [&](const uint8_t *c) {
        const long h = Find(prog->hiList, nhi, LoadRaw<uint16_t>(c));
        const long l = Find(prog->loList, nlo, LoadRaw<uint16_t>(c + 2));
        const long f = Find(prog->fullList, nfull, LoadRaw<uint32_t>(c));
        if (prog->mode == BGP_COMTCH_ALL) {
            // One community satisfies one entry.
            if (h >= 0)
                SetBit(bitmap, nfull + h);
            else if (l >= 0)
                SetBit(bitmap, nfull + nhi + l);
            else if (f >= 0)
                SetBit(bitmap, f);
        } else {
            if (h >= 0) SetBit(bitmap, nfull + h);
            if (l >= 0) SetBit(bitmap, nfull + nhi + l);
            if (f >= 0) SetBit(bitmap, f);
        }
        return true;
    });
    bool all = true;
    for (size_t bit = 0; bit < nfull + nhi + nlo && all; bit++) all = GetBit(bitmap, bit);
    if (scratch) Bgp_VmTempFree(vm, scratch);
    if (ok) PushUnchecked(vm, all);
}
