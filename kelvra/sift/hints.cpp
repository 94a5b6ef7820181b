// The corrected command is the command line sorted again into options,
// input names and filter words: options by the option table's own parser,
// the filter by skimming it as the compiler groups words (keywords, their
// operands, operators and groups), and input names for the rest.
#include "kelvra/sift/hints.h"

#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include "kelvra/sift/compile.h"
#include "kelvra/text/cmdline.h"
#include "kelvra/text/diag.h"
#include "kelvra/text/suggest.h"

namespace {

struct {
    int argc;
    char **argv;
    const Optflag *options;
} cmd;

bool IsBinaryOp(std::string_view w) {
    return w == "-and" || w == "-a" || w == "-or" || w == "-o";
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

class Skimmer {
public:
    Skimmer(int n, char *const *words) : n_(n), words_(words) {}

    bool startsUnary(int i) const {
        if (i >= n_) return false;
        const std::string_view w = words_[i];
        Mrtsiftoperand kind;
        return w == "(" || w == "!" || w == "-not" || MrtsiftC_TermOperand(words_[i], &kind);
    }

    // End of the expression that begins at `i`, or -1.
    int expr(int i) {
        int j = unary(i);
        if (j < 0) return -1;
        for (;;) {
            int k = -1;
            if (j < n_ && IsBinaryOp(words_[j]))
                k = unary(j + 1);
            else if (startsUnary(j))
                k = unary(j);
            if (k < 0) return j;
            j = k;
        }
    }

private:
    int unary(int i) {
        if (i >= n_ || depth_ > MRTSIFT_MAXNESTING) return -1;
        const std::string_view w = words_[i];
        if (w == "(") {
            depth_++;
            const int j = expr(i + 1);
            depth_--;
            return j >= 0 && j < n_ && std::string_view(words_[j]) == ")" ? j + 1 : -1;
        }
        if (w == "!" || w == "-not") {
            depth_++;
            const int j = unary(i + 1);
            depth_--;
            return j;
        }
        Mrtsiftoperand kind;
        if (!MrtsiftC_TermOperand(words_[i], &kind)) return -1;
        const int first = i + 1; // the operand's first word
        switch (kind) {
        case Mrtsiftoperand::NONE:
            return first;
        case Mrtsiftoperand::WORD:
            return first < n_ ? first + 1 : -1;
        case Mrtsiftoperand::LIST:
            if (first >= n_) return -1;
            if (std::string_view(words_[first]) != "(") return first + 1;
            for (int j = first + 1; j < n_; j++)
                if (std::string_view(words_[j]) == ")") return j + 1;
            return -1;
        case Mrtsiftoperand::COMPARISON: {
            if (first >= n_) return -1;
            const char c = words_[first][0];
            const int words = IsDigit(c) || c == '+' ? 1 : 2; // else an operator, then N
            return first + words <= n_ ? first + words : -1;
        }
        }
        return -1;
    }

    int n_;
    char *const *words_;
    unsigned depth_ = 0;
};

// `what` and the rule, then the corrected command when there is one.
std::string Placement(const char *what, const char *rule) {
    std::string hint = std::string(what) + ", and " + rule;
    if (std::string fixed;
        cmd.argv && Com_SortedCommand(fixed, cmd.argc, cmd.argv, cmd.options, MrtsiftH_SkimFilter))
        hint.append(": ").append(fixed);
    return hint;
}

bool IsFile(const char *word) {
    struct stat st;
    return std::strcmp(word, "-") == 0 || stat(word, &st) == 0;
}

} // namespace

void MrtsiftH_SetCommandLine(int argc, char **argv, const Optflag *options) {
    cmd = {argc, argv, options};
}

int MrtsiftH_SkimFilter(int n, char *const *words, bool continues) {
    if (n <= 0) return 0;
    Skimmer s(n, words);
    if (continues && IsBinaryOp(words[0])) {
        const int j = s.startsUnary(1) ? s.expr(1) : -1;
        return j < 0 ? 0 : j;
    }
    if (!s.startsUnary(0)) return 0;
    const int j = s.expr(0);
    return j < 0 ? 0 : j;
}

std::string MrtsiftH_BadOption(int failed) {
    if (!cmd.argv || failed <= 0 || failed >= cmd.argc) return {};
    const char *word = cmd.argv[failed];
    Mrtsiftoperand kind;
    if (MrtsiftC_TermOperand(word, &kind) || std::strcmp(word, "-not") == 0) {
        const std::string what = "'" + std::string(word) + "' is a filter term";
        return Placement(what.c_str(), "filter terms go after the input files");
    }
    const bool singleDash = word[1] != '-';
    if (const char *term = singleDash ? MrtsiftC_NearestKeyword(word) : nullptr)
        return "did you mean the filter term '" + std::string(term) +
               "'? Filter terms go after the input files";
    if (const char *opt = Com_NearestOption(word, cmd.options))
        return "did you mean '--" + std::string(opt) + "'?";
    return {};
}

std::string MrtsiftH_BadTerm(char *const *words, int count, int index) {
    if (index < 0 || index >= count) return {};
    const char *word = words[index];
    // The filter is the end of the command line, in copies of its words.
    int at = cmd.argv && count < cmd.argc ? cmd.argc - count + index : -1;
    for (int i = 0; at >= 0 && i < count; i++)
        if (std::strcmp(words[i], cmd.argv[cmd.argc - count + i]) != 0) at = -1;
    std::string hint;
    // An operator where a term should be is no option ("-or" would read as
    // -o with its argument), except -o first, which is an option too.
    const bool op = IsBinaryOp(word) && !(index == 0 && std::strcmp(word, "-o") == 0);
    if (!op && at >= 0 && Com_OptionWords(cmd.argc, cmd.argv, at, cmd.options) > 0) {
        const std::string what = "'" + std::string(word) + "' is an option";
        hint = Placement(what.c_str(), "options go before the input files");
    } else if (index > 0 && std::strcmp(words[index - 1], "-o") == 0 && word[0] != '-') {
        hint = Placement("'-o' after a term is the operator -or",
                         "the option -o goes before the input files");
    } else if (IsBinaryOp(word)) {
        hint = "an operator such as '" + std::string(word) + "' goes between two terms";
    } else if (word[0] == '-' && word[1] != '\0') {
        if (const char *near = MrtsiftC_NearestKeyword(word))
            hint = "did you mean '" + std::string(near) + "'?";
    } else if (IsFile(word)) {
        const std::string what = "'" + std::string(word) + "' is a file";
        hint = Placement(what.c_str(), "input files go before the filter");
    }
    return hint.empty() ? hint : Com_HintLine("%s", hint.c_str());
}
