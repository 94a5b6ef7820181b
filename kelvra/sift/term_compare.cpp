/*
 * Turns a numeric comparison into inclusive bounds plus an inversion flag, then into two
 * instructions: LOADK for a constant holding the bounds and RANGE for the test. The four numeric
 * terms differ only in the quantity code and maximum they hand to RangeTerm. Parsing takes one
 * token for a plain number or range, two when an operator comes first. The origin term shares none
 * of this and emits a single ORIGIN instruction.
 */
#include "kelvra/sift/term_compare.h"

#include <cstring>
#include <string>
#include <string_view>

#include "kelvra/base/dfstring.h"
#include "kelvra/sys/err.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"
#include "kelvra/sift/termlist.h"

namespace {

enum class Op { EQ, NE, LT, LE, GT, GE };

struct Opword {
    std::string_view word;
    Op op;
};

constexpr Opword opWords[] = {
    {"=", Op::EQ},   {"!=", Op::NE},  {"<", Op::LT},   {"<=", Op::LE},
    {">", Op::GT},   {">=", Op::GE},  {"-eq", Op::EQ}, {"-ne", Op::NE},
    {"-lt", Op::LT}, {"-le", Op::LE}, {"-gt", Op::GT}, {"-ge", Op::GE},
};

const Opword *FindOp(const char *word) {
    for (const Opword &o : opWords)
        if (o.word == word) return &o;
    return nullptr;
}

// Both ends are inclusive; `outside` inverts the test, which is how != is expressed.
struct Bounds {
    uint32_t lo, hi;
    bool outside;
};

[[noreturn]] void BadNumber(const char *text, uint32_t max) {
    const std::string why = "Expected a number from 0 to " + std::to_string(max);
    MrtsiftC_BadItem(text, nullptr, why.c_str());
}

uint32_t Number(const char *text, uint32_t max) {
    unsigned long long v;
    if (!MrtsiftC_ParseNumber(text, max, &v)) BadNumber(text, max);
    return uint32_t(v);
}

// "N" or "N-M".
Bounds Range(const char *text, uint32_t max) {
    // The search skips the first character, so a leading '-' is left to the number parser instead
    // of splitting off an empty first number.
    const char *dash = std::strchr(text + 1, '-');
    if (!dash) {
        const uint32_t n = Number(text, max);
        return {n, n, false};
    }
    const std::string first(text, size_t(dash - text));
    unsigned long long lo, hi;
    if (!MrtsiftC_ParseNumber(first.c_str(), max, &lo) || !MrtsiftC_ParseNumber(dash + 1, max, &hi))
        BadNumber(text, max);
    if (hi < lo) MrtsiftC_BadItem(text, nullptr, "Range ends before it starts");
    return {uint32_t(lo), uint32_t(hi), false};
}

Bounds ParseComparison(uint32_t max) {
    const char *word = MrtsiftC_ExpectAnyToken();
    const Opword *op = FindOp(word);
    // A word that is no operator is itself the operand, so no second token is taken.
    if (!op) return Range(word, max);
    const char *operand = MrtsiftC_ExpectAnyToken();
    // Only equality accepts a range: "!= 10-20" becomes lo 10, hi 20, outside true.
    if (op->op == Op::EQ || op->op == Op::NE) {
        Bounds b = Range(operand, max);
        b.outside = op->op == Op::NE;
        return b;
    }
    const uint32_t n = Number(operand, max);
    // An empty range (lo above hi) holds nothing.
    switch (op->op) {
    case Op::LT:
        // "< 24" gives 0 to 23; for 0 the subtraction would wrap to the largest value and accept
        // everything.
        return n == 0 ? Bounds{1, 0, false} : Bounds{0, n - 1, false};
    case Op::LE:
        return {0, n, false};
    case Op::GT:
        // "> 24" with max 128 gives 25 to 128; at UINT32_MAX the addition would wrap to 0.
        return n == max ? Bounds{1, 0, false} : Bounds{n + 1, max, false};
    // Only GE gets here, since EQ and NE have returned above.
    default:
        return {n, max, false};
    }
}

MrtsiftTermCode RangeTerm(Bgpvm &vm, uint8_t quantity, uint32_t max) {
    const Bounds b = ParseComparison(max);
    const unsigned k =
        MrtsiftC_AddConstant(vm, Bgp_VmRangeCell(b.lo, b.hi), "BGP filter variables limit hit");
    // The quantity code and the inversion flag share one operand byte.
    const uint8_t operand = uint8_t(quantity | (b.outside ? BGP_VMOPQ_OUTSIDE : 0));
    return {{Bgp_VmInsn(BGP_VMOP_LOADK, uint8_t(k)), Bgp_VmInsn(BGP_VMOP_RANGE, operand)}, 2};
}

} // namespace

MrtsiftTermCode MrtsiftC_PrefixLengthTerm(Mrtsiftfilter &filter) {
    // 128 is the longest IPv6 prefix; the limit is the same for IPv4.
    return RangeTerm(filter.vm, BGP_VMOPQ_PREFIX_LENGTH, 128);
}
MrtsiftTermCode MrtsiftC_PathLengthTerm(Mrtsiftfilter &filter) {
    return RangeTerm(filter.vm, BGP_VMOPQ_PATH_LENGTH, UINT32_MAX);
}
MrtsiftTermCode MrtsiftC_MedTerm(Mrtsiftfilter &filter) {
    return RangeTerm(filter.vm, BGP_VMOPQ_MED, UINT32_MAX);
}
MrtsiftTermCode MrtsiftC_LocalPrefTerm(Mrtsiftfilter &filter) {
    return RangeTerm(filter.vm, BGP_VMOPQ_LOCAL_PREF, UINT32_MAX);
}

MrtsiftTermCode MrtsiftC_OriginTerm(Mrtsiftfilter &) {
    const char *word = MrtsiftC_ExpectAnyToken();
    constexpr const char *names[] = {"igp", "egp", "incomplete"};
    // The index is the operand and equals the ORIGIN attribute's own code, so the order of the
    // names matters.
    for (uint8_t i = 0; i < 3; i++)
        if (Df_stricmp(word, names[i]) == 0) return {{Bgp_VmInsn(BGP_VMOP_ORIGIN, i)}, 1};
    MrtsiftC_BadItem(word, nullptr, "Expected igp, egp or incomplete");
}
