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
// Also here: the compilers and instructions of the AS path matcher (an
// automaton over the effective AS path) and of the community matcher
// (sorted lookup lists), whose compiled forms live in the permanent region,
// and the program listing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/vmops.h"

struct StmOps;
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
};

// Lifecycle.
int Bgp_InitVm(Bgpvm *vm, size_t heapSize);
int Bgp_VmEmit(Bgpvm *vm, uint16_t word);
void *Bgp_VmPermAlloc(Bgpvm *vm, size_t size);
void *Bgp_VmTempAlloc(Bgpvm *vm, size_t size);
void Bgp_VmTempFree(Bgpvm *vm, size_t size);
void Bgp_ResetVm(Bgpvm *vm);
void Bgp_ClearVm(Bgpvm *vm);

// 1 when the message passes, 0 when it fails or an error occurred (the BGP
// error status then holds it).
int Bgp_VmExec(Bgpvm *vm, Bgpmsg *msg);

// The instructions that examine the message, also usable from native
// functions: results on the stack, faults in `errCode`.
void Bgp_VmDoChkt(Bgpvm *vm, uint8_t type);
void Bgp_VmDoChka(Bgpvm *vm, uint8_t code);
void Bgp_VmDoExct(Bgpvm *vm, uint8_t section);
void Bgp_VmDoSupn(Bgpvm *vm, uint8_t section);
void Bgp_VmDoSubn(Bgpvm *vm, uint8_t section);
void Bgp_VmDoRelt(Bgpvm *vm, uint8_t section);
void Bgp_VmDoAsmtch(Bgpvm *vm);
void Bgp_VmDoComtch(Bgpvm *vm);
void Bgp_VmDoAcomtc(Bgpvm *vm);

// One conditional break: 0 when the run must end now with `breakValue` as
// its result, 1 to go on.
int Bgp_VmDoBreakPoint(Bgpvm *vm, int breakIf, int breakValue);

// Pushes `isMatching` (room already checked) and records a match over the
// message header; 0, or -1 when the record did not fit (BGP_EVMOOM).
int Bgp_VmStoreMsgTypeMatch(Bgpvm *vm, bool isMatching);
// Links `curMatch` into `matches` unless it is the discard record.
void Bgp_VmStoreMatch(Bgpvm *vm);

// Program listing, one Write per line.
void Bgp_VmDumpProgram(Bgpvm *vm, void *streamp, const StmOps *ops);

// --- AS path matching --------------------------------------------------------
//
// An AS path expression arrives as tokens: operators are their code times
// 2^32, anything else is an ASN term (a four-octet Asn, BGP_ASMTCH_NOT set
// to match any other AS number).

inline constexpr uint64_t BGP_ASMTCH_START = uint64_t(1) << 32;  // ^
inline constexpr uint64_t BGP_ASMTCH_END = uint64_t(2) << 32;    // $
inline constexpr uint64_t BGP_ASMTCH_ANY = uint64_t(3) << 32;    // .
inline constexpr uint64_t BGP_ASMTCH_STAR = uint64_t(4) << 32;   // *
inline constexpr uint64_t BGP_ASMTCH_QUEST = uint64_t(5) << 32;  // ?
inline constexpr uint64_t BGP_ASMTCH_PLUS = uint64_t(6) << 32;   // +
inline constexpr uint64_t BGP_ASMTCH_NEWGRP = uint64_t(7) << 32; // (
inline constexpr uint64_t BGP_ASMTCH_ALT = uint64_t(8) << 32;    // |
inline constexpr uint64_t BGP_ASMTCH_ENDGRP = uint64_t(9) << 32; // )
inline constexpr uint64_t BGP_ASMTCH_NOT = uint64_t(1) << 61;

// ASN term token for a numeric AS number.
constexpr uint64_t Bgp_AsmtchAsn(uint32_t number, bool negate = false) {
    const uint32_t wire =
        std::endian::native == std::endian::little ? __builtin_bswap32(number) : number;
    return (uint64_t(1) << 62) | wire | (negate ? BGP_ASMTCH_NOT : 0);
}

// Automaton node kinds.
enum : uint32_t {
    ASMTCH_NODE_ASN = 126,
    ASMTCH_NODE_NOTASN = 127,
    ASMTCH_NODE_GRPEND = 129,
    ASMTCH_NODE_GRPSTART = 130,
    ASMTCH_NODE_SPLIT = 131,
    ASMTCH_NODE_ANY = 192,
    ASMTCH_NODE_PASS = 193, // only while compiling
    ASMTCH_NODE_START = 194,
    ASMTCH_NODE_END = 195,
    ASMTCH_NODE_MATCH = 255,
};

inline constexpr unsigned BGP_ASMTCH_MAXGROUPS = 32; // slot 0 is the whole match

struct Asmatchnode {
    uint32_t kind;
    Asmatchnode *next;
    union {
        uint32_t asn;     // ASN, NOTASN: network byte order
        Asmatchnode *alt; // SPLIT
        uint16_t group;   // GRPSTART, GRPEND
    };
};

// One capture of a successful ASMTCH (the whole match, then each group in
// index order), chained from the `pos` of its match record.
struct Asmatchcapture {
    Aspathiter start;  // positioned before the first AS number of the capture
    uint16_t group;    // 0 for the whole match
    uint16_t startPos; // position of the first AS number in the effective path
    uint16_t endPos;   // one past the last
    Asmatchcapture *next;
};

// Compiles `n` tokens into the permanent region; null with errCode
// BGP_EVMBADASMTCH for a malformed expression, or BGP_EVMOOM (VM broken).
Asmatchnode *Bgp_VmCompileAsMatch(Bgpvm *vm, const uint64_t *tokens, size_t n);

// --- Community matching --------------------------------------------------------

// A wanted community; halves in network byte order.
struct Communitymatch {
    uint8_t hiWildcard;
    uint8_t loWildcard;
    uint16_t hi;
    uint16_t lo;
};
static_assert(sizeof(Communitymatch) == 6);

enum : int32_t {
    BGP_COMTCH_ANY = 1, // COMTCH
    BGP_COMTCH_ALL = 2, // ACOMTC
};

// Sorted, reduced lookup lists in one permanent allocation; values as they
// lie in the attribute.
struct Communitymatchprog {
    int32_t mode;
    uint32_t nhi;     // high halves of hi:* items
    uint32_t nlo;     // low halves of *:lo items
    uint32_t nfull;   // full values
    uint32_t nwords;  // presence bitmap words
    uint32_t *bitmap; // bits: full values, then hiList, then loList
    uint16_t *hiList;
    uint16_t *loList;
    uint32_t fullList[]; // then bitmap, hiList, loList
};

// Null with errCode BGP_EVMBADCOMTCH for an item with both halves wild, or
// BGP_EVMOOM (status set, VM broken).
Communitymatchprog *Bgp_VmCompileCommunityMatch(Bgpvm *vm, const Communitymatch *items, size_t n,
                                                int mode);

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
