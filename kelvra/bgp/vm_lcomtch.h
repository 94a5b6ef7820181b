// The matchers of the wider communities: LARGE_COMMUNITY values with
// wildcard parts (LCOMTC, "any of", and ALCOMT, "all of") and
// EXTENDED_COMMUNITY values (XCOMTC, "any of"). Their compiled lookup
// tables live in the VM's permanent region.
#pragma once

#include <cstddef>
#include <cstdint>

struct Bgpvm;

// Which parts of a wanted large community match anything.
enum : uint8_t {
    BGP_LCOM_ANYGLOBAL = 1,
    BGP_LCOM_ANYLOCAL1 = 2,
    BGP_LCOM_ANYLOCAL2 = 4,
    BGP_LCOM_ANYPART = 7, // not a valid item
};

// A wanted large community; parts in host order, a wildcard part is 0.
struct Largecommunitymatch {
    uint32_t global;
    uint32_t local1;
    uint32_t local2;
    uint32_t wildcards; // BGP_LCOM_ANY* bits
};

// Items grouped by their wildcards, each group sorted and without
// duplicates; never written once compiled.
struct Largecommunitymatchprog {
    int32_t mode; // BGP_COMTCH_ANY or BGP_COMTCH_ALL
    uint32_t nkeys;
    uint32_t ngroups;
    struct Group {
        uint32_t wildcards;
        uint32_t first; // index of the group's first key
        uint32_t count;
    } groups[BGP_LCOM_ANYPART];
    Largecommunitymatch keys[];
};

// Null with errCode BGP_EVMBADCOMTCH for an item with every part wild, or
// BGP_EVMOOM (status set, VM broken).
Largecommunitymatchprog *
Bgp_VmCompileLargeCommunityMatch(Bgpvm *vm, const Largecommunitymatch *items, size_t n, int mode);

// Sorted extended community values (the 8 bytes as one big-endian number).
struct Extcommunitymatchprog {
    uint64_t n;
    uint64_t values[];
};

// Null with BGP_EVMOOM (status set, VM broken).
Extcommunitymatchprog *Bgp_VmCompileExtCommunityMatch(Bgpvm *vm, const uint64_t *values, size_t n);

// Pop the compiled table and test the LARGE_COMMUNITY (LCOMTC, ALCOMT) or
// EXTENDED_COMMUNITY (XCOMTC) attribute of the UPDATE under evaluation; a
// message without the attribute fails.
void Bgp_VmDoLcomtc(Bgpvm *vm);
void Bgp_VmDoAlcomt(Bgpvm *vm);
void Bgp_VmDoXcomtc(Bgpvm *vm);
