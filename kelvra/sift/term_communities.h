// The community terms: -communities (some listed community is present) and
// -all-communities (every listed one is). Their operand is "()", a
// parenthesised list of words, one community, or the name of a file of
// communities; each text becomes a Communitymatch item (a full value, or a
// half with the other half wildcarded) or, with three parts, a
// Largecommunitymatch item, and the items of each kind are compiled into a
// lookup record in the VM's permanent region, registered as a VM constant.
// The item arrays belong to the parser and are freed once compiled.
#pragma once

#include <cstdint>

#include "kelvra/bgp/vm.h"

struct Lex;
struct Mrtsiftfilter;

// Items after a two-field header, grown in place.
struct Communitymatchlist {
    uint64_t cap;
    uint64_t count;
    Communitymatch items[];
};

// VM constant indices of the compiled lists, -1 for a kind without one.
struct Communityconsts {
    int standard; // Communitymatchprog
    int large;    // Largecommunitymatchprog
};

// Reads the operand of a community term; `mode` is BGP_COMTCH_ANY for
// -communities, BGP_COMTCH_ALL for -all-communities. Both indices are -1
// for the empty list "()". Errors end the program with a diagnostic.
Communityconsts MrtsiftC_ParseCommunity(Mrtsiftfilter &filter, int mode);

// Appends the community `text` to `*list` (which may move), or a large
// community to the parser's own list. A bad text ends
// the program: through the lexer's error when `lex` is given (file
// entries), else as a command-line error of the current term.
void AppendMatch(Communitymatchlist **list, const char *text, Lex *lex);
