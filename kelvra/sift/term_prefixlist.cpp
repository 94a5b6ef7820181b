// Prefix lists and the code of the prefix terms. A term tests the withdrawn
// side (withdrawn routes and MP_UNREACH_NLRI) against the tries of the
// withdrawn sublist and the announced side (NLRI and MP_REACH_NLRI) against
// those of the announced sublist; a side without prefixes is not tested.
#include "kelvra/sift/term_prefixlist.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kelvra/bgp/patricia.h"
#include "kelvra/text/lex.h"
#include "kelvra/sys/con.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/terms.h"

namespace {

constexpr const char *SOURCE = "../tools/mrtsift/mrtsift_prefixlist";

[[noreturn]] void OutOfMemory(const char *func, unsigned line) {
    _Sys_OutOfMemory(SOURCE, func, line, 0);
    Mrtsift_Fatal("Out of memory"); // only if the handler returned
}

// Links a new entry; `sign` is '+' (announced only), '-' (withdrawn only)
// or 0 (both).
void LinkEntry(PrefixList *list, const Prefix &pfx, char sign, const char *func) {
    auto *e = static_cast<PrefixListEntry *>(std::calloc(1, sizeof(PrefixListEntry)));
    if (!e) OutOfMemory(func, __LINE__);
    e->pfx = pfx;
    if (sign != '-') {
        e->nextAnnounced = list->announced;
        list->announced = e;
        e->refcount++;
    }
    if (sign != '+') {
        e->nextWithdrawn = list->withdrawn;
        list->withdrawn = e;
        e->refcount++;
    }
    if (sign) list->allBoth = 0;
    list->isEmpty = 0;
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

void ParsePrefixListFile(PrefixList *list, const char *path, Fildes fd) {
    const char *term = MrtsiftC_CurTerm();
    int64_t size = Sys_FileSize(fd);
    if (size < 0) {
        Sys_Fclose(fd);
        Mrtsift_Fatal("%s: Short read from file '%s'", term, path);
    }
    // One byte more than the file, so that an empty file needs no special case.
    std::unique_ptr<char, FreeDeleter> text(static_cast<char *>(std::malloc(size_t(size) + 1)));
    if (!text) OutOfMemory("ParsePrefixListFile", __LINE__);
    int64_t got = size > 0 ? Sys_Fread(fd, text.get(), size_t(size)) : 0;
    if (got != size) Mrtsift_Fatal("%s: Short read from file '%s'", term, path);
    Sys_Fclose(fd);

    Lex lex{};
    BeginLexerSession(&lex, path, 1);
    // Diagnostics go to standard error: colour only when that is a terminal.
    bool color = MrtsiftC_Color();
    lex.flags = LEX_IPADDRS | LEX_NOPORTS | (color ? LEX_COLOR : 0);
    lex.errFunc = LEX_FATAL;
    lex.warnFunc = LEX_PRINT;
    lex.obj = nullptr;
    SetLexerTextn(&lex, text.get(), size_t(size));

    Tok tok;
    while (Lex_ReadToken(&lex, &tok)) {
        char sign = 0;
        if (tok.type == TOK_PUNCT) {
            if (tok.subtype == PUNCT_PLUS || tok.subtype == PUNCT_MINUS) {
                sign = tok.text[0];
            } else {
                LexerError(&lex, "Read '%s' while expecting '+' or '-'", tok.text);
                break;
            }
            if (!Lex_MatchAnyToken(&lex, &tok)) break;
        }
        if (tok.type != TOK_NUMBER || !(tok.subtype & NUM_IPADDR)) {
            LexerError(&lex, "Read '%s' while expecting internet address value", tok.text);
            break;
        }
        // Address, "/" and width as one text; room for two whole tokens.
        char pfxText[2 * MAXTOKLEN + 1];
        std::strcpy(pfxText, tok.text);
        // A look-ahead rather than a push-back, so that an error about
        // this entry names its own line, not the next entry's.
        Tok next;
        if (Lex_CheckTokenType(&lex, &next, TOK_PUNCT, PUNCT_SLASH)) {
            if (!Lex_MatchTokenType(&lex, &next, TOK_NUMBER, 0)) break;
            std::strcat(pfxText, "/");
            std::strcat(pfxText, next.text);
        }
        Prefix pfx{};
        if (Bgp_StringToPrefix(pfxText, &pfx) != 0) {
            LexerError(&lex, "Bad network prefix '%s'", pfxText);
            break;
        }
        LinkEntry(list, pfx, sign, "ParsePrefixListFile");
    }
}

void EmitTries(MrtsiftTermCode &tc, TrieConst *const tries[2]) {
    for (int i = 0; i < 2; i++)
        tc.words[tc.n++] = tries[i] ? Bgp_VmInsn(BGP_VMOP_LOADK, uint8_t(tries[i]->id))
                                    : Bgp_VmInsn(BGP_VMOP_LOADN);
}

MrtsiftTermCode PrefixTerm(Mrtsiftfilter &filter, uint8_t op) {
    PrefixList list;
    MrtsiftC_ParsePrefixList(&list);
    MrtsiftTermCode tc{};
    if (list.isEmpty) {
        tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_LOADU, 0);
        return tc;
    }
    TrieConst *withdrawn[2] = {};
    if (list.withdrawn) {
        AddPrefixListToTrie(filter, withdrawn, &list, PFXLIST_WITHDRAWN);
        EmitTries(tc, withdrawn);
        tc.words[tc.n++] = Bgp_VmInsn(op, BGP_VMOPA_ALL_WITHDRAWN);
    }
    if (list.announced) {
        TrieConst *announced[2] = {withdrawn[0], withdrawn[1]};
        if (!list.allBoth) AddPrefixListToTrie(filter, announced, &list, PFXLIST_ANNOUNCED);
        // A withdrawn match already decides the term.
        if (list.withdrawn) tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_JNZ, 3);
        EmitTries(tc, announced);
        tc.words[tc.n++] = Bgp_VmInsn(op, BGP_VMOPA_ALL_NLRI);
    }
    MrtsiftC_FreePrefixList(&list);
    return tc;
}

} // namespace

void AddPrefixToList(PrefixList *list, const char *word) {
    char sign = 0;
    if (*word == '+' || *word == '-') sign = *word++;
    Prefix pfx{};
    if (Bgp_StringToPrefix(word, &pfx) != 0)
        Mrtsift_Fatal("%s: Bad prefix '%s'%s", MrtsiftC_CurTerm(), word,
                      MrtsiftC_UnreadFileHint().c_str());
    LinkEntry(list, pfx, sign, "AddPrefixToList");
}

void MrtsiftC_ParsePrefixList(PrefixList *list) {
    list->allBoth = 1;
    list->isEmpty = 1;
    list->announced = nullptr;
    list->withdrawn = nullptr;

    const char *word = MrtsiftC_ExpectAnyToken();
    if (std::strcmp(word, "()") == 0) return;
    if (std::strcmp(word, "(") == 0) {
        for (;;) {
            const char *w = MrtsiftC_ExpectAnyToken();
            if (std::strcmp(w, ")") == 0) return;
            AddPrefixToList(list, w);
        }
    }
    Fildes fd = MrtsiftC_OpenTermFile(word);
    if (fd == -1)
        AddPrefixToList(list, word);
    else
        ParsePrefixListFile(list, word, fd);
}

void MrtsiftC_FreePrefixList(PrefixList *list) {
    // An entry on both sides is freed by the second walk that drops it.
    for (PrefixListEntry *e = list->announced, *next; e; e = next) {
        next = e->nextAnnounced;
        if (--e->refcount == 0) std::free(e);
    }
    for (PrefixListEntry *e = list->withdrawn, *next; e; e = next) {
        next = e->nextWithdrawn;
        if (--e->refcount == 0) std::free(e);
    }
    list->announced = nullptr;
    list->withdrawn = nullptr;
}

void AddPrefixListToTrie(Mrtsiftfilter &filter, TrieConst *tries[2], const PrefixList *list,
                         int which) {
    tries[0] = tries[1] = nullptr;
    const PrefixListEntry *e = which == PFXLIST_WITHDRAWN ? list->withdrawn : list->announced;
    for (; e; e = which == PFXLIST_WITHDRAWN ? e->nextWithdrawn : e->nextAnnounced) {
        int slot = e->pfx.afi == AFI_IP6 ? 1 : 0;
        if (!tries[slot]) tries[slot] = MrtsiftC_NewTrie(filter, e->pfx.afi);
        if (!Pat_Insert(&tries[slot]->pat, PfxRaw(&e->pfx)))
            OutOfMemory("AddPrefixListToTrie", __LINE__);
    }
}

MrtsiftTermCode MrtsiftC_ExactTerm(Mrtsiftfilter &filter) {
    return PrefixTerm(filter, BGP_VMOP_EXCT);
}

MrtsiftTermCode MrtsiftC_SupernetTerm(Mrtsiftfilter &filter) {
    return PrefixTerm(filter, BGP_VMOP_SUPN);
}

MrtsiftTermCode MrtsiftC_SubnetTerm(Mrtsiftfilter &filter) {
    return PrefixTerm(filter, BGP_VMOP_SUBN);
}

MrtsiftTermCode MrtsiftC_RelatedTerm(Mrtsiftfilter &filter) {
    return PrefixTerm(filter, BGP_VMOP_RELT);
}
