// The cost of the -aspath and -communities terms per message, on the real
// UPDATE and RIB dumps: the VM runs the program mrtsift compiles for each
// term (LOADK, ASMTCH or COMTCH, ORFAIL) over every message, next to an
// empty program (END) so that the term's own share shows as a difference.
//
//  - AS path: ^. (3356|174|1299|2914|6939)+ .* 15169?$, with alternation
//    and all three quantifiers;
//  - communities: a 10000-entry list (full values, high and low halves),
//    and a 1900-entry one that fits mrtsift's own 8192-byte heap;
//  - alternatives that pile up, on the RIB, beside one ASN (65000): 30
//    times .* then 65000, and ^ with 100 times .? and $ (which matches
//    nearly every path); as mrtsift compiles them (no captures) and with
//    captures, which a matching path then pays for;
//  - linearity: a pathological expression, ^(65000|65000 65000)* 65001$,
//    against paths of 100 to 500 copies of 65000 (no match: a backtracking
//    matcher would take exponential time); time per message must grow
//    linearly with the length and stay at a few microseconds; and the
//    same paths ending in 65001, which match and have captures to take
//    (a second walk of the path, linear too).
//
// The dumps are decompressed and their messages copied out once (RIB
// entries rebuilt into UPDATEs as mrtsift does), before timing.
//
//     aspath_bench [benchmark options] [UPDATES RIB]
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvra/base/mem.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/bgp/rib.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/err.h"

namespace {

std::string updatesPath = KELVRA_TEST_DATA_DIR "/rrc01.updates.20241001.0055.gz";
std::string ribPath = KELVRA_TEST_DATA_DIR "/routeviews.route-views.jinx.ribs.1401487200.bz2";

// --- Corpora ------------------------------------------------------------------

struct Corpus {
    std::vector<uint8_t> bytes;                    // messages back to back
    std::vector<std::pair<size_t, unsigned>> msgs; // offset, flags
};

std::vector<uint8_t> readDump(const std::string &path) {
    Stmrdbuf rdbuf;
    Dumpinput in;
    char why[256];
    if (Dumpinput_Open(path.c_str(), &rdbuf, &in, why, sizeof(why))) {
        std::fprintf(stderr, "aspath_bench: %s: %s\n", path.c_str(), why);
        std::exit(2);
    }
    std::vector<uint8_t> out;
    uint8_t chunk[1 << 16];
    int64_t n;
    while ((n = in.ops->Read(in.streamp, chunk, sizeof(chunk))) > 0)
        out.insert(out.end(), chunk, chunk + n);
    Dumpinput_Close(&in);
    return out;
}

void addMsg(Corpus &c, const Bgpmsg &msg) {
    const size_t len = size_t(msg.buf[16]) << 8 | msg.buf[17];
    c.msgs.emplace_back(c.bytes.size(), msg.flags & (BGPF_AS4 | BGPF_ADDPATH | BGPF_EXTMSG));
    c.bytes.insert(c.bytes.end(), msg.buf, msg.buf + len);
}

struct MemStream {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

int64_t memRead(void *streamp, void *buf, size_t n) {
    auto *s = static_cast<MemStream *>(streamp);
    size_t k = std::min(n, s->size - s->pos);
    std::memcpy(buf, s->data + s->pos, k);
    s->pos += k;
    return int64_t(k);
}

const StmOps memOps = {memRead, nullptr, nullptr, nullptr, nullptr, nullptr};

BgpbufStorage<262144> arena;

// Every BGP4MP UPDATE, or every RIB entry rebuilt into an UPDATE.
const Corpus &corpus(bool rib) {
    static Corpus cache[2];
    static bool done[2];
    Corpus &c = cache[rib];
    if (done[rib]) return c;
    done[rib] = true;
    const std::vector<uint8_t> raw = readDump(rib ? ribPath : updatesPath);
    MemStream s{raw.data(), raw.size(), 0};
    Mrtrecord rec{nullptr, arena.get(), Mem_BgpBufOps, nullptr};
    Mrtrecord peers{nullptr, arena.get(), Mem_BgpBufOps, nullptr};
    Bgpmsg msg{};
    msg.allocp = arena.get();
    msg.memOps = Mem_BgpBufOps;
    while (Bgp_ReadMrt(&rec, &s, &memOps) == 0) {
        const Mrthdr *hdr = Bgp_GetMrtHdr(&rec);
        if (!rib) {
            if ((hdr->type() == MRT_BGP4MP || hdr->type() == MRT_BGP4MP_ET) &&
                Bgp_UnwrapBgp4mp(&rec, &msg, BGPF_UNOWNED | BGPF_EXTMSG) == 0 &&
                msg.buf[18] == BGP_UPDATE)
                addMsg(c, msg);
            Bgp_ClearMsg(&msg);
            Bgp_ClearMrt(&rec);
            continue;
        }
        if (hdr->type() != MRT_TABLE_DUMPV2) {
            Bgp_ClearMrt(&rec);
            continue;
        }
        const unsigned subtype = hdr->subtype();
        if (subtype == PEER_INDEX_TABLE) {
            Bgp_ClearMrt(&peers);
            peers = rec;
            rec.buf = nullptr;
            rec.peerOffTab = nullptr;
            continue;
        }
        const Mrtribhdrv2 *ribHdr = Bgp_GetMrtRibHdrv2(&rec, nullptr);
        Mrtribiterv2 it;
        if (ribHdr && Bgp_StartMrtRibEntriesv2(&it, &rec) == 0) {
            const bool generic = Bgp_IsRibv2Generic(subtype);
            Prefix pfx{};
            pfx.isAddPath = it.isAddPath;
            pfx.afi = generic ? Bgp_WireAfi(ribHdr->afi())
                              : (Bgp_IsRibv2Ipv6(subtype) ? AFI_IP6 : AFI_IP);
            pfx.safi = generic ? ribHdr->safi()
                               : (Bgp_IsRibv2Multicast(subtype) ? SAFI_MULTICAST : SAFI_UNICAST);
            pfx.width = uint8_t(ribHdr->width(generic));
            std::memcpy(pfx.bytes, ribHdr->prefixBytes(generic), PfxLen(pfx.width));
            while (const Mrtribentv2 *e = Bgp_NextRibEntryv2(&it)) {
                if (it.isAddPath) std::memcpy(PfxApRaw(&pfx), e->pathId(), 4);
                if (Bgp_RebuildMsgFromRib(&pfx, e->attrField(it.isAddPath), &msg,
                                          BGPF_RIBV2 | BGPF_CLEARUNREACH | BGPF_EXTMSG) == 0)
                    addMsg(c, msg);
                Bgp_ClearMsg(&msg);
            }
        }
        Bgp_ClearMrt(&rec);
    }
    Bgp_ClearMrt(&peers);
    Bgp_SetErrStat(BGP_ENOERR);
    return c;
}

// --- Programs -----------------------------------------------------------------

// A VM holding one term's program, as mrtsift compiles it.
struct Filter {
    Bgpvm vm{};
    bool ok = false;

    explicit Filter(size_t heap) { Bgp_InitVm(&vm, heap); }
    ~Filter() { Bgp_ClearVm(&vm); }
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    void term(const void *prog, uint8_t op) {
        if (!prog) return;
        vm.k[vm.nk] = Bgp_VmPtrCell(prog);
        Bgp_VmEmit(&vm, Bgp_VmInsn(BGP_VMOP_LOADK, uint8_t(vm.nk++)));
        Bgp_VmEmit(&vm, Bgp_VmInsn(op));
        Bgp_VmEmit(&vm, Bgp_VmInsn(BGP_VMOP_ORFAIL));
        ok = true;
    }
    void asPath(const std::vector<uint64_t> &tokens, bool captures = true) {
        term(Bgp_VmCompileAsMatch(&vm, tokens.data(), tokens.size(), captures), BGP_VMOP_ASMTCH);
    }
    void communities(const std::vector<Communitymatch> &items) {
        term(Bgp_VmCompileCommunityMatch(&vm, items.data(), items.size(), BGP_COMTCH_ANY),
             BGP_VMOP_COMTCH);
    }
};

constexpr uint64_t A(uint32_t asn) {
    return Bgp_AsmtchAsn(asn);
}

// ^. (3356|174|1299|2914|6939)+ .* 15169?$
const std::vector<uint64_t> asRegexp = {
    BGP_ASMTCH_START, BGP_ASMTCH_ANY, BGP_ASMTCH_NEWGRP, A(3356),         BGP_ASMTCH_ALT,
    A(174),           BGP_ASMTCH_ALT, A(1299),           BGP_ASMTCH_ALT,  A(2914),
    BGP_ASMTCH_ALT,   A(6939),        BGP_ASMTCH_ENDGRP, BGP_ASMTCH_PLUS, BGP_ASMTCH_ANY,
    BGP_ASMTCH_STAR,  A(15169),       BGP_ASMTCH_QUEST,  BGP_ASMTCH_END,
};

// ^(65000|65000 65000)* 65001$
const std::vector<uint64_t> pathological = {
    BGP_ASMTCH_START, BGP_ASMTCH_NEWGRP, A(65000),        BGP_ASMTCH_ALT, A(65000),
    A(65000),         BGP_ASMTCH_ENDGRP, BGP_ASMTCH_STAR, A(65001),       BGP_ASMTCH_END,
};

// range(0) of BM_PiledUpAlternatives.
std::vector<uint64_t> piledUp(int64_t which) {
    std::vector<uint64_t> t;
    switch (which) {
    case 0: // 65000
        t = {A(65000)};
        break;
    case 1: // .* .* ... (30 times) 65000
        for (int i = 0; i < 30; i++) t.insert(t.end(), {BGP_ASMTCH_ANY, BGP_ASMTCH_STAR});
        t.push_back(A(65000));
        break;
    default: // ^ .? .? ... (100 times) $
        t.push_back(BGP_ASMTCH_START);
        for (int i = 0; i < 100; i++) t.insert(t.end(), {BGP_ASMTCH_ANY, BGP_ASMTCH_QUEST});
        t.push_back(BGP_ASMTCH_END);
        break;
    }
    return t;
}

uint16_t net16(unsigned v) {
    return std::endian::native == std::endian::little ? __builtin_bswap16(uint16_t(v))
                                                      : uint16_t(v);
}

// `n` items: mostly full values spread over common high halves, one in
// 50 a hi:* and one in 50 a *:lo.
std::vector<Communitymatch> communityList(unsigned n) {
    std::vector<Communitymatch> items;
    for (unsigned i = 0; i < n; i++) {
        Communitymatch m{};
        m.hi = net16(1000 + i % 64000);
        m.lo = net16((i * 7919) % 65536);
        if (i % 50 == 1) m.loWildcard = 1;
        if (i % 50 == 2) m.hiWildcard = 1;
        items.push_back(m);
    }
    return items;
}

void runFilter(benchmark::State &state, const Corpus &c, Filter &f) {
    if (!f.ok) {
        state.SkipWithError("the program did not compile");
        return;
    }
    uint64_t passed = 0, faults = 0;
    for (auto _ : state) {
        for (const auto &[off, flags] : c.msgs) {
            Bgpmsg msg{};
            Bgp_MsgFromBuf(&msg, c.bytes.data() + off, c.bytes.size() - off, flags | BGPF_UNOWNED);
            passed += Bgp_VmExec(&f.vm, &msg);
            if (f.vm.errCode != BGP_ENOERR) faults++;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * c.msgs.size()));
    state.counters["messages"] = double(c.msgs.size());
    state.counters["passed"] = double(passed) / double(state.iterations());
    state.counters["faults"] = double(faults) / double(state.iterations());
    state.counters["ns/msg"] = benchmark::Counter(
        double(state.iterations() * c.msgs.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

// range(0): 0 updates, 1 RIB.
void BM_NoFilter(benchmark::State &state) {
    Filter f(8192);
    f.ok = true;
    runFilter(state, corpus(state.range(0)), f);
}

void BM_AsPathRegexp(benchmark::State &state) {
    Filter f(8192);
    f.asPath(asRegexp);
    runFilter(state, corpus(state.range(0)), f);
}

// range(0): the expression (piledUp), range(1): 1 with captures.
void BM_PiledUpAlternatives(benchmark::State &state) {
    const std::vector<uint64_t> tokens = piledUp(state.range(0));
    Filter f(8192 + tokens.size() * 160);
    f.asPath(tokens, state.range(1) != 0);
    runFilter(state, corpus(true), f);
}

void BM_Communities10k(benchmark::State &state) {
    Filter f(1 << 20);
    f.communities(communityList(10000));
    runFilter(state, corpus(state.range(0)), f);
}

void BM_Communities1900InToolHeap(benchmark::State &state) {
    Filter f(8192);
    f.communities(communityList(1900));
    runFilter(state, corpus(state.range(0)), f);
}

// One UPDATE with an AS path of `len` copies of 65000 (no match), or of
// `len` - 1 copies and 65001 (a match).
std::vector<uint8_t> longPathUpdate(unsigned len, bool matching = false) {
    std::vector<uint8_t> asPath;
    for (unsigned left = len; left > 0;) {
        const unsigned n = std::min(left, 255u);
        asPath.push_back(2);
        asPath.push_back(uint8_t(n));
        for (unsigned i = 0; i < n; i++) asPath.insert(asPath.end(), {0, 0, 0xFD, 0xE8});
        left -= n;
    }
    if (matching && len > 0) asPath.back() = 0xE9;
    std::vector<uint8_t> attrs = {0x40, 1, 1, 0}; // ORIGIN IGP
    attrs.insert(attrs.end(), {0x50, 2, uint8_t(asPath.size() >> 8), uint8_t(asPath.size())});
    attrs.insert(attrs.end(), asPath.begin(), asPath.end());
    attrs.insert(attrs.end(), {0x40, 3, 4, 192, 0, 2, 1}); // NEXT_HOP
    std::vector<uint8_t> body = {0, 0, uint8_t(attrs.size() >> 8), uint8_t(attrs.size())};
    body.insert(body.end(), attrs.begin(), attrs.end());
    body.insert(body.end(), {24, 10, 0, 0}); // 10.0.0.0/24
    std::vector<uint8_t> msg(16, 0xFF);
    const size_t total = 19 + body.size();
    msg.insert(msg.end(), {uint8_t(total >> 8), uint8_t(total), BGP_UPDATE});
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

// range(1): 1 when the path ends in 65001, so that the expression matches
// and its captures are taken.
void BM_PathologicalLinear(benchmark::State &state) {
    const bool matching = state.range(1) != 0;
    const std::vector<uint8_t> bytes = longPathUpdate(unsigned(state.range(0)), matching);
    Filter f(8192);
    f.asPath(pathological);
    if (!f.ok) {
        state.SkipWithError("the program did not compile");
        return;
    }
    uint64_t passed = 0;
    for (auto _ : state) {
        Bgpmsg msg{};
        Bgp_MsgFromBuf(&msg, bytes.data(), bytes.size(), BGPF_AS4 | BGPF_UNOWNED);
        passed += Bgp_VmExec(&f.vm, &msg);
    }
    if (passed != (matching ? uint64_t(state.iterations()) : 0) || f.vm.errCode != BGP_ENOERR)
        state.SkipWithError("unexpected match result");
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["ns/ASN"] = benchmark::Counter(
        double(state.iterations() * state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

BENCHMARK(BM_NoFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsPathRegexp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PiledUpAlternatives)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Communities10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Communities1900InToolHeap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathologicalLinear)
    ->ArgsProduct({{100, 250, 500}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 2) {
        updatesPath = argv[1];
        ribPath = argv[2];
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
