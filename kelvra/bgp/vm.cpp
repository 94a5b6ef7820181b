// The filter VM.
//
// A program is an array of 16-bit words (opcode in the low byte, operand in
// the high byte) that always ends in an END word at index progLen; jumps
// only go forward and may land at most on that sentinel, and the block skip
// of a conditional break stops at the first END it meets, so no run can
// leave the program. Every instruction either continues, ends the run with
// a result, or records a fault in errCode; the loop stops after the first
// instruction that leaves errCode non-zero.
//
// Heap, one block of hMemSiz bytes:
//
//     0 ........ hLowMark ..... +8*si ....... hHighMark ........ hMemSiz
//     permanent  | stack, grows up | free | temporary, grows down |
//
// Invariant while running: hLowMark + 8*si <= hHighMark <= hMemSiz. Every
// push and every temporary allocation (match records, native scratch)
// checks against the other side, so the stack and the temporary region can
// never overlap, and emptying the temporary region at the start of a run
// is one store. Nothing is allocated from the system while running.
//
// Match records: the test instructions make one per test in the temporary
// region and chain it into `matches`; `curMatch` points at the latest one
// so that TAG and the conditional breaks can annotate it, and at a discard
// record whenever nothing is being kept.
#include "kelvra/bgp/vm.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/patricia.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/bgp/vm_asmtch.h"
#include "kelvra/bgp/vm_comtch.h"
#include "kelvra/base/endian.h"
#include "kelvra/sys/err.h"

using namespace vmcore;

// --- Match records -------------------------------------------------------------

namespace vmcore {

constexpr uint32_t MATCHSIZ = RoundUp(sizeof(Bgpvmmatch));

Bgpvmmatch *MakeMatch(Bgpvm *vm, const uint8_t *base, const uint8_t *lim, const void *pos,
                      bool isMatching, bool link) {
    if (uint64_t(vm->hLowMark) + 8u * vm->si + MATCHSIZ > vm->hHighMark) [[unlikely]] {
        vm->errCode = BGP_EVMOOM;
        vm->curMatch = nullptr;
        return nullptr;
    }
    vm->hHighMark -= MATCHSIZ;
    auto *m = new (vm->heap + vm->hHighMark)
        Bgpvmmatch{int32_t(vm->pc - 1), isMatching, 0, 0, base, lim, pos, nullptr};
    vm->curMatch = m;
    if (link) Bgp_VmStoreMatch(vm);
    return m;
}

Bgpvmmatch *MakeHeaderMatch(Bgpvm *vm, bool isMatching, bool link) {
    const uint8_t *base = MsgBytes(vm);
    const uint8_t *lim = base ? base + BGP_HDRSIZ : nullptr;
    const uint8_t *pos = base ? base + BGP_MARKERSIZ + 2 : nullptr;
    return MakeMatch(vm, base, lim, pos, isMatching, link);
}

void PushNotUpdate(Bgpvm *vm) {
    PushUnchecked(vm, 0);
    MakeHeaderMatch(vm, false);
}

const uint8_t *MsgAttributes(Bgpvm *vm) {
    const uint8_t *buf = vm->msg->buf;
    // The inline locator decides the sound message; the accessor runs only
    // to report a damaged one with its own code.
    if (Bgpupdatefields f; Bgp_LocateUpdateFields(buf, &f) && f.attrsFit) [[likely]] {
        Bgp_SetErrStat(BGP_ENOERR);
        return f.attrs;
    }
    const size_t len = Ld16be(buf + BGP_MARKERSIZ);
    const uint8_t *attrs = Bgp_GetAttributesFromMemory(buf + BGP_HDRSIZ, len - BGP_HDRSIZ);
    if (!attrs) [[unlikely]]
        vm->errCode = BGP_EVMMSGERR;
    return attrs;
}

const Bgpattr *MsgAttribute(Bgpvm *vm, uint8_t code, const uint8_t **section) {
    *section = MsgAttributes(vm);
    if (!*section) return nullptr;
    const Bgpattr *attr = Bgp_GetUpdateAttribute(*section, code, vm->msg->attrOffs);
    // A hit leaves the status as it was: only a miss tells of damage.
    if (!attr && Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]]
        vm->errCode = BGP_EVMMSGERR;
    return attr;
}

// The message's fields are checked as the message accessors check them,
// with the same codes, but once per test instead of once per accessor.
bool StartPrefixOperand(Bgpvm *vm, Prefixiter *it, uint8_t section) {
    const bool all = section == BGP_VMOPA_ALL_NLRI || section == BGP_VMOPA_ALL_WITHDRAWN;
    const bool withdrawn = section == BGP_VMOPA_WITHDRAWN || section == BGP_VMOPA_ALL_WITHDRAWN;
    if (!all && section != BGP_VMOPA_NLRI && section != BGP_VMOPA_WITHDRAWN) [[unlikely]] {
        vm->errCode = BGP_EVMBADOP;
        return false;
    }
    auto fail = [vm] {
        Bgp_SetErrStat(BGP_ETRUNCMSG);
        vm->errCode = BGP_EVMMSGERR;
        return false;
    };

    Bgpupdatefields f;
    // Only the plain withdrawn routes do without a sound attribute length.
    if (!Bgp_LocateUpdateFields(vm->msg->buf, &f) || (!f.attrsFit && (all || !withdrawn)))
        [[unlikely]]
        return fail();
    Bgp_SetErrStat(BGP_ENOERR);

    const Bgpattr *mp = nullptr;
    if (all) {
        mp = Bgp_GetUpdateAttribute(f.attrs,
                                    withdrawn ? BGP_ATTR_MP_UNREACH_NLRI : BGP_ATTR_MP_REACH_NLRI,
                                    vm->msg->attrOffs);
        // The plain routes can still be read when the attribute list
        // cannot: they are all the test sees then.
        if (!mp && Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]]
            Bgp_SetErrStat(BGP_ENOERR);
    }
    const bool addPath = (vm->msg->flags & BGPF_ADDPATH) != 0;
    if (withdrawn)
        Bgp_InitMpWithdrawn(it, f.withdrawn, mp, addPath);
    else
        Bgp_InitMpNlri(it, f.nlri, f.nlriSize, mp, addPath);
    return true;
}

namespace {

// The attribute `code` of `section`, null when absent; false on a damaged
// list, with the status left clear for the walk that meets it again.
template <uint8_t Code> bool FindPathAttr(Bgpvm *vm, const uint8_t *section, const Bgpattr **out) {
    constexpr int slot = bgp_attrTabIdx[Code];
    static_assert(slot >= 0);
    // A known absence needs no look at the status.
    if (vm->msg->attrOffs[slot] == BGP_ATTROFF_ABSENT) {
        *out = nullptr;
        return true;
    }
    *out = Bgp_GetUpdateAttribute(section, Code, vm->msg->attrOffs);
    if (!*out && Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
        Bgp_SetErrStat(BGP_ENOERR);
        return false;
    }
    return true;
}

} // namespace

int PlainAsPath(Bgpvm *vm, const uint8_t **data, const uint8_t **lim, size_t *width,
                const uint8_t **origin) {
    const uint8_t *section = MsgAttributes(vm);
    if (!section) return -1;
    const Bgpattr *path, *path4, *aggr, *aggr4;
    if (!FindPathAttr<BGP_ATTR_AS_PATH>(vm, section, &path) ||
        !FindPathAttr<BGP_ATTR_AS4_PATH>(vm, section, &path4) ||
        !FindPathAttr<BGP_ATTR_AGGREGATOR>(vm, section, &aggr) ||
        !FindPathAttr<BGP_ATTR_AS4_AGGREGATOR>(vm, section, &aggr4))
        return -1;
    if (path4 || (aggr && aggr4)) return -1;
    if (!path) return 0;
    const uint8_t *p = Bgp_AttrData(path), *const end = p + Bgp_AttrLen(path);
    const size_t w = (vm->msg->flags & BGPF_AS4) ? 4 : 2;
    const uint8_t *last = nullptr;
    for (const uint8_t *q = p; q != end;) {
        const size_t avail = size_t(end - q);
        if (avail < 2 || avail - 2 < q[1] * w) return -1;
        if ((q[0] == AS_SEQUENCE || q[0] == AS_SET) && q[1] != 0) last = q;
        q += 2 + q[1] * w;
    }
    if (origin) *origin = last;
    *data = p;
    *lim = end;
    *width = w;
    return 1;
}

} // namespace vmcore

namespace {

// Read-only: the program of a VM with nothing emitted.
const uint16_t emptyProgram[1] = {Bgp_VmInsn(BGP_VMOP_END)};

// Target of curMatch when no record is kept. Written, never read; one per
// thread so that VMs on different threads do not race on it.
thread_local Bgpvmmatch discardMatch;

// Null trie cells stand for these.
const Pat emptyTrie4 = {AFI_IP, 0, nullptr, nullptr, {}};
const Pat emptyTrie6 = {AFI_IP6, 0, nullptr, nullptr, {}};

// --- Blocks --------------------------------------------------------------------

// Skips the rest of the current block: leaves pc past its ENDBLK, or on an
// END when the block is never closed.
void SkipBlock(Bgpvm *vm) {
    unsigned depth = 1;
    for (;;) {
        const uint8_t op = Bgp_VmOpcode(vm->prog[vm->pc]);
        if (op == BGP_VMOP_END) return;
        vm->pc++;
        if (op == BGP_VMOP_BLK) {
            depth++;
        } else if (op == BGP_VMOP_ENDBLK && --depth == 0) {
            vm->nblk--;
            return;
        }
    }
}

// --- Prefix tests -----------------------------------------------------------------

enum class PfxTest { EXACT, SUPERNET, SUBNET, RELATED };

template <PfxTest T> bool TrieHas(const Pat *trie, const RawPrefix *key) {
    if constexpr (T == PfxTest::EXACT) return Pat_SearchExact(trie, key) != nullptr;
    if constexpr (T == PfxTest::SUPERNET) return Pat_IsSupernetOf(trie, key) != 0;
    if constexpr (T == PfxTest::SUBNET) return Pat_IsSubnetOf(trie, key) != 0;
    if constexpr (T == PfxTest::RELATED) return Pat_IsRelatedOf(trie, key) != 0;
}

template <PfxTest T> void DoPrefixTest(Bgpvm *vm, uint8_t section) {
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

    Prefixiter it;
    if (!StartPrefixOperand(vm, &it, section)) return;
    while (const Prefix *p = Bgp_NextMpPrefix(&it)) {
        const Pat *trie = p->afi == AFI_IP ? v4 : v6;
        if (TrieHas<T>(trie, PfxRaw(p))) {
            // The iterator has just stepped over the prefix's encoding.
            const size_t encSize = (it.isAddPath ? 5 : 1) + PfxLen(p->width);
            PushUnchecked(vm, 1);
            MakeMatch(vm, it.base, it.lim, it.cur - encSize, true);
            return;
        }
    }
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return;
    }
    PushUnchecked(vm, 0);
    MakeMatch(vm, nullptr, nullptr, nullptr, false);
}

// --- Dispatch ------------------------------------------------------------------------

// An instruction handler returns GO_ON, or the result of the run when the
// instruction ends it. Faults are in errCode.
constexpr int GO_ON = -1;
using Handler = int (*)(Bgpvm *vm, uint8_t arg);

int OpNop(Bgpvm *, uint8_t) {
    return GO_ON;
}

int OpLoad(Bgpvm *vm, uint8_t arg) {
    Bgp_VmPush(vm, uint64_t(int64_t(int8_t(arg))));
    return GO_ON;
}

int OpLoadu(Bgpvm *vm, uint8_t arg) {
    Bgp_VmPush(vm, arg);
    return GO_ON;
}

int OpLoadn(Bgpvm *vm, uint8_t) {
    Bgp_VmPush(vm, 0);
    return GO_ON;
}

int OpLoadk(Bgpvm *vm, uint8_t arg) {
    if (arg >= vm->nk) [[unlikely]] {
        vm->errCode = BGP_EVMBADK;
        return GO_ON;
    }
    Bgp_VmPush(vm, vm->k[arg]);
    return GO_ON;
}

int OpCall(Bgpvm *vm, uint8_t arg) {
    if (arg >= vm->nfuncs || arg >= BGP_VMMAXFUNCS) [[unlikely]] {
        vm->errCode = BGP_EVMBADFN;
        return GO_ON;
    }
    if (Bgpvmfn fn = vm->funcs[arg]) fn(vm);
    return GO_ON;
}

int OpBlk(Bgpvm *vm, uint8_t) {
    vm->nblk++;
    return GO_ON;
}

int OpEndblk(Bgpvm *vm, uint8_t) {
    if (vm->nblk == 0) [[unlikely]]
        vm->errCode = BGP_EVMBADENDBLK;
    else
        vm->nblk--;
    return GO_ON;
}

int OpTag(Bgpvm *vm, uint8_t arg) {
    vm->curMatch->tag = arg;
    return GO_ON;
}

int OpNot(Bgpvm *vm, uint8_t) {
    if (NeedCells(vm, 1)) Top(vm) = Top(vm) == 0;
    return GO_ON;
}

// Inlined into the break instructions, which run on every message.
[[gnu::always_inline]] inline int BreakPoint(Bgpvm *vm, int breakIf, int breakValue) {
    if (!NeedCells(vm, 1)) return 0;

    int goOn = 1;
    uint64_t &tos = Top(vm);
    if (int(tos != 0) == breakIf) {
        vm->curMatch->isPassing = uint8_t(breakValue);
        tos = uint64_t(breakValue);
        if (vm->nblk == 0)
            goOn = 0;
        else
            SkipBlock(vm);
    } else {
        vm->curMatch->isPassing = uint8_t(1 - breakValue);
        vm->si--;
    }
    vm->curMatch = &discardMatch;
    return goOn;
}

template <int BreakIf, int BreakValue> int OpBreak(Bgpvm *vm, uint8_t) {
    return BreakPoint(vm, BreakIf, BreakValue) ? GO_ON : BreakValue;
}

template <bool IfZero> int OpJump(Bgpvm *vm, uint8_t arg) {
    if (!NeedCells(vm, 1)) return GO_ON;
    if ((Top(vm) == 0) != IfZero) {
        vm->si--;
        return GO_ON;
    }
    const uint64_t target = uint64_t(vm->pc) + arg;
    if (target > vm->progLen) [[unlikely]]
        vm->errCode = BGP_EVMBADJMP;
    else
        vm->pc = uint32_t(target);
    return GO_ON;
}

template <void (*Fn)(Bgpvm *, uint8_t)> int OpArg(Bgpvm *vm, uint8_t arg) {
    Fn(vm, arg);
    return GO_ON;
}

template <void (*Fn)(Bgpvm *)> int OpNoArg(Bgpvm *vm, uint8_t) {
    Fn(vm);
    return GO_ON;
}

int OpEnd(Bgpvm *vm, uint8_t) {
    vm->curMatch->isPassing = 1;
    return 1;
}

// A test that met a part of the message it cannot decode (BGP_EVMMSGERR)
// found nothing there: it gives 0 and the run goes on, so that a term and
// its negation always split the messages between them. The part stays
// damaged for the printer, which reports it.
[[gnu::noinline]] bool FindsNothing(Bgpvm *vm) {
    vm->errCode = BGP_ENOERR;
    if (!NeedRoom(vm)) return false;
    PushUnchecked(vm, 0);
    return MakeMatch(vm, nullptr, nullptr, nullptr, false, false) != nullptr;
}

int OpIll(Bgpvm *vm, uint8_t) {
    vm->errCode = BGP_EVMILL;
    return GO_ON;
}

// One entry per opcode, in the order of the opcode table.
struct OpHandler {
    uint8_t opcode;
    Handler fn;
};

constexpr OpHandler handlers[] = {
    {BGP_VMOP_NOP, OpNop},
    {BGP_VMOP_LOAD, OpLoad},
    {BGP_VMOP_LOADU, OpLoadu},
    {BGP_VMOP_LOADN, OpLoadn},
    {BGP_VMOP_LOADK, OpLoadk},
    {BGP_VMOP_CALL, OpCall},
    {BGP_VMOP_BLK, OpBlk},
    {BGP_VMOP_ENDBLK, OpEndblk},
    {BGP_VMOP_TAG, OpTag},
    {BGP_VMOP_NOT, OpNot},
    {BGP_VMOP_CFAIL, OpBreak<1, 0>},
    {BGP_VMOP_CPASS, OpBreak<1, 1>},
    {BGP_VMOP_ORFAIL, OpBreak<0, 0>},
    {BGP_VMOP_ORPASS, OpBreak<0, 1>},
    {BGP_VMOP_JZ, OpJump<true>},
    {BGP_VMOP_JNZ, OpJump<false>},
    {BGP_VMOP_CHKT, OpArg<Bgp_VmDoChkt>},
    {BGP_VMOP_CHKA, OpArg<Bgp_VmDoChka>},
    {BGP_VMOP_EXCT, OpArg<Bgp_VmDoExct>},
    {BGP_VMOP_SUPN, OpArg<Bgp_VmDoSupn>},
    {BGP_VMOP_SUBN, OpArg<Bgp_VmDoSubn>},
    {BGP_VMOP_RELT, OpArg<Bgp_VmDoRelt>},
    {BGP_VMOP_ASMTCH, OpNoArg<Bgp_VmDoAsmtch>},
    {BGP_VMOP_COMTCH, OpNoArg<Bgp_VmDoComtch>},
    {BGP_VMOP_ACOMTC, OpNoArg<Bgp_VmDoAcomtc>},
    {BGP_VMOP_END, OpEnd},
    {BGP_VMOP_LCOMTC, OpNoArg<Bgp_VmDoLcomtc>},
    {BGP_VMOP_ALCOMT, OpNoArg<Bgp_VmDoAlcomt>},
    {BGP_VMOP_XCOMTC, OpNoArg<Bgp_VmDoXcomtc>},
    {BGP_VMOP_RANGE, OpArg<Bgp_VmDoRange>},
    {BGP_VMOP_ORIGIN, OpArg<Bgp_VmDoOrigin>},
    {BGP_VMOP_ORIGAS, OpNoArg<Bgp_VmDoOrigas>},
    {BGP_VMOP_NHOP, OpNoArg<Bgp_VmDoNhop>},
};

// Every opcode of the table, and nothing else, has its handler.
consteval bool HandlersMatchOpTab() {
    if (std::size(handlers) != BGP_VMOP_COUNT) return false;
    for (unsigned i = 0; i < BGP_VMOP_COUNT; i++)
        if (handlers[i].opcode != bgp_vmOpTab[i].opcode) return false;
    return true;
}
static_assert(HandlersMatchOpTab());

constexpr std::array<Handler, 256> dispatch = [] {
    std::array<Handler, 256> t{};
    for (unsigned op = 0; op < 256; op++) t[op] = op < BGP_VMOP_COUNT ? handlers[op].fn : OpIll;
    return t;
}();

} // namespace

// --- Building ----------------------------------------------------------------------------

int Bgp_InitVm(Bgpvm *vm, size_t heapSize) {
    // The heap marks are 32 bits wide.
    constexpr size_t MAXREQUEST = UINT32_MAX - BGP_VMMINHEAP - BGP_VMALIGN;
    const uint64_t size = RoundUp(std::max<size_t>(heapSize, BGP_VMMINHEAP) + BGP_VMMINHEAP);
    uint8_t *heap = heapSize <= MAXREQUEST ? static_cast<uint8_t *>(std::malloc(size)) : nullptr;
    if (!heap) return Bgp_SetErrStat(BGP_ENOMEM);

    *vm = Bgpvm{};
    vm->heap = heap;
    vm->hMemSiz = uint32_t(size);
    vm->hHighMark = uint32_t(size);
    vm->prog = const_cast<uint16_t *>(emptyProgram); // never written: progCap is 0
    vm->curMatch = &discardMatch;
    return Bgp_SetErrStat(BGP_ENOERR);
}

int Bgp_VmEmit(Bgpvm *vm, uint16_t word) {
    vm->errCode = BGP_ENOERR;
    if (Bgp_VmOpcode(word) == BGP_VMOP_END) return Bgp_SetErrStat(BGP_ENOERR);

    if (vm->progLen + 1 >= vm->progCap) {
        constexpr uint32_t GROW = 128;
        // The shared empty program is replaced, never resized.
        uint16_t *old = vm->progCap ? vm->prog : nullptr;
        auto *prog = static_cast<uint16_t *>(
            std::realloc(old, (size_t(vm->progCap) + GROW) * sizeof(uint16_t)));
        if (!prog) [[unlikely]] {
            vm->setupFailed = 1;
            vm->errCode = BGP_ENOMEM;
            return Bgp_SetErrStat(BGP_ENOMEM);
        }
        vm->prog = prog;
        vm->progCap += GROW;
    }
    vm->prog[vm->progLen++] = word;
    vm->prog[vm->progLen] = Bgp_VmInsn(BGP_VMOP_END);
    return Bgp_SetErrStat(BGP_ENOERR);
}

void *Bgp_VmPermAlloc(Bgpvm *vm, size_t size) {
    vm->errCode = BGP_ENOERR;
    const uint64_t rounded = RoundUp(size);
    if (rounded < size || rounded > vm->hMemSiz - vm->hLowMark) [[unlikely]] {
        vm->setupFailed = 1;
        vm->errCode = BGP_EVMOOM;
        Bgp_SetErrStat(BGP_EVMOOM);
        return nullptr;
    }
    void *p = vm->heap + vm->hLowMark;
    vm->hLowMark += uint32_t(rounded);
    Bgp_SetErrStat(BGP_ENOERR);
    return p;
}

void *Bgp_VmTempAlloc(Bgpvm *vm, size_t size) {
    const uint64_t rounded = RoundUp(size);
    const uint64_t avail = vm->hHighMark - vm->hLowMark - 8u * vm->si;
    if (rounded < size || rounded > avail) [[unlikely]] {
        vm->errCode = BGP_EVMOOM;
        return nullptr;
    }
    vm->hHighMark -= uint32_t(rounded);
    return vm->heap + vm->hHighMark;
}

void Bgp_VmTempFree(Bgpvm *vm, size_t size) {
    vm->hHighMark += uint32_t(RoundUp(size));
}

void Bgp_ResetVm(Bgpvm *vm) {
    vm->pc = 0;
    vm->nblk = 0;
    vm->nmatches = 0;
    vm->si = 0;
    vm->nk = 0;
    vm->nfuncs = 0;
    vm->setupFailed = 0;
    vm->errCode = BGP_ENOERR;
    vm->hLowMark = 0;
    vm->hHighMark = vm->hMemSiz;
    vm->progLen = 0;
    vm->msg = nullptr;
    vm->curMatch = &discardMatch;
    vm->matches = nullptr;
    std::memset(vm->k, 0, sizeof(vm->k));
    std::memset(vm->funcs, 0, sizeof(vm->funcs));
    if (vm->progCap) vm->prog[0] = Bgp_VmInsn(BGP_VMOP_END);
}

int Bgp_CloneVm(Bgpvm *vm, const Bgpvm *src) {
    auto *heap = static_cast<uint8_t *>(std::malloc(src->hMemSiz ? src->hMemSiz : 1));
    if (!heap) return Bgp_SetErrStat(BGP_ENOMEM);
    // The constants point into the permanent region of `src`; the copy of
    // it only serves what reaches it by offset.
    if (src->hMemSiz) std::memcpy(heap, src->heap, src->hLowMark);
    *vm = *src;
    vm->heap = heap;
    vm->progCap = 0; // the program belongs to `src`
    vm->curMatch = &discardMatch;
    vm->matches = nullptr;
    vm->nmatches = 0;
    vm->si = 0;
    vm->hHighMark = vm->hMemSiz;
    return Bgp_SetErrStat(BGP_ENOERR);
}

void Bgp_ClearVm(Bgpvm *vm) {
    std::free(vm->heap);
    if (vm->progCap) std::free(vm->prog);
    vm->heap = nullptr;
    vm->prog = nullptr; // a later run reports BGP_EVMEMPTY instead of touching freed memory
    vm->hLowMark = vm->hHighMark = vm->hMemSiz = 0;
    vm->progLen = vm->progCap = 0;
    vm->matches = nullptr;
    vm->nmatches = 0;
}

// --- Running ------------------------------------------------------------------------------

int Bgp_VmExec(Bgpvm *vm, Bgpmsg *msg) {
    if (vm->setupFailed) [[unlikely]] {
        vm->errCode = BGP_EVMBROKEN;
        Bgp_SetErrStat(BGP_EVMBROKEN);
        return 0;
    }
    if (!vm->prog) [[unlikely]] {
        vm->errCode = BGP_EVMEMPTY;
        Bgp_SetErrStat(BGP_EVMEMPTY);
        return 0;
    }

    vm->pc = 0;
    vm->nblk = 0;
    vm->nmatches = 0;
    vm->si = 0;
    vm->hHighMark = vm->hMemSiz;
    vm->msg = msg;
    vm->curMatch = &discardMatch;
    vm->matches = nullptr;
    vm->errCode = BGP_ENOERR;

    // The decoders report a damaged part where they meet it; a filter run
    // reports nothing of the message, so their callback waits for its end.
    const BgpErrFunc errFunc = bgp_errStat.func;
    bgp_errStat.func = nullptr;
    int result;
    do {
        const uint16_t word = vm->prog[vm->pc++];
        result = dispatch[Bgp_VmOpcode(word)](vm, Bgp_VmOperand(word));
        if (vm->errCode != BGP_ENOERR) [[unlikely]] {
            if (vm->errCode != BGP_EVMMSGERR || !FindsNothing(vm)) break;
        }
    } while (result == GO_ON);
    bgp_errStat.func = errFunc;

    Bgp_SetErrStat(vm->errCode);
    return vm->errCode == BGP_ENOERR ? result : 0;
}

bool Bgp_VmPush(Bgpvm *vm, uint64_t value) {
    if (!NeedRoom(vm)) return false;
    PushUnchecked(vm, value);
    return true;
}

int Bgp_VmDoBreakPoint(Bgpvm *vm, int breakIf, int breakValue) {
    return BreakPoint(vm, breakIf, breakValue);
}

void Bgp_VmStoreMatch(Bgpvm *vm) {
    Bgpvmmatch *m = vm->curMatch;
    if (!m || m == &discardMatch) return;
    m->next = vm->matches;
    vm->matches = m;
    vm->nmatches++;
}

int Bgp_VmStoreMsgTypeMatch(Bgpvm *vm, bool isMatching) {
    PushUnchecked(vm, isMatching);
    return MakeHeaderMatch(vm, isMatching) ? 0 : -1;
}

void Bgp_VmDoChkt(Bgpvm *vm, uint8_t type) {
    if (!NeedRoom(vm)) return;
    const uint8_t *buf = MsgBytes(vm);
    Bgp_VmStoreMsgTypeMatch(vm, buf && buf[BGP_MARKERSIZ + 2] == type);
}

void Bgp_VmDoChka(Bgpvm *vm, uint8_t code) {
    if (!NeedRoom(vm)) return;
    if (!IsUpdate(vm)) {
        PushNotUpdate(vm);
        return;
    }
    const uint8_t *section;
    const Bgpattr *attr = MsgAttribute(vm, code, &section);
    if (vm->errCode != BGP_ENOERR) return;
    PushUnchecked(vm, attr != nullptr);
    MakeMatch(vm, section + 2, section + 2 + Ld16be(section), attr, attr != nullptr);
}

void Bgp_VmDoExct(Bgpvm *vm, uint8_t section) {
    DoPrefixTest<PfxTest::EXACT>(vm, section);
}
void Bgp_VmDoSupn(Bgpvm *vm, uint8_t section) {
    DoPrefixTest<PfxTest::SUPERNET>(vm, section);
}
void Bgp_VmDoSubn(Bgpvm *vm, uint8_t section) {
    DoPrefixTest<PfxTest::SUBNET>(vm, section);
}
void Bgp_VmDoRelt(Bgpvm *vm, uint8_t section) {
    DoPrefixTest<PfxTest::RELATED>(vm, section);
}
