// Code points and their UTF-8 form: decoding and encoding one sequence,
// sequence lengths, completeness, and the Unicode classes and case mappings
// the lexer and the command-line parser need. The class tables are static,
// generated data (utf8_tables.inc); nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

// A Unicode code point. U+FFFD stands for any malformed input.
using Rune = uint32_t;

inline constexpr Rune RUNE_ERROR = 0xFFFD;
inline constexpr Rune RUNE_MAX = 0x10FFFF;
// Longest UTF-8 sequence.
inline constexpr int UTF_MAX = 4;

// Decodes one sequence at `s` into `*r`; returns the bytes used (1 to 4).
// A malformed sequence gives U+FFFD and 1. The caller guarantees that the
// bytes the lead byte announces are readable (see fullrune).
int chartorune(Rune *r, const char *s);
// Writes the UTF-8 form of `r` (U+FFFD beyond U+10FFFF), no terminator;
// returns its length.
int runetochar(char *s, Rune r);
int runelen(Rune r);
int runenlen(const Rune *r, size_t n);
// Whether the first `n` bytes hold the whole sequence their lead byte
// announces.
bool fullrune(const char *s, size_t n);

Rune tolowerrune(Rune r);
Rune toupperrune(Rune r);
Rune totitlerune(Rune r);
bool islowerrune(Rune r);
bool isupperrune(Rune r);
bool istitlerune(Rune r);
bool isalpharune(Rune r);
bool isspacerune(Rune r);
