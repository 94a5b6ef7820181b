// What hints after a usage error are made of: the known word nearest to a
// mistyped one, and words written back as a shell reads them, so that a
// corrected command can be pasted as it is printed.
#pragma once

#include <span>
#include <string>

// The candidate nearest to `word`, or null when none is near enough to be
// a likely typo. Case is ignored and so are leading dashes. A candidate is
// near when few edits (insertions, deletions, changes, swaps of two
// neighbours) make it of the word: one for short words, up to a third of
// the shorter one's length. Failing that, a candidate that begins with the
// word or that the word begins with, at least 3 letters of it, is near (an
// abbreviation, or a name with something added). Ties go to the first.
const char *Com_Nearest(const char *word, std::span<const char *const> candidates);

// Appends `word` as one shell word: as it is when it holds only letters,
// digits and characters no shell treats specially, else in single quotes.
void Com_AppendShellWord(std::string &out, const char *word);
