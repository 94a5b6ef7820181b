// Arbitrary bytes as an MRT dump, read once by mrtsift's one-thread loop and
// once by the pipeline: output, diagnostics and error count must be the
// same. The first byte picks the filter (bits 0-1), the thread count (bits
// 2-3: 2 to 5), the records per batch (bits 4-6: 1 to 7, or the normal
// size) and whether the pipeline maps the dump rather than reads it (bit 7). The dump is given
// twice, with a missing input between, so that the inputs' ends and drops meet batch boundaries
// too.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "kelvra/text/diag.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/base/mem.h"
#include "kelvra/io/stm.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/pipeline.h"

namespace {

constexpr const char *programs[][16] = {
    {nullptr},
    {"-aspath", "^65000 (65001|65002)* $", "-or", "-peer", "192.0.2.1", "-or", "-type", "OPEN"},
    {"-communities", "(", "NO_EXPORT", "65000:*", ")", "-or", "-all-communities", "(", "1:2", "3:4",
     ")", "-or", "-timestamp", ">=1000000000"},
    {"-related", "10.0.0.0/8", "-or", "-subnet", "::/0", "-or", "-loops"},
};
constexpr size_t NPROGRAMS = std::size(programs);
Mrtsiftconf confs[NPROGRAMS];
BgpbufStorage<262144> arena;
int outFd = -1;
char dumpPath[64];

bool Init() {
    // The compiler's BGP errors go to a context of its own.
    static Mrtsiftstate compiling(confs[0], arena.get());
    Mrtsift_Setup(compiling);
    outFd = memfd_create("pipeline-fuzz-out", 0);
    std::snprintf(dumpPath, sizeof(dumpPath), "/tmp/pipeline-fuzz-%d.mrt", int(getpid()));
    for (size_t i = 0; i < NPROGRAMS; i++) {
        static char storage[NPROGRAMS][16][64];
        char *words[16];
        int n = 0;
        for (const char *w : programs[i]) {
            if (!w) break;
            std::strcpy(storage[i][n], w);
            words[n] = storage[i][n];
            n++;
        }
        confs[i].outFmt = Bgp_TesselFmt;
        Bgp_InitVm(&confs[i].filter.vm, 8192);
        Mrtsift_CompileVmProgram(confs[i].filter, n, words, false, false);
    }
    return true;
}

struct Result {
    std::string out, diag;
    int errors;
};

// What the run of the context `S` wrote and reported.
Result Collect(const Mrtsiftstate &S, std::string &diag) {
    Mrtsift_FlushOutput();
    Result r{std::string(size_t(lseek(outFd, 0, SEEK_END)), '\0'), std::move(diag), S.nerrors};
    if (!r.out.empty()) (void)!pread(outFd, r.out.data(), r.out.size(), 0);
    (void)!ftruncate(outFd, 0);
    lseek(outFd, 0, SEEK_SET);
    diag.clear();
    return r;
}

// A context of the main thread, as the program makes it.
struct Mainstate {
    Mrtsiftstate S;
    explicit Mainstate(const Mrtsiftconf &conf) : S(conf, arena.get()) {
        Mrtsift_SetupThread(S);
        Mrtsift_SetOutput(S, Stm_FildesHandle(outFd), Stm_NcFildesOps);
    }
    ~Mainstate() { Bgp_SetErrFunc(nullptr, nullptr); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = Init();
    (void)ready;
    if (size == 0) return 0;
    const size_t prog = data[0] & 3;
    const unsigned jobs = 2 + ((data[0] >> 2) & 3);
    const unsigned batch = (data[0] >> 4) & 7;
    const bool fetched = data[0] & 0x80;
    FILE *f = std::fopen(dumpPath, "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    char missing[] = "/nonexistent/pipeline-fuzz.mrt";
    char *names[] = {dumpPath, missing, dumpPath};

    std::string diag;
    Com_SetDiagSink(&diag);
    Mainstate one(confs[prog]);
    Mrtsiftstate &S = one.S;
    if (!Mrtsift_LoadFilter(S)) std::abort();
    for (char *name : names) {
        S.fileName = name;
        Dumpinput in;
        char why[256];
        if (Dumpinput_Open(name, &S.inBuf, &in, why, sizeof(why)) != 0) {
            Mrtsift_DropFile(S, "%s", why);
            S.drop = MrtsiftDrop::NONE;
            S.fileName = nullptr;
            continue;
        }
        S.inStream = in.streamp;
        S.inOps = in.ops;
        Mrtsift_ReadInput(S);
        Mrtsift_FlushOutput();
    }
    const Result oneRun = Collect(S, diag);

    if (batch)
        setenv("MRTSIFT_BATCH_RECORDS", std::to_string(batch).c_str(), 1);
    else
        unsetenv("MRTSIFT_BATCH_RECORDS");
    // Read ahead in chunks that records straddle.
    if (fetched) {
        setenv("MRTSIFT_FETCH_BYTES", "1", 1);
        setenv("MRTSIFT_FETCH_CHUNK", "61", 1);
    } else {
        unsetenv("MRTSIFT_FETCH_BYTES");
        unsetenv("MRTSIFT_FETCH_CHUNK");
    }
    Mainstate many(confs[prog]);
    if (!MrtsiftP_Run(many.S, names, int(std::size(names)), jobs)) std::abort();
    const Result manyRun = Collect(many.S, diag);
    Com_SetDiagSink(nullptr);
    unlink(dumpPath);

    if (oneRun.out != manyRun.out || oneRun.diag != manyRun.diag ||
        oneRun.errors != manyRun.errors) {
        std::fprintf(stderr, "pipeline differs from one thread (-j %u, batch %u%s):\n%s---\n%s",
                     jobs, batch, fetched ? ", read ahead" : "", oneRun.diag.c_str(),
                     manyRun.diag.c_str());
        std::abort();
    }
    return 0;
}
