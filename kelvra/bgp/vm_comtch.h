// The community matcher of the filter VM: wanted communities, their
// compiled lookup lists (in the VM's permanent region), and the COMTCH
// ("any of") and ACOMTC ("all of") instructions.
#pragma once

#include <cstddef>
#include <cstdint>

struct Bgpvm;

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

// Pop the compiled lists and test the COMMUNITY attribute of the UPDATE
// under evaluation.
void Bgp_VmDoComtch(Bgpvm *vm);
void Bgp_VmDoAcomtc(Bgpvm *vm);
