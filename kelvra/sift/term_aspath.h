// The -aspath term: one command-line word holding a regular expression over
// the ASNs of the effective AS path (numbers, "!", ".", "^", "$", groups,
// alternation and the quantifiers "*", "+", "?"). The word is read with the
// lexer, checked, turned into matcher tokens and compiled into an automaton
// in the VM's permanent region; the program is registered as a VM constant.
// The token array lives only while the word is compiled.
#pragma once

// Reads the next word of the token stream as an AS path expression and
// returns the VM constant index of its compiled program in `filter`. Errors end the
// program with a diagnostic; warnings are printed and compiling goes on.
struct Mrtsiftfilter;

int MrtsiftC_BakeAsRegexp(Mrtsiftfilter &filter);
