// "-loops" and "-bogon-asn": sanity tests over the effective AS path of an
// UPDATE (AS_PATH merged with AS4_PATH). AS numbers compare by value, so a
// two-octet and a four-octet form of one number are the same AS.
#include <optional>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/base/endian.h"
#include "kelvra/sys/err.h"
#include "kelvra/sift/compile.h"
#include "kelvra/sift/terms.h"

namespace {

// Starts the walk of the message's effective path; false when the message
// is no UPDATE or has no path to walk (the term is then false).
bool StartPath(Bgpvm *vm, Aspathiter *it) {
    const Bgpmsg *msg = vm->msg;
    if (!msg || !msg->buf || msg->buf[BGP_MARKERSIZ + 2] != BGP_UPDATE) return false;
    return Bgp_StartMsgRealAsPath(it, vm->msg) == 0;
}

// The common UPDATE, walked straight from its AS_PATH: a sound list whose
// offset table already knows the attributes the effective path depends on,
// no AS4_PATH to merge and no pair of aggregators to check, and an AS_PATH
// whose segments all fit. Its effective path is then every AS number of
// AS_PATH in order. Calls `visit` with each number until it returns true
// and gives that; nullopt for any other message, which the iterator walks.
template <class F> std::optional<bool> WalkPlainPath(const Bgpmsg *msg, F &&visit) {
    Bgpupdatefields f;
    if (!Bgp_LocateUpdateFields(msg->buf, &f) || !f.attrsFit) return std::nullopt;
    const uint8_t *attrs = f.attrs + 2;

    auto slot = [msg](uint8_t code) { return msg->attrOffs[bgp_attrTabIdx[code]]; };
    const uint16_t asPath = slot(BGP_ATTR_AS_PATH), as4Path = slot(BGP_ATTR_AS4_PATH);
    const uint16_t aggr = slot(BGP_ATTR_AGGREGATOR), aggr4 = slot(BGP_ATTR_AS4_AGGREGATOR);
    for (uint16_t v : {asPath, as4Path, aggr, aggr4})
        if (v == BGP_ATTROFF_UNKNOWN) return std::nullopt;
    if (as4Path != BGP_ATTROFF_ABSENT) return std::nullopt;
    if (aggr != BGP_ATTROFF_ABSENT && aggr4 != BGP_ATTROFF_ABSENT) return std::nullopt;
    if (asPath == BGP_ATTROFF_ABSENT) return false;

    const auto *attr = reinterpret_cast<const Bgpattr *>(attrs + asPath);
    const uint8_t *p = Bgp_AttrData(attr), *const end = p + Bgp_AttrLen(attr);
    const size_t width = (msg->flags & BGPF_AS4) ? 4 : 2;
    for (const uint8_t *q = p; q != end;) {
        const size_t avail = size_t(end - q);
        if (avail < 2 || avail - 2 < q[1] * width) return std::nullopt;
        q += 2 + q[1] * width;
    }
    while (p != end) {
        const uint8_t *asn = p + 2, *const segEnd = asn + p[1] * width;
        for (; asn != segEnd; asn += width)
            if (visit(width == 4 ? Ld32be(asn) : uint32_t(Ld16be(asn)))) return true;
        p = segEnd;
    }
    return false;
}

// A walk that ended on a damaged path leaves its code in the BGP status.
bool WalkFailed(Bgpvm *vm) {
    if (Bgp_GetErrStat(nullptr) == BGP_ENOERR) return false;
    vm->errCode = BGP_EVMMSGERR;
    return true;
}

// The loop search keeps the AS numbers seen so far in a binary search tree
// whose nodes come from the VM's temporary region.
struct Loopnode {
    uint32_t asn;
    int32_t lastPos; // -1: seen for the first time just now
    Loopnode *child[2];
};
static_assert(sizeof(Loopnode) <= 32);

constexpr bool IsBogon(uint32_t n) {
    return n == 0 || n == AS_TRANS || (n >= 64496 && n <= 131071) || n >= 4200000000u;
}

MrtsiftTermCode Call(uint8_t slot) {
    return {{Bgp_VmInsn(BGP_VMOP_CALL, slot)}, 1};
}

} // namespace

namespace {

// Paths are short: the distinct AS numbers seen so far fit a small array,
// searched linearly. Nullopt when a path holds more; the tree then decides.
constexpr size_t FEW_ASNS = 32;

// The loop search over a short path. ComesBack is true when the path comes
// back to `n`: seen before, but not just before (AS_TRANS takes a position
// but is never part of a loop); also when `seen` runs out, which sets
// `full` and leaves the answer to the tree.
struct FewAsns {
    uint32_t seen[FEW_ASNS];
    size_t nseen = 0;
    uint32_t prev = AS_TRANS;
    bool full = false;

    bool ComesBack(uint32_t n) {
        const uint32_t before = prev;
        prev = n;
        if (n == AS_TRANS || n == before) return false;
        for (size_t i = 0; i < nseen; i++)
            if (seen[i] == n) return true;
        if (nseen == FEW_ASNS) {
            full = true;
            return true; // stops the walk
        }
        seen[nseen++] = n;
        return false;
    }
};

std::optional<bool> FindLoopAmongFew(Aspathiter it) {
    FewAsns few;
    for (Asn asn; (asn = Bgp_NextAsPath(&it)) != ASN_NONE;)
        if (few.ComesBack(Bgp_AsnNumber(asn))) return few.full ? std::nullopt : std::optional(true);
    return false;
}

bool FindLoopInTree(Bgpvm *vm, Aspathiter it, bool *loop) {
    Loopnode *root = nullptr;
    size_t nodes = 0;
    *loop = false;
    int32_t pos = 0;
    for (Asn asn; !*loop && (asn = Bgp_NextAsPath(&it)) != ASN_NONE; pos++) {
        uint32_t n = Bgp_AsnNumber(asn);
        if (n == AS_TRANS) continue; // takes a position, never part of a loop
        Loopnode **link = &root;
        while (*link && (*link)->asn != n) link = &(*link)->child[n > (*link)->asn];
        if (!*link) {
            auto *node = static_cast<Loopnode *>(Bgp_VmTempAlloc(vm, sizeof(Loopnode)));
            if (!node) return false; // BGP_EVMOOM, set by the allocator
            *node = Loopnode{n, -1, {nullptr, nullptr}};
            *link = node;
            nodes++;
        }
        Loopnode *node = *link;
        if (node->lastPos != -1 && node->lastPos < pos - 1)
            *loop = true;
        else
            node->lastPos = pos;
    }
    for (size_t i = 0; i < nodes; i++) Bgp_VmTempFree(vm, sizeof(Loopnode));
    return true;
}

} // namespace

void MrtsiftF_FindAsLoops(Bgpvm *vm) {
    if (vm->msg && vm->msg->buf && vm->msg->buf[BGP_MARKERSIZ + 2] == BGP_UPDATE) {
        FewAsns few;
        const auto loop = WalkPlainPath(vm->msg, [&](uint32_t n) { return few.ComesBack(n); });
        if (loop && !few.full) {
            Bgp_VmPush(vm, *loop);
            return;
        }
    }
    Aspathiter it;
    if (!StartPath(vm, &it)) {
        Bgp_VmPush(vm, 0);
        return;
    }
    std::optional<bool> loop = FindLoopAmongFew(it);
    if (WalkFailed(vm)) return;
    if (!loop) {
        bool found;
        if (!FindLoopInTree(vm, it, &found)) return;
        if (WalkFailed(vm)) return;
        loop = found;
    }
    Bgp_VmPush(vm, *loop);
}

void MrtsiftF_BogonAsn(Bgpvm *vm) {
    if (vm->msg && vm->msg->buf && vm->msg->buf[BGP_MARKERSIZ + 2] == BGP_UPDATE) {
        if (const auto bogon = WalkPlainPath(vm->msg, IsBogon)) {
            Bgp_VmPush(vm, *bogon);
            return;
        }
    }
    Aspathiter it;
    if (!StartPath(vm, &it)) {
        Bgp_VmPush(vm, 0);
        return;
    }
    bool bogon = false;
    for (Asn asn; !bogon && (asn = Bgp_NextAsPath(&it)) != ASN_NONE;)
        bogon = IsBogon(Bgp_AsnNumber(asn));
    if (WalkFailed(vm)) return;
    Bgp_VmPush(vm, bogon);
}

MrtsiftTermCode MrtsiftC_LoopsTerm(Mrtsiftfilter &) {
    return Call(MRTSIFT_FN_FINDASLOOPS);
}
MrtsiftTermCode MrtsiftC_BogonAsnTerm(Mrtsiftfilter &) {
    return Call(MRTSIFT_FN_BOGONASN);
}
