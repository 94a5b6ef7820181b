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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/patricia.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/stm.h"
#include "kelvra/sys/backtrace.h"
#include "kelvra/sys/err.h"

namespace {

// Read-only: the program of a VM with nothing emitted.
const uint16_t emptyProgram[1] = {Bgp_VmInsn(BGP_VMOP_END)};

// Target of curMatch when no record is kept. Written, never read; one per
// thread so that VMs on different threads do not race on it.
thread_local Bgpvmmatch discardMatch;

// Null trie cells stand for these.
const Pat emptyTrie4 = {AFI_IP, 0, nullptr, nullptr, {}};
const Pat emptyTrie6 = {AFI_IP6, 0, nullptr, nullptr, {}};

constexpr uint64_t RoundUp(uint64_t n) {
    return (n + BGP_VMALIGN - 1) & ~uint64_t(BGP_VMALIGN - 1);
}

constexpr uint32_t MATCHSIZ = RoundUp(sizeof(Bgpvmmatch));

inline uint16_t Be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// --- Stack -------------------------------------------------------------------

inline uint64_t &Top(Bgpvm *vm) {
    return Bgp_VmStack(vm)[vm->si - 1];
}
inline uint64_t Pop(Bgpvm *vm) {
    return Bgp_VmStack(vm)[--vm->si];
}
// For pushes whose room is already known.
inline void PushUnchecked(Bgpvm *vm, uint64_t v) {
    Bgp_VmStack(vm)[vm->si++] = v;
}

inline bool NeedCells(Bgpvm *vm, unsigned n) {
    if (vm->si >= n) [[likely]]
        return true;
    vm->errCode = BGP_EVMUFLOW;
    return false;
}

inline bool NeedRoom(Bgpvm *vm) {
    if (Bgp_VmCanPush(vm)) [[likely]]
        return true;
    vm->errCode = BGP_EVMOFLOW;
    return false;
}

// --- Message -----------------------------------------------------------------

inline const uint8_t *MsgBytes(const Bgpvm *vm) {
    return vm->msg ? vm->msg->buf : nullptr;
}

inline bool IsUpdate(const Bgpvm *vm) {
    const uint8_t *buf = MsgBytes(vm);
    return buf && buf[BGP_MARKERSIZ + 2] == BGP_UPDATE;
}

// --- Match records -------------------------------------------------------------

// Makes a record for the instruction being executed and, when `link` is set,
// chains it into `matches`. Room for it is measured after the caller's push.
Bgpvmmatch *MakeMatch(Bgpvm *vm, const uint8_t *base, const uint8_t *lim, const void *pos,
                      bool isMatching, bool link = true) {
    if (uint64_t(vm->hLowMark) + 8u * vm->si + MATCHSIZ > vm->hHighMark) [[unlikely]] {
        vm->errCode = BGP_EVMOOM;
        vm->curMatch = nullptr;
        return nullptr;
    }
    vm->hHighMark -= MATCHSIZ;
    auto *m = new (vm->heap + vm->hHighMark) Bgpvmmatch{};
    m->pc = int32_t(vm->pc - 1);
    m->isMatching = isMatching;
    m->base = base;
    m->lim = lim;
    m->pos = pos;
    vm->curMatch = m;
    if (link) Bgp_VmStoreMatch(vm);
    return m;
}

// Record over the 19-byte header, for CHKT and for every test that finds the
// message is not an UPDATE.
Bgpvmmatch *MakeHeaderMatch(Bgpvm *vm, bool isMatching, bool link = true) {
    const uint8_t *base = MsgBytes(vm);
    const uint8_t *lim = base ? base + BGP_HDRSIZ : nullptr;
    const uint8_t *pos = base ? base + BGP_MARKERSIZ + 2 : nullptr;
    return MakeMatch(vm, base, lim, pos, isMatching, link);
}

// The result of a test on a message that is not an UPDATE.
void PushNotUpdate(Bgpvm *vm) {
    PushUnchecked(vm, 0);
    MakeHeaderMatch(vm, false);
}

// Locates the attribute section of the UPDATE under evaluation (its 2-byte
// length field), or sets BGP_EVMMSGERR.
const uint8_t *MsgAttributes(Bgpvm *vm) {
    const uint8_t *buf = vm->msg->buf;
    const size_t len = Be16(buf + BGP_MARKERSIZ);
    const uint8_t *attrs = Bgp_GetAttributesFromMemory(buf + BGP_HDRSIZ, len - BGP_HDRSIZ);
    if (!attrs) [[unlikely]]
        vm->errCode = BGP_EVMMSGERR;
    return attrs;
}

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

// Starts the walk over the prefix section named by the operand; false with
// errCode set when it cannot.
bool StartPrefixOperand(Bgpvm *vm, Prefixiter *it, uint8_t section) {
    it->nextAttr = nullptr;
    switch (section) {
    case BGP_VMOPA_NLRI:
        Bgp_StartMsgNlri(it, vm->msg);
        break;
    case BGP_VMOPA_WITHDRAWN:
        Bgp_StartMsgWithdrawn(it, vm->msg);
        break;
    case BGP_VMOPA_ALL_NLRI:
        Bgp_StartAllMsgNlri(it, vm->msg);
        break;
    case BGP_VMOPA_ALL_WITHDRAWN:
        Bgp_StartAllMsgWithdrawn(it, vm->msg);
        break;
    default:
        vm->errCode = BGP_EVMBADOP;
        return false;
    }
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return false;
    }
    return true;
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

template <int BreakIf, int BreakValue> int OpBreak(Bgpvm *vm, uint8_t) {
    return Bgp_VmDoBreakPoint(vm, BreakIf, BreakValue) ? GO_ON : BreakValue;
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

    int result;
    do {
        const uint16_t word = vm->prog[vm->pc++];
        result = dispatch[Bgp_VmOpcode(word)](vm, Bgp_VmOperand(word));
        if (vm->errCode != BGP_ENOERR) [[unlikely]]
            break;
    } while (result == GO_ON);

    Bgp_SetErrStat(vm->errCode);
    return vm->errCode == BGP_ENOERR ? result : 0;
}

bool Bgp_VmPush(Bgpvm *vm, uint64_t value) {
    if (!NeedRoom(vm)) return false;
    PushUnchecked(vm, value);
    return true;
}

int Bgp_VmDoBreakPoint(Bgpvm *vm, int breakIf, int breakValue) {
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
    const uint8_t *section = MsgAttributes(vm);
    if (!section) return;
    const Bgpattr *attr = Bgp_GetUpdateAttribute(section, code, vm->msg->attrOffs);
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return;
    }
    PushUnchecked(vm, attr != nullptr);
    MakeMatch(vm, section + 2, section + 2 + Be16(section), attr, attr != nullptr);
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

// --- AS path matching ---------------------------------------------------------------
//
// The expression is compiled (shunting-yard, with an operator stack and a
// stack of fragments) into a Thompson automaton of nodes in the permanent
// region, and matched by simulating every alternative in lock step over the
// effective AS path: one list of threads for the current position and one
// for the next, at most one thread per node in each, so the work per AS
// number is bounded by the number of nodes and nothing ever backtracks.
//
// A thread carries the positions where its whole match and each group
// started and ended. The search is unanchored: until a match is found, a
// fresh thread starts at every position; once one exists no new thread
// starts, so the leftmost match wins, and among those the longest.

namespace {

// Operators, numbered by precedence (lowest first).
enum : uint8_t {
    ASOP_BOTTOM,
    ASOP_EOI,
    ASOP_GRPCLOSE,
    ASOP_GRPOPEN,
    ASOP_ALT,
    ASOP_CAT,
    ASOP_STAR,
    ASOP_PLUS,
    ASOP_QUEST,
};

constexpr unsigned ASMTCH_STACKSIZ = 32;
constexpr unsigned ASMTCH_NODES_PER_TOKEN = 6;

inline uint32_t NetToHost32(uint32_t v) {
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

class AsCompiler {
public:
    AsCompiler(Asmatchnode *nodes, size_t cap) : nodes_(nodes), cap_(cap) {
        ops_[nops_++] = {ASOP_BOTTOM, 0};
    }

    // The program's first node, or null when the expression is malformed.
    Asmatchnode *compile(const uint64_t *tokens, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (!token(tokens[i])) return nullptr;
        if (!reduce(ASOP_EOI) || top().op == ASOP_GRPOPEN || depth_ != 0) return nullptr;
        if (operand_ && !pushOp(ASOP_CAT)) return nullptr;
        if (!pushNode(ASMTCH_NODE_MATCH) || !reduce(ASOP_EOI) || nfrags_ != 1) return nullptr;
        removePasses();
        return frags_[0].first;
    }

    size_t used() const { return used_; }

private:
    struct Op {
        uint8_t op;
        uint8_t group;
    };
    struct Frag {
        Asmatchnode *first = nullptr, *last = nullptr; // last->next still open
    };

    const Op &top() const { return ops_[nops_ - 1]; }

    Asmatchnode *newNode(uint32_t kind) {
        if (used_ == cap_) return nullptr;
        Asmatchnode *node = &nodes_[used_++];
        *node = Asmatchnode{};
        node->kind = kind;
        return node;
    }

    bool pushFrag(Asmatchnode *first, Asmatchnode *last) {
        if (nfrags_ == ASMTCH_STACKSIZ) return false;
        frags_[nfrags_++] = {first, last};
        return true;
    }

    bool pushNode(uint32_t kind) {
        Asmatchnode *node = newNode(kind);
        return node && pushFrag(node, node);
    }

    bool popFrag(Frag *f) {
        if (nfrags_ == 0) return false;
        *f = frags_[--nfrags_];
        return true;
    }

    bool apply(const Op &op) {
        Frag a, b;
        if (op.op == ASOP_CAT || op.op == ASOP_ALT) {
            if (!popFrag(&b)) return false;
        }
        if (!popFrag(&a)) return false;

        switch (op.op) {
        case ASOP_CAT:
            a.last->next = b.first;
            return pushFrag(a.first, b.last);
        case ASOP_STAR:
        case ASOP_PLUS: {
            Asmatchnode *split = newNode(ASMTCH_NODE_SPLIT);
            if (!split) return false;
            split->alt = a.first;
            a.last->next = split;
            return pushFrag(op.op == ASOP_STAR ? split : a.first, split);
        }
        case ASOP_QUEST: {
            Asmatchnode *split = newNode(ASMTCH_NODE_SPLIT);
            Asmatchnode *pass = newNode(ASMTCH_NODE_PASS);
            if (!split || !pass) return false;
            split->alt = a.first;
            split->next = pass;
            a.last->next = pass;
            return pushFrag(split, pass);
        }
        case ASOP_ALT: {
            Asmatchnode *pass = newNode(ASMTCH_NODE_PASS);
            Asmatchnode *split = newNode(ASMTCH_NODE_SPLIT);
            if (!split || !pass) return false;
            a.last->next = pass;
            b.last->next = pass;
            split->next = b.first;
            split->alt = a.first;
            return pushFrag(split, pass);
        }
        case ASOP_GRPOPEN: {
            Asmatchnode *start = newNode(ASMTCH_NODE_GRPSTART);
            Asmatchnode *end = newNode(ASMTCH_NODE_GRPEND);
            if (!start || !end) return false;
            start->group = op.group;
            end->group = op.group;
            start->next = a.first;
            a.last->next = end;
            return pushFrag(start, end);
        }
        default:
            return false;
        }
    }

    // Applies every stacked operator of precedence `prec` or higher, down to
    // (not including) the nearest group open.
    bool reduce(uint8_t prec) {
        while (top().op != ASOP_BOTTOM && top().op != ASOP_GRPOPEN && top().op >= prec)
            if (!apply(ops_[--nops_])) return false;
        return true;
    }

    bool pushOp(uint8_t op, uint8_t group = 0) {
        if (op != ASOP_GRPOPEN && !reduce(op)) return false;
        if (nops_ == ASMTCH_STACKSIZ) return false;
        ops_[nops_++] = {op, group};
        return true;
    }

    bool token(uint64_t tok) {
        const uint32_t code = uint32_t(tok >> 32);
        const bool isOp = uint32_t(tok) == 0 && code >= 1 && code <= 9;
        if (!isOp) {
            if (operand_ && !pushOp(ASOP_CAT)) return false;
            const bool negated = (tok & BGP_ASMTCH_NOT) != 0;
            Asmatchnode *node = newNode(negated ? ASMTCH_NODE_NOTASN : ASMTCH_NODE_ASN);
            if (!node) return false;
            node->asn = NetToHost32(Bgp_AsnNumber(tok & ~BGP_ASMTCH_NOT));
            operand_ = true;
            return pushFrag(node, node);
        }
        switch (tok) {
        case BGP_ASMTCH_START:
        case BGP_ASMTCH_END:
        case BGP_ASMTCH_ANY: {
            if (operand_ && !pushOp(ASOP_CAT)) return false;
            operand_ = true;
            return pushNode(tok == BGP_ASMTCH_START ? ASMTCH_NODE_START
                            : tok == BGP_ASMTCH_END ? ASMTCH_NODE_END
                                                    : ASMTCH_NODE_ANY);
        }
        case BGP_ASMTCH_STAR:
            operand_ = true;
            return pushOp(ASOP_STAR);
        case BGP_ASMTCH_PLUS:
            operand_ = true;
            return pushOp(ASOP_PLUS);
        case BGP_ASMTCH_QUEST:
            operand_ = true;
            return pushOp(ASOP_QUEST);
        case BGP_ASMTCH_NEWGRP:
            if (++ngroups_ >= BGP_ASMTCH_MAXGROUPS) return false;
            depth_++;
            if (operand_ && !pushOp(ASOP_CAT)) return false;
            operand_ = false;
            return pushOp(ASOP_GRPOPEN, uint8_t(ngroups_));
        case BGP_ASMTCH_ALT:
            operand_ = false;
            return pushOp(ASOP_ALT);
        case BGP_ASMTCH_ENDGRP:
            if (depth_ == 0) return false;
            depth_--;
            if (!reduce(ASOP_GRPCLOSE) || top().op != ASOP_GRPOPEN) return false;
            operand_ = true;
            return apply(ops_[--nops_]);
        default:
            return false;
        }
    }

    // Pass nodes only join paths while building; skip them for good.
    void removePasses() {
        auto skip = [](Asmatchnode *n) {
            while (n && n->kind == ASMTCH_NODE_PASS) n = n->next;
            return n;
        };
        for (size_t i = 0; i < used_; i++) {
            Asmatchnode *node = &nodes_[i];
            node->next = skip(node->next);
            if (node->kind == ASMTCH_NODE_SPLIT) node->alt = skip(node->alt);
        }
    }

    Asmatchnode *nodes_;
    size_t cap_;
    size_t used_ = 0;
    Op ops_[ASMTCH_STACKSIZ];
    unsigned nops_ = 0;
    Frag frags_[ASMTCH_STACKSIZ];
    unsigned nfrags_ = 0;
    unsigned ngroups_ = 0;
    unsigned depth_ = 0;
    bool operand_ = false; // the previous item ended an operand
};

constexpr uint16_t NOPOS = 0xFFFF;

struct AsThread {
    const Asmatchnode *node;
    uint16_t start[BGP_ASMTCH_MAXGROUPS];
    uint16_t end[BGP_ASMTCH_MAXGROUPS];
};

struct AsThreadList {
    AsThread *t;
    unsigned n;
    unsigned cap;

    // Keeps one thread per node, preferring the one that started earlier.
    bool add(const Asmatchnode *node, const AsThread &th) {
        for (unsigned i = 0; i < n; i++) {
            if (t[i].node == node) {
                if (th.start[0] < t[i].start[0]) {
                    t[i] = th;
                    t[i].node = node;
                }
                return true;
            }
        }
        if (n == cap) return false;
        t[n] = th;
        t[n].node = node;
        n++;
        return true;
    }
};

struct AsMatchResult {
    bool found;
    AsThread best;
};

// Runs the automaton with two lists of `cap` threads; 0 or the fault.
int RunAsMatcher(Bgpvm *vm, const Asmatchnode *prog, AsThread *buf0, AsThread *buf1, unsigned cap,
                 AsMatchResult *res) {
    Aspathiter it;
    if (Bgp_StartMsgRealAsPath(&it, vm->msg) != 0) return BGP_EVMMSGERR;

    AsThreadList cur{buf0, 0, cap}, next{buf1, 0, cap};
    res->found = false;
    bool atStart = true, atEnd = false;
    for (uint16_t pos = 0;; pos++) {
        if (!res->found) {
            AsThread fresh;
            std::fill(std::begin(fresh.start), std::end(fresh.start), NOPOS);
            std::fill(std::begin(fresh.end), std::end(fresh.end), NOPOS);
            fresh.start[0] = pos;
            if (!cur.add(prog, fresh)) return BGP_EVMASMTCHESIZE;
        }

        const Asn asn = Bgp_NextAsPath(&it);
        if (asn == ASN_NONE) {
            if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) return BGP_EVMMSGERR;
            atEnd = true;
        }
        const uint32_t number = atEnd ? 0 : Bgp_AsnNumber(asn);

        next.n = 0;
        for (unsigned i = 0; i < cur.n; i++) {
            AsThread th = cur.t[i];
            const Asmatchnode *node = th.node;
            bool consumes = false;
            while (node) {
                if (node->kind == ASMTCH_NODE_SPLIT) {
                    if (!cur.add(node->alt, th)) return BGP_EVMASMTCHESIZE;
                    node = node->next;
                } else if (node->kind == ASMTCH_NODE_GRPSTART) {
                    th.start[node->group % BGP_ASMTCH_MAXGROUPS] = pos;
                    th.end[node->group % BGP_ASMTCH_MAXGROUPS] = NOPOS;
                    node = node->next;
                } else if (node->kind == ASMTCH_NODE_GRPEND) {
                    th.end[node->group % BGP_ASMTCH_MAXGROUPS] = pos;
                    node = node->next;
                } else if (node->kind == ASMTCH_NODE_START) {
                    node = atStart ? node->next : nullptr;
                } else if (node->kind == ASMTCH_NODE_END) {
                    node = atEnd ? node->next : nullptr;
                } else if (node->kind == ASMTCH_NODE_MATCH) {
                    th.end[0] = pos;
                    const AsThread &kept = res->best;
                    if (!res->found || th.start[0] < kept.start[0] ||
                        (th.start[0] == kept.start[0] && th.end[0] > kept.end[0]))
                        res->best = th;
                    res->found = true;
                    node = nullptr;
                } else {
                    switch (node->kind) {
                    case ASMTCH_NODE_ASN:
                        consumes = !atEnd && number == NetToHost32(node->asn);
                        break;
                    case ASMTCH_NODE_NOTASN:
                        consumes = !atEnd && number != NetToHost32(node->asn);
                        break;
                    case ASMTCH_NODE_ANY:
                        consumes = !atEnd;
                        break;
                    default:
                        break; // not a node of a compiled program
                    }
                    if (consumes && !next.add(node->next, th)) return BGP_EVMASMTCHESIZE;
                    node = nullptr;
                }
            }
        }
        if (atEnd) break;
        std::swap(cur, next);
        atStart = false;
        // Once matched, no thread starts again: with none left nothing can
        // improve the match.
        if (res->found && cur.n == 0) break;
    }
    return 0;
}

// Copies the captures of the best match into the temporary region: the
// whole match, then the groups in order up to the first that did not match.
Asmatchcapture *StoreCaptures(Bgpvm *vm, const AsThread &best) {
    Asmatchcapture *head = nullptr, **tail = &head;
    unsigned ncaps = 0;
    while (ncaps < BGP_ASMTCH_MAXGROUPS && best.start[ncaps] != NOPOS && best.end[ncaps] != NOPOS)
        ncaps++;
    uint16_t lastStart = 0;
    for (unsigned g = 0; g < ncaps; g++) {
        auto *cap = static_cast<Asmatchcapture *>(Bgp_VmTempAlloc(vm, sizeof(Asmatchcapture)));
        if (!cap) return nullptr;
        *cap = Asmatchcapture{};
        cap->group = uint16_t(g);
        cap->startPos = best.start[g];
        cap->endPos = best.end[g];
        lastStart = std::max(lastStart, cap->startPos);
        *tail = cap;
        tail = &cap->next;
    }

    // Walk the path once more to take the iterator state where each
    // capture begins.
    Aspathiter it;
    if (Bgp_StartMsgRealAsPath(&it, vm->msg) != 0) return nullptr;
    for (uint16_t pos = 0; pos <= lastStart; pos++) {
        for (Asmatchcapture *cap = head; cap; cap = cap->next)
            if (cap->startPos == pos) cap->start = it;
        if (Bgp_NextAsPath(&it) == ASN_NONE) break;
    }
    return head;
}

constexpr unsigned ASMTCH_LARGE = 320;

// The large retry with its lists in a frame of its own, so that only
// expressions that need it pay for the stack.
[[gnu::noinline]] int RunAsMatcherOnStack(Bgpvm *vm, const Asmatchnode *prog,
                                          AsMatchResult *res) {
    AsThread large0[ASMTCH_LARGE], large1[ASMTCH_LARGE];
    return RunAsMatcher(vm, prog, large0, large1, ASMTCH_LARGE, res);
}

} // namespace

Asmatchnode *Bgp_VmCompileAsMatch(Bgpvm *vm, const uint64_t *tokens, size_t n) {
    // The match node needs room even in an empty expression.
    const size_t cap = ASMTCH_NODES_PER_TOKEN * std::max<size_t>(n, 1);
    if (cap / ASMTCH_NODES_PER_TOKEN != std::max<size_t>(n, 1) ||
        cap > SIZE_MAX / sizeof(Asmatchnode)) [[unlikely]] {
        Bgp_VmPermAlloc(vm, SIZE_MAX); // reports BGP_EVMOOM and breaks the VM
        return nullptr;
    }
    const uint32_t mark = vm->hLowMark;
    auto *nodes = static_cast<Asmatchnode *>(Bgp_VmPermAlloc(vm, cap * sizeof(Asmatchnode)));
    if (!nodes) return nullptr;

    AsCompiler compiler(nodes, cap);
    Asmatchnode *prog = compiler.compile(tokens, n);
    if (!prog) {
        vm->hLowMark = mark;
        vm->errCode = BGP_EVMBADASMTCH;
        return nullptr;
    }
    vm->hLowMark = mark + uint32_t(RoundUp(compiler.used() * sizeof(Asmatchnode)));
    return prog;
}

void Bgp_VmDoAsmtch(Bgpvm *vm) {
    if (!NeedCells(vm, 1)) return;
    const auto *prog = Bgp_VmCellPtr<const Asmatchnode>(Pop(vm));
    if (!prog) [[unlikely]] {
        vm->errCode = BGP_EVMBADASMTCH;
        return;
    }
    if (!IsUpdate(vm)) {
        PushNotUpdate(vm);
        return;
    }

    constexpr unsigned SMALL = 10;
    AsMatchResult res;
    int err;
    {
        AsThread small0[SMALL], small1[SMALL];
        err = RunAsMatcher(vm, prog, small0, small1, SMALL, &res);
    }
    if (err == BGP_EVMASMTCHESIZE) {
        constexpr size_t LISTSIZ = ASMTCH_LARGE * sizeof(AsThread);
        if (auto *large = static_cast<AsThread *>(Bgp_VmTempAlloc(vm, 2 * LISTSIZ))) {
            err = RunAsMatcher(vm, prog, large, large + ASMTCH_LARGE, ASMTCH_LARGE, &res);
            Bgp_VmTempFree(vm, 2 * LISTSIZ);
        } else {
            // A small heap (the filter tool's) cannot hold them: an
            // ordinary alternation of a dozen ASNs must not fail for that.
            vm->errCode = BGP_ENOERR;
            err = RunAsMatcherOnStack(vm, prog, &res);
        }
    }
    if (err != 0) {
        vm->errCode = int8_t(err);
        return;
    }

    const uint8_t *section = MsgAttributes(vm);
    if (!section) return;
    PushUnchecked(vm, res.found);
    Bgpvmmatch *m =
        MakeMatch(vm, section + 2, section + 2 + Be16(section), nullptr, res.found, false);
    if (m && res.found) m->pos = StoreCaptures(vm, res.best);
}

// --- Community matching -----------------------------------------------------------------
//
// The wanted communities are split into three sorted lists (full values,
// high halves of hi:*, low halves of *:lo) searched by halving. Every value
// is kept exactly as it lies in the attribute; sorting only needs an order
// that is consistent between compiling and matching, so the raw loads are
// compared as they are. For "all of" matching a bitmap, one bit per list
// entry, records which entries the message satisfied.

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
    const uint8_t *section = MsgAttributes(vm);
    if (!section) return nullptr;
    const Bgpattr *attr = Bgp_GetUpdateAttribute(section, BGP_ATTR_COMMUNITY, vm->msg->attrOffs);
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return nullptr;
    }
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
    // The bitmap is scratch inside the compiled record.
    auto *prog = const_cast<Communitymatchprog *>(cprog);
    const size_t nfull = prog->nfull, nhi = prog->nhi, nlo = prog->nlo;
    std::fill(prog->bitmap, prog->bitmap + prog->nwords, 0u);
    const bool ok = ForEachCommunity(vm, attr, [&](const uint8_t *c) {
        const long h = Find(prog->hiList, nhi, LoadRaw<uint16_t>(c));
        const long l = Find(prog->loList, nlo, LoadRaw<uint16_t>(c + 2));
        const long f = Find(prog->fullList, nfull, LoadRaw<uint32_t>(c));
        if (prog->mode == BGP_COMTCH_ALL) {
            // One community satisfies one entry.
            if (h >= 0)
                SetBit(prog->bitmap, nfull + h);
            else if (l >= 0)
                SetBit(prog->bitmap, nfull + nhi + l);
            else if (f >= 0)
                SetBit(prog->bitmap, f);
        } else {
            if (h >= 0) SetBit(prog->bitmap, nfull + h);
            if (l >= 0) SetBit(prog->bitmap, nfull + nhi + l);
            if (f >= 0) SetBit(prog->bitmap, f);
        }
        return true;
    });
    if (!ok) return;
    bool all = true;
    for (size_t bit = 0; bit < nfull + nhi + nlo && all; bit++) all = GetBit(prog->bitmap, bit);
    PushUnchecked(vm, all);
}

// --- Listing --------------------------------------------------------------------------

namespace {

const char *MsgTypeName(uint8_t type) {
    switch (type) {
    case BGP_OPEN:
        return "OPEN";
    case BGP_UPDATE:
        return "UPDATE";
    case BGP_NOTIFICATION:
        return "NOTIFICATION";
    case BGP_KEEPALIVE:
        return "KEEPALIVE";
    case BGP_ROUTE_REFRESH:
        return "ROUTE_REFRESH";
    case BGP_CLOSE:
        return "CLOSE";
    default:
        return nullptr;
    }
}

// One listing line under construction; long enough for the widest line
// (50 columns, separator, a 67-character comment).
class Line {
public:
    void printf(const char *fmt, auto... args) {
        const int n = std::snprintf(buf_ + len_, sizeof(buf_) - len_, fmt, args...);
        if (n > 0) len_ = std::min(len_ + size_t(n), sizeof(buf_) - 1);
    }
    void padTo(size_t col) {
        while (len_ < col && len_ < sizeof(buf_) - 1) buf_[len_++] = ' ';
    }
    void write(void *streamp, const StmOps *ops) {
        buf_[len_++] = '\n';
        ops->Write(streamp, buf_, len_);
    }

private:
    char buf_[192];
    size_t len_ = 0;
};

constexpr size_t COMMENT_COL = 50;
constexpr size_t COMMENT_MAX = 66;
constexpr int MAX_INDENT = 8;

} // namespace

void Bgp_VmDumpProgram(Bgpvm *vm, void *streamp, const StmOps *ops) {
    int depth = 0;
    for (uint32_t i = 0; i <= vm->progLen; i++) {
        const uint16_t word = vm->prog[i];
        const uint8_t opcode = Bgp_VmOpcode(word);
        const uint8_t arg = Bgp_VmOperand(word);
        const Bgpvmopinfo *info = Bgp_VmOpInfo(opcode);

        Line line;
        line.printf("%05u: 0x%04x ", unsigned(i + 1), unsigned(word));
        const int groups = std::min(depth, MAX_INDENT);
        for (int g = 0; g < groups; g++)
            line.printf("%s", opcode == BGP_VMOP_ENDBLK && g == groups - 1 ? "+-" : "| ");
        const std::string_view mnemonic = info ? info->mnemonic : std::string_view("???");
        line.printf("%-6.*s", int(mnemonic.size()), mnemonic.data());

        char comment[160] = "";
        switch (info ? info->operand : Bgpvmoperand::NONE) {
        case Bgpvmoperand::SIGNED:
            line.printf(" %d", int(int8_t(arg)));
            break;
        case Bgpvmoperand::UNSIGNED:
            line.printf(" %u", unsigned(arg));
            break;
        case Bgpvmoperand::JUMP: {
            line.printf(" %u", unsigned(arg));
            const uint64_t target = uint64_t(i) + arg + 2;
            std::snprintf(comment, sizeof(comment), "to line: %llu%s",
                          static_cast<unsigned long long>(target),
                          target > uint64_t(vm->progLen) + 1 ? " (JUMP TARGET OUT OF BOUNDS!)"
                                                             : "");
            break;
        }
        case Bgpvmoperand::KINDEX:
            line.printf(" K[%u]", unsigned(arg));
            break;
        case Bgpvmoperand::FNINDEX:
            line.printf(" FN[%u]", unsigned(arg));
            if (arg < vm->nfuncs && arg < BGP_VMMAXFUNCS && vm->funcs[arg]) {
                if (const char *sym = Sys_GetSymbolName(reinterpret_cast<void *>(vm->funcs[arg])))
                    std::snprintf(comment, sizeof(comment), "%s", sym);
            }
            break;
        case Bgpvmoperand::MSGTYPE:
        case Bgpvmoperand::ATTRCODE:
        case Bgpvmoperand::SECTION:
        case Bgpvmoperand::TAG: {
            line.printf(" 0x%02x", unsigned(arg));
            const char *label = nullptr;
            if (info->operand == Bgpvmoperand::MSGTYPE) label = MsgTypeName(arg);
            if (info->operand == Bgpvmoperand::ATTRCODE) label = Bgp_AttrName(arg);
            if (info->operand == Bgpvmoperand::SECTION && arg < std::size(bgp_vmSectionNames))
                label = bgp_vmSectionNames[arg].data();
            if (label) std::snprintf(comment, sizeof(comment), "%s", label);
            break;
        }
        case Bgpvmoperand::NONE:
            break;
        }

        if (comment[0]) {
            line.padTo(COMMENT_COL);
            if (std::strlen(comment) > COMMENT_MAX) std::strcpy(comment + COMMENT_MAX - 2, "...");
            line.printf(" ; %s", comment);
        }
        line.write(streamp, ops);

        if (opcode == BGP_VMOP_BLK) depth++;
        if (opcode == BGP_VMOP_ENDBLK) depth--;
    }
}
