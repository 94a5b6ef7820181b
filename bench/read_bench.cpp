// Read throughput of MRT dumps: the bare decompression through the stream
// modules, and the record loop (Bgp_ReadMrt) on top of it, the way the
// programs read their inputs. The record loop is timed twice for a
// compressed input: reading the decompressor directly, and through an
// 8192-byte Stmrdbuf in front of it, so the cost of the record reader's
// small header reads shows up as a ratio measured in the same run.
//
//     read_bench [-n REPEATS] FILE...
//
// One line per measurement, the median of REPEATS runs:
//     FILE MODE SECONDS BYTES RECORDS MB/s RECORDS/s
// MODE is "decode" (decompressed bytes only), "records" or "records+rdbuf".
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/bgp/mrt.h"
#include "kelvra/io/bzip2stm.h"
#include "kelvra/base/mem.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/err.h"
#include "kelvra/io/xzstm.h"
#include "kelvra/io/zlibstm.h"

namespace {

enum class Format { Plain, Gzip, Bzip2, Xz };

Format formatOf(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        if (path.size() < ext.size()) return false;
        std::string_view tail = path.substr(path.size() - ext.size());
        for (size_t i = 0; i < ext.size(); i++)
            if (std::tolower(static_cast<unsigned char>(tail[i])) != ext[i]) return false;
        return true;
    };
    if (ends(".gz") || ends(".z")) return Format::Gzip;
    if (ends(".bz2")) return Format::Bzip2;
    if (ends(".xz")) return Format::Xz;
    return Format::Plain;
}

// An open input: the descriptor, and the stream to read from (a
// decompressor over the descriptor, or the descriptor itself).
class Input {
public:
    explicit Input(const char *path) : format_(formatOf(path)) {
        fd_ = Sys_Fopen(path, FM_READ);
        if (fd_ == -1) {
            std::fprintf(stderr, "read_bench: cannot open %s\n", path);
            std::exit(2);
        }
        void *h = Stm_FildesHandle(fd_);
        switch (format_) {
        case Format::Plain:
            streamp_ = h;
            ops_ = Stm_NcFildesOps;
            break;
        case Format::Gzip:
            streamp_ = Zlib_InflateOpen(h, Stm_NcFildesOps, nullptr);
            ops_ = Zlib_NcStmOps;
            close_ = Zlib_Close;
            break;
        case Format::Bzip2:
            streamp_ = Bzip2_OpenDecompress(h, Stm_NcFildesOps, nullptr);
            ops_ = Bzip2_NcStmOps;
            close_ = Bzip2_Close;
            break;
        case Format::Xz:
            streamp_ = Xz_OpenDecompress(h, Stm_NcFildesOps, nullptr);
            ops_ = Xz_NcStmOps;
            close_ = Xz_Close;
            break;
        }
        if (!streamp_) {
            std::fprintf(stderr, "read_bench: cannot open a decompressor on %s\n", path);
            std::exit(2);
        }
    }
    ~Input() {
        if (close_) close_(streamp_);
        Sys_Fclose(fd_);
    }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    bool compressed() const { return format_ != Format::Plain; }
    void *streamp() const { return streamp_; }
    const StmOps *ops() const { return ops_; }

private:
    Format format_;
    Fildes fd_ = -1;
    void *streamp_ = nullptr;
    const StmOps *ops_ = nullptr;
    void (*close_)(void *) = nullptr;
};

struct Result {
    double seconds = 0;
    uint64_t bytes = 0;
    uint64_t records = 0;
    bool failed = false;
};

Result decodeOnly(const char *path) {
    Input in(path);
    static std::vector<unsigned char> buf(1 << 20);
    Result r;
    int64_t n;
    while ((n = in.ops()->Read(in.streamp(), buf.data(), buf.size())) > 0) r.bytes += uint64_t(n);
    r.failed = n < 0;
    return r;
}

Result recordLoop(const char *path, bool rdbuf) {
    Input in(path);
    static BgpbufStorage<262144> arena;
    static Stmrdbuf rb;
    void *streamp = in.streamp();
    const StmOps *ops = in.ops();
    if (rdbuf || !in.compressed()) {
        Stm_InitRdBuf(&rb, streamp, ops);
        streamp = &rb;
        ops = Stm_NcRdBufOps;
    }
    Mrtrecord rec{nullptr, arena.get(), Mem_BgpBufOps, nullptr};
    Result r;
    while (Bgp_ReadMrt(&rec, streamp, ops) == 0) {
        r.records++;
        r.bytes += MRT_HDRSIZ + Bgp_GetMrtHdr(&rec)->length();
        Bgp_ClearMrt(&rec);
    }
    r.failed = Bgp_GetErrStat(nullptr) != BGP_ENOERR;
    return r;
}

// The run of median time: one slow or one lucky run does not move it.
template <class F> Result median(int repeats, F run) {
    std::vector<Result> runs;
    for (int i = 0; i < repeats; i++) {
        auto t0 = std::chrono::steady_clock::now();
        Result r = run();
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        runs.push_back(r);
    }
    std::sort(runs.begin(), runs.end(),
              [](const Result &a, const Result &b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
}

void report(const char *path, const char *mode, const Result &r) {
    std::printf("%s %s %.4f %llu %llu %.1f %.0f%s\n", path, mode, r.seconds,
                static_cast<unsigned long long>(r.bytes),
                static_cast<unsigned long long>(r.records), double(r.bytes) / 1e6 / r.seconds,
                double(r.records) / r.seconds, r.failed ? " (input ended with an error)" : "");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    int repeats = 3;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
        repeats = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: read_bench [-n REPEATS] FILE...\n");
        return 2;
    }
    for (int i = first; i < argc; i++) {
        const char *path = argv[i];
        bool compressed = formatOf(path) != Format::Plain;
        report(path, "decode", median(repeats, [&] { return decodeOnly(path); }));
        report(path, "records", median(repeats, [&] { return recordLoop(path, false); }));
        if (compressed)
            report(path, "records+rdbuf", median(repeats, [&] { return recordLoop(path, true); }));
    }
    return 0;
}
