// The filter expression compiler: the compiled filter it fills in, the
// token stream shared with the term parsers, and the tries that prefix
// terms register as VM constants.
#pragma once

#include <cstdint>
#include <string>

#include "kelvra/bgp/patricia.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/sys/fs_unix.h"

// A prefix trie registered as a VM constant; the constant points at `pat`.
struct TrieConst {
    int32_t id; // index in the VM's constants, -1 when it could not be registered
    Pat pat;
    TrieConst *next; // in Mrtsiftfilter::tries
};

// What the compiler and the term parsers make of the filter words: the
// program and the term tables in its VM's permanent region, and the tries.
// Once made it is only read; the threads that filter run clones of the VM.
struct Mrtsiftfilter {
    Bgpvm vm{};
    TrieConst *tries = nullptr; // newest first
    bool none = false;          // no filter words: everything passes
};

// Deepest nesting of groups and negations a filter may have.
constexpr unsigned MRTSIFT_MAXNESTING = 1000;

// How a term reads its operand words, for skipping over a term without
// compiling it.
enum class Mrtsiftoperand : uint8_t {
    NONE,       // no operand
    WORD,       // one word
    LIST,       // one word, or "(" words ")"
    COMPARISON, // a number or range, or an operator word and a number
};

// Whether `word` is a term keyword, and how it reads its operand.
bool MrtsiftC_TermOperand(const char *word, Mrtsiftoperand *kind);
// The term keyword or operator word nearest to `word`, or null.
const char *MrtsiftC_NearestKeyword(const char *word);

// Opens the operand `word` of the current term as a file of items; when
// it cannot be, the reason is kept for MrtsiftC_UnreadFileHint.
Fildes MrtsiftC_OpenTermFile(const char *word);
// For an error about the operand of the current term as a value: a hint
// line (Com_HintLine) that it is no readable file either, when it was
// tried as one; else empty.
std::string MrtsiftC_UnreadFileHint();

// Whether the diagnostics of term files may be coloured: colour is not
// turned off and standard error is a terminal.
bool MrtsiftC_Color();
// A warning of the compiler; compiling goes on.
[[gnu::format(printf, 1, 2)]] void MrtsiftC_Warning(const char *fmt, ...);

// Next word (consumed), or null at the end.
const char *MrtsiftC_GetToken();
// The keyword of the term being compiled; parsers prefix diagnostics with it.
const char *MrtsiftC_CurTerm();
// Next word; fatal at the end of the expression.
const char *MrtsiftC_ExpectAnyToken();
// The next word, which must be `expected`.
const char *MrtsiftC_ExpectToken(const char *expected);

// Adds `cell` to the program's constants and returns its index; when the
// table is full, the program ends with the term's own message `tooMany`.
unsigned MrtsiftC_AddConstant(Bgpvm &vm, uint64_t cell, const char *tooMany);

TrieConst *MrtsiftC_NewTrie(Mrtsiftfilter &filter, Afi afi);
// Frees every trie of `filter`.
void MrtsiftC_FreeTries(Mrtsiftfilter &filter);

// Native function slots, as registered by the compiler.
enum : uint8_t {
    MRTSIFT_FN_FINDASLOOPS = 0,
    MRTSIFT_FN_PEERADDRMATCH = 1,
    MRTSIFT_FN_TIMESTAMPCOMPARE = 2,
    MRTSIFT_FN_BOGONASN = 3,
};
