// Checking an AS path expression while it is turned into matcher tokens.
//
// The lexer splits the word; punctuation is classified by its first
// character, so "!=" counts as "!", "..." as "." and a double bar as one.
// Every other token must be an integer ASN. A pending "!" count negates the
// next ASN when odd and makes any other item but another "!" an error.
//
// Besides syntax errors the checks warn about parts that can never match,
// within one segment (the stretch between "(", ")" and "|"): an item after
// "$", or "^" after an item or after "$". Such parts compile as written,
// they simply never match; `canMatch` keeps one segment to one warning.
#include "kelvra/sift/term_aspath.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvra/bgp/vm.h"
#include "kelvra/text/diag.h"
#include "kelvra/text/lex.h"
#include "kelvra/text/suggest.h"
#include "kelvra/sys/con.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"
#include "kelvra/sift/terms.h"

namespace {

constexpr size_t TOKENS_STEP = 128;
constexpr int64_t MAX_ASN = 4294967295;
constexpr size_t MAX_SHOWN = 32; // longest expression a diagnostic repeats

// Matcher tokens, grown in steps from the system allocator.
class Tokenarray {
public:
    Tokenarray() = default;
    Tokenarray(const Tokenarray &) = delete;
    Tokenarray &operator=(const Tokenarray &) = delete;
    ~Tokenarray() { std::free(toks_); }

    void push(uint64_t tok) {
        if (n_ == cap_) {
            void *p = std::realloc(toks_, (cap_ + TOKENS_STEP) * sizeof(*toks_));
            if (!p) Mrtsift_Fatal("Memory allocation failure");
            toks_ = static_cast<uint64_t *>(p);
            cap_ += TOKENS_STEP;
        }
        toks_[n_++] = tok;
    }
    const uint64_t *data() const { return toks_; }
    size_t size() const { return n_; }

private:
    uint64_t *toks_ = nullptr;
    size_t n_ = 0;
    size_t cap_ = 0;
};

struct Segment {
    bool canMatch = true;
    bool asnSeen = false;
    bool caretSeen = false;
    bool dollarSeen = false;
};

class Regexpparser {
public:
    explicit Regexpparser(const char *word) : word_(word) {
        char name[64];
        if (std::strlen(word) <= MAX_SHOWN)
            std::snprintf(name, sizeof(name), "<AS PATH regexp: %s>", word);
        else
            std::snprintf(name, sizeof(name), "<AS PATH regexp: %.29s...>", word);
        BeginLexerSession(&lex_, name, 1);
        // Diagnostics go to standard error: colour only when that is a terminal.
        bool color = MrtsiftC_Color();
        lex_.flags = color ? LEX_COLOR : 0;
        lex_.errFunc = LEX_FATAL;
        lex_.warnFunc = LEX_PRINT;
        lex_.obj = nullptr;
        SetLexerTextn(&lex_, word, std::strlen(word));
    }

    // False after an error (which the lexer's fatal callback never lets
    // return in practice).
    bool parse() {
        Tok tok;
        while (Lex_ReadToken(&lex_, &tok)) {
            if (!item(tok)) return false;
        }
        if (lex_.hasError) return false;
        if (depth_ != 0) return fail("Missing ')' at end of match expression");
        if (nots_ != 0) return fail("Dangling '!' at end of match expression");
        if (toks_.size() == 0) return fail("Empty match expression");
        return true;
    }

    const Tokenarray &tokens() const { return toks_; }
    // Where token `i` begins in the word (its length past the last one).
    size_t offset(size_t i) const { return i < offsets_.size() ? offsets_[i] : std::strlen(word_); }

private:
    bool fail(const char *msg) {
        LexerError(&lex_, "%s", msg);
        return false;
    }
    void warn(const char *msg) { LexerWarning(&lex_, "%s", msg); }

    void newSegment() { seg_ = Segment{}; }

    // Appends `tok`, made of the lexer's token `from`, which was read last.
    void emit(uint64_t tok, const Tok &from) {
        toks_.push(tok);
        offsets_.push_back(size_t(lex_.cur - word_) - std::strlen(from.text));
    }

    bool item(Tok &tok) {
        const char c = tok.type == TOK_PUNCT ? tok.text[0] : '\0';
        switch (c) {
        case '!':
            nots_++;
            return true;
        case '$':
            if (nots_) return fail("Illegal '$' after '!' ASN modifier");
            if (seg_.dollarSeen) warn("Duplicate '$'");
            emit(BGP_ASMTCH_END, tok);
            seg_.dollarSeen = true;
            return true;
        case '(':
            if (nots_) return fail("Illegal '(' after '!' ASN modifier");
            emit(BGP_ASMTCH_NEWGRP, tok);
            depth_++;
            newSegment();
            return true;
        case ')':
            if (nots_) return fail("Dangling '!' at end of group");
            if (depth_ == 0) return fail("Stray ')' in match expression");
            emit(BGP_ASMTCH_ENDGRP, tok);
            depth_--;
            newSegment();
            return quantifier();
        case '.':
            if (nots_) return fail("Illegal use of '!' combined with '.' operator");
            return term(BGP_ASMTCH_ANY, tok);
        case '^':
            if (nots_) return fail("Illegal '^' after '!' ASN modifier");
            if (seg_.caretSeen) warn("Duplicate '^'");
            if (seg_.asnSeen && seg_.canMatch) {
                warn("'^' following ASN term never matches");
                seg_.canMatch = false;
            } else if (seg_.canMatch && seg_.dollarSeen) {
                warn("'^' following '$' never matches");
                seg_.canMatch = false;
            }
            emit(BGP_ASMTCH_START, tok);
            seg_.caretSeen = true;
            return true;
        case '|':
            if (nots_) return fail("Alternative not allowed after '!'");
            emit(BGP_ASMTCH_ALT, tok);
            newSegment();
            return true;
        default:
            break;
        }
        // Anything else is an ASN; the lexer words the mismatch.
        Lex_UngetToken(&lex_, &tok);
        if (!Lex_MatchTokenType(&lex_, &tok, TOK_NUMBER, NUM_INTEGER)) return false;
        if (tok.intValue > MAX_ASN) {
            LexerError(&lex_, "%lld: ASN is out of range", static_cast<long long>(tok.intValue));
            return false;
        }
        const bool negate = (nots_ & 1) != 0;
        nots_ = 0;
        return term(Bgp_AsmtchAsn(uint32_t(tok.intValue), negate), tok);
    }

    bool term(uint64_t item, const Tok &tok) {
        if (seg_.dollarSeen && seg_.canMatch) {
            warn("ASN term following '$' never matches");
            seg_.canMatch = false;
        }
        emit(item, tok);
        seg_.asnSeen = true;
        return quantifier();
    }

    // At most one quantifier follows an item; anything else is left unread.
    bool quantifier() {
        Tok q;
        if (!Lex_ReadToken(&lex_, &q)) return !lex_.hasError;
        if (q.type == TOK_PUNCT && std::strcmp(q.text, "*") == 0)
            emit(BGP_ASMTCH_STAR, q);
        else if (q.type == TOK_PUNCT && std::strcmp(q.text, "+") == 0)
            emit(BGP_ASMTCH_PLUS, q);
        else if (q.type == TOK_PUNCT && std::strcmp(q.text, "?") == 0)
            emit(BGP_ASMTCH_QUEST, q);
        else
            Lex_UngetToken(&lex_, &q);
        return true;
    }

    const char *word_;
    Lex lex_{};
    Tokenarray toks_;
    std::vector<size_t> offsets_; // of each token in the word
    Segment seg_;
    unsigned nots_ = 0;
    unsigned depth_ = 0;
};

} // namespace

int MrtsiftC_BakeAsRegexp(Mrtsiftfilter &filter) {
    const char *word = MrtsiftC_ExpectAnyToken();

    Regexpparser parser(word);
    if (!parser.parse()) Mrtsift_Fatal("AS PATH Regexp compilation failed");
    const Tokenarray &toks = parser.tokens();
    // The tool reads no captures.
    Bgpvm &vm = filter.vm;
    Asmatchfault fault{};
    Asmatchnode *prog = Bgp_VmCompileAsMatch(&vm, toks.data(), toks.size(), false, &fault);
    if (!prog) {
        std::string hint;
        if (vm.errCode == BGP_EVMBADASMTCH) {
            // A long expression is not repeated: the place says where.
            std::string term = "-aspath";
            if (std::strlen(word) <= MAX_SHOWN) {
                term.push_back(' ');
                Com_AppendShellWord(term, word);
            }
            const size_t at = parser.offset(fault.token);
            hint = at < std::strlen(word)
                       ? Com_HintLine("%s: %s, at character %zu", term.c_str(), fault.why, at + 1)
                       : Com_HintLine("%s: %s, at the end", term.c_str(), fault.why);
        }
        Mrtsift_Fatal("AS PATH Regexp compilation failed%s", hint.c_str());
    }

    return int(MrtsiftC_AddConstant(
        vm, Bgp_VmPtrCell(prog),
        "Maximum BGP VM variables limit hit: please try to simplify the filtering expression"));
}

MrtsiftTermCode MrtsiftC_AsPathTerm(Mrtsiftfilter &filter) {
    const int k = MrtsiftC_BakeAsRegexp(filter);
    MrtsiftTermCode tc{};
    tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_LOADK, uint8_t(k));
    tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_ASMTCH);
    return tc;
}
