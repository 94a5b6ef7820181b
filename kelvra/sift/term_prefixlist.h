// Prefix lists, the operand of the prefix terms (-exact, -subnet, -supernet,
// -related): read from the command line ("(" ... ")", one prefix) or from
// a file, split into the prefixes to look for among announced and among
// withdrawn routes, and loaded into the tries that the term's code tests.
// The caller owns the PrefixList record; its entries come from the system
// allocator and go with MrtsiftC_FreePrefixList.
#pragma once

#include <cstdint>

#include "kelvra/bgp/prefix.h"
#include "kelvra/sift/compile.h"

// One prefix; an entry on both sides is one object linked twice.
struct PrefixListEntry {
    Prefix pfx;
    uint8_t refcount; // sublists holding the entry: 1 or 2
    PrefixListEntry *nextAnnounced;
    PrefixListEntry *nextWithdrawn;
};

struct PrefixList {
    uint8_t allBoth; // no entry carried a sign: the sublists are the same
    uint8_t isEmpty;
    PrefixListEntry *announced; // unsigned and "+" entries, newest first
    PrefixListEntry *withdrawn; // unsigned and "-" entries, newest first
};

// Sublist selectors of AddPrefixListToTrie.
enum : int {
    PFXLIST_ANNOUNCED = 0,
    PFXLIST_WITHDRAWN = 1,
};

// Consumes the operand word(s) of a prefix term; ends the program with a
// diagnostic on any error.
void MrtsiftC_ParsePrefixList(PrefixList *list);
// Adds one command-line entry: an optional "+" or "-" and a prefix.
void AddPrefixToList(PrefixList *list, const char *word);
void MrtsiftC_FreePrefixList(PrefixList *list);

// Fills tries[0] (IPv4) and tries[1] (IPv6), new tries of `filter`, with the
// prefixes of one sublist; a slot stays null when the sublist has no prefix
// of its family.
void AddPrefixListToTrie(Mrtsiftfilter &filter, TrieConst *tries[2], const PrefixList *list,
                         int which);
