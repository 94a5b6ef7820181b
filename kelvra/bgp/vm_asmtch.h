// The AS path matcher of the filter VM: the tokens of an AS path
// expression, the automaton they compile into (in the VM's permanent
// region), the captures of a successful ASMTCH, and the instruction itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/bgp/aspath.h"
#include "kelvra/base/endian.h"

struct Bgpvm;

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
    return (uint64_t(1) << 62) | Hton32(number) | (negate ? BGP_ASMTCH_NOT : 0);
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
    // Set in the first node of a compiled program, which its other nodes
    // follow in one array, the match node last: how many nodes there are,
    // how many groups the expression has, and whether a match skips taking
    // the captures. Zero in every other node.
    uint32_t nnodes : 24;
    uint32_t ngroups : 7;
    uint32_t bare : 1;
    Asmatchnode *next;
    union {
        uint32_t asn;     // ASN, NOTASN: network byte order
        Asmatchnode *alt; // SPLIT
        uint16_t group;   // GRPSTART, GRPEND
        uint64_t serial;  // MATCH: tells compiled programs apart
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

// Why an expression is malformed: the token at fault and what is wrong
// there, for a diagnostic.
struct Asmatchfault {
    size_t token;    // index of the token, `n` for the end of the expression
    const char *why; // static text, such as "'|' with nothing after it"
};

// Compiles `n` tokens into the permanent region; null with errCode
// BGP_EVMBADASMTCH for a malformed expression (described in `*fault` when
// it is not null), or BGP_EVMOOM (VM broken). Without `captures` a match
// records no capture chain (its `pos` is null), which spares a second walk
// of each matching path.
Asmatchnode *Bgp_VmCompileAsMatch(Bgpvm *vm, const uint64_t *tokens, size_t n, bool captures = true,
                                  Asmatchfault *fault = nullptr);

// Pops the compiled automaton and matches it against the effective AS path
// of the UPDATE under evaluation. Whether it matches costs each AS number
// at most one visit of each node, and the sets of live nodes met are kept
// per thread, for the last programs run, so that a set met again costs one
// look-up; the captures of a match take a second walk of the path.
void Bgp_VmDoAsmtch(Bgpvm *vm);
