// Filter terms: the parsers that turn a term's operand words into VM code,
// and the native functions that some terms call at run time.
#pragma once

#include <cstdint>

#include "kelvra/bgp/vm.h"

struct Mrtsiftfilter;

// The code of one term: at most 9 instruction words.
struct MrtsiftTermCode {
    uint16_t words[9];
    unsigned n;
};

// Term parsers, called by the compiler after it has read the keyword; each
// reads the operand words from the token stream (mrtsift_compile.h) and
// puts what its code refers to into `filter`.
MrtsiftTermCode MrtsiftC_AsPathTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_PeerTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_LoopsTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_BogonAsnTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_ExactTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_SupernetTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_SubnetTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_RelatedTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_TimestampTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_CommunitiesTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_AllCommunitiesTerm(Mrtsiftfilter &filter);

// Native functions (Bgpvmfn). C linkage keeps their names plain in the
// symbol lookup that the program listing shows for CALL. Those that read
// the published peer or time find the context they run for in `vm->fnObj`.
extern "C" {
void MrtsiftF_FindAsLoops(Bgpvm *vm);
void MrtsiftF_PeerAddrMatch(Bgpvm *vm);
void MrtsiftF_TimestampCompare(Bgpvm *vm);
void MrtsiftF_BogonAsn(Bgpvm *vm);
}
