// The operand lists of the newer filter terms: "()" (empty), "(" words
// ")", the name of a file of items, or one item. A file is read with the
// lexer: items are separated by white space or comments, and the tokens of
// one item are joined again, so that "64512-65534", "rt:64500:1" or
// "fe80::1" need no quoting there. Errors are the lexer's, with the file's
// name and the item's line, or command-line errors of the current term.
#pragma once

struct Lex;

// Receives one item; `lex` is the file's lexer (for MrtsiftC_BadItem) or
// null for a word of the command line.
using Mrtsiftitemfn = void (*)(void *obj, const char *text, Lex *lex);

// Reads the operand of the current term, handing each item to `fn`; false
// for the empty list "()". Ends the program on any error.
bool MrtsiftC_ReadItems(Mrtsiftitemfn fn, void *obj);

// Reports a bad item and ends the program: "TERM: TEXT: WHY" on the
// command line, the lexer's diagnostic in a file.
[[noreturn]] void MrtsiftC_BadItem(const char *text, Lex *lex, const char *why);

// Decimal number of at most `max`, an optional "+" first; false for any
// other text.
bool MrtsiftC_ParseNumber(const char *text, unsigned long long max, unsigned long long *value);
