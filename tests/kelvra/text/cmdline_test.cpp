/*
 * Checks the command line parser and its two helpers against one shared option table that covers
 * long-only, short-only and non-ASCII options with no, optional or required arguments. For most
 * cases parse() builds an argument vector, redirects descriptors 1 and 2 while the parser runs,
 * and returns the result code, the options that were set and the printed text. The parser writes
 * its findings into the table entries, so each run that starts afresh needs a new table. The
 * program name and help texts are globals, which the fixture sets before a test and clears after
 * it.
 */
#include "kelvra/text/cmdline.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sends descriptors 1 and 2 to files while alive; the parser writes to
// them directly.
class Capture {
public:
    Capture() {
        // Text still buffered by stdio has to reach the real descriptors first, or it would land
        // in the capture files.
        fflush(stdout);
        fflush(stderr);
        for (int fd : {1, 2}) {
            files_[fd - 1] = tmpfile();
            // The duplicate keeps the original target open, so finish() can put it back.
            saved_[fd - 1] = dup(fd);
            dup2(fileno(files_[fd - 1]), fd);
        }
    }
    ~Capture() { finish(); }
    // Restores the descriptors and returns {stdout, stderr}.
    std::pair<std::string, std::string> finish() {
        // Null files mark a capture already finished, so the destructor does nothing after an
        // explicit finish() and descriptors are not restored twice.
        if (!files_[0]) return {};
        std::string text[2];
        for (int i = 0; i < 2; i++) {
            dup2(saved_[i], i + 1);
            close(saved_[i]);
            rewind(files_[i]);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), files_[i])) > 0) text[i].append(buf, n);
            fclose(files_[i]);
            files_[i] = nullptr;
        }
        return {text[0], text[1]};
    }

private:
    FILE *files_[2] = {};
    int saved_[2] = {};
};

// In UTF-8 this code point is the two bytes CE BB, so it tests that a cluster is read by code
// points and not by bytes.
constexpr int32_t LAMBDA = 0x3BB;

// The entry with option 0 ends the table, and '-' stands for an option without a short form. The
// order matters: the help text follows it, results() lists by it, and one test reaches -o as entry
// 2.
std::vector<Optflag> table() {
    return {
        {'-', "no-color", nullptr, "Disable color output", ARG_NONE, 0, nullptr},
        {'-', "dump-bytecode", nullptr, "Dump bytecode", ARG_NONE, 0, nullptr},
        {'o', nullptr, "file", "Write output to file", ARG_REQ, 0, nullptr},
        {'r', "only-refs", nullptr, "Only referenced peers", ARG_NONE, 0, nullptr},
        {'l', "level", "n", "Level", ARG_OPT, 0, nullptr},
        {'x', "exec", nullptr, nullptr, ARG_REQ, 0, nullptr},
        {'p', nullptr, nullptr, "Optional short", ARG_OPT, 0, nullptr},
        {LAMBDA, nullptr, nullptr, "Lambda", ARG_NONE, 0, nullptr},
        {0, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
}

const std::string HELP = "Usage: prog [OPTIONS...] [FILES...]\n"
                         "Filter things\n"
                         "\nFirst line\nsecond line\n\n"
                         "      --no-color\tDisable color output\n"
                         "      --dump-bytecode\tDump bytecode\n"
                         "  -o <file>\tWrite output to file\n"
                         "  -r, --only-refs\tOnly referenced peers\n"
                         "  -l, --level[=n]\tLevel\n"
                         "  -x, --exec=arg\n"
                         "  -p [arg]\tOptional short\n"
                         "  -\xCE\xBB\tLambda\n"
                         "  -h, --help\tPrint this help message\n"
                         "  -?\tEquivalent to -h\n";

// The table's results as "name" or "name=value", in table order.
std::string results(const std::vector<Optflag> &opts) {
    std::string s;
    for (const Optflag &o : opts) {
        if (o.opt == 0 || !o.flagged) continue;
        if (!s.empty()) s += ",";
        // The lambda gets a word because its code point doesn't fit in a char. A flagged option
        // without a value prints just its name, while an empty value still prints the equals sign,
        // as in "level=".
        s += o.longName ? o.longName : o.opt == LAMBDA ? "lambda" : std::string(1, char(o.opt));
        if (o.value) s += std::string("=") + o.value;
    }
    return s;
}

struct Parsed {
    int result;
    std::string state, out, err;
};

// The words are taken by value because the parser needs writable strings, and option values point
// into them. They live until results() has copied the values.
Parsed parse(std::vector<std::string> words, unsigned flags, const char *argv0 = "./bin/prog") {
    std::vector<char *> argv{const_cast<char *>(argv0)};
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    auto opts = table();
    Capture cap;
    // The closing null pointer is in the vector but not in the count.
    int r = Com_ArgParse(int(argv.size() - 1), argv.data(), opts.data(), flags);
    // Finished before anything is compared, so that test messages reach the real output.
    auto [out, err] = cap.finish();
    return {r, results(opts), out, err};
}

class ComArgParse : public ::testing::Test {
protected:
    void SetUp() override {
        com_progName = "prog";
        com_synopsis = "[OPTIONS...] [FILES...]";
        com_shortDescr = "Filter things";
        com_longDescr = "First line\nsecond line";
    }
    void TearDown() override {
        com_progName = com_synopsis = com_shortDescr = com_longDescr = nullptr;
    }
};

TEST_F(ComArgParse, ResultsMessagesAndQuietMode) {
    const std::string FFFD = "\xEF\xBF\xBD";
    // A positive result is the index of the first operand, with the program name as 0: for -r --
    // -o it is 3. Negative results are -2 for a missing argument, -3 for an unwanted one, -4 for
    // an unknown option, -5 for help and -6 for a dash inside a cluster. Options read before a
    // failure stay set, and so does the option at fault for -2 and -3.
    struct Case {
        std::vector<std::string> words;
        int result;
        std::string state, err;
        bool help = false;
    } cases[] = {
        // Where the operands begin.
        {{}, 1, "", ""},
        {{"--", "-x"}, 2, "", ""},
        {{"-", "-x"}, 1, "", ""},
        {{"file", "-o", "out"}, 1, "", ""},
        {{"--only-refs", "--dump-bytecode", "in"}, 3, "dump-bytecode,only-refs", ""},
        {{"-r", "--", "-o"}, 3, "only-refs", ""},
        // Arguments of short options.
        {{"-o"}, -2, "o", "prog: Option -o requires mandatory argument <file>: -o\n"},
        {{"-x"}, -2, "exec", "prog: Option -x requires mandatory argument: -x\n"},
        {{"-o", "-x"}, 3, "o=-x", ""},
        {{"-ofile", "x"}, 2, "o=file", ""},
        {{"-rofile"}, 2, "o=file,only-refs", ""},
        {{"-o", "a", "-o", "b", "f"}, 5, "o=b", ""},
        {{"-l"}, 2, "level", ""},
        {{"-p", "v"}, 3, "p=v", ""},
        // Long options.
        {{"--level"}, 2, "level", ""},
        {{"--level=3", "x"}, 2, "level=3", ""},
        {{"--level=", "x"}, 2, "level=", ""},
        {{"--level", "-r"}, 3, "level=-r", ""},
        {{"--exec=a=b"}, 2, "exec=a=b", ""},
        {{"--exec"}, -2, "exec", "prog: Option --exec requires mandatory argument: --exec\n"},
        {{"--no-color=1"},
         -3,
         "no-color",
         "prog: Option --no-color takes no argument: --no-color=1\n"},
        {{"--bogus"}, -4, "", "prog: Unrecognized option: --bogus\n"},
        {{"--bogus=1"}, -4, "", "prog: Unrecognized option: --bogus\n"},
        {{"--help=x"}, -4, "", "prog: Unrecognized option: --help\n"},
        {{"--No-Color"}, -4, "", "prog: Unrecognized option: --No-Color\n"},
        {{"--=x"}, -4, "", "prog: Unrecognized option: --\n"},
        // Clusters and their code points.
        {{"-r-b"}, -6, "only-refs", "prog: Ambiguous '-' in short options list: -r-b\n"},
        {{"-q"}, -4, "", "prog: Unrecognized option: -q\n"},
        {{"-r\xCE\xBB", "f"}, 2, "only-refs,lambda", ""},
        {{"-\xE9"}, -4, "", "prog: Unrecognized option: -" + FFFD + "\n"},
        {{"-\xCE"}, -4, "", "prog: Unrecognized option: -" + FFFD + "\n"},
        {{"-\xC1\xBF"}, -4, "", "prog: Unrecognized option: -" + FFFD + "\n"}, // over-long
        {{"-\xBF"}, -4, "", "prog: Unrecognized option: -" + FFFD + "\n"},     // stray continuation
        {{"-\xF4\x90\x80\x80"}, -4, "", "prog: Unrecognized option: -" + FFFD + "\n"},
        {{"-\xF0\x9F\x98\x80"}, -4, "", "prog: Unrecognized option: -\xF0\x9F\x98\x80\n"},
        {{"-\xED\xA0\x80"}, -4, "", "prog: Unrecognized option: -\xED\xA0\x80\n"}, // surrogate
        // Help, before any table lookup.
        {{"-h"}, -5, "", "", true},
        {{"-?"}, -5, "", "", true},
        {{"--help"}, -5, "", "", true},
        {{"-rh", "-q"}, -5, "only-refs", "", true},
        {{"-r", "--help", "--bogus"}, -5, "only-refs", "", true},
    };
    for (const auto &c : cases) {
        std::string where = "words:";
        for (const auto &w : c.words) where += " [" + w + "]";

        Parsed p = parse(c.words, 0);
        EXPECT_EQ(p.result, c.result) << where;
        EXPECT_EQ(p.state, c.state) << where;
        EXPECT_EQ(p.err, c.err) << where;
        // Help goes to standard output and errors to standard error, so the two are compared
        // separately.
        EXPECT_EQ(p.out, c.help ? HELP : "") << where;

        // Quiet mode may change nothing but the output: code and table state must match the first
        // run, even for help.
        Parsed q = parse(c.words, CA_QUIET | 4);
        EXPECT_EQ(q.result, c.result) << "quiet " << where;
        EXPECT_EQ(q.state, c.state) << "quiet " << where;
        EXPECT_EQ(q.out + q.err, "") << "quiet " << where;
    }
}

TEST_F(ComArgParse, NameFallsBackToArgvAndOptionalTextsAreLeftOut) {
    com_progName = nullptr;
    com_synopsis = com_shortDescr = com_longDescr = nullptr;
    Parsed p = parse({"-q"}, 0, "./bin/tool");
    // Without a program name argv[0] is used as it stands, directory included.
    EXPECT_EQ(p.err, "./bin/tool: Unrecognized option: -q\n");

    p = parse({"-h"}, 0, "tool");
    EXPECT_EQ(p.result, -5);
    // The usage line ends after the name, the description blocks vanish with their blank lines,
    // and the option list stays the same.
    EXPECT_EQ(p.out, "Usage: tool\n" + HELP.substr(HELP.find("      --no-color")));
}

TEST_F(ComArgParse, SecondCallAddsToTheTable) {
    auto opts = table();
    // These strings have to outlive the table checks, since the values point into them.
    std::string w1 = "-r", w2 = "-ofirst", w3 = "-osecond";
    char *first[] = {const_cast<char *>("prog"), w1.data(), w2.data(), nullptr};
    char *second[] = {const_cast<char *>("prog"), w3.data(), nullptr};
    EXPECT_EQ(Com_ArgParse(3, first, opts.data(), CA_QUIET), 3);
    EXPECT_EQ(Com_ArgParse(2, second, opts.data(), CA_QUIET), 2);
    // The second call keeps -r from the first and replaces the value of -o.
    EXPECT_EQ(results(opts), "o=second,only-refs");
    // The value points into the argument vector; nothing is copied.
    EXPECT_EQ(opts[2].value, w3.data() + 2);
}

} // namespace

// What the hints after a usage error read of a command line: how many words
// an option spans (by the parser's own rules, leaving the table as it
// was), which word the parser failed on, and the line sorted again.
TEST_F(ComArgParse, OptionWordsFailedWordAndSortedCommand) {
    const auto opts = table();
    struct Words {
        std::vector<std::string> words;
        // 2 means the next word is taken as the argument, also for the cluster -ro. An optional
        // argument may be absent, so --level alone spans 1. Operands, bare dashes and options that
        // would fail give 0.
        int count; // of the first word
    } spans[] = {
        {{"-o", "out"}, 2},    {{"-oout"}, 1},        {{"-ro", "out"}, 2},
        {{"--exec", "ls"}, 2}, {{"--exec=ls"}, 1},    {{"--level"}, 1},
        {{"--no-color"}, 1},   {{"-h"}, 1},           {{"--help"}, 1},
        {{"-o"}, 0},           {{"--no-color=1"}, 0}, {{"-z"}, 0},
        {{"--nope"}, 0},       {{"-r-"}, 0},          {{"-"}, 0},
        {{"--"}, 0},           {{"file"}, 0},
    };
    for (auto &c : spans) {
        std::vector<char *> argv{const_cast<char *>("prog")};
        for (auto &w : c.words) argv.push_back(w.data());
        EXPECT_EQ(Com_OptionWords(int(argv.size()), argv.data(), 1, opts.data()), c.count)
            << c.words[0];
    }
    EXPECT_EQ(results(opts), "");

    std::vector<std::string> words = {"prog", "-r", "--bad", "x"};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    auto parsed = table();
    // Starts at -1, an index no word has, so a parser that never stores one is noticed.
    int failed = -1;
    Capture cap;
    EXPECT_EQ(Com_ArgParse(4, argv.data(), parsed.data(), 0, &failed), -4);
    cap.finish();
    // The index counts from the program name, so 2 is --bad.
    EXPECT_EQ(failed, 2);

    // The claimed words stand for a filter: "=" and what follows it.
    auto claim = [](int n, char *const *w, bool) { return std::string(w[0]) == "=" ? n : 0; };
    struct Sorted {
        std::vector<std::string> words;
        // Options move to the front with their arguments, operands keep their order, and words the
        // shell would split are quoted. Claimed words stay together at the end, so the -r after
        // "=" is not moved. With no operand before them a lone dash is put in. An unknown option
        // or a leading "--" leaves the line unsorted.
        const char *line; // null: not sorted
    } lines[] = {
        {{"a", "-o", "out", "b"}, "prog -o out a b"},
        {{"a b", "-r", "--exec=it's"}, "prog -r '--exec=it'\\''s' 'a b'"},
        {{"=", "x", "y"}, "prog - = x y"},
        {{"a", "=", "x", "-r"}, "prog a = x -r"},
        {{"a", "-z"}, nullptr},
        {{"--", "a", "-r"}, nullptr},
    };
    for (auto &c : lines) {
        std::vector<char *> v{const_cast<char *>("./bin/prog")};
        for (auto &w : c.words) v.push_back(w.data());
        // A refused line must leave the output string alone, so it starts with a text that no case
        // produces.
        std::string out = "unchanged";
        const bool ok = Com_SortedCommand(out, int(v.size()), v.data(), opts.data(), claim);
        EXPECT_EQ(ok, c.line != nullptr) << c.words[0];
        EXPECT_EQ(out, c.line ? c.line : "unchanged") << c.words[0];
    }
}
