// Tests of single values of a route: RANGE (the length of a prefix or of
// the AS path, MED or LOCAL_PREF against a range), ORIGIN (the ORIGIN
// attribute against a value) and NHOP (the next hops against two tries).
#pragma once

#include <cstdint>

struct Bgpvm;

// Pops the range cell (Bgp_VmRangeCell) and tests the quantity named by
// the operand (BGP_VMOPQ_*).
void Bgp_VmDoRange(Bgpvm *vm, uint8_t quantity);
// Tests whether ORIGIN holds `origin`; a message without it fails.
void Bgp_VmDoOrigin(Bgpvm *vm, uint8_t origin);
// Pops an IPv6 trie and an IPv4 trie (either may be null for an empty one)
// and tests whether any next hop of the message lies in a prefix of the
// trie of its family.
void Bgp_VmDoNhop(Bgpvm *vm);
