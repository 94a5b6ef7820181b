// Option parsing: scans argv left to right and stops at the first operand
// or after "--"; no reordering. Results go into the caller's table.
#include "kelvra/text/cmdline.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/text/suggest.h"

// Null until the program sets them; printHelp leaves out the part of each one that is null.
const char *com_synopsis;
const char *com_shortDescr;
const char *com_longDescr;
const char *com_helpNotes;

namespace {

constexpr int32_t REPLACEMENT = 0xFFFD;
constexpr int OUT = 1;
constexpr int ERR = 2;

// One code point from `s` (at least one byte), advancing `s`; U+FFFD and a
// single byte for anything malformed.
int32_t decodeUtf8(const unsigned char *&s, const unsigned char *end) {
    unsigned lead = *s;
    if (lead < 0x80) {
        s++;
        return int32_t(lead);
    }
    int extra;
    int32_t cp, min;
    if (lead >= 0xC0 && lead <= 0xDF) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        s++;
        return REPLACEMENT;
    }
    // The lead byte plus extra more must lie before end: E2 82 at the end has two bytes left with
    // extra 2, so it counts as malformed.
    if (end - s <= extra) {
        s++;
        return REPLACEMENT;
    }
    for (int i = 1; i <= extra; i++) {
        unsigned c = s[i];
        if ((c & 0xC0) != 0x80) {
            s++;
            return REPLACEMENT;
        }
        cp = (cp << 6) | int32_t(c & 0x3F);
    }
    // Rejects overlong forms and values past Unicode: C0 80 decodes to 0, below the 0x80 a
    // two-byte form starts at.
    if (cp < min || cp > 0x10FFFF) {
        s++;
        return REPLACEMENT;
    }
    s += 1 + extra;
    return cp;
}

// Returned by value, so that the text of a temporary lasts to the end of the print call it is
// passed to. Four bytes at most plus the terminating zero.
struct Utf8 {
    char text[5];
};

Utf8 encodeUtf8(int32_t cp) {
    Utf8 u{};
    auto c = uint32_t(cp);
    // A value outside Unicode is written as U+FFFD, so the result is never longer than four bytes.
    if (cp < 0 || c >= 0x110000) c = REPLACEMENT;
    char *p = u.text;
    if (c < 0x80) {
        *p++ = char(c);
    } else if (c < 0x800) {
        *p++ = char(0xC0 | (c >> 6));
        *p++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *p++ = char(0xE0 | (c >> 12));
        *p++ = char(0x80 | ((c >> 6) & 0x3F));
        *p++ = char(0x80 | (c & 0x3F));
    } else {
        *p++ = char(0xF0 | (c >> 18));
        *p++ = char(0x80 | ((c >> 12) & 0x3F));
        *p++ = char(0x80 | ((c >> 6) & 0x3F));
        *p++ = char(0x80 | (c & 0x3F));
    }
    return u;
}

// State of one parse. parseLong and parseCluster handle the word at i, move i onto an argument
// taken from the next word, and return 0 to go on or the negative code Com_ArgParse hands back.
struct Parser {
    int argc;
    char **argv;
    Optflag *options;
    const char *prog; // null: quiet

    void printHelp() const {
        if (!prog) return;
        Sys_Printf(OUT, "Usage: %s", prog);
        if (com_synopsis) Sys_Printf(OUT, " %s", com_synopsis);
        Sys_Print(OUT, "\n");
        if (com_shortDescr) Sys_Printf(OUT, "%s\n", com_shortDescr);
        if (com_longDescr) Sys_Printf(OUT, "\n%s\n\n", com_longDescr);
        for (const Optflag *o = options; o->opt != 0; o++) {
            const char *arg = o->argName ? o->argName : "arg";
            bool hasShort = o->opt != '-';
            Sys_Print(OUT, "  ");
            if (hasShort) {
                Sys_Printf(OUT, "-%s", encodeUtf8(o->opt).text);
            } else {
                // Stands in for the width of a short option, so that the long names line up.
                Sys_Print(OUT, "  ");
            }
            if (o->longName) {
                Sys_Printf(OUT, "%s--%s", hasShort ? ", " : "  ", o->longName);
                if (o->argType == ARG_OPT) Sys_Printf(OUT, "[=%s]", arg);
                if (o->argType == ARG_REQ) Sys_Printf(OUT, "=%s", arg);
            } else {
                if (o->argType == ARG_OPT) Sys_Printf(OUT, " [%s]", arg);
                if (o->argType == ARG_REQ) Sys_Printf(OUT, " <%s>", arg);
            }
            if (o->descr) Sys_Printf(OUT, "\t%s", o->descr);
            Sys_Print(OUT, "\n");
        }
        Sys_Print(OUT, "  -h, --help\tPrint this help message\n");
        Sys_Print(OUT, "  -?\tEquivalent to -h\n");
        if (com_helpNotes) Sys_Printf(OUT, "\n%s", com_helpNotes);
    }

    // `dash` and `name` spell the option as given: "--" and the long name,
    // or "-" and the option character.
    int missingArgument(const Optflag *o, const char *dash, const char *name) const {
        if (!prog) return -2;
        if (o->argName) {
            Sys_Printf(ERR, "%s: Option %s%s requires mandatory argument <%s>: %s%s\n", prog, dash,
                       name, o->argName, dash, name);
        } else {
            Sys_Printf(ERR, "%s: Option %s%s requires mandatory argument: %s%s\n", prog, dash, name,
                       dash, name);
        }
        return -2;
    }

    // The argument of `o` from the next word, if any; advances `i` past it.
    // Returns 0, or -2 for a missing mandatory argument.
    int takeNextWord(Optflag *o, int &i, const char *dash, const char *name) const {
        if (i + 1 < argc) {
            // The next word is taken as it stands, even when it begins with a dash.
            o->value = argv[++i];
            return 0;
        }
        o->value = nullptr;
        return o->argType == ARG_REQ ? missingArgument(o, dash, name) : 0;
    }

    int parseLong(int &i) {
        const char *text = argv[i] + 2;
        // Tested before the table, so an entry named help cannot replace it.
        if (strcmp(text, "help") == 0) {
            printHelp();
            return -5;
        }
        const char *eq = strchr(text, '=');
        // For --name=val the key is name; it must equal a long name in full, as abbreviations are
        // not matched.
        std::string_view key = eq ? std::string_view(text, size_t(eq - text)) : text;

        Optflag *o = options;
        while (o->opt != 0 && !(o->longName && key == o->longName)) o++;
        if (o->opt == 0) {
            if (prog)
                Sys_Printf(ERR, "%s: Unrecognized option: --%.*s\n", prog, int(key.size()),
                           key.data());
            return -4;
        }
        o->flagged = 1;
        if (eq) {
            if (o->argType == ARG_NONE) {
                if (prog)
                    Sys_Printf(ERR, "%s: Option --%s takes no argument: --%s=%s\n", prog,
                               o->longName, o->longName, eq + 1);
                return -3;
            }
            // Points into argv just past the '='. For --name= that is an empty string, not null.
            o->value = const_cast<char *>(eq + 1);
            return 0;
        }
        if (o->argType == ARG_NONE) {
            o->value = nullptr;
            return 0;
        }
        return takeNextWord(o, i, "--", o->longName);
    }

    int parseCluster(int &i) {
        char *word = argv[i];
        // Unsigned, so that bytes from 0x80 up reach the decoder as positive values.
        auto *s = reinterpret_cast<const unsigned char *>(word + 1);
        const auto *end = s + strlen(word + 1);
        while (s < end) {
            int32_t c = decodeUtf8(s, end);
            if (c == 'h' || c == '?') {
                printHelp();
                return -5;
            }
            // '-' is also the opt of entries without a short option, so the search below would
            // match the first of those.
            if (c == '-') {
                if (prog)
                    Sys_Printf(ERR, "%s: Ambiguous '-' in short options list: %s\n", prog, word);
                return -6;
            }
            Optflag *o = options;
            while (o->opt != 0 && o->opt != c) o++;
            if (o->opt == 0) {
                if (prog)
                    Sys_Printf(ERR, "%s: Unrecognized option: -%s\n", prog, encodeUtf8(c).text);
                return -4;
            }
            o->flagged = 1;
            if (o->argType == ARG_NONE) {
                o->value = nullptr;
                continue;
            }
            // The rest of the word is the argument: with v taking none and o taking one, -vofile
            // flags v and gives o the value file. Nothing is stripped, so -o=x gives =x.
            if (s < end) {
                o->value = reinterpret_cast<char *>(const_cast<unsigned char *>(s));
                return 0;
            }
            return takeNextWord(o, i, "-", encodeUtf8(c).text);
        }
        return 0;
    }
};

} // namespace

int Com_ArgParse(int argc, char **argv, Optflag *options, unsigned flags, int *failed) {
    Parser p{argc, argv, options, nullptr};
    // A null prog is what silences the parser, so without CA_QUIET it must be non-null, if only an
    // empty string.
    if (!(flags & CA_QUIET)) p.prog = com_progName ? com_progName : (argc > 0 ? argv[0] : "");

    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (strcmp(w, "--") == 0) return i + 1;
        if (w[0] != '-' || w[1] == '\0') return i;
        // Kept because the parse methods advance i onto the argument word.
        const int at = i;
        int r = w[1] == '-' ? p.parseLong(i) : p.parseCluster(i);
        if (r < 0) {
            if (failed) *failed = at;
            return r;
        }
    }
    return argc < 0 ? 0 : argc;
}

int Com_OptionWords(int argc, char *const *argv, int i, const Optflag *options) {
    if (i < 0 || i >= argc) return 0;
    const char *w = argv[i];
    if (w[0] != '-' || w[1] == '\0' || strcmp(w, "--") == 0) return 0;
    // The parser itself, quiet, on a copy of the table.
    size_t n = 0;
    while (options[n].opt != 0) n++;
    // Includes the terminating record, at which the parser's searches stop.
    std::vector<Optflag> copy(options, options + n + 1);
    for (Optflag &o : copy) o.flagged = 0, o.value = nullptr;
    Parser p{argc, const_cast<char **>(argv), copy.data(), nullptr};
    int end = i;
    const int r = w[1] == '-' ? p.parseLong(end) : p.parseCluster(end);
    if (r == -5) return 1;
    // end moved by one when the argument came from the next word: for -o file the result is 2, for
    // -ofile 1.
    return r < 0 ? 0 : end - i + 1;
}

const char *Com_NearestOption(const char *word, const Optflag *options) {
    std::vector<const char *> names;
    for (const Optflag *o = options; o->opt != 0; o++)
        if (o->longName) names.push_back(o->longName);
    // The parser accepts help although the table need not list it.
    names.push_back("help");
    return Com_Nearest(word, names);
}

// Sorts the words into three lists and joins them only after the last word is accepted, so out is
// untouched when false is returned. The loop advances by the words each step takes: in.txt -o f
// becomes -o f in.txt.
bool Com_SortedCommand(std::string &out, int argc, char *const *argv, const Optflag *options,
                       Comclaimfn claim) {
    std::vector<const char *> opts, operands, claimed;
    for (int i = 1; i < argc;) {
        const char *w = argv[i];
        if (strcmp(w, "--") == 0) return false;
        // The claim is asked before the option table, so a claimed word may look like an option.
        // It must not return more words than it is offered, since they are copied from argv
        // unchecked.
        int k = claim ? claim(argc - i, argv + i, !claimed.empty()) : 0;
        std::vector<const char *> *into = &claimed;
        if (k == 0) {
            k = Com_OptionWords(argc, argv, i, options);
            into = &opts;
        }
        if (k == 0) {
            if (w[0] == '-' && w[1] != '\0') return false;
            k = 1;
            into = &operands;
        }
        into->insert(into->end(), argv + i, argv + i + k);
        i += k;
    }
    if (operands.empty() && !claimed.empty()) operands.push_back("-");
    out = com_progName ? com_progName : "";
    for (const auto *part : {&opts, &operands, &claimed})
        for (const char *w : *part) {
            out.push_back(' ');
            Com_AppendShellWord(out, w);
        }
    return true;
}

void Com_NameOutput(Fildes fd, const char *path) {
    if (!path) {
        Sys_NameFildes(fd, "standard output");
        return;
    }
    // Static because the name must outlive the run. There is one buffer, so a later call with
    // another path changes the text of the earlier one.
    static char quoted[4096 + 3];
    snprintf(quoted, sizeof(quoted), "\"%s\"", path);
    Sys_NameFildes(fd, quoted);
}

// Sys_Print only records its failures, so a full disk shows up here, after the help has been
// printed.
int Com_InfoStatus() {
    const int e = Sys_PrintFailure(1);
    if (e == 0) return 0;
    _Sys_SetErrStat(e, "write() to standard output failed", nullptr, "Sys_Printf", 0, 0);
    return 1;
}
