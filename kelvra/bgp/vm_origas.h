// The origin AS table of the filter VM and its ORIGAS instruction: a
// message passes when the last AS number of its effective path (any AS
// number of a final AS_SET) lies in one of the table's ranges.
#pragma once

#include <cstddef>
#include <cstdint>

struct Bgpvm;

// A closed range of AS numbers.
struct Asrange {
    uint32_t lo;
    uint32_t hi;
};

// Sorted, disjoint, non-adjacent ranges, in one permanent allocation.
struct Origasprog {
    uint64_t n;
    Asrange ranges[];
};

// Sorts and merges the ranges; null with BGP_EVMOOM (status set, VM
// broken).
Origasprog *Bgp_VmCompileOriginAs(Bgpvm *vm, const Asrange *ranges, size_t n);

// True when the table holds `asn`.
bool Bgp_OriginAsHas(const Origasprog *prog, uint32_t asn);

// Pops the compiled table and tests the UPDATE under evaluation.
void Bgp_VmDoOrigas(Bgpvm *vm);
