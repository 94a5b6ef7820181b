/*
 * Reads AS numbers and ranges into a vector of inclusive ranges and compiles them into one record
 * for the ORIGAS instruction. The list reader drives ParseItem, which appends one range per text;
 * the term then registers the record as a constant and emits LOADK and ORIGAS.
 */
#include "kelvra/sift/term_originas.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvra/sys/err.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"
#include "kelvra/sift/termlist.h"

namespace {

// Drops an optional "AS" in either case; `*asn` is written only on success.
bool ParseAsn(const char *s, uint32_t *asn) {
    if (strncasecmp(s, "AS", 2) == 0) s += 2;
    unsigned long long v;
    if (!MrtsiftC_ParseNumber(s, 0xFFFFFFFF, &v)) return false;
    *asn = uint32_t(v);
    return true;
}

// Each end goes through ParseAsn separately, so "AS64512-65534" is accepted too.
void ParseItem(void *obj, const char *text, Lex *lex) {
    auto &ranges = *static_cast<std::vector<Asrange> *>(obj);
    // The dash of a range follows a digit: a leading "-" or "+" is no range.
    const char *dash = std::strchr(text + 1, '-');
    const std::string first(text, dash ? size_t(dash - text) : std::strlen(text));
    Asrange r;
    if (!ParseAsn(first.c_str(), &r.lo))
        MrtsiftC_BadItem(text, lex, "Expected AS number (0 to 4294967295) or range 'N-M'");
    // A single number is a range of one: "AS64500" gives lo and hi 64500.
    r.hi = r.lo;
    if (dash) {
        if (!ParseAsn(dash + 1, &r.hi))
            MrtsiftC_BadItem(text, lex, "Expected AS number (0 to 4294967295) after '-'");
        if (r.hi < r.lo) MrtsiftC_BadItem(text, lex, "AS number range ends before it starts");
    }
    ranges.push_back(r);
}

} // namespace

MrtsiftTermCode MrtsiftC_OriginAsTerm(Mrtsiftfilter &filter) {
    std::vector<Asrange> ranges;
    MrtsiftTermCode tc{};
    // Without items the term is the constant 0.
    if (!MrtsiftC_ReadItems(ParseItem, &ranges)) {
        tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_LOADU, 0);
        return tc;
    }
    Bgpvm &vm = filter.vm;
    Origasprog *prog = Bgp_VmCompileOriginAs(&vm, ranges.data(), ranges.size());
    if (!prog) Mrtsift_Fatal("%s: %s", MrtsiftC_CurTerm(), Bgp_ErrorString(vm.errCode));
    const unsigned k =
        MrtsiftC_AddConstant(vm, Bgp_VmPtrCell(prog), "BGP filter variables limit hit");
    tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_LOADK, uint8_t(k));
    tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_ORIGAS);
    return tc;
}
