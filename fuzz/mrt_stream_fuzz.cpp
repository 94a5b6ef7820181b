// Arbitrary bytes as an MRT stream through mrtsift's record loop, its
// dispatchers, the filter VM and the text output. The first byte picks one
// of several filters (bits 2-3), whether RIB entries are printed straight
// from the record or rebuilt and filtered (bit 0), and whether records and
// messages live in the tools' arena or each in a heap block of its own,
// where the sanitizer sees any read past their end (bit 1). Bit 4 reads the
// input through the buffered reader over a stream of short reads, whose
// size bits 5-6 choose.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "kelvra/base/mem.h"
#include "kelvra/io/stm.h"
#include "kelvra/sift/context.h"

#include "memstreams.h"

namespace {

using fuzzmem::Memin;
using fuzzmem::memOps;

// Filters that touch the message in many ways and pass often; the most
// selective terms come first, so that the alternatives are evaluated too.
constexpr const char *programs[][24] = {
    {"-type", "UPDATE", "-loops", "-or", "-bogon-asn", "-or", "!", "-attr", "COMMUNITY"},
    {"-aspath", "^65000 (65001|65002)* !64512 $", "-or", "-aspath", "3356", "-or", "-loops", "-or",
     "-type", "OPEN", "-or", "!", "-attr", "AS_PATH"},
    {"-communities",
     "(",
     "NO_EXPORT",
     "65000:*",
     "65000:100",
     ")",
     "-or",
     "-all-communities",
     "(",
     "1:2",
     "3:4",
     ")",
     "-or",
     "-peer",
     "(",
     "192.0.2.1",
     "2001:db8::1",
     "65001",
     ")",
     "-or",
     "-timestamp",
     ">=1000000000"},
    {"-exact", "::/0", "-or", "-supernet", "2001:db8::/64", "-or", "-related", "10.0.0.0/8", "-or",
     "-subnet", "0.0.0.0/0", "-or", "-subnet", "::/0"},
};
constexpr size_t NPROGRAMS = std::size(programs);
Mrtsiftconf confs[NPROGRAMS];
BgpbufStorage<262144> arena;
void *const devNull = Stm_FildesHandle(open("/dev/null", O_WRONLY));

bool Init() {
    // The compiler's BGP errors go to a context of its own.
    static Mrtsiftstate compiling(confs[0], arena.get());
    Mrtsift_Setup(compiling);
    for (size_t i = 0; i < NPROGRAMS; i++) {
        static char storage[NPROGRAMS][24][64];
        char *words[24];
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = Init();
    (void)ready;
    if (size == 0) return 0;
    const size_t prog = (data[0] >> 2) % NPROGRAMS;
    Mrtsiftstate S(confs[prog], arena.get());
    if (!Mrtsift_LoadFilter(S)) __builtin_trap();
    Mrtsift_SetupThread(S);
    Mrtsift_SetOutput(S, devNull, Stm_FildesOps);
    S.noFilter = data[0] & 1;
    void *allocp = (data[0] & 2) ? nullptr : S.rec.allocp;
    const MemOps *mem = (data[0] & 2) ? nullptr : Mem_BgpBufOps;
    S.rec.allocp = S.msg.allocp = S.peerTable.allocp = allocp;
    S.rec.memOps = S.msg.memOps = S.peerTable.memOps = mem;
    S.fileName = "fuzz-input";
    if (data[0] & 0x10) {
        // Through the buffered reader, over a stream of short reads.
        constexpr size_t steps[] = {1, 13, 4096, 1000000};
        static Memin in;
        in = Memin{data + 1, size - 1, 0, steps[(data[0] >> 5) & 3]};
        Stm_InitRdBuf(&S.inBuf, &in, &memOps);
        S.inStream = &S.inBuf;
        S.inOps = Stm_NcRdBufOps;
    } else {
        static Memin in;
        in = Memin{data + 1, size - 1, 0, SIZE_MAX};
        S.inStream = &in;
        S.inOps = &memOps;
    }
    Mrtsift_ReadInput(S);
    Mrtsift_FlushOutput();
    Bgp_SetErrFunc(nullptr, nullptr);
    return 0;
}
