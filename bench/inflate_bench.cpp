// The two streaming inflaters Debian packages, side by side on the gzip
// update file: zlib's inflate and ISA-L's isal_inflate, each decoding the
// whole file from memory in 8 KiB output pieces (as the reader asks) and
// in 1 MiB pieces. The faster one is worth a decoder of its own.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> load() {
    std::string path = std::string(KELVRA_TEST_DATA_DIR) + "/rrc01.updates.20241001.0055.gz";
    std::vector<uint8_t> v;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) v.insert(v.end(), buf, buf + n);
        std::fclose(f);
    }
    return v;
}

const std::vector<uint8_t> &input() {
    static const std::vector<uint8_t> v = load();
    return v;
}

void Zlib(benchmark::State &state) {
    const auto &in = input();
    if (in.empty()) return state.SkipWithError("test dumps not found");
    std::vector<uint8_t> out(size_t(state.range(0)));
    size_t total = 0;
    for (auto _ : state) {
        z_stream zs{};
        inflateInit2(&zs, 31);
        zs.next_in = const_cast<uint8_t *>(in.data());
        zs.avail_in = uInt(in.size());
        int rc;
        do {
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            rc = inflate(&zs, Z_NO_FLUSH);
        } while (rc == Z_OK);
        total = zs.total_out;
        inflateEnd(&zs);
    }
    state.SetBytesProcessed(int64_t(total) * state.iterations());
}

void Isal(benchmark::State &state) {
    const auto &in = input();
    if (in.empty()) return state.SkipWithError("test dumps not found");
    std::vector<uint8_t> out(size_t(state.range(0)));
    size_t total = 0;
    static inflate_state st;
    for (auto _ : state) {
        isal_inflate_init(&st);
        st.crc_flag = ISAL_GZIP;
        st.next_in = const_cast<uint8_t *>(in.data());
        st.avail_in = uint32_t(in.size());
        total = 0;
        int rc;
        do {
            st.next_out = out.data();
            st.avail_out = uint32_t(out.size());
            rc = isal_inflate(&st);
            total += out.size() - st.avail_out;
        } while (rc == ISAL_DECOMP_OK && st.block_state != ISAL_BLOCK_FINISH);
    }
    state.SetBytesProcessed(int64_t(total) * state.iterations());
}

BENCHMARK(Zlib)->Arg(8192)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(Isal)->Arg(8192)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
