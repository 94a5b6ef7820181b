// Trie lookups per second on a 100k-prefix trie of each family.
//
// The tries are filled with a deterministic mix shaped like a global table
// (mostly /24 in IPv4, /48 and /32 in IPv6, a tail of shorter prefixes);
// lookups alternate between stored prefixes and random keys, so both hit and
// miss paths are measured.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "kelvra/bgp/patricia.h"

namespace {

constexpr size_t NPREFIXES = 100000;
// Must stay a power of two, since lookup() wraps its index with the mask NKEYS - 1.
constexpr size_t NKEYS = 1 << 16;

// One draw from 0 to 99 picks the band: in IPv4 60% are /24, 25% /20 to /23, 12% /16 to /19 and 3%
// /8 to /15. For example, r = 90 gives a width from 16 to 19.
unsigned pickWidth(std::mt19937 &rng, Afi afi) {
    const unsigned r = rng() % 100;
    if (afi == AFI_IP) {
        if (r < 60) return 24;
        if (r < 85) return 20 + rng() % 4;
        if (r < 97) return 16 + rng() % 4;
        return 8 + rng() % 8;
    }
    if (r < 50) return 48;
    if (r < 75) return 32;
    if (r < 90) return 33 + rng() % 15;
    // The remainder runs from 0 to 72, so the width stays within 56 to 128.
    return 56 + rng() % 73;
}

// Fills all address bytes whatever the width, so bits beyond the prefix length are random too.
RawPrefix randomPrefix(std::mt19937 &rng, Afi afi) {
    RawPrefix k{};
    k.width = uint8_t(pickWidth(rng, afi));
    for (auto &b : k.bytes) b = uint8_t(rng());
    if (afi == AFI_IP) {
        k.bytes[0] = uint8_t(1 + rng() % 223); // unicast space
    } else {
        k.bytes[0] = 0x20; // 2000::/14
        k.bytes[1] = uint8_t(rng() % 4);
    }
    return k;
}

struct Fixture {
    Pat trie{};
    std::vector<RawPrefix> keys;

    explicit Fixture(Afi afi) {
        // Fixed seeds give the same trie and keys on each run, so timings stay comparable.
        std::mt19937 rng(afi == AFI_IP ? 4 : 6);
        trie.afi = afi;
        std::vector<RawPrefix> stored;
        // Counts what the trie holds, not the insertions made, so a draw that adds no prefix is
        // made up for by another.
        while (trie.nprefixes < NPREFIXES) {
            RawPrefix k = randomPrefix(rng, afi);
            Pat_Insert(&trie, &k);
            stored.push_back(k);
        }
        for (size_t i = 0; i < NKEYS; i++)
            keys.push_back(i % 2 ? stored[rng() % stored.size()] : randomPrefix(rng, afi));
    }
    ~Fixture() { Pat_Clear(&trie); }
};

Fixture &fixture(Afi afi) {
    // The first call builds both families, whichever is asked for; lookup() calls this before its
    // timed loop.
    static Fixture v4(AFI_IP), v6(AFI_IP6);
    return afi == AFI_IP ? v4 : v6;
}

template <int (*Query)(const Pat *, const RawPrefix *)> void lookup(benchmark::State &state) {
    Fixture &f = fixture(state.range(0) == 4 ? AFI_IP : AFI_IP6);
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        // Cycles through the keys: i = 65536 masks to 0. Odd slots hold stored prefixes, even ones
        // random keys.
        hits += Query(&f.trie, &f.keys[i++ & (NKEYS - 1)]);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Turns the pointer result into the int that lookup() takes from its Query and sums.
int exact(const Pat *t, const RawPrefix *k) {
    return Pat_SearchExact(t, k) != nullptr;
}

void BM_Insert(benchmark::State &state) {
    const Afi afi = state.range(0) == 4 ? AFI_IP : AFI_IP6;
    std::mt19937 rng(9);
    std::vector<RawPrefix> input(NPREFIXES);
    // Drawn before timing, so the loop measures only filling and clearing a trie.
    for (auto &k : input) k = randomPrefix(rng, afi);
    for (auto _ : state) {
        Pat t{};
        t.afi = afi;
        for (const auto &k : input) Pat_Insert(&t, &k);
        benchmark::DoNotOptimize(t.nprefixes);
        Pat_Clear(&t);
    }
    // Counts Pat_Insert calls, repeated prefixes included.
    state.SetItemsProcessed(int64_t(state.iterations() * NPREFIXES));
}

} // namespace

// The argument is the address family: 4 selects IPv4, 6 IPv6.
BENCHMARK(lookup<exact>)->Name("SearchExact")->Arg(4)->Arg(6);
BENCHMARK(lookup<Pat_IsSubnetOf>)->Name("IsSubnetOf")->Arg(4)->Arg(6);
BENCHMARK(lookup<Pat_IsSupernetOf>)->Name("IsSupernetOf")->Arg(4)->Arg(6);
BENCHMARK(lookup<Pat_IsRelatedOf>)->Name("IsRelatedOf")->Arg(4)->Arg(6);
BENCHMARK(BM_Insert)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
