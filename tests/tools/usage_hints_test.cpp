// End-to-end tests of the hints that follow usage errors: each case runs a
// program in a folder holding two empty dumps, a.mrt and b.mrt, and
// compares everything it wrote and its exit status. The first line of each
// is the error the programs printed before there were hints.
#include <gtest/gtest.h>

#include <filesystem>

#include "run.h"

namespace {

// One run of a program and all it should say. An element of `args` is one word of the command line
// even with a space in it: '^6908 2914' is a single argument, which the command in the hint has to
// quote to keep it one.
struct Case {
    const char *name;
    // Path of the binary; the test cuts it down to the file name, which opens each message.
    const char *program;
    std::vector<std::string> args;
    // All of standard error, with the program name and every newline. A case without a hint line
    // therefore also checks that no hint is given, as for c.mrt or -foo.
    std::string err;
};

const std::string forms =
    "mrtsift: hint: a time is seconds since 1970 (1727740800.5), a date and time in UTC or with a "
    "zone (2024-10-01, 2024-10-01T00:55:30, 2024-10-01T02:55+02:00), or a time of today in UTC "
    "(00:55, 00:55:30), after an optional <, <=, =, !, >= or >\n";

// Positions in the -aspath hints count characters from 1, spaces included: in '2914 |' the digits
// and the space take 1 to 5, so the bar is 6; in '( |1) 2' it is 3. A full command in a hint
// carries every word of the failed one, moved but not dropped, and gains a - for standard input
// where no input was named. An unrecognized word with one dash is reported by its first letter, so
// -type appears as -t.
const Case cases[] = {
    // Filter terms before the inputs: the options keep their place, the
    // filter moves behind the inputs, and a word the shell would split or
    // expand is quoted.
    {"term before the input",
     MRTSIFT_BIN,
     {"-type", "UPDATE", "a.mrt"},
     "mrtsift: Unrecognized option: -t\n"
     "mrtsift: hint: '-type' is a filter term, and filter terms go after the input files: "
     "mrtsift a.mrt -type UPDATE\n"},
    {"term among options",
     MRTSIFT_BIN,
     {"-j", "2", "-aspath", "^6908 2914", "-o", "out.txt", "a.mrt", "b.mrt"},
     "mrtsift: Unrecognized option: -a\n"
     "mrtsift: hint: '-aspath' is a filter term, and filter terms go after the input files: "
     "mrtsift -j 2 -o out.txt a.mrt b.mrt -aspath '^6908 2914'\n"},
    {"term without inputs reads standard input",
     MRTSIFT_BIN,
     {"-not", "-peer", "(", "192.0.2.1", "64500", ")"},
     "mrtsift: Unrecognized option: -n\n"
     "mrtsift: hint: '-not' is a filter term, and filter terms go after the input files: "
     "mrtsift - -not -peer '(' 192.0.2.1 64500 ')'\n"},
    {"filter split around an input",
     MRTSIFT_BIN,
     {"-loops", "a.mrt", "-or", "-type", "OPEN"},
     "mrtsift: Unrecognized option: -l\n"
     "mrtsift: hint: '-loops' is a filter term, and filter terms go after the input files: "
     "mrtsift a.mrt -loops -or -type OPEN\n"},
    // Options after the inputs.
    {"option after the input",
     MRTSIFT_BIN,
     {"a.mrt", "--format", "json"},
     "mrtsift: ERROR: Invalid expression term '--format'\n"
     "mrtsift: hint: '--format' is an option, and options go before the input files: "
     "mrtsift --format json a.mrt\n"},
    {"option after the filter",
     MRTSIFT_BIN,
     {"a.mrt", "-type", "UPDATE", "-j4", "--no-color"},
     "mrtsift: ERROR: Invalid expression term '-j4'\n"
     "mrtsift: hint: '-j4' is an option, and options go before the input files: "
     "mrtsift -j4 --no-color a.mrt -type UPDATE\n"},
    {"-o after a term is -or",
     MRTSIFT_BIN,
     {"a.mrt", "-loops", "-o", "out.txt"},
     "mrtsift: ERROR: Invalid expression term 'out.txt'\n"
     "mrtsift: hint: '-o' after a term is the operator -or, and the option -o goes before the "
     "input files: mrtsift -o out.txt a.mrt -loops\n"},
    {"input after the filter",
     MRTSIFT_BIN,
     {"a.mrt", "-type", "UPDATE", "b.mrt"},
     "mrtsift: ERROR: Invalid expression term 'b.mrt'\n"
     "mrtsift: hint: 'b.mrt' is a file, and input files go before the filter: "
     "mrtsift a.mrt b.mrt -type UPDATE\n"},
    {"unknown word after the filter",
     MRTSIFT_BIN,
     {"a.mrt", "-type", "UPDATE", "c.mrt"},
     "mrtsift: ERROR: Invalid expression term 'c.mrt'\n"},
    // Unknown words: the nearest known one, if any is near.
    {"typo of a term",
     MRTSIFT_BIN,
     {"a.mrt", "-typ", "UPDATE"},
     "mrtsift: ERROR: Invalid expression term '-typ'\nmrtsift: hint: did you mean '-type'?\n"},
    {"swapped letters",
     MRTSIFT_BIN,
     {"a.mrt", "-nexthpo", "192.0.2.1"},
     "mrtsift: ERROR: Invalid expression term '-nexthpo'\n"
     "mrtsift: hint: did you mean '-nexthop'?\n"},
    {"abbreviated term",
     MRTSIFT_BIN,
     {"a.mrt", "-comm", "65000:1"},
     "mrtsift: ERROR: Invalid expression term '-comm'\n"
     "mrtsift: hint: did you mean '-communities'?\n"},
    {"term with a suffix",
     MRTSIFT_BIN,
     {"a.mrt", "-peer-as", "3356"},
     "mrtsift: ERROR: Invalid expression term '-peer-as'\nmrtsift: hint: did you mean '-peer'?\n"},
    {"typo of an attribute",
     MRTSIFT_BIN,
     {"a.mrt", "-attr", "COMMUNITIES"},
     "mrtsift: ERROR: -attr: Bad attribute 'COMMUNITIES'\nmrtsift: hint: did you mean "
     "'COMMUNITY'?\n"},
    {"nothing near",
     MRTSIFT_BIN,
     {"a.mrt", "-foo"},
     "mrtsift: ERROR: Invalid expression term '-foo'\n"},
    {"two operators",
     MRTSIFT_BIN,
     {"a.mrt", "-loops", "-and", "-or", "-bogon-asn"},
     "mrtsift: ERROR: Invalid expression term '-or'\n"
     "mrtsift: hint: an operator such as '-or' goes between two terms\n"},
    {"typo of an option",
     MRTSIFT_BIN,
     {"--formt", "json", "a.mrt"},
     "mrtsift: Unrecognized option: --formt\nmrtsift: hint: did you mean '--format'?\n"},
    {"long option with one dash",
     MRTSIFT_BIN,
     {"-format", "json", "a.mrt"},
     "mrtsift: Unrecognized option: -f\nmrtsift: hint: did you mean '--format'?\n"},
    {"typo of a term before the input",
     MRTSIFT_BIN,
     {"-typ", "UPDATE", "a.mrt"},
     "mrtsift: Unrecognized option: -t\n"
     "mrtsift: hint: did you mean the filter term '-type'? Filter terms go after the input "
     "files\n"},
    // AS path expressions that do not compile: why, and where.
    {"alternative missing",
     MRTSIFT_BIN,
     {"a.mrt", "-aspath", "2914 |"},
     "mrtsift: ERROR: AS PATH Regexp compilation failed\n"
     "mrtsift: hint: -aspath '2914 |': '|' with nothing after it, at character 6\n"},
    {"empty group",
     MRTSIFT_BIN,
     {"a.mrt", "-aspath", "^(1|2)+ 3 ()$"},
     "mrtsift: ERROR: AS PATH Regexp compilation failed\n"
     "mrtsift: hint: -aspath '^(1|2)+ 3 ()$': empty group, at character 11\n"},
    {"alternative missing in a group",
     MRTSIFT_BIN,
     {"a.mrt", "-aspath", "( |1) 2"},
     "mrtsift: ERROR: AS PATH Regexp compilation failed\n"
     "mrtsift: hint: -aspath '( |1) 2': '|' with nothing before it, at character 3\n"},
    // A term's operand that is neither a value nor a file.
    {"prefix or file",
     MRTSIFT_BIN,
     {"a.mrt", "-exact", "nosuch.txt"},
     "mrtsift: ERROR: -exact: Bad prefix 'nosuch.txt'\n"
     "mrtsift: hint: 'nosuch.txt' is not a readable file either: No such file or directory\n"},
    {"peer or file",
     MRTSIFT_BIN,
     {"a.mrt", "-peer", "a.mrt/peers"},
     "mrtsift: ERROR: -peer: Got 'a.mrt/peers' while expecting IP or ASN\n"
     "mrtsift: hint: 'a.mrt/peers' is not a readable file either: Not a directory\n"},
    {"mistyped value, no file name",
     MRTSIFT_BIN,
     {"a.mrt", "-communities", "65536:1"},
     "mrtsift: ERROR: -communities: 65536:1: Expected numeric value or '*' for COMMUNITY high "
     "order bytes\n"},
    // Times: the accepted forms.
    {"time in words",
     MRTSIFT_BIN,
     {"a.mrt", "-timestamp", ">yesterday"},
     "mrtsift: ERROR: -timestamp: Unrecognized timestamp format 'yesterday'\n" + forms},
    {"day that does not exist",
     MRTSIFT_BIN,
     {"a.mrt", "-timestamp", "2023-02-29"},
     "mrtsift: ERROR: -timestamp: 2023-02-29: Invalid timestamp\n" + forms},
    // nbrdump takes a misplaced option for an input, which it cannot open.
    {"nbrdump option after the input",
     NBRDUMP_BIN,
     {"a.mrt", "-o", "out.txt", "-r"},
     "nbrdump: -o: Can't open file: No such file or directory\n"
     "nbrdump: hint: '-o' is an option, and options go before the input files: "
     "nbrdump -o out.txt -r a.mrt\n"
     "nbrdump: out.txt: Can't open file: No such file or directory\n"
     "nbrdump: -r: Can't open file: No such file or directory\n"},
    {"nbrdump typo of an option",
     NBRDUMP_BIN,
     {"--only-ref", "a.mrt"},
     "nbrdump: Unrecognized option: --only-ref\nnbrdump: hint: did you mean '--only-refs'?\n"},
};

TEST(UsageHints, ErrorsSayWhatToDo) {
    // All cases share this folder, so none may create a file in it: an out.txt would change what
    // later cases see, such as nbrdump failing to open it.
    const std::string dir = fx::tempDir();
    // The files have to exist for the hints to tell inputs from other words: b.mrt behind a filter
    // is called a file, while c.mrt gets no hint. a.mrt being a regular file also gives "Not a
    // directory" for a.mrt/peers.
    fx::putText(dir, "a.mrt", "");
    fx::putText(dir, "b.mrt", "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // /some/dir/mrtsift gives mrtsift; on POSIX a path converts to std::string by itself.
        const std::string prog = std::filesystem::path(c.program).filename();
        // The program runs in `dir`, so a.mrt in `args` is found there and an out.txt would land
        // where the last check looks.
        auto r = fx::run(c.program, c.args, "", dir, prog);
        // A mismatch is recorded and the loop goes on, so one run of the test shows every case
        // that differs, each under its name from SCOPED_TRACE.
        EXPECT_EQ(r.err, c.err);
        // nbrdump takes a.mrt as an input and goes on after a word it can't open; an empty dump
        // gives it no lines to print.
        EXPECT_EQ(r.out, "");
        // The same status stands for a refused command line and for nbrdump inputs that can't be
        // opened.
        EXPECT_EQ(r.status, 1);
    }
    // Nothing was written where an option named a file.
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.txt"));
}

} // namespace
