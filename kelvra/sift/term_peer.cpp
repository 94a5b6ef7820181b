// Peer expressions and the peer test. Entries are kept in reading order and
// the test stops at the first entry whose conditions all hold, so a list is
// an "or" of its entries and each entry an "and" of its two conditions.
#include "kelvra/sift/term_peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kelvra/bgp/aspath.h"
#include "kelvra/text/lex.h"
#include "kelvra/sys/con.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"
#include "kelvra/sift/terms.h"

namespace {

constexpr const char *SOURCE = "../tools/mrtsift/mrtsift_peer";

struct Peerlist {
    Bgpvm *vm; // whose permanent region holds the entries
    Peermatch *head = nullptr;
    Peermatch **tail = &head;
};

enum class Peererr { ADDR, ASN, ADDR_OR_ASN };

// In a file the errors are the lexer's (with the file's name and line), on
// the command line they name the term. Returns only when the installed
// handler does.
bool Fail(Lex *lex, Peererr err, const char *text) {
    const char *term = MrtsiftC_CurTerm();
    const std::string hint = lex ? std::string() : MrtsiftC_UnreadFileHint();
    switch (err) {
    case Peererr::ADDR:
        if (lex)
            LexerError(lex, "Got '%s' while expecting IP address", text);
        else
            Mrtsift_Fatal("%s: Got '%s' while expecting IP address%s", term, text, hint.c_str());
        break;
    case Peererr::ASN:
        if (lex)
            LexerError(lex, "Bad ASN '%s'", text);
        else
            Mrtsift_Fatal("%s: Bad ASN '%s'%s", term, text, hint.c_str());
        break;
    case Peererr::ADDR_OR_ASN:
        if (lex)
            LexerError(lex, "Got '%s' while expecting IP or ASN", text);
        else
            Mrtsift_Fatal("%s: Got '%s' while expecting IP or ASN%s", term, text, hint.c_str());
        break;
    }
    return false;
}

// An optional "+" and decimal digits, the whole text, below 2^32.
bool ParseAsn(const char *s, uint32_t *asn) {
    if (*s == '+') s++;
    if (*s == '\0') return false;
    uint64_t v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + unsigned(*s - '0');
        if (v > UINT32_MAX) return false;
    }
    *asn = uint32_t(v);
    return true;
}

bool ParseAddr(const char *s, Ipadr *adr) {
    *adr = Ipadr{};
    return Ip_StringToAdr(s, adr) == 0;
}

uint64_t AsnCondition(uint32_t number, bool negate) {
    return Bgp_MakeAsn(number, true) | (negate ? PEERMATCH_NOTASN : 0);
}

// Parses one expression and appends its entry; false after a reported
// error (which normally ends the program).
bool ParsePeer(Peerlist *list, const char *text, Lex *lex) {
    Peermatch m{};
    m.kind = PEERMATCH_ANYADDR;
    m.asn = PEERMATCH_ANYASN;
    uint32_t asn = 0;
    if (const char *space = std::strchr(text, ' ')) {
        const std::string addrPart(text, space);
        const char *asnPart = space;
        while (*asnPart == ' ') asnPart++;

        const char *a = addrPart.c_str();
        const bool notAddr = *a == '!';
        if (!ParseAddr(a + notAddr, &m.addr)) return Fail(lex, Peererr::ADDR, addrPart.c_str());
        m.kind = notAddr ? PEERMATCH_NOTADDR : PEERMATCH_ADDR;

        const bool notAsn = *asnPart == '!';
        if (!ParseAsn(asnPart + notAsn, &asn)) return Fail(lex, Peererr::ASN, asnPart);
        m.asn = AsnCondition(asn, notAsn);
    } else {
        const bool negate = *text == '!';
        if (ParseAddr(text + negate, &m.addr)) {
            m.kind = negate ? PEERMATCH_NOTADDR : PEERMATCH_ADDR;
        } else if (ParseAsn(text + negate, &asn)) {
            m.asn = AsnCondition(asn, negate);
        } else {
            return Fail(lex, Peererr::ADDR_OR_ASN, text);
        }
    }
    if (m.asn != PEERMATCH_ANYASN && asn == AS_TRANS) {
        if (lex)
            LexerWarning(lex, "'%s': AS_TRANS in peer match expression", text);
        else
            MrtsiftC_Warning("%s: '%s': AS_TRANS in peer match expression", MrtsiftC_CurTerm(),
                             text);
    }

    auto *e = static_cast<Peermatch *>(Bgp_VmPermAlloc(list->vm, sizeof(Peermatch)));
    if (!e) Mrtsift_Fatal("Too many peer matches");
    *e = m;
    *list->tail = e;
    list->tail = &e->next;
    return true;
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// One entry per token; a "!" token joins the token after it. Entries with
// an ASN after an address cannot be written here: the space splits them.
void ParsePeerMatchFile(Peerlist *list, const char *path, Fildes fd) {
    int64_t size = Sys_FileSize(fd);
    if (size < 0) {
        Sys_Fclose(fd);
        Mrtsift_Fatal("Short read from file '%s'", path);
    }
    // One byte more than the file, so that an empty file needs no special case.
    std::unique_ptr<char, FreeDeleter> text(static_cast<char *>(std::malloc(size_t(size) + 1)));
    if (!text) {
        _Sys_OutOfMemory(SOURCE, "ParsePeerMatchFile", __LINE__, 0);
        Mrtsift_Fatal("Out of memory"); // only if the handler returned
    }
    int64_t got = size > 0 ? Sys_Fread(fd, text.get(), size_t(size)) : 0;
    if (got != size) Mrtsift_Fatal("Short read from file '%s'", path);
    Sys_Fclose(fd);

    Lex lex{};
    BeginLexerSession(&lex, path, 1);
    // Diagnostics go to standard error: colour only when that is a terminal.
    const bool color = MrtsiftC_Color();
    lex.flags = LEX_IPADDRS | LEX_NOPORTS | LEX_NOSTRCAT | (color ? LEX_COLOR : 0);
    lex.errFunc = LEX_FATAL;
    lex.warnFunc = LEX_PRINT;
    lex.obj = nullptr;
    SetLexerTextn(&lex, text.get(), size_t(size));

    Tok tok;
    while (Lex_ReadToken(&lex, &tok)) {
        char expr[1 + MAXTOKLEN];
        if (tok.type == TOK_PUNCT && std::strcmp(tok.text, "!") == 0) {
            if (tok.spaceBytes == 0) {
                LexerError(&lex, "%s: '!' following previous peer match expression requires space",
                           MrtsiftC_CurTerm());
                return;
            }
            Tok next;
            if (!Lex_MatchAnyToken(&lex, &next)) return;
            std::snprintf(expr, sizeof expr, "!%s", next.text);
        } else {
            std::snprintf(expr, sizeof expr, "%s", tok.text);
        }
        if (!ParsePeer(list, expr, &lex)) return;
    }
}

// The dispatchers publish the peer's AS number by value in the low bits
// (bit 62 only tells a four-octet one).
uint32_t PeerAsNumber(const Mrtsiftstate &S) {
    return uint32_t(S.peerAs);
}

// Fixed-size compares, so that each is a load or two rather than a call.
bool SameAddr(const Ipadr &a, const Ipadr &b) {
    if (a.family != b.family) return false;
    if (a.family == IP4) return a.v4.u32 == b.v4.u32;
    return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

bool Matches(const Peermatch &m, const Ipadr &peer, uint32_t peerAsn) {
    if (m.kind != PEERMATCH_ANYADDR) {
        if (SameAddr(m.addr, peer) != (m.kind == PEERMATCH_ADDR)) return false;
    }
    if (m.asn != PEERMATCH_ANYASN) {
        const bool same = Bgp_AsnNumber(m.asn & ~PEERMATCH_NOTASN) == peerAsn;
        if (same == ((m.asn & PEERMATCH_NOTASN) != 0)) return false;
    }
    return true;
}

} // namespace

int MrtsiftC_ParsePeerExpression(Mrtsiftfilter &filter) {
    Peerlist list{&filter.vm};
    const char *word = MrtsiftC_ExpectAnyToken();
    if (std::strcmp(word, "()") == 0) return -1;
    if (std::strcmp(word, "(") == 0) {
        for (const char *w; std::strcmp(w = MrtsiftC_ExpectAnyToken(), ")") != 0;)
            ParsePeer(&list, w, nullptr);
    } else if (Fildes fd = MrtsiftC_OpenTermFile(word); fd != -1) {
        ParsePeerMatchFile(&list, word, fd);
    } else {
        ParsePeer(&list, word, nullptr);
    }
    if (!list.head) return -1;
    Bgpvm &vm = *list.vm;
    return int(
        MrtsiftC_AddConstant(vm, Bgp_VmPtrCell(list.head), "Too many peer match expressions"));
}

MrtsiftTermCode MrtsiftC_PeerTerm(Mrtsiftfilter &filter) {
    const int k = MrtsiftC_ParsePeerExpression(filter);
    if (k < 0) return {{Bgp_VmInsn(BGP_VMOP_LOADU, 0)}, 1};
    return {{Bgp_VmInsn(BGP_VMOP_LOADK, uint8_t(k)),
             Bgp_VmInsn(BGP_VMOP_CALL, MRTSIFT_FN_PEERADDRMATCH)},
            2};
}

void MrtsiftF_PeerAddrMatch(Bgpvm *vm) {
    if (vm->si == 0) [[unlikely]] {
        vm->errCode = BGP_EVMUFLOW;
        return;
    }
    uint64_t &top = Bgp_VmStack(vm)[vm->si - 1];
    const auto &S = *static_cast<const Mrtsiftstate *>(vm->fnObj);
    const uint32_t peerAsn = PeerAsNumber(S);
    bool found = false;
    for (auto *m = Bgp_VmCellPtr<const Peermatch>(top); m && !found; m = m->next)
        found = Matches(*m, S.peerAddr, peerAsn);
    top = found;
}
