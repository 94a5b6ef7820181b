// Command-line option parsing for the programs: fills a caller-owned
// table of `Optflag` records from the argument vector, prints help and
// option diagnostics, and owns the program-identity globals (the program
// name also heads every fatal message of the library).
#pragma once

#include <cstdint>
#include <string>

#include "kelvra/sys/err.h" // com_progName
#include "kelvra/sys/fs_unix.h"

enum : int32_t {
    ARG_NONE = 0, // no argument
    ARG_REQ = 1,  // mandatory argument
    ARG_OPT = 2,  // optional argument
};

// One option. A table ends with a record whose `opt` is 0; `flagged` and
// `value` are outputs and must be zero before parsing.
struct Optflag {
    int32_t opt;          // short option code point, '-' for none, 0 ends the table
    const char *longName; // without "--", or null
    const char *argName;  // shown in help and messages ("arg" when null)
    const char *descr;    // one-line help, or null
    int32_t argType;      // ARG_NONE, ARG_REQ or ARG_OPT
    int32_t flagged;      // set to 1 when given
    char *value;          // argument of the last occurrence, into argv
};

enum : unsigned {
    CA_QUIET = 1, // no diagnostics and no help text
};

extern const char *com_synopsis;
extern const char *com_shortDescr;
extern const char *com_longDescr;
// Printed after the option list of the help, after an empty line; or null.
extern const char *com_helpNotes;

// Returns the index of the first operand (argc when there is none), or
// -2 missing mandatory argument, -3 argument to a long option taking none,
// -4 unknown option, -5 help requested, -6 '-' inside a short cluster.
// On an error other than -5, `*failed` (when not null) is the index of
// the word at fault, for a caller that adds a hint.
int Com_ArgParse(int argc, char **argv, Optflag *options, unsigned flags, int *failed = nullptr);

// How many words the option at `argv[i]` spans by the rules of `options`
// (1, or 2 with its argument in the next word; help counts as 1), or 0
// when `argv[i]` is no option of the table or is malformed. Reads the
// table only.
int Com_OptionWords(int argc, char *const *argv, int i, const Optflag *options);

// The long name of `options` nearest to `word` (with or without its
// dashes) when one is near enough to be a likely typo, else null.
const char *Com_NearestOption(const char *word, const Optflag *options);

// Claims the words of a program's own kind that begin at words[0] (of
// `n`): how many, 0 for none. `continues` is true when a claimed run was
// already found, which may go on.
using Comclaimfn = int (*)(int n, char *const *words, bool continues);

// Writes the program name and the words of the command line in the order
// the parser wants them: options first, then the operands, then the words
// `claim` takes (may be null), each as one shell word; when there are
// claimed words but no operand, "-" stands for standard input. False, and
// nothing written, when a word is an unknown option or "--" fixes the
// order.
bool Com_SortedCommand(std::string &out, int argc, char *const *argv, const Optflag *options,
                       Comclaimfn claim);

// Names the output `fd` in the diagnostic of a failed write: the -o file
// `path`, or standard output when null.
void Com_NameOutput(Fildes fd, const char *path);
// Exit status of a run that printed only its help or version: 1 (reported
// through the system error status) when standard output did not take it.
int Com_InfoStatus();
