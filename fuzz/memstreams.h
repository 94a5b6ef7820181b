// Streams of the fuzz targets that read a dump from the fuzzer's bytes and
// collect what is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kelvra/io/stm.h"

namespace fuzzmem {

// Reads `data`, at most `step` bytes a read, so that records fall across
// reads as they would from a pipe.
struct Memin {
    const uint8_t *data;
    size_t size, pos;
    size_t step = SIZE_MAX;
};

inline int64_t MemRead(void *streamp, void *buf, size_t n) {
    auto *m = static_cast<Memin *>(streamp);
    const size_t left = m->size - m->pos;
    if (n > left) n = left;
    if (n > m->step) n = m->step;
    std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return int64_t(n);
}

// Appends to a std::string.
inline int64_t StrWrite(void *streamp, const void *buf, size_t n) {
    static_cast<std::string *>(streamp)->append(static_cast<const char *>(buf), n);
    return int64_t(n);
}

inline constexpr StmOps memOps = {MemRead, nullptr, nullptr, nullptr, nullptr, nullptr};
inline constexpr StmOps strOps = {nullptr, StrWrite, nullptr, nullptr, nullptr, nullptr};

} // namespace fuzzmem
