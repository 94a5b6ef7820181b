// The inputs of the bzip2 fuzz targets: the fuzzer's bytes after three of
// mode and position, as they are, or (mode bit 0) compressed here and then
// cut or given a flipped bit at the position, so that most runs reach the
// blocks instead of failing at the header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvra/io/bzip2stm.h"
#include "kelvra/io/stm.h"

namespace fuzzbz2 {

// What is compressed here: a small block takes the readers through the
// same paths as a large one (the flipped bit or the cut lands anywhere in
// it), and libbz2 compressed the 30 KB of a seed in 1.6 ms a run.
constexpr size_t MAXPACK = 1024;

inline int64_t AppendWrite(void *streamp, const void *buf, size_t n) {
    auto *v = static_cast<std::vector<uint8_t> *>(streamp);
    v->insert(v->end(), static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + n);
    return int64_t(n);
}
constexpr StmOps appendOps = {nullptr, AppendWrite, nullptr, nullptr, nullptr, nullptr};

// `size` is at least 3.
inline std::vector<uint8_t> Input(const uint8_t *data, size_t size) {
    std::vector<uint8_t> input(data + 3, data + size);
    if (!(data[0] & 1)) return input;
    std::vector<uint8_t> packed;
    const Bzip2CompressOpts opts{1, 0, 0, 0};
    void *w = Bzip2_OpenCompress(&packed, &appendOps, &opts);
    Bzip2_Write(w, input.data(), std::min(input.size(), MAXPACK));
    Bzip2_Finish(w);
    Bzip2_Close(w);
    const size_t at = (size_t(data[1]) << 8 | data[2]) % (packed.size() * 8 + 1);
    if (data[1] & 0x80)
        packed.resize(at / 8); // cut
    else if (at / 8 < packed.size())
        packed[at / 8] ^= uint8_t(0x80 >> (at % 8)); // flipped bit
    return packed;
}

} // namespace fuzzbz2
