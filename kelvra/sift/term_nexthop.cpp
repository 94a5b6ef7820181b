/*
 * Collects the listed addresses and prefixes in one trie per address family and emits the NHOP
 * test over both. ParseItem, called by the list reader for each text, picks the trie by family and
 * inserts the prefix. The term then loads the two tries in fixed order before NHOP.
 */
#include "kelvra/sift/term_nexthop.h"

#include "kelvra/bgp/patricia.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/sys/err.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"
#include "kelvra/sift/termlist.h"

namespace {

constexpr const char *SOURCE = "../tools/mrtsift/mrtsift_nexthop";

// The tries of the term being read, IPv4 then IPv6; made on first use.
struct Nexthoptries {
    // Carried along because the item callback gets only this object, yet must create tries in the
    // filter.
    Mrtsiftfilter *filter;
    TrieConst *tries[2];
};

void ParseItem(void *obj, const char *text, Lex *lex) {
    auto *t = static_cast<Nexthoptries *>(obj);
    Prefix pfx{};
    if (Bgp_StringToPrefix(text, &pfx) != 0)
        MrtsiftC_BadItem(text, lex, "Expected IPv4 or IPv6 address or prefix");
    const int slot = pfx.afi == AFI_IP6 ? 1 : 0;
    if (!t->tries[slot]) t->tries[slot] = MrtsiftC_NewTrie(*t->filter, pfx.afi);
    if (!Pat_Insert(&t->tries[slot]->pat, PfxRaw(&pfx))) {
        _Sys_OutOfMemory(SOURCE, "ParseItem", __LINE__, 0);
        Mrtsift_Fatal("Out of memory"); // only if the handler returned
    }
}

} // namespace

MrtsiftTermCode MrtsiftC_NextHopTerm(Mrtsiftfilter &filter) {
    Nexthoptries t{&filter, {}};
    MrtsiftTermCode tc{};
    if (!MrtsiftC_ReadItems(ParseItem, &t) || (!t.tries[0] && !t.tries[1])) {
        tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_LOADU, 0);
        return tc;
    }
    // A family without entries still gets a LOADN, so NHOP finds both operands in place.
    for (const TrieConst *trie : t.tries)
        tc.words[tc.n++] =
            trie ? Bgp_VmInsn(BGP_VMOP_LOADK, uint8_t(trie->id)) : Bgp_VmInsn(BGP_VMOP_LOADN);
    tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_NHOP);
    return tc;
}
