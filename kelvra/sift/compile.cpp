// Filter expression compiler. The words after the input names are parsed
// by precedence climbing into a tree (or < and < not, term, group), each
// term is turned into a few VM instructions by its parser, and the tree is
// compiled with blocks and conditional breaks:
//
//  - a chain of and-members breaks out with 0 on the first false member
//    (ORFAIL), a chain of or-members with 1 on the first true one (CPASS);
//  - a chain nested in another operator runs inside BLK ... ENDBLK, so its
//    break leaves only the block, which then holds the chain's value;
//  - at top level the breaks end the run itself.
//
// A peephole pass then removes double negations, folds constants into the
// breaks that test them, and drops work whose value cannot matter before
// END; the words are compacted at the end (jumps are never crossed).
#include "kelvra/sift/compile.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "kelvra/base/dfstring.h"
#include "kelvra/text/diag.h"
#include "kelvra/base/numlib.h"
#include "kelvra/sys/con.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/text/suggest.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/hints.h"
#include "kelvra/sift/term_compare.h"
#include "kelvra/sift/term_extcommunities.h"
#include "kelvra/sift/term_nexthop.h"
#include "kelvra/sift/term_originas.h"
#include "kelvra/sift/terms.h"

namespace {

// --- Token stream ------------------------------------------------------------

struct Tokens {
    int count = 0;
    char **words = nullptr;
    // Index of the first word not yet consumed, so words[next - 1] is the last one taken. Errors
    // rely on this to name the word they come after.
    int next = 0;
    const char *curTerm = nullptr;
    // Set by LookupOp when it reported an "and" that no word stands for. GiveBackOp needs it to
    // know whether there is a word to step back over.
    bool implicitOp = false;
    bool noColor = false;
} T;

const char *LastWord() {
    return T.next > 0 ? T.words[T.next - 1] : "";
}

// --- Expression tree ---------------------------------------------------------

enum : uint32_t { NODE_NONE = 0, NODE_OR = 1, NODE_AND = 2, NODE_NOT = 3, NODE_TERM = 4 };

// Nodes are linked by uint16_t indexes, so this must not exceed 65536. A plain chain of n terms
// takes 2n - 1 nodes: 4096 terms need 8191 and fit, one more does not. It also bounds how deep
// Generate recurses along such a chain.
constexpr unsigned MAX_NODES = 8192;
constexpr unsigned MAX_TERM_WORDS = 9;

// One tree node. Operands are indexes into `nodes`, not pointers, and are added before the node
// that uses them, so an operand's index is lower than its parent's.
struct Exprnode {
    uint32_t kind;
    uint16_t left;  // or/and: left operand; term: number of words
    uint16_t right; // or/and: right operand; not: operand
    uint16_t code[MAX_TERM_WORDS];
};

Exprnode nodes[MAX_NODES];
unsigned nnodes;

// Copies the node into the pool and returns its index. Nodes are not freed singly; the next
// compilation starts over by setting nnodes to 0.
uint16_t AddNode(const Exprnode &n) {
    if (nnodes == MAX_NODES)
        Mrtsift_Fatal("At '%s': Expression operations limit reached, please simplify the input "
                      "expression",
                      LastWord());
    nodes[nnodes] = n;
    return uint16_t(nnodes++);
}

// --- Terms -------------------------------------------------------------------

struct Namecode {
    const char *name;
    uint8_t code;
};

constexpr Namecode msgTypes[] = {
    {"OPEN", 1},      {"UPDATE", 2},        {"NOTIFICATION", 3},
    {"KEEPALIVE", 4}, {"ROUTE_REFRESH", 5}, {"CLOSE", 255},
};

constexpr Namecode attrNames[] = {
    {"ORIGIN", 1},
    {"AS_PATH", 2},
    {"NEXT_HOP", 3},
    {"MULTI_EXIT_DISC", 4},
    {"LOCAL_PREF", 5},
    {"ATOMIC_AGGREGATE", 6},
    {"AGGREGATOR", 7},
    {"COMMUNITY", 8},
    {"ORIGINATOR_ID", 9},
    {"CLUSTER_LIST", 10},
    {"DPA", 11},
    {"ADVERTISER", 12},
    {"RCID_PATH_CLUSTER_ID", 13},
    {"MP_REACH_NLRI", 14},
    {"MP_UNREACH_NLRI", 15},
    {"EXTENDED_COMMUNITY", 16},
    {"AS4_PATH", 17},
    {"AS4_AGGREGATOR", 18},
    {"SAFI_SSA", 19},
    {"CONNECTOR", 20},
    {"AS_PATHLIMIT", 21},
    {"PMSI_TUNNEL", 22},
    {"TUNNEL_ENCAPSULATION", 23},
    {"TRAFFIC_ENGINEERING", 24},
    {"IPV6_ADDRESS_SPECIFIC_EXTENDED_COMMUNITY", 25},
    {"AIGP", 26},
    {"PE_DISTINGUISHER_LABELS", 27},
    {"ENTROPY_LEVEL_CAPABILITY", 28},
    {"LS", 29},
    {"LARGE_COMMUNITY", 32},
    {"BGPSEC_PATH", 33},
    {"COMMUNITY_CONTAINER", 34},
    {"OTC", 35},
    {"PREFIX_SID", 40},
    {"SET", 128},
};

template <size_t N> const Namecode *FindName(const Namecode (&tab)[N], const char *word) {
    for (const auto &e : tab)
        if (Df_stricmp(e.name, word) == 0) return &e;
    return nullptr;
}

// A hint line with the name of `tab` nearest to `word`, or empty.
template <size_t N> std::string NearestName(const Namecode (&tab)[N], const char *word) {
    std::vector<const char *> names;
    for (const auto &e : tab) names.push_back(e.name);
    const char *near = Com_Nearest(word, names);
    return near ? Com_HintLine("did you mean '%s'?", near) : std::string();
}

// Takes the operand word of a term whose keyword has just been consumed. An expression that ends
// here is reported against that keyword.
const char *ExpectName() {
    const char *w = MrtsiftC_GetToken();
    if (!w) Mrtsift_Fatal("Unexpected match expression end after '%s'", T.curTerm);
    return w;
}

MrtsiftTermCode ParseType(Mrtsiftfilter &) {
    const char *w = ExpectName();
    const Namecode *t = FindName(msgTypes, w);
    if (!t)
        Mrtsift_Fatal("-type: Unknown BGP message type: %s%s", w, NearestName(msgTypes, w).c_str());
    return {{Bgp_VmInsn(BGP_VMOP_CHKT, t->code)}, 1};
}

// Tries the names first, then a plain number, so codes without a name in the table can be used
// too: "OTC" and "35" both give 35, and "30" works although it has no name.
MrtsiftTermCode ParseAttr(Mrtsiftfilter &) {
    const char *w = ExpectName();
    if (const Namecode *a = FindName(attrNames, w))
        return {{Bgp_VmInsn(BGP_VMOP_CHKA, a->code)}, 1};
    char *end;
    int err;
    uint32_t v = Atou(w, &end, 0, &err);
    // An empty word, trailing characters and a conversion error are all refused. The limit is the
    // 8-bit operand of the instruction: without it 256 would be cut to 0 and test another
    // attribute.
    if (*w == '\0' || *end != '\0' || err != NUMERR_OK || v > 255)
        Mrtsift_Fatal("-attr: Bad attribute '%s'%s", w, NearestName(attrNames, w).c_str());
    return {{Bgp_VmInsn(BGP_VMOP_CHKA, uint8_t(v))}, 1};
}

uint16_t TermFromCode(const MrtsiftTermCode &tc) {
    Exprnode n{};
    n.kind = NODE_TERM;
    // For a term, `left` is no index but the count of code words, and it grows as they are copied;
    // Generate emits that many.
    for (unsigned i = 0; i < tc.n && i < MAX_TERM_WORDS; i++) n.code[n.left++] = tc.words[i];
    return AddNode(n);
}

// One row for each term keyword. `parse` runs with the keyword already consumed and takes its own
// operand words. `operand` is not consulted while compiling, only handed out by
// MrtsiftC_TermOperand, so it has to be kept in step with what `parse` reads.
struct Termparser {
    const char *keyword;
    MrtsiftTermCode (*parse)(Mrtsiftfilter &filter);
    Mrtsiftoperand operand;
};

using enum Mrtsiftoperand;
constexpr Termparser termParsers[] = {
    {"-type", ParseType, WORD},
    {"-attr", ParseAttr, WORD},
    {"-aspath", MrtsiftC_AsPathTerm, WORD},
    {"-peer", MrtsiftC_PeerTerm, LIST},
    {"-loops", MrtsiftC_LoopsTerm, NONE},
    {"-bogon-asn", MrtsiftC_BogonAsnTerm, NONE},
    {"-exact", MrtsiftC_ExactTerm, LIST},
    {"-supernet", MrtsiftC_SupernetTerm, LIST},
    {"-subnet", MrtsiftC_SubnetTerm, LIST},
    {"-related", MrtsiftC_RelatedTerm, LIST},
    {"-timestamp", MrtsiftC_TimestampTerm, WORD},
    {"-communities", MrtsiftC_CommunitiesTerm, LIST},
    {"-all-communities", MrtsiftC_AllCommunitiesTerm, LIST},
    {"-ext-communities", MrtsiftC_ExtCommunitiesTerm, LIST},
    {"-origin-as", MrtsiftC_OriginAsTerm, LIST},
    {"-prefix-length", MrtsiftC_PrefixLengthTerm, COMPARISON},
    {"-path-length", MrtsiftC_PathLengthTerm, COMPARISON},
    {"-med", MrtsiftC_MedTerm, COMPARISON},
    {"-local-pref", MrtsiftC_LocalPrefTerm, COMPARISON},
    {"-nexthop", MrtsiftC_NextHopTerm, LIST},
    {"-origin", MrtsiftC_OriginTerm, WORD},
};

// The operand of the current term, when it was tried as a file that could
// not be opened, and why.
struct {
    // Points at the word itself without a copy; null when no file failed to open for this term.
    const char *word;
    int err;
} unreadFile;

// --- Parser ------------------------------------------------------------------

// Operator look-up: consumes at most one word.
uint32_t LookupOp() {
    T.implicitOp = false;
    if (T.next >= T.count || !T.words[T.next]) return NODE_NONE;
    std::string_view w = T.words[T.next];
    if (w == "-and" || w == "-a") {
        T.next++;
        return NODE_AND;
    }
    if (w == "-or" || w == "-o") {
        T.next++;
        return NODE_OR;
    }
    // The ")" is left in place: it ends the operand list here, and the group that opened it
    // consumes it through MrtsiftC_ExpectToken.
    if (w == ")") return NODE_NONE;
    T.implicitOp = true; // a juxtaposed term stands for "-and"
    return NODE_AND;
}

// Undoes the last LookupOp and may only follow one that returned an operator. An implicit "and"
// consumed no word, so only its flag is cleared; stepping back there would read the previous term
// again.
void GiveBackOp() {
    if (T.implicitOp)
        T.implicitOp = false;
    else
        T.next--;
}

// Precedence: or 1, and 2 (the node kinds themselves).
uint16_t ParseUnary(Mrtsiftfilter &f);

// Extends `left` with the operators that bind at least as tightly as `minimum`, and leaves the
// first looser one for the caller. Equal operators group to the left: "a b c" becomes and(and(a,
// b), c).
uint16_t ParseBinary(Mrtsiftfilter &f, uint16_t left, uint32_t minimum) {
    for (;;) {
        uint32_t op = LookupOp();
        if (op == NODE_NONE) return left;
        if (op < minimum) {
            GiveBackOp();
            return left;
        }
        uint16_t right = ParseUnary(f);
        for (;;) {
            uint32_t op2 = LookupOp();
            if (op2 == NODE_NONE) break;
            GiveBackOp();
            // Only an "and" after an "or" gets past this test. In "a or b and c" the right operand
            // b first grows to and(b, c), giving or(a, and(b, c)). In "a and b or c" the loop
            // stops at once, and the outer loop makes or(and(a, b), c).
            if (op2 <= op) break;
            right = ParseBinary(f, right, 2);
        }
        Exprnode n{};
        n.kind = op;
        n.left = left;
        n.right = right;
        left = AddNode(n);
    }
}

// Groups and negations recurse: their depth is bounded, well within any
// stack, and so is the depth of the tree they make.
unsigned nesting;

// Counts one level for as long as the object lives, so each way out of ParseUnary gives the level
// back. The check comes before the recursion it guards: with the limit at 1000, the 1001st open
// level is fatal.
struct Nested {
    explicit Nested(const char *word) {
        if (++nesting > MRTSIFT_MAXNESTING)
            Mrtsift_Fatal("At '%s': Expression nesting limit (%u levels) reached, please simplify "
                          "the input expression",
                          word, MRTSIFT_MAXNESTING);
    }
    ~Nested() { nesting--; }
    Nested(const Nested &) = delete;
    Nested &operator=(const Nested &) = delete;
};

// Parses one operand: a group, a negation or a term. A negation takes just the next operand, so "!
// a b" is and(not(a), b); negating both needs parentheses.
uint16_t ParseUnary(Mrtsiftfilter &f) {
    if (T.next >= T.count) Mrtsift_Fatal("Unexpected match expression end after '%s'", LastWord());
    const char *w = MrtsiftC_GetToken();
    T.curTerm = w;
    // Forgets the failed file of an earlier term, or an error in this one could carry a hint about
    // the wrong word.
    unreadFile = {};
    std::string_view word = w;
    if (word == "(") {
        Nested level(w);
        // The first operand is parsed before ParseBinary is entered, so "()" fails as an invalid
        // term ")" and not as an empty group. Minimum 0 accepts both operators inside the
        // parentheses.
        uint16_t g = ParseBinary(f, ParseUnary(f), 0);
        MrtsiftC_ExpectToken(")");
        return g;
    }
    if (word == "!" || word == "-not") {
        Nested level(w);
        uint16_t operand = ParseUnary(f);
        Exprnode n{};
        n.kind = NODE_NOT;
        n.right = operand;
        return AddNode(n);
    }
    for (const auto &tp : termParsers)
        if (word == tp.keyword) return TermFromCode(tp.parse(f));
    Mrtsift_Fatal("Invalid expression term '%s'%s", w,
                  MrtsiftH_BadTerm(T.words, T.count, T.next - 1).c_str());
}

// --- Code generation ---------------------------------------------------------

void Emit(Bgpvm &vm, uint8_t op, uint8_t arg = 0) {
    Bgp_VmEmit(&vm, Bgp_VmInsn(op, arg));
}

// Emits the code of a node, operands first, and returns its kind, which tells the caller whether a
// break is still due. `parent` decides whether a chain needs its own block: without one, a break
// meant for the inner chain would leave the outer one or end the run.
uint32_t Generate(Bgpvm &vm, uint16_t idx, uint32_t parent) {
    const Exprnode &n = nodes[idx];
    switch (n.kind) {
    case NODE_TERM:
        for (unsigned i = 0; i < n.left; i++) Bgp_VmEmit(&vm, n.code[i]);
        break;
    case NODE_NOT:
        Generate(vm, n.right, NODE_NOT);
        Emit(vm, BGP_VMOP_NOT);
        break;
    case NODE_AND:
    case NODE_OR: {
        bool isAnd = n.kind == NODE_AND;
        bool block = isAnd ? (parent == NODE_OR || parent == NODE_NOT)
                           : (parent == NODE_AND || parent == NODE_NOT);
        if (block) Emit(vm, BGP_VMOP_BLK);
        // An operand of the same kind has already emitted a break after each of its members, so
        // none is added. and(and(a, b), c) becomes a ORFAIL b ORFAIL c ORFAIL, one flat chain.
        for (uint16_t operand : {n.left, n.right})
            if (Generate(vm, operand, n.kind) != n.kind)
                Emit(vm, isAnd ? BGP_VMOP_ORFAIL : BGP_VMOP_CPASS);
        if (block) {
            // Reached only when no member broke out: for "and" all were true, so the block yields
            // 1; for "or" all were false, so it yields 0.
            Emit(vm, BGP_VMOP_LOADU, isAnd ? 1 : 0);
            Emit(vm, BGP_VMOP_ENDBLK);
        }
        break;
    }
    }
    return n.kind;
}

// --- Peephole optimiser ------------------------------------------------------

constexpr uint16_t NOP = Bgp_VmInsn(BGP_VMOP_NOP);

bool IsLoadConst(uint16_t w) {
    uint8_t op = Bgp_VmOpcode(w);
    return op == BGP_VMOP_LOAD || op == BGP_VMOP_LOADU;
}

bool IsBreakOrEnd(uint8_t op) {
    return op == BGP_VMOP_CFAIL || op == BGP_VMOP_CPASS || op == BGP_VMOP_ORFAIL ||
           op == BGP_VMOP_ORPASS || op == BGP_VMOP_ENDBLK || op == BGP_VMOP_END;
}

// The break that tests the negated value.
uint8_t InvertedBreak(uint8_t op) {
    switch (op) {
    case BGP_VMOP_CFAIL:
        return BGP_VMOP_ORFAIL;
    case BGP_VMOP_CPASS:
        return BGP_VMOP_ORPASS;
    case BGP_VMOP_ORFAIL:
        return BGP_VMOP_CFAIL;
    case BGP_VMOP_ORPASS:
        return BGP_VMOP_CPASS;
    default:
        return 0;
    }
}

// Rewrites the pair (a, b) by the first rule that fits; true when it did.
bool RewritePair(uint16_t &a, uint16_t &b) {
    uint8_t opa = Bgp_VmOpcode(a), opb = Bgp_VmOpcode(b);
    // Dropping both keeps the truth of the value but not its number: a 5 stays 5 where two
    // negations would make it 1. That suffices in the code Generate emits, where a NOT is followed
    // by another NOT or by a break.
    if (opa == BGP_VMOP_NOT && opb == BGP_VMOP_NOT) {
        a = b = NOP;
        return true;
    }
    // Folds the negation into the constant: 0 becomes 1, and any other value, 5 say, becomes 0.
    if (IsLoadConst(a) && opb == BGP_VMOP_NOT) {
        bool zero = Bgp_VmOperand(a) == 0;
        a = NOP;
        b = Bgp_VmInsn(BGP_VMOP_LOADU, zero ? 1 : 0);
        return true;
    }
    // Lets the break test the opposite instead: "! a" at top level is a NOT ORFAIL and becomes a
    // CFAIL, which fails the run when a is true.
    if (opa == BGP_VMOP_NOT && InvertedBreak(opb)) {
        a = NOP;
        b = Bgp_VmInsn(InvertedBreak(opb));
        return true;
    }
    // A value left just before END is not tested by any break, so the word that makes it can go.
    // Breaks must stay, as they decide the result.
    if (!IsBreakOrEnd(opa) && opb == BGP_VMOP_END) {
        a = NOP;
        return true;
    }
    return false;
}

// Slides a window of up to four words that are not NOP over the program. Removed words become NOP
// in place, so positions hold still until the compaction at the end.
void Optimize(Bgpvm &vm) {
    uint16_t *prog = vm.prog;
    uint32_t len = vm.progLen; // prog[len] is the END sentinel
    for (uint32_t i = 0; i <= len; i++) {
        // Repeats at the same position, as one rewrite can enable the next. Each pass that changes
        // something turns at least one more word into NOP, so the loop ends.
        while (prog[i] != NOP) {
            uint32_t pos[4];
            unsigned n = 0;
            for (uint32_t j = i; j <= len && n < 4; j++)
                if (prog[j] != NOP) pos[n++] = j;
            if (n < 2) break;
            uint16_t w[4];
            for (unsigned k = 0; k < n; k++) w[k] = prog[pos[k]];
            bool changed = false;
            for (unsigned k = 0; k + 1 < n; k++) changed |= RewritePair(w[k], w[k + 1]);
            // This is the tail of a top-level "or". "a or b" ends in b CPASS LOADU 1 CFAIL END:
            // pass if b is true, else fail. One ORFAIL after b does the same. The LOADU 1 kept
            // behind it gives a block its value before ENDBLK; before END a later pass drops it.
            if (n == 4 && Bgp_VmOpcode(w[0]) == BGP_VMOP_CPASS && IsLoadConst(w[1]) &&
                Bgp_VmOperand(w[1]) != 0 && Bgp_VmOpcode(w[2]) == BGP_VMOP_CFAIL &&
                (Bgp_VmOpcode(w[3]) == BGP_VMOP_END || Bgp_VmOpcode(w[3]) == BGP_VMOP_ENDBLK)) {
                w[0] = NOP;
                w[1] = Bgp_VmInsn(BGP_VMOP_ORFAIL);
                w[2] = Bgp_VmInsn(BGP_VMOP_LOADU, 1);
                changed = true;
            }
            if (!changed) break;
            for (unsigned k = 0; k < n; k++) prog[pos[k]] = w[k];
        }
    }
    // Compacts in place; `kept` never overtakes `i`, so no word is overwritten before it is read.
    uint32_t kept = 0;
    for (uint32_t i = 0; i <= len; i++)
        if (prog[i] != NOP) prog[kept++] = prog[i];
    // END is counted in `kept` but not in the length, so it again sits at prog[progLen].
    vm.progLen = kept - 1;
}

// The order must match the MRTSIFT_FN_ values in compile.h, by which terms name a slot:
// FindAsLoops 0, PeerAddrMatch 1, TimestampCompare 2, BogonAsn 3. This holds only if the table is
// empty on entry.
void RegisterNatives(Bgpvm &vm) {
    constexpr Bgpvmfn natives[] = {MrtsiftF_FindAsLoops, MrtsiftF_PeerAddrMatch,
                                   MrtsiftF_TimestampCompare, MrtsiftF_BogonAsn};
    for (Bgpvmfn fn : natives)
        if (vm.nfuncs < BGP_VMMAXFUNCS) vm.funcs[vm.nfuncs++] = fn;
}

} // namespace

// Compares the whole word exactly and consumes nothing. `*kind` is left untouched when the result
// is false.
bool MrtsiftC_TermOperand(const char *word, Mrtsiftoperand *kind) {
    for (const auto &tp : termParsers)
        if (std::strcmp(word, tp.keyword) == 0) {
            *kind = tp.operand;
            return true;
        }
    return false;
}

// Only the long operator forms are offered; "-a", "-o" and "!" are not suggested.
const char *MrtsiftC_NearestKeyword(const char *word) {
    std::vector<const char *> names;
    for (const auto &tp : termParsers) names.push_back(tp.keyword);
    for (const char *op : {"-not", "-and", "-or"}) names.push_back(op);
    return Com_Nearest(word, names);
}

// Returns -1 on failure and leaves it to the term parser to try the word as a value or give up.
// `word` is remembered by pointer, so it must stay valid until the hint is made.
Fildes MrtsiftC_OpenTermFile(const char *word) {
    const Fildes fd = Sys_Fopen(word, FM_READ);
    if (fd == -1) {
        // The opener clears errno for the reasons it takes as no fault.
        int err = errno;
        struct stat st;
        // With errno cleared, stat is asked for the reason; if it finds the file after all, ENOENT
        // stands in, so a recorded failure always has a nonzero error.
        if (err == 0) err = stat(word, &st) != 0 ? errno : ENOENT;
        unreadFile = {word, err};
    }
    return fd;
}

std::string MrtsiftC_UnreadFileHint() {
    if (!unreadFile.word) return {};
    // A word that names no file at all is told as one only when it looks
    // like a file name: a value mistyped is no file to anyone.
    const std::string_view w = unreadFile.word;
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const size_t slash = w.rfind('/');
    bool pathLike =
        w.starts_with("./") || w.starts_with("../") || w.starts_with('/') || w.starts_with('~');
    for (size_t i = slash == std::string_view::npos ? w.size() : slash + 1; i < w.size(); i++)
        pathLike |= isLetter(w[i]);
    for (size_t dot = w.find('.'); dot != std::string_view::npos && !pathLike;
         dot = w.find('.', dot + 1))
        pathLike = dot + 1 < w.size() && isLetter(w[dot + 1]);
    // Only a missing file is kept quiet for a word that looks like a value. Other failures, such
    // as a denied permission, mean something was found there, so they are told however the word
    // looks.
    if ((unreadFile.err == ENOENT || unreadFile.err == ENOTDIR) && !pathLike) return {};
    return Com_HintLine("'%s' is not a readable file either: %s", unreadFile.word,
                        std::strerror(unreadFile.err));
}

bool MrtsiftC_Color() {
    return !T.noColor && Sys_IsVt100Console(2);
}

void MrtsiftC_Warning(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "WARNING: ", fmt, ap);
    va_end(ap);
}

// Returns the caller's own word, not a copy. At the end it returns null without moving on, so
// LastWord still names the last real word.
const char *MrtsiftC_GetToken() {
    T.implicitOp = false;
    if (T.next >= T.count) return nullptr;
    return T.words[T.next++];
}

const char *MrtsiftC_CurTerm() {
    return T.curTerm;
}

const char *MrtsiftC_ExpectAnyToken() {
    const char *w = MrtsiftC_GetToken();
    if (!w) Mrtsift_Fatal("Unexpected match expression end after '%s'", LastWord());
    return w;
}

// A word that does not match has already been consumed when the error is raised, which is why the
// message names it directly and not through LastWord.
const char *MrtsiftC_ExpectToken(const char *expected) {
    const char *w = MrtsiftC_GetToken();
    if (!w)
        Mrtsift_Fatal("Unexpected match expression end after '%s', while expecting '%s'",
                      LastWord(), expected);
    if (std::strcmp(w, expected) != 0)
        Mrtsift_Fatal("Unexpected token '%s' while expecting '%s'", w, expected);
    return w;
}

// The limit is checked before the cell is written. The caller's message goes through "%s", so a
// percent sign in it is not taken as a format.
unsigned MrtsiftC_AddConstant(Bgpvm &vm, uint64_t cell, const char *tooMany) {
    if (vm.nk >= BGP_VMMAXK) Mrtsift_Fatal("%s", tooMany);
    vm.k[vm.nk] = cell;
    return vm.nk++;
}

// The trie is allocated on its own because the program holds the address of its `pat`: it must
// neither move nor be freed while the VM or a clone of it may still run.
TrieConst *MrtsiftC_NewTrie(Mrtsiftfilter &filter, Afi afi) {
    auto *tc = new (std::nothrow) TrieConst{};
    if (!tc) {
        _Sys_OutOfMemory("../tools/mrtsift/mrtsift_compile", "MrtsiftC_NewTrie", __LINE__, 0);
        Mrtsift_Fatal("Out of memory");
    }
    tc->pat.afi = afi;
    // Linked before the constant is added, since MrtsiftC_AddConstant may not return.
    // MrtsiftC_FreeTries can then still find the trie.
    tc->next = filter.tries;
    filter.tries = tc;
    tc->id = -1; // until it has its constant
    tc->id = int(MrtsiftC_AddConstant(filter.vm, reinterpret_cast<uint64_t>(&tc->pat),
                                      "BGP filter variables limit hit"));
    return tc;
}

// Unlinks each trie before deleting it and leaves the list empty, so a second call does nothing.
// The VM's constants still hold the old addresses, so the program must not run after this.
void MrtsiftC_FreeTries(Mrtsiftfilter &filter) {
    while (TrieConst *tc = filter.tries) {
        filter.tries = tc->next;
        Pat_Clear(&tc->pat);
        delete tc;
    }
}

void Mrtsift_CompileVmProgram(Mrtsiftfilter &filter, int argc, char **argv, bool noColor,
                              bool dumpBytecode) {
    // The parser's state is static and may be left over from an earlier compilation, even one that
    // a fatal error cut short, so all of it is reset before the first word is read.
    T = Tokens{argc, argv, 0, nullptr, false, noColor};
    unreadFile = {};
    nnodes = 0;
    nesting = 0;
    Bgpvm &vm = filter.vm;
    RegisterNatives(vm);

    if (argc < 1) {
        filter.none = true;
    } else {
        uint16_t root = ParseBinary(filter, ParseUnary(filter), 0);
        // A ")" with no group open stops ParseBinary with words left over: "a ) b" is reported as
        // an unexpected ")" after "a".
        if (T.next < T.count)
            Mrtsift_Fatal("Unexpected '%s' after '%s'", T.words[T.next], LastWord());
        // Completes the top level by the kind of the root. A lone term or negation has no break
        // yet, so one is added that fails on 0. An "and" chain needs nothing more: it gets to END
        // only if no member was false.
        switch (Generate(vm, root, NODE_NONE)) {
        case NODE_NOT:
        case NODE_TERM:
            Emit(vm, BGP_VMOP_ORFAIL);
            break;
        case NODE_OR:
            // Reached when no member passed. CFAIL breaks with 0 on a true value, so loading 1
            // makes the failure unconditional.
            Emit(vm, BGP_VMOP_LOADU, 1);
            Emit(vm, BGP_VMOP_CFAIL);
            break;
        default:
            break;
        }
        Optimize(vm);
    }
    // Comes after Optimize, so the dump on standard error shows the program as it will run.
    if (dumpBytecode) Bgp_VmDumpProgram(&vm, Stm_FildesHandle(2), Stm_ConOps);
}
