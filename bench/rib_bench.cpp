// TABLE_DUMPV2 RIB entries walked and rebuilt per second on a real RIB dump:
// records read with Bgp_ReadMrt into the tools' 262144-byte arena, every
// entry's peer looked up by index, and each entry rebuilt into an UPDATE as
// the filter tool does. Three benchmarks side by side, so the shares show as
// ratios: reading the records alone, reading and walking the entries, and
// reading, walking and rebuilding them.
//
// The dump is decompressed into memory once, before timing, and read back
// through an in-memory stream: decompression is measured by read_bench.
//
//     rib_bench [benchmark options] [FILE]
//
// FILE defaults to routeviews.route-views.jinx.ribs.1401487200.bz2 of the
// dumps of tests/data. The "faults" counter counts entries that failed; on sound
// data it stays 0.
#include <benchmark/benchmark.h>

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
#include "kelvra/io/dumpinput.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/err.h"

namespace {

std::string inputPath = KELVRA_TEST_DATA_DIR "/routeviews.route-views.jinx.ribs.1401487200.bz2";

const std::vector<uint8_t> &dump() {
    static const std::vector<uint8_t> bytes = [] {
        Stmrdbuf rdbuf;
        Dumpinput in;
        char why[256];
        if (Dumpinput_Open(inputPath.c_str(), &rdbuf, &in, why, sizeof(why))) {
            std::fprintf(stderr, "rib_bench: %s: %s\n", inputPath.c_str(), why);
            std::exit(2);
        }
        std::vector<uint8_t> out;
        uint8_t chunk[1 << 16];
        int64_t n;
        while ((n = in.ops->Read(in.streamp, chunk, sizeof(chunk))) > 0)
            out.insert(out.end(), chunk, chunk + n);
        Dumpinput_Close(&in);
        return out;
    }();
    return bytes;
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

enum class Work { Read, Walk, Rebuild };

BgpbufStorage<262144> arena;

void run(benchmark::State &state, Work work) {
    const auto &bytes = dump();
    size_t records = 0, entries = 0, faults = 0;
    for (auto _ : state) {
        MemStream s{bytes.data(), bytes.size(), 0};
        Mrtrecord rec{nullptr, arena.get(), Mem_BgpBufOps, nullptr};
        Mrtrecord peers{nullptr, arena.get(), Mem_BgpBufOps, nullptr};
        Bgpmsg msg{};
        msg.allocp = arena.get();
        msg.memOps = Mem_BgpBufOps;
        while (Bgp_ReadMrt(&rec, &s, &memOps) == 0) {
            records++;
            const Mrthdr *hdr = Bgp_GetMrtHdr(&rec);
            if (work == Work::Read || hdr->type() != MRT_TABLE_DUMPV2) {
                Bgp_ClearMrt(&rec);
                continue;
            }
            unsigned subtype = hdr->subtype();
            if (subtype == PEER_INDEX_TABLE) {
                Bgp_ClearMrt(&peers);
                peers = rec;
                rec.buf = nullptr;
                rec.peerOffTab = nullptr;
                continue;
            }
            const Mrtribhdrv2 *rib = Bgp_GetMrtRibHdrv2(&rec, nullptr);
            Mrtribiterv2 it;
            if (!rib || Bgp_StartMrtRibEntriesv2(&it, &rec)) {
                faults++;
                Bgp_ClearMrt(&rec);
                continue;
            }
            bool generic = Bgp_IsRibv2Generic(subtype);
            Prefix pfx{};
            pfx.isAddPath = it.isAddPath;
            pfx.afi =
                generic ? Bgp_WireAfi(rib->afi()) : (Bgp_IsRibv2Ipv6(subtype) ? AFI_IP6 : AFI_IP);
            pfx.safi = generic ? rib->safi()
                               : (Bgp_IsRibv2Multicast(subtype) ? SAFI_MULTICAST : SAFI_UNICAST);
            pfx.width = uint8_t(rib->width(generic));
            std::memcpy(pfx.bytes, rib->prefixBytes(generic), PfxLen(pfx.width));
            while (const Mrtribentv2 *e = Bgp_NextRibEntryv2(&it)) {
                entries++;
                const Mrtpeerentv2 *peer = Bgp_GetMrtPeerByIndex(&peers, e->peerIndex());
                benchmark::DoNotOptimize(peer);
                if (!peer) faults++;
                if (work != Work::Rebuild) continue;
                if (it.isAddPath) std::memcpy(PfxApRaw(&pfx), e->pathId(), 4);
                if (Bgp_RebuildMsgFromRib(&pfx, e->attrField(it.isAddPath), &msg,
                                          BGPF_RIBV2 | BGPF_CLEARUNREACH | BGPF_EXTMSG))
                    faults++;
                benchmark::DoNotOptimize(msg.buf);
                Bgp_ClearMsg(&msg);
            }
            if (Bgp_GetErrStat(nullptr)) faults++;
            Bgp_ClearMrt(&rec);
        }
        Bgp_ClearMrt(&peers);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
    if (work != Work::Read) {
        state.SetItemsProcessed(int64_t(entries));
        state.counters["entries/s"] =
            benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
    }
    state.counters["faults"] = double(faults);
}

void BM_ReadRecords(benchmark::State &state) {
    run(state, Work::Read);
}
void BM_WalkRibEntries(benchmark::State &state) {
    run(state, Work::Walk);
}
void BM_RebuildRibEntries(benchmark::State &state) {
    run(state, Work::Rebuild);
}

BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkRibEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildRibEntries)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1) inputPath = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
