// The filter expression compiler: the token stream shared with the term
// parsers, and the tries that prefix terms register as VM constants.
#pragma once

#include <cstdint>

#include "kelvra/bgp/patricia.h"
#include "kelvra/bgp/prefix.h"

// A prefix trie registered as a VM constant; the constant points at `pat`.
struct TrieConst {
    int32_t id; // index in the VM's constants, -1 when it could not be registered
    Pat pat;
    TrieConst *next; // in S.tries
};

// Deepest nesting of groups and negations a filter may have.
constexpr unsigned MRTSIFT_MAXNESTING = 1000;

// Next word (consumed), or null at the end.
const char *MrtsiftC_GetToken();
// The keyword of the term being compiled; parsers prefix diagnostics with it.
const char *MrtsiftC_CurTerm();
// Next word; fatal at the end of the expression.
const char *MrtsiftC_ExpectAnyToken();
// The next word, which must be `expected`.
const char *MrtsiftC_ExpectToken(const char *expected);

TrieConst *MrtsiftC_NewTrie(Afi afi);
// Frees every trie registered so far.
void MrtsiftC_FreeTries();

// Native function slots, as registered by the compiler.
enum : uint8_t {
    MRTSIFT_FN_FINDASLOOPS = 0,
    MRTSIFT_FN_PEERADDRMATCH = 1,
    MRTSIFT_FN_TIMESTAMPCOMPARE = 2,
    MRTSIFT_FN_BOGONASN = 3,
};
