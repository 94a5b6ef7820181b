// The "-peer" term: peer expressions (an address, an ASN, or both, each
// possibly negated) from the command line or a peer file, compiled into a
// list of Peermatch entries in the VM's permanent region, and the native
// function that tests the peer of the current message against that list.
// The list is owned by the VM heap and lives as long as the program.
#pragma once

#include <cstdint>

#include "kelvra/base/ip.h"

// Address conditions.
enum : int32_t {
    PEERMATCH_ANYADDR = 0, // no address condition
    PEERMATCH_ADDR = 1,    // the peer address must equal `addr`
    PEERMATCH_NOTADDR = 2, // the peer address must differ from `addr`
};

// `asn` without an ASN condition; never a valid Asn.
inline constexpr uint64_t PEERMATCH_ANYASN = uint64_t(3) << 32;
// Set on top of the four-octet Asn when the peer ASN must differ.
inline constexpr uint64_t PEERMATCH_NOTASN = uint64_t(1) << 61;

struct Peermatch {
    int32_t kind;
    uint64_t asn; // four-octet Asn (| PEERMATCH_NOTASN), or PEERMATCH_ANYASN
    Ipadr addr;
    Peermatch *next;
};

// Reads the operand of "-peer" from the token stream; the VM constant index
// of the list, or -1 when the list is empty. Every error is fatal.
struct Mrtsiftfilter;

int MrtsiftC_ParsePeerExpression(Mrtsiftfilter &filter);
