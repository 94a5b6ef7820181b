// Command-line option parsing for the programs: fills a caller-owned
// table of `Optflag` records from the argument vector, prints help and
// option diagnostics, and owns the program-identity globals (the program
// name also heads every fatal message of the library).
#pragma once

#include <cstdint>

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
int Com_ArgParse(int argc, char **argv, Optflag *options, unsigned flags);

// Names the output `fd` in the diagnostic of a failed write: the -o file
// `path`, or standard output when null.
void Com_NameOutput(Fildes fd, const char *path);
// Exit status of a run that printed only its help or version: 1 (reported
// through the system error status) when standard output did not take it.
int Com_InfoStatus();
