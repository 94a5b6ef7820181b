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

// The merged list: single AS numbers in an open-addressing hash set (0
// marks a free slot, so AS 0 has a flag of its own), longer ranges sorted,
// disjoint and non-adjacent; one permanent allocation. A set too large for
// the caches has two bits a slot in front of it, one set for each number it
// holds, which turn most other numbers away without a look into the set.
struct Origasprog {
    uint32_t nranges;
    uint32_t shift;   // 32 - log2 of the slot count
    uint32_t nslots;  // a power of two, or 0 without single numbers
    uint32_t hasZero; // AS 0 is listed
    Asrange *ranges;
    uint32_t *slots;
    uint64_t *filter;     // 2 * nslots bits, or null for a small set
    uint32_t filterShift; // 32 - log2 of its bit count
};

// Sorts and merges the ranges; null with BGP_EVMOOM (status set, VM
// broken).
Origasprog *Bgp_VmCompileOriginAs(Bgpvm *vm, const Asrange *ranges, size_t n);

// True when the table holds `asn`.
bool Bgp_OriginAsHas(const Origasprog *prog, uint32_t asn);

// Pops the compiled table and tests the UPDATE under evaluation.
void Bgp_VmDoOrigas(Bgpvm *vm);
