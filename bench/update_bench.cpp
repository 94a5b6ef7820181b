// UPDATE messages fully walked per second on a real update dump: every
// withdrawn route and NLRI prefix (the MP routes included), every attribute,
// every next hop, the COMMUNITY and LARGE_COMMUNITY values, the effective AS
// path and the effective aggregator — what printing or filtering one
// message costs in the library, without decompression or record framing.
//
// The dump is decompressed and its BGP4MP UPDATE messages are copied out
// once, before timing. A second benchmark walks the attribute list alone,
// so the share of the prefix, next-hop and path walks shows up as a ratio.
//
//     update_bench [benchmark options] [FILE]
//
// FILE defaults to rrc01.updates.20241001.0055.gz of tests/data.
// The "faults" counter counts messages whose walk reported an error; on
// sound data it must stay 0.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/sys/err.h"

namespace {

struct Update {
    size_t offset; // into Corpus::bytes
    unsigned flags;
};

struct Corpus {
    std::vector<uint8_t> bytes; // the UPDATE messages back to back
    std::vector<Update> updates;
};

std::string inputPath = KELVRA_TEST_DATA_DIR "/rrc01.updates.20241001.0055.gz";

std::vector<uint8_t> inflateFile(const std::string &path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "update_bench: cannot open %s\n", path.c_str());
        std::exit(2);
    }
    std::vector<uint8_t> out;
    uint8_t chunk[1 << 16];
    int n;
    while ((n = gzread(f, chunk, sizeof(chunk))) > 0) out.insert(out.end(), chunk, chunk + n);
    gzclose(f);
    return out;
}

const Corpus &corpus() {
    static const Corpus c = [] {
        Corpus c;
        const std::vector<uint8_t> raw = inflateFile(inputPath);
        size_t pos = 0;
        while (raw.size() - pos >= 12) {
            const uint8_t *h = raw.data() + pos;
            const size_t len = size_t(h[8]) << 24 | size_t(h[9]) << 16 | size_t(h[10]) << 8 | h[11];
            if (raw.size() - pos - 12 < len) break;
            Mrtrecord rec{};
            Bgpmsg msg{};
            if (Bgp_MrtFromBuf(&rec, h, 12 + len) == 0 &&
                Bgp_UnwrapBgp4mp(&rec, &msg, BGPF_UNOWNED | BGPF_EXTMSG) == 0 &&
                msg.buf[18] == BGP_UPDATE) {
                const size_t msgLen = size_t(msg.buf[16]) << 8 | msg.buf[17];
                c.updates.push_back({c.bytes.size(), msg.flags});
                c.bytes.insert(c.bytes.end(), msg.buf, msg.buf + msgLen);
            }
            Bgp_ClearMsg(&msg);
            Bgp_ClearMrt(&rec);
            pos += 12 + len;
        }
        Bgp_SetErrStat(BGP_ENOERR);
        return c;
    }();
    return c;
}

bool walkPrefixes(Prefixiter *it, uint64_t *sink) {
    while (const Prefix *p = Bgp_NextMpPrefix(it)) *sink += p->width;
    return Bgp_GetErrStat(nullptr) == BGP_ENOERR;
}

template <typename Next>
bool walkCommunities(Bgpmsg *msg, uint8_t code, Next next, uint64_t *sink) {
    const Bgpattr *attr = Bgp_GetMsgAttribute(msg, code);
    if (!attr) return Bgp_GetErrStat(nullptr) == BGP_ENOERR;
    Communityiter it;
    if (Bgp_StartCommunity(&it, attr) < 0) return false;
    while (const uint8_t *v = next(&it)) *sink += v[0];
    return Bgp_GetErrStat(nullptr) == BGP_ENOERR;
}

// Everything a printer or filter reads of one message; false on a fault.
bool walkUpdate(Bgpmsg *msg, uint64_t *sink) {
    Prefixiter pit;
    if (Bgp_StartAllMsgWithdrawn(&pit, msg) < 0 || !walkPrefixes(&pit, sink)) return false;
    if (Bgp_StartAllMsgNlri(&pit, msg) < 0 || !walkPrefixes(&pit, sink)) return false;

    Attriter ait;
    if (Bgp_StartMsgAttributes(&ait, msg) < 0) return false;
    while (const Bgpattr *a = Bgp_NextAttribute(&ait)) *sink += a->code;
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) return false;

    Nexthopiter nit;
    if (Bgp_StartAllMsgNextHops(&nit, msg) < 0) return false;
    while (const Ipadr *a = Bgp_NextNextHop(&nit)) *sink += a->bytes[0];
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) return false;

    if (!walkCommunities(msg, BGP_ATTR_COMMUNITY, Bgp_NextCommunity, sink)) return false;
    if (!walkCommunities(msg, BGP_ATTR_LARGE_COMMUNITY, Bgp_NextLargeCommunity, sink)) return false;

    Aspathiter asp;
    if (Bgp_StartMsgRealAsPath(&asp, msg) < 0) return false;
    for (Asn a; (a = Bgp_NextAsPath(&asp)) != ASN_NONE;) *sink += Bgp_AsnNumber(a);
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) return false;

    int asn32;
    if (!Bgp_GetRealMsgAggregator(msg, &asn32) && Bgp_GetErrStat(nullptr) != BGP_ENOERR)
        return false;
    return true;
}

bool walkAttributes(Bgpmsg *msg, uint64_t *sink) {
    Attriter ait;
    if (Bgp_StartMsgAttributes(&ait, msg) < 0) return false;
    while (const Bgpattr *a = Bgp_NextAttribute(&ait)) *sink += a->code;
    return Bgp_GetErrStat(nullptr) == BGP_ENOERR;
}

template <bool (*Walk)(Bgpmsg *, uint64_t *)> void run(benchmark::State &state) {
    const Corpus &c = corpus();
    if (c.updates.empty()) {
        state.SkipWithError("no UPDATE messages in the input");
        return;
    }
    uint64_t sink = 0, faults = 0;
    for (auto _ : state) {
        for (const Update &u : c.updates) {
            Bgpmsg msg{};
            const uint8_t *m = c.bytes.data() + u.offset;
            Bgp_MsgFromBuf(&msg, m, c.bytes.size() - u.offset, u.flags | BGPF_UNOWNED);
            if (!Walk(&msg, &sink)) faults++;
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * c.updates.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
    state.counters["messages"] = double(c.updates.size());
    state.counters["faults"] = double(faults) / double(state.iterations());
}

void BM_UpdateFullWalk(benchmark::State &state) {
    run<walkUpdate>(state);
}
void BM_UpdateAttributeWalk(benchmark::State &state) {
    run<walkAttributes>(state);
}

BENCHMARK(BM_UpdateFullWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateAttributeWalk)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1) inputPath = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
