// The community terms: -communities (some listed community is present) and
// -all-communities (every listed one is). Their operand is "()", a
// parenthesised list of words, one community, or the name of a file of
// communities; each text becomes a Communitymatch item (a full value, or a
// half with the other half wildcarded), and the items are compiled into a
// lookup record in the VM's permanent region, registered as a VM constant.
// The item array belongs to the parser and is freed once compiled.
#pragma once

#include <cstdint>

#include "kelvra/bgp/vm.h"

struct Lex;

// Items after a two-field header, grown in place.
struct Communitymatchlist {
    uint64_t cap;
    uint64_t count;
    Communitymatch items[];
};

// Reads the operand of a community term; `mode` is BGP_COMTCH_ANY for
// -communities, BGP_COMTCH_ALL for -all-communities. Returns the VM
// constant index of the compiled list, or -1 for the empty list "()".
// Errors end the program with a diagnostic.
int MrtsiftC_ParseCommunity(int mode);

// Appends the community `text` to `*list` (which may move). A bad text ends
// the program: through the lexer's error when `lex` is given (file
// entries), else as a command-line error of the current term.
void AppendMatch(Communitymatchlist **list, const char *text, Lex *lex);
