// The origin AS table: which numbers a compiled list holds, across the
// merging of overlapping and adjacent ranges, the hash set of single
// numbers (AS 0 included, probes that wrap around the table, the filter of
// a large set) and the sorted list of longer ranges.
#include "kelvra/bgp/vm_origas.h"

#include <gtest/gtest.h>

#include <vector>

#include "kelvra/bgp/vm.h"

namespace {

struct Case {
    const char *name;
    std::vector<Asrange> ranges;
    std::vector<uint32_t> in, out;
};

TEST(VmOriginAs, TableHoldsExactlyTheListedNumbers) {
    std::vector<Asrange> many;
    for (uint32_t i = 0; i < 5000; i++) many.push_back({i * 7 + 1, i * 7 + 1});
    // Enough single numbers for the filter in front of the set: every one of
    // them is found, and none of the numbers between them nor past them.
    std::vector<Asrange> filtered = {{70000, 70100}};
    std::vector<uint32_t> filteredIn = {70000, 70100}, filteredOut = {0, 69999, 70101};
    for (uint32_t i = 0; i < 20000; i++) {
        const uint32_t asn = 100000 + i * 3;
        filtered.push_back({asn, asn});
        filteredIn.push_back(asn);
        filteredOut.push_back(asn + 1);
        filteredOut.push_back(asn + 2 + 4000000000u);
    }
    const Case cases[] = {
        {"one number", {{3356, 3356}}, {3356}, {0, 3355, 3357, UINT32_MAX}},
        {"zero", {{0, 0}, {5, 5}}, {0, 5}, {1, 4, 6}},
        {"range edges", {{64512, 65534}}, {64512, 65000, 65534}, {64511, 65535}},
        {"overlapping and adjacent ranges merge",
         {{10, 20}, {15, 30}, {31, 31}, {40, 40}, {41, 50}},
         {10, 30, 31, 40, 45, 50},
         {9, 32, 39, 51}},
        {"range to the top swallows the rest",
         {{4000000000u, UINT32_MAX}, {4100000000u, 4100000000u}, {1, 1}},
         {1, 4000000000u, 4100000000u, UINT32_MAX},
         {0, 2, 3999999999u}},
        {"many single numbers", many, {1, 8, 7 * 4999 + 1}, {0, 2, 7, 7 * 5000 + 1}},
        {"a filtered set", filtered, filteredIn, filteredOut},
    };
    for (const auto &c : cases) {
        Bgpvm vm;
        ASSERT_EQ(Bgp_InitVm(&vm, 1 << 20), 0);
        const Origasprog *prog = Bgp_VmCompileOriginAs(&vm, c.ranges.data(), c.ranges.size());
        ASSERT_NE(prog, nullptr) << c.name;
        for (uint32_t asn : c.in) EXPECT_TRUE(Bgp_OriginAsHas(prog, asn)) << c.name << ": " << asn;
        for (uint32_t asn : c.out)
            EXPECT_FALSE(Bgp_OriginAsHas(prog, asn)) << c.name << ": " << asn;
        Bgp_ClearVm(&vm);
    }
}

} // namespace
