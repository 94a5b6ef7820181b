// The parallel bzip2 decoder against the serial one: both must give the
// same bytes, the same end or fault and the same status. First byte: mode
// (bit 0: the first KiB of the rest is compressed here, with 100k blocks, then the
// second and third bytes place a flipped bit or a cut), read size, the
// number of threads, and (bit 7) none: the blocks decoded by the reading
// thread; the underlying stream hands out uneven pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvra/io/bzip2par.h"
#include "kelvra/io/bzip2stm.h"
#include "kelvra/io/stm.h"

#include "fuzz/bzip2cases.h"

namespace {

struct Trickle {
    const uint8_t *data;
    size_t size, pos, step;
};

int64_t TrickleRead(void *streamp, void *buf, size_t n) {
    auto *t = static_cast<Trickle *>(streamp);
    size_t k = std::min({n, t->size - t->pos, t->step});
    if (k == 0) return 0; // an empty input has no data pointer to copy from
    std::memcpy(buf, t->data + t->pos, k);
    t->pos += k;
    return int64_t(k);
}

constexpr StmOps trickleOps = {TrickleRead, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr size_t asks[] = {1, 100, 8192, 65536};
constexpr size_t steps[] = {7, 4096, 65536, size_t(1) << 20};
// Output beyond this is not worth the time.
constexpr size_t MAXOUT = size_t(1) << 20;

struct Result {
    std::vector<uint8_t> out;
    int64_t last = 0;
    int status = 0;
};

template <class Read> void Drain(Result &r, void *s, Read read, int (*status)(), size_t ask) {
    static uint8_t buf[65536];
    while ((r.last = read(s, buf, ask)) > 0) {
        r.out.insert(r.out.end(), buf, buf + r.last);
        if (r.out.size() > MAXOUT) break;
    }
    r.status = status();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const size_t ask = asks[(mode >> 1) & 3];
    const size_t step = steps[(mode >> 3) & 3];
    const unsigned threads = mode & 0x80 ? 0 : 1 + ((mode >> 5) & 3);
    std::vector<uint8_t> input = fuzzbz2::Input(data, size);

    Trickle t1{input.data(), input.size(), 0, step}, t2 = t1;
    Result a, b;
    void *s = Bzip2_OpenDecompress(&t1, &trickleOps, nullptr);
    Drain(a, s, Bzip2_Read, Bzip2_GetErrStat, ask);
    Bzip2_Close(s);
    void *p = Bzip2par_Open(&t2, &trickleOps, threads);
    // No thread could be started (the machine's limit, under a parallel
    // fuzzing run): not a fault of the decoder, whose callers then read
    // serially.
    if (!p) return 0;
    Drain(b, p, Bzip2par_Read, Bzip2par_GetErrStat, ask);
    Bzip2par_Close(p);

    size_t common = std::min(a.out.size(), b.out.size());
    if (common && std::memcmp(a.out.data(), b.out.data(), common) != 0) __builtin_trap();
    // Past the output cap the two may stop at different points.
    if (a.out.size() <= MAXOUT && b.out.size() <= MAXOUT) {
        if (a.out.size() != b.out.size() || a.last != b.last || a.status != b.status)
            __builtin_trap();
    }
    return 0;
}
