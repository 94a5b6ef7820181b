// The BGP filter VM: a small stack machine that runs a program of 16-bit
// instructions once per message and says whether the message passes.
//
// A Bgpvm is a plain record owned by its client. It owns one heap block (the
// permanent data of the program, the evaluation stack and a per-run
// temporary region, in that order) and its program buffer; its constants
// and native functions are registered by the client writing the next free
// entry of `k` or `funcs`. Match records left by the test instructions live
// in the temporary region and stay readable until the next run or reset.
//
// Its companion modules, included here for the clients: the AS path matcher
// (vm_asmtch.h, an automaton over the effective AS path), the community
// matcher (vm_comtch.h, sorted lookup lists), the large and extended
// community matchers (vm_lcomtch.h), the origin AS table (vm_origas.h),
// whose compiled forms live in the permanent region, the tests of single
// values (vm_valtst.h: lengths, MED, LOCAL_PREF, ORIGIN, next hops) and the
// program listing (vm_dump.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/bgp/vm_asmtch.h"
#include "kelvra/bgp/vm_comtch.h"
#include "kelvra/bgp/vm_dump.h"
#include "kelvra/bgp/vm_lcomtch.h"
#include "kelvra/bgp/vm_origas.h"
#include "kelvra/bgp/vm_valtst.h"
#include "kelvra/bgp/vmops.h"
#include "kelvra/sys/err.h"

struct Bgpvm;

inline constexpr unsigned BGP_VMMAXK = 256;
inline constexpr unsigned BGP_VMMAXFUNCS = 32;
// Heap sizes and all heap allocations are multiples of this.
inline constexpr uint32_t BGP_VMALIGN = 16;
// Smallest heap request honoured, and the slack added on top of it.
inline constexpr uint32_t BGP_VMMINHEAP = 4096;

// A native function, reached through CALL. It finds its argument (if any) on
// the stack and leaves exactly one result cell, 0 or 1; faults go to
// `errCode`.
using Bgpvmfn = void (*)(Bgpvm *vm);

// What one test instruction found, and where in the message.
struct Bgpvmmatch {
    int32_t pc;          // the testing instruction
    uint8_t isMatching;  // raw test result
    uint8_t isPassing;   // set by the conditional breaks
    uint8_t tag;         // set by TAG
    const uint8_t *base; // inspected section of the message
    const uint8_t *lim;
    const void *pos; // matched item, or null (ASMTCH: chain of captures)
    Bgpvmmatch *next;
};

struct Bgpvm {
    uint32_t pc;
    uint32_t nblk;
    uint32_t nmatches;
    uint16_t si; // cells on the stack
    uint16_t nk;
    uint8_t nfuncs;
    uint8_t setupFailed; // building failed: the VM refuses to run
    int8_t errCode;      // BGP_ENOERR or the code of the fault in progress
    uint32_t hLowMark;   // end of the permanent region, base of the stack
    uint32_t hHighMark;  // start of the temporary region
    uint32_t hMemSiz;
    uint32_t progLen; // sentinel END not counted
    uint32_t progCap;
    Bgpmsg *msg; // message under evaluation
    uint16_t *prog;
    uint8_t *heap;
    Bgpvmmatch *curMatch;
    Bgpvmmatch *matches; // newest first
    uint64_t k[BGP_VMMAXK];
    Bgpvmfn funcs[BGP_VMMAXFUNCS];
    void *fnObj; // the client's, for its native functions; a clone copies it
};

// Lifecycle.
int Bgp_InitVm(Bgpvm *vm, size_t heapSize);
int Bgp_VmEmit(Bgpvm *vm, uint16_t word);
void *Bgp_VmPermAlloc(Bgpvm *vm, size_t size);
void *Bgp_VmTempAlloc(Bgpvm *vm, size_t size);
void Bgp_VmTempFree(Bgpvm *vm, size_t size);
void Bgp_ResetVm(Bgpvm *vm);
// Makes `vm` a VM of its own for another thread that runs the program of
// `src`: it has its own heap (stack, match records, scratch) and shares the
// program and the permanent data, which runs only read, with `src`; `src`
// must outlive it and not be built further. Bgp_ClearVm clears it (and
// leaves the program to `src`).
int Bgp_CloneVm(Bgpvm *vm, const Bgpvm *src);
void Bgp_ClearVm(Bgpvm *vm);

// 1 when the message passes, 0 when it fails or an error occurred (the BGP
// error status then holds it). A part of the message that cannot be decoded
// holds nothing a test matches: the test gives 0, no error is reported, and
// the message is judged on what could be read.
int Bgp_VmExec(Bgpvm *vm, Bgpmsg *msg);

// The instructions that examine the message, also usable from native
// functions: results on the stack, faults in `errCode`.
void Bgp_VmDoChkt(Bgpvm *vm, uint8_t type);
void Bgp_VmDoChka(Bgpvm *vm, uint8_t code);
void Bgp_VmDoExct(Bgpvm *vm, uint8_t section);
void Bgp_VmDoSupn(Bgpvm *vm, uint8_t section);
void Bgp_VmDoSubn(Bgpvm *vm, uint8_t section);
void Bgp_VmDoRelt(Bgpvm *vm, uint8_t section);
// Bgp_VmDoAsmtch, Bgp_VmDoComtch, Bgp_VmDoAcomtc and the instructions of
// the later opcodes: in the companions.

// One conditional break: 0 when the run must end now with `breakValue` as
// its result, 1 to go on.
int Bgp_VmDoBreakPoint(Bgpvm *vm, int breakIf, int breakValue);

// Pushes `isMatching` (room already checked) and records a match over the
// message header; 0, or -1 when the record did not fit (BGP_EVMOOM).
int Bgp_VmStoreMsgTypeMatch(Bgpvm *vm, bool isMatching);
// Links `curMatch` into `matches` unless it is the discard record.
void Bgp_VmStoreMatch(Bgpvm *vm);

// --- Helpers for native functions and clients ------------------------------

inline uint64_t *Bgp_VmStack(Bgpvm *vm) {
    return reinterpret_cast<uint64_t *>(vm->heap + vm->hLowMark);
}

// Room for one more cell between the stack and the temporary region.
inline bool Bgp_VmCanPush(const Bgpvm *vm) {
    return 8u * vm->si + 8u <= vm->hHighMark - vm->hLowMark;
}

// Pushes a cell, or sets BGP_EVMOFLOW and returns false.
bool Bgp_VmPush(Bgpvm *vm, uint64_t value);

// Constants hold integers or pointers.
inline uint64_t Bgp_VmPtrCell(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}
template <typename T> T *Bgp_VmCellPtr(uint64_t cell) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(cell));
}

// --- Building blocks of the instructions ----------------------------------
// Shared by the instruction code of the VM and of its companion matchers;
// faults go to `errCode`.
namespace vmcore {

constexpr uint64_t RoundUp(uint64_t n) {
    return (n + BGP_VMALIGN - 1) & ~uint64_t(BGP_VMALIGN - 1);
}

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

inline const uint8_t *MsgBytes(const Bgpvm *vm) {
    return vm->msg ? vm->msg->buf : nullptr;
}

inline bool IsUpdate(const Bgpvm *vm) {
    const uint8_t *buf = MsgBytes(vm);
    return buf && buf[BGP_MARKERSIZ + 2] == BGP_UPDATE;
}

// Makes a record for the instruction being executed and, when `link` is set,
// chains it into `matches`. Room for it is measured after the caller's push.
Bgpvmmatch *MakeMatch(Bgpvm *vm, const uint8_t *base, const uint8_t *lim, const void *pos,
                      bool isMatching, bool link = true);

// Record over the 19-byte header, for CHKT and for every test that finds the
// message is not an UPDATE.
Bgpvmmatch *MakeHeaderMatch(Bgpvm *vm, bool isMatching, bool link = true);

// The result of a test on a message that is not an UPDATE.
void PushNotUpdate(Bgpvm *vm);

// Locates the attribute section of the UPDATE under evaluation (its 2-byte
// length field), or sets BGP_EVMMSGERR.
const uint8_t *MsgAttributes(Bgpvm *vm);

// The attribute `code` of the UPDATE under evaluation; null when absent or
// on a fault (errCode set). `section` receives the attribute section.
const Bgpattr *MsgAttribute(Bgpvm *vm, uint8_t code, const uint8_t **section);

// Starts the walk over the prefix section named by `section` (one of
// BGP_VMOPA_*) of the UPDATE under evaluation; false with errCode set when
// it cannot.
bool StartPrefixOperand(Bgpvm *vm, Prefixiter *it, uint8_t section);

// The common UPDATE's AS path, read straight from AS_PATH: no AS4_PATH to
// merge, no pair of aggregators, every segment fits. 1 with the
// attribute's data in [*data, *lim) and the AS number width in *width; 0
// when the message has no AS_PATH; -1 when the path must be walked by the
// Aspathiter (which then reports what is wrong), or on a fault (errCode
// set). With 1, `*origin` (when asked) gets the header of the last
// AS_SEQUENCE or AS_SET that holds a number, null when none does.
int PlainAsPath(Bgpvm *vm, const uint8_t **data, const uint8_t **lim, size_t *width,
                const uint8_t **origin = nullptr);

} // namespace vmcore
