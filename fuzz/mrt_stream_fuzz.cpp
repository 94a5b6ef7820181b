// Arbitrary bytes as an MRT stream through mrtsift's record loop, its
// dispatchers, the filter VM and the text output. The first byte picks
// whether RIB entries are printed straight from the record or rebuilt and
// filtered; the second whether records and messages live in the tools'
// arena or each in a heap block of its own, where the sanitizer sees any
// read past their end.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelvra/mem.h"
#include "kelvra/stm.h"
#include "tools/mrtsift/mrtsift.h"

namespace {

struct Memin {
    const uint8_t *data;
    size_t size, pos;
};

int64_t MemRead(void *streamp, void *buf, size_t n) {
    auto *m = static_cast<Memin *>(streamp);
    size_t left = m->size - m->pos;
    if (n > left) n = left;
    std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return int64_t(n);
}

constexpr StmOps memOps = {MemRead, nullptr, nullptr, nullptr, nullptr, nullptr};

bool Init() {
    Mrtsift_Setup();
    S.outFmt = Bgp_TesselFmt;
    Mrtsift_SetOutput(Stm_FildesHandle(open("/dev/null", O_WRONLY)), Stm_FildesOps);
    Bgp_InitVm(&S.vm, 8192);
    // A filter that touches the message in several ways, and passes often.
    static char w0[] = "-type", w1[] = "UPDATE", w2[] = "-loops", w3[] = "-or", w4[] = "-bogon-asn",
                w5[] = "-or", w6[] = "!", w7[] = "-attr", w8[] = "COMMUNITY";
    static char *words[] = {w0, w1, w2, w3, w4, w5, w6, w7, w8};
    Mrtsift_CompileVmProgram(9, words);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = Init();
    (void)ready;
    if (size == 0) return 0;
    S.noFilter = data[0] & 1;
    static void *const arena = S.rec.allocp;
    void *allocp = (data[0] & 2) ? nullptr : arena;
    const MemOps *mem = (data[0] & 2) ? nullptr : Mem_BgpBufOps;
    S.rec.allocp = S.msg.allocp = S.peerTable.allocp = allocp;
    S.rec.memOps = S.msg.memOps = S.peerTable.memOps = mem;
    Memin in{data + 1, size - 1, 0};
    S.fileName = "fuzz-input";
    S.inStream = &in;
    S.inOps = &memOps;
    Mrtsift_ReadInput();
    return 0;
}
