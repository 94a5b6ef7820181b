// Hints after the usage errors of the filter program: where a filter term
// or an option put on the wrong side of the input names goes, with the
// command corrected, and the known word nearest to an unknown one. They
// only follow the error, which stays as it was.
#pragma once

#include <string>

struct Optflag;

// The command line to correct: the program's words and its option table,
// which must outlive the hints.
void MrtsiftH_SetCommandLine(int argc, char **argv, const Optflag *options);

// After the option parser rejected the word argv[failed] of the command
// line: the hint to print (Com_Hint), or empty.
std::string MrtsiftH_BadOption(int failed);

// After the compiler found no term at words[index] of its `count` words
// (the last words of the command line, or copies of them): a hint line
// (Com_HintLine), or empty.
std::string MrtsiftH_BadTerm(char *const *words, int count, int index);

// How many of the `n` words form one filter expression from words[0], as
// the compiler would group them, without checking the terms' operands:
// 0 when words[0] cannot begin one. With `continues`, an expression
// already begun may go on with an operator: "-or -type OPEN".
int MrtsiftH_SkimFilter(int n, char *const *words, bool continues);
