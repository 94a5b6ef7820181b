// "-loops" and "-bogon-asn": sanity tests over the effective AS path of an
// UPDATE (AS_PATH merged with AS4_PATH). AS numbers compare by value, so a
// two-octet and a four-octet form of one number are the same AS.
#include <optional>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/sys/err.h"
#include "tools/mrtsift/mrtsift_compile.h"
#include "tools/mrtsift/mrtsift_terms.h"

namespace {

// Starts the walk of the message's effective path; false when the message
// is no UPDATE or has no path to walk (the term is then false).
bool StartPath(Bgpvm *vm, Aspathiter *it) {
    const Bgpmsg *msg = vm->msg;
    if (!msg || !msg->buf || msg->buf[BGP_MARKERSIZ + 2] != BGP_UPDATE) return false;
    return Bgp_StartMsgRealAsPath(it, vm->msg) == 0;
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

std::optional<bool> FindLoopAmongFew(Aspathiter it) {
    uint32_t seen[FEW_ASNS];
    size_t nseen = 0;
    uint32_t prev = AS_TRANS; // never part of a loop, so never "the same AS again"
    for (Asn asn; (asn = Bgp_NextAsPath(&it)) != ASN_NONE;) {
        const uint32_t n = Bgp_AsnNumber(asn);
        if (n != AS_TRANS && n != prev) {
            // Seen before, but not just before: the path came back to it.
            for (size_t i = 0; i < nseen; i++)
                if (seen[i] == n) return true;
            if (nseen == FEW_ASNS) return std::nullopt;
            seen[nseen++] = n;
        }
        prev = n;
    }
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

MrtsiftTermCode MrtsiftC_LoopsTerm() {
    return Call(MRTSIFT_FN_FINDASLOOPS);
}
MrtsiftTermCode MrtsiftC_BogonAsnTerm() {
    return Call(MRTSIFT_FN_BOGONASN);
}
