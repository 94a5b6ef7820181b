/*
 * Turns the community arguments of a filter term into compiled match programs and the VM
 * instructions that run them. Words from the command line and entries rebuilt from a term file go
 * through AppendMatch, which sorts them into a standard list (one colon, a name or a hex code) and
 * a large list (two colons). MrtsiftC_ParseCommunity owns both lists, compiles each into a program
 * and registers it as a VM constant; CommunityTerm then emits the code that loads and tests those
 * constants. The large list is reached through the file-level pointer largeItems, which has to be
 * set before anything is appended. Bad input ends the process, so no caller handles a partial
 * list.
 */
#include "kelvra/sift/term_communities.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kelvra/base/dfstring.h"
#include "kelvra/text/lex.h"
#include "kelvra/base/numlib.h"
#include "kelvra/sys/con.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"
#include "kelvra/sift/terms.h"

namespace {

constexpr const char *SOURCE = "../tools/mrtsift/mrtsift_communities";
// Capacities count items, not bytes: a list grows from 256 to 384, then 512 and so on.
constexpr uint64_t INITIAL_ITEMS = 256;
constexpr uint64_t ITEMS_STEP = 128;

// Being noreturn lets callers use their pointer straight after the null check.
[[noreturn]] void OutOfMemory(const char *func, unsigned line) {
    _Sys_OutOfMemory(SOURCE, func, line, 0);
    Mrtsift_Fatal("Out of memory"); // only if the handler returned
}

// Values are kept in host order; AppendMatch splits them into halves and converts each to network
// order.
struct Wellknown {
    const char *name;
    uint32_t value;
};

// RFC 1997 and the IANA registry of well-known communities.
constexpr Wellknown wellKnown[] = {
    {"PLANNED_SHUT", 0xFFFF0000},
    {"ACCEPT_OWN", 0xFFFF0001},
    {"ROUTE_FILTER_TRANSLATED_V4", 0xFFFF0002},
    {"ROUTE_FILTER_V4", 0xFFFF0003},
    {"ROUTE_FILTER_TRANSLATED_V6", 0xFFFF0004},
    {"ROUTE_FILTER_V6", 0xFFFF0005},
    {"LLGR_STALE", 0xFFFF0006},
    {"NO_LLGR", 0xFFFF0007},
    {"ACCEPT_OWN_NEXTHOP", 0xFFFF0008},
    {"STANDBY_PE", 0xFFFF0009},
    {"BLACKHOLE", 0xFFFF029A},
    {"NO_EXPORT", 0xFFFFFF01},
    {"NO_ADVERTISE", 0xFFFFFF02},
    {"NO_EXPORT_SUBCONFED", 0xFFFFFF03},
    {"NO_PEER", 0xFFFFFF04},
};

// Standard communities are stored in network byte order: 65000 (0xFDE8) lies in memory as FD E8 on
// either kind of host. Large communities keep host order and do not pass through here.
constexpr uint16_t ToNet16(uint16_t v) {
    return std::endian::native == std::endian::little ? __builtin_bswap16(v) : v;
}

// The list comes from realloc, so it has to go back through free, not delete.
struct ListDeleter {
    void operator()(Communitymatchlist *l) const { std::free(l); }
};
using Listptr = std::unique_ptr<Communitymatchlist, ListDeleter>;

// A null `list` allocates a new one, whose `count` is still uninitialised and must be set by the
// caller. On failure null is returned and the old block stays valid with its old `cap`. On success
// the old pointer must no longer be used, as the array may have moved.
Communitymatchlist *ResizeList(Communitymatchlist *list, uint64_t cap) {
    auto *l = static_cast<Communitymatchlist *>(
        std::realloc(list, sizeof(Communitymatchlist) + cap * sizeof(Communitymatch)));
    if (l) l->cap = cap;
    return l;
}

// `lex` is null for command-line words, where the message names the current term instead of a
// place in a file. It never returns, and the parsers rely on that: they go on to use a pointer
// that would otherwise be null.
[[noreturn]] void BadCommunity(const char *text, Lex *lex, const char *why) {
    if (lex) {
        LexerError(lex, "%s: %s", text, why);
        std::exit(1); // the lexer's fatal callback has already ended the program
    }
    Mrtsift_Fatal("%s: %s: %s%s", MrtsiftC_CurTerm(), text, why, MrtsiftC_UnreadFileHint().c_str());
}

// One half: "*" (wildcard) or a decimal number below 65536, "+" allowed.
// Null when there is none.
const char *ParseHalf(const char *s, uint16_t *value, uint8_t *wildcard) {
    // A wildcard leaves `*value` alone; the caller has zeroed it.
    if (*s == '*') {
        *wildcard = 1;
        return s + 1;
    }
    const char *digits = *s == '+' ? s + 1 : s;
    // Looking at the first digit here turns away an empty half, a '-' and leading blanks before
    // the conversion sees them.
    if (*digits < '0' || *digits > '9') return nullptr;
    char *end;
    int err;
    uint32_t v = Atou(s, &end, 10, &err);
    if (err != NUMERR_OK || v > 0xFFFF) return nullptr;
    *value = ToNet16(uint16_t(v));
    return end;
}

// Where AppendMatch puts large communities: the list of the term being
// read, owned by MrtsiftC_ParseCommunity.
std::vector<Largecommunitymatch> *largeItems;

// One part of a large community: "*" or a decimal number of 32 bits, "+"
// allowed; null when there is none.
const char *ParseLargePart(const char *s, uint32_t *value, uint32_t *wildcards, uint32_t bit) {
    if (*s == '*') {
        *wildcards |= bit;
        *value = 0;
        return s + 1;
    }
    // As in ParseHalf, a digit must follow the optional '+'. The conversion is done in 64 bits so
    // that 4294967296 shows up as too large.
    const char *digits = *s == '+' ? s + 1 : s;
    if (*digits < '0' || *digits > '9') return nullptr;
    char *end;
    int err;
    const unsigned long long v = Atoull(digits, &end, 10, &err);
    if (err != NUMERR_OK || v > 0xFFFFFFFF) return nullptr;
    *value = uint32_t(v);
    return end;
}

// "global:local1:local2", any part "*" but not all three.
void AppendLargeMatch(const char *text, Lex *lex) {
    Largecommunitymatch m{};
    const char *s = ParseLargePart(text, &m.global, &m.wildcards, BGP_LCOM_ANYGLOBAL);
    if (!s)
        BadCommunity(text, lex,
                     "Expected numeric value or '*' for LARGE_COMMUNITY global administrator");
    // The step past the separator is harmless at the end of the string, since BadCommunity does
    // not return and `s` is not read again.
    if (*s++ != ':')
        BadCommunity(text, lex, "Expecting ':' after LARGE_COMMUNITY global administrator");
    s = ParseLargePart(s, &m.local1, &m.wildcards, BGP_LCOM_ANYLOCAL1);
    if (!s)
        BadCommunity(text, lex,
                     "Expected numeric value or '*' for LARGE_COMMUNITY first local data part");
    if (*s++ != ':')
        BadCommunity(text, lex, "Expecting ':' after LARGE_COMMUNITY first local data part");
    s = ParseLargePart(s, &m.local2, &m.wildcards, BGP_LCOM_ANYLOCAL2);
    // The whole text must be used up: "1:2:3:4" stops at the third ':' and is refused.
    if (!s || *s != '\0')
        BadCommunity(text, lex,
                     "Expected numeric value or '*' for LARGE_COMMUNITY second local data part");
    if (m.wildcards == BGP_LCOM_ANYPART)
        BadCommunity(text, lex, "At least one part of a LARGE_COMMUNITY must be defined");
    largeItems->push_back(m);
}

// Takes over `fd` and closes it once the text is read. `*list` is updated whenever appending moves
// the array, so the caller must take the pointer back afterwards.
void ParseCommunityFile(Communitymatchlist **list, const char *path, Fildes fd) {
    int64_t size = Sys_FileSize(fd);
    if (size < 0) {
        Sys_Fclose(fd);
        Mrtsift_Fatal("Short read from file '%s'", path);
    }
    // One byte more than the file, so that an empty file needs no special case.
    std::unique_ptr<char, decltype(&std::free)> text(
        static_cast<char *>(std::malloc(size_t(size) + 1)), &std::free);
    if (!text) OutOfMemory("ParseCommunityFile", __LINE__);
    int64_t got = size > 0 ? Sys_Fread(fd, text.get(), size_t(size)) : 0;
    if (got != size) Mrtsift_Fatal("Short read from file '%s'", path);
    Sys_Fclose(fd);

    Lex lex{};
    BeginLexerSession(&lex, path, 1);
    // Diagnostics go to standard error: colour only when that is a terminal.
    bool color = MrtsiftC_Color();
    lex.flags = color ? LEX_COLOR : 0;
    lex.errFunc = LEX_FATAL;
    lex.warnFunc = LEX_PRINT;
    lex.obj = nullptr;
    SetLexerTextn(&lex, text.get(), size_t(size));

    Tok first, colon, second, third;
    // The lexer splits an entry at its colons, so the parts are joined again and handed to
    // AppendMatch, which keeps one set of parsing rules for files and the command line. Every
    // entry needs at least one ':'. A failed match leaves the loop and is dealt with by the
    // hasError test below.
    while (Lex_ReadToken(&lex, &first)) {
        if (!Lex_MatchTokenType(&lex, &colon, TOK_PUNCT, PUNCT_COLON)) break;
        if (!Lex_MatchAnyToken(&lex, &second)) break;
        // Room for three token texts, two colons and the terminator.
        char entry[3 * MAXTOKLEN + 3];
        std::strcpy(entry, first.text);
        std::strcat(entry, ":");
        std::strcat(entry, second.text);
        // A third part makes it a large community.
        if (Lex_CheckTokenType(&lex, &colon, TOK_PUNCT, PUNCT_COLON)) {
            if (!Lex_MatchAnyToken(&lex, &third)) break;
            std::strcat(entry, ":");
            std::strcat(entry, third.text);
        }
        AppendMatch(list, entry, &lex);
    }
    if (lex.hasError) std::exit(1); // reported, and already fatal
}

} // namespace

// Adds one community to `*list`, or to largeItems if it has two colons. `*list` is replaced when
// the array grows, so copies of the old pointer become stale. `lex` serves only error reports and
// may be null.
void AppendMatch(Communitymatchlist **list, const char *text, Lex *lex) {
    // Two colons make a large community.
    if (const char *colon = std::strchr(text, ':'); colon && std::strchr(colon + 1, ':')) {
        AppendLargeMatch(text, lex);
        return;
    }
    Communitymatchlist *l = *list;
    // Growing has to come before the reference `m` is taken, because realloc may move the items.
    if (l->count == l->cap) {
        l = ResizeList(l, l->cap + ITEMS_STEP);
        if (!l) OutOfMemory("AppendMatch", __LINE__);
        *list = l;
    }
    Communitymatch &m = l->items[l->count];
    m = Communitymatch{};

    uint32_t value = 0;
    bool full = false;
    // Names are tried first, then hex codes; whatever is left must be in the "hi:lo" form.
    for (const Wellknown &w : wellKnown) {
        if (Df_stricmp(w.name, text) == 0) {
            value = w.value;
            full = true;
            break;
        }
    }
    if (!full && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // At least one digit: a bare prefix is no code.
        const char d = text[2];
        const bool isHex =
            (d >= '0' && d <= '9') || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F');
        char *end;
        int err;
        unsigned long long v = Atoull(text, &end, 16, &err);
        // The end test refuses trailing text, so "0x1:2" is an error and not a mixed form.
        if (!isHex || err != NUMERR_OK || v > 0xFFFFFFFF || *end != '\0')
            BadCommunity(text, lex, "Hexadecimal COMMUNITY code is out of range");
        value = uint32_t(v);
        full = true;
    }
    if (full) {
        // "0xFFFF029A" gives hi 0xFFFF and lo 0x029A, the same item as "65535:666" or BLACKHOLE.
        m.hi = ToNet16(uint16_t(value >> 16));
        m.lo = ToNet16(uint16_t(value));
    } else {
        // "65000:*" sets `hi` to 65000 and `loWildcard` to 1, with `lo` left at 0. "65000:" fails
        // on the low half, as no digit follows the colon.
        const char *s = ParseHalf(text, &m.hi, &m.hiWildcard);
        if (!s)
            BadCommunity(text, lex, "Expected numeric value or '*' for COMMUNITY high order bytes");
        if (*s != ':') BadCommunity(text, lex, "Expecting ':' after COMMUNITY high order bytes");
        s = ParseHalf(s + 1, &m.lo, &m.loWildcard);
        if (!s)
            BadCommunity(text, lex, "Expected numeric value or '*' for COMMUNITY low order bytes");
        if (*s != '\0')
            BadCommunity(text, lex,
                         "Bad COMMUNITY, should be an hexadecimal code or 'hivalue:lowvalue'");
        if (m.hiWildcard && m.loWildcard)
            BadCommunity(text, lex,
                         "At least one between high order or low order bytes must be defined");
    }
    // The slot is counted only now, when the item is complete.
    l->count++;
}

namespace {

int AddConstant(Bgpvm &vm, const void *prog) {
    return int(
        MrtsiftC_AddConstant(vm, Bgp_VmPtrCell(prog), "Too many community match expressions"));
}

} // namespace

// Reads one argument: "()", a parenthesised list, a term file or a single community. The result
// holds a constant index for each kind, -1 meaning that no program of that kind was built. `mode`
// goes to both compilers and must agree with the opcodes that later run the programs.
Communityconsts MrtsiftC_ParseCommunity(Mrtsiftfilter &filter, int mode) {
    const char *word = MrtsiftC_ExpectAnyToken();
    // Only this word gives -1 for both kinds; any other argument that parses yields at least one
    // program.
    if (std::strcmp(word, "()") == 0) return {-1, -1};

    Communitymatchlist *raw = ResizeList(nullptr, INITIAL_ITEMS);
    if (!raw) OutOfMemory("MrtsiftC_ParseCommunity", __LINE__);
    raw->count = 0;
    Listptr list(raw);
    std::vector<Largecommunitymatch> large;
    // AppendMatch has no parameter for large items, so this must be set before the first append.
    // It is cleared before returning because `large` is a local.
    largeItems = &large;

    // AppendMatch may move the array: let it update a plain pointer, then
    // hand that back to the owner.
    auto append = [&](const char *text, Lex *lex) {
        Communitymatchlist *l = list.release();
        AppendMatch(&l, text, lex);
        list.reset(l);
    };
    if (std::strcmp(word, "(") == 0) {
        for (const char *w; std::strcmp(w = MrtsiftC_ExpectAnyToken(), ")") != 0;)
            append(w, nullptr);
    } else if (Fildes fd = MrtsiftC_OpenTermFile(word); fd != -1) {
        Communitymatchlist *l = list.release();
        ParseCommunityFile(&l, word, fd);
        list.reset(l);
    } else {
        append(word, nullptr);
    }

    Bgpvm &vm = filter.vm;
    Communityconsts k = {-1, -1};
    // Without large items the standard list is compiled even when empty:
    // an empty file still asks for a COMMUNITY attribute.
    if (list->count > 0 || large.empty()) {
        Communitymatchprog *prog =
            Bgp_VmCompileCommunityMatch(&vm, list->items, size_t(list->count), mode);
        if (!prog) Mrtsift_Fatal("%s: %s", MrtsiftC_CurTerm(), Bgp_ErrorString(vm.errCode));
        k.standard = AddConstant(vm, prog);
    }
    // The raw items go away here while the program lives on as a constant, so a program must not
    // point into the list it was compiled from.
    list.reset();
    if (!large.empty()) {
        Largecommunitymatchprog *prog =
            Bgp_VmCompileLargeCommunityMatch(&vm, large.data(), large.size(), mode);
        if (!prog) Mrtsift_Fatal("%s: %s", MrtsiftC_CurTerm(), Bgp_ErrorString(vm.errCode));
        k.large = AddConstant(vm, prog);
    }
    largeItems = nullptr;
    return k;
}

namespace {

// The empty list compiles to the term's value without any community. A
// list of both kinds tests each attribute in a block of its own, which
// the first deciding test leaves with the term's value.
MrtsiftTermCode CommunityTerm(Mrtsiftfilter &filter, int mode, uint8_t op, uint8_t largeOp,
                              uint8_t emptyValue) {
    const Communityconsts k = MrtsiftC_ParseCommunity(filter, mode);
    MrtsiftTermCode tc{};
    auto emit = [&](uint8_t opcode, uint8_t arg = 0) {
        tc.words[tc.n++] = Bgp_VmInsn(opcode, arg);
    };
    // With nothing to look for, "any of" is false and "all of" is true, whatever the route
    // carries.
    if (k.standard < 0 && k.large < 0) {
        emit(BGP_VMOP_LOADU, emptyValue);
        return tc;
    }
    const bool both = k.standard >= 0 && k.large >= 0;
    // "Any of" is decided by the first hit, "all of" by the first miss.
    const uint8_t decide = mode == BGP_COMTCH_ANY ? BGP_VMOP_CPASS : BGP_VMOP_ORFAIL;
    if (both) emit(BGP_VMOP_BLK);
    if (k.standard >= 0) {
        emit(BGP_VMOP_LOADK, uint8_t(k.standard));
        emit(op);
        if (both) emit(decide);
    }
    if (k.large >= 0) {
        emit(BGP_VMOP_LOADK, uint8_t(k.large));
        emit(largeOp);
    }
    // For "any of" with both kinds the code is BLK, LOADK, COMTCH, CPASS, LOADK, LCOMTC, CPASS,
    // LOADU 0, ENDBLK: nine words, the longest form. The LOADU is reached only when neither test
    // decided, so it holds the opposite outcome: 0 after no hit, 1 after no miss.
    if (both) {
        emit(decide);
        emit(BGP_VMOP_LOADU, mode == BGP_COMTCH_ANY ? 0 : 1);
        emit(BGP_VMOP_ENDBLK);
    }
    return tc;
}

} // namespace

// The mode, both opcodes and the empty value belong together; changing one alone would make the
// test disagree with the compiled program.
MrtsiftTermCode MrtsiftC_CommunitiesTerm(Mrtsiftfilter &filter) {
    return CommunityTerm(filter, BGP_COMTCH_ANY, BGP_VMOP_COMTCH, BGP_VMOP_LCOMTC, 0);
}

MrtsiftTermCode MrtsiftC_AllCommunitiesTerm(Mrtsiftfilter &filter) {
    return CommunityTerm(filter, BGP_COMTCH_ALL, BGP_VMOP_ACOMTC, BGP_VMOP_ALCOMT, 1);
}
