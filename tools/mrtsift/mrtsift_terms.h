// Filter terms: the parsers that turn a term's operand words into VM code,
// and the native functions that some terms call at run time.
#pragma once

#include <cstdint>

#include "kelvra/bgp/vm.h"

// The code of one term: at most 9 instruction words.
struct MrtsiftTermCode {
    uint16_t words[9];
    unsigned n;
};

// Term parsers, called by the compiler after it has read the keyword; each
// reads the operand words from the token stream (mrtsift_compile.h).
MrtsiftTermCode MrtsiftC_AsPathTerm();
MrtsiftTermCode MrtsiftC_PeerTerm();
MrtsiftTermCode MrtsiftC_LoopsTerm();
MrtsiftTermCode MrtsiftC_BogonAsnTerm();
MrtsiftTermCode MrtsiftC_ExactTerm();
MrtsiftTermCode MrtsiftC_SupernetTerm();
MrtsiftTermCode MrtsiftC_SubnetTerm();
MrtsiftTermCode MrtsiftC_RelatedTerm();
MrtsiftTermCode MrtsiftC_TimestampTerm();
MrtsiftTermCode MrtsiftC_CommunitiesTerm();
MrtsiftTermCode MrtsiftC_AllCommunitiesTerm();

// Native functions (Bgpvmfn). C linkage keeps their names plain in the
// symbol lookup that the program listing shows for CALL.
extern "C" {
void MrtsiftF_FindAsLoops(Bgpvm *vm);
void MrtsiftF_PeerAddrMatch(Bgpvm *vm);
void MrtsiftF_TimestampCompare(Bgpvm *vm);
void MrtsiftF_BogonAsn(Bgpvm *vm);
}
