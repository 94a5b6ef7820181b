// Compressed streams. In the first mode arbitrary bytes, as a damaged dump
// would hold them, go through the gzip, zlib, raw deflate, bzip2, xz and
// zstd readers; in the second the bytes are compressed by the library's own
// writers in uneven pieces and must read back unchanged. The underlying
// stream delivers short reads and the output is read in uneven pieces too.
// With the small flag xz also tries liblzma's threaded decoder. gzip is
// read by the ISA-L reader too, which must end as the zlib reader does:
// soundly with the same bytes, or with a fault (ISA-L accepts some
// damaged code tables that zlib rejects, so the bytes before a fault may
// differ).
// First byte: codec, read step, piece size; second: mode and buffer size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvra/io/bzip2stm.h"
#include "kelvra/io/isalstm.h"
#include "kelvra/io/stm.h"
#include "kelvra/io/xzstm.h"
#include "kelvra/io/zlibstm.h"
#include "kelvra/io/zstdstm.h"

namespace {

struct Trickle {
    const uint8_t *data;
    size_t size, pos;
    size_t step; // most bytes per read
};

int64_t TrickleRead(void *streamp, void *buf, size_t n) {
    auto *t = static_cast<Trickle *>(streamp);
    size_t left = t->size - t->pos;
    if (n > left) n = left;
    if (n > t->step) n = t->step;
    std::memcpy(buf, t->data + t->pos, n);
    t->pos += n;
    return int64_t(n);
}

int64_t VectorWrite(void *streamp, const void *buf, size_t n) {
    auto *v = static_cast<std::vector<uint8_t> *>(streamp);
    v->insert(v->end(), static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + n);
    return int64_t(n);
}

constexpr StmOps trickleOps = {TrickleRead, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr StmOps vectorOps = {nullptr, VectorWrite, nullptr, nullptr, nullptr, nullptr};
constexpr size_t steps[] = {1, 3, 64, 4096, 65536, size_t(1) << 20, 7, 512};
constexpr size_t pieces[] = {1, 5, 8192, 100000};
// Output beyond this is not worth the time: a small input can stand for
// a huge stream.
constexpr size_t MAXOUT = size_t(4) << 20;

enum Codec { GZIP, ZLIB, DEFLATE, BZIP2, XZ, ZSTD, ISAL };

struct Stream {
    void *stm;
    const StmOps *ops;
    Codec codec;
    ~Stream() {
        if (!stm) return;
        if (codec == BZIP2)
            Bzip2_Close(stm);
        else if (codec == ZSTD)
            Zstd_Close(stm);
        else if (codec == XZ)
            Xz_Close(stm);
        else if (codec == ISAL)
            Isal_Close(stm);
        else
            Zlib_Close(stm);
    }
};

int ZlibFormat(Codec c) {
    return c == GZIP ? ZFMT_GZIP : c == ZLIB ? ZFMT_ZLIB : ZFMT_DEFLATE;
}

Stream OpenReader(Codec c, Trickle *in, uint64_t bufsiz, bool small) {
    switch (c) {
    case BZIP2: {
        Bzip2DecompressOpts o{bufsiz, small, 0};
        return {Bzip2_OpenDecompress(in, &trickleOps, &o), Bzip2_NcStmOps, c};
    }
    case XZ: {
        XzDecompressOpts o{uint64_t(64) << 20, 0, small, bufsiz, small ? 2u : 0u};
        return {Xz_OpenDecompress(in, &trickleOps, &o), Xz_NcStmOps, c};
    }
    case ZSTD: {
        ZstdDecompressOpts o{bufsiz};
        return {Zstd_OpenDecompress(in, &trickleOps, &o), Zstd_NcStmOps, c};
    }
    case ISAL:
        return {Isal_InflateOpen(in, &trickleOps, bufsiz), Isal_NcStmOps, c};
    default: {
        ZlibInflateOpts o{15, ZlibFormat(c), bufsiz};
        return {Zlib_InflateOpen(in, &trickleOps, &o), Zlib_NcStmOps, c};
    }
    }
}

Stream OpenWriter(Codec c, std::vector<uint8_t> *out, uint64_t bufsiz) {
    switch (c) {
    case BZIP2: {
        Bzip2CompressOpts o{1, 0, bufsiz, 0};
        return {Bzip2_OpenCompress(out, &vectorOps, &o), Bzip2_NcStmOps, c};
    }
    case XZ: {
        XzCompressOpts o{0, 0, 1, bufsiz};
        return {Xz_OpenCompress(out, &vectorOps, &o), Xz_NcStmOps, c};
    }
    case ZSTD: {
        ZstdCompressOpts o{1, bufsiz};
        return {Zstd_OpenCompress(out, &vectorOps, &o), Zstd_NcStmOps, c};
    }
    default: {
        ZlibDeflateOpts o{1, 15, ZlibFormat(c), bufsiz};
        return {Zlib_DeflateOpen(out, &vectorOps, &o), Zlib_NcStmOps, c};
    }
    }
}

// Reads the whole stream in pieces (up to MAXOUT bytes); false when the
// reader failed.
bool ReadAll(Stream &s, size_t piece, std::vector<uint8_t> &got) {
    static uint8_t buf[100000];
    for (;;) {
        int64_t r = s.ops->Read(s.stm, buf, piece);
        if (r < 0) return false;
        if (size_t(r) > piece) __builtin_trap();
        if (r == 0) {
            // The end stays the end.
            if (s.ops->Read(s.stm, buf, piece) > 0) __builtin_trap();
            return true;
        }
        got.insert(got.end(), buf, buf + r);
        if (got.size() > MAXOUT) return true;
    }
}

// The ISA-L reader over the same input, against what zlib made of it.
void CompareIsal(const uint8_t *data, size_t size, size_t step, size_t piece, uint64_t bufsiz,
                 bool zlibSound, const std::vector<uint8_t> &ref) {
    Trickle in{data, size, 0, step};
    Stream s = OpenReader(ISAL, &in, bufsiz, false);
    if (!s.stm) __builtin_trap();
    std::vector<uint8_t> got;
    bool sound = ReadAll(s, piece, got);
    if (ref.size() > MAXOUT || got.size() > MAXOUT) {
        // Both cut short: only a common prefix to compare.
        size_t common = std::min(got.size(), ref.size());
        if (zlibSound && sound && common && std::memcmp(got.data(), ref.data(), common) != 0)
            __builtin_trap();
        return;
    }
    if (sound != zlibSound) __builtin_trap();
    if (sound && (got.size() != ref.size() ||
                  (!got.empty() && std::memcmp(got.data(), ref.data(), got.size()) != 0)))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    auto codec = Codec((data[0] & 7) % 6);
    size_t step = steps[(data[0] >> 3) & 7];
    size_t piece = pieces[data[0] >> 6];
    bool roundTrip = data[1] & 0x80, small = data[1] & 1;
    uint64_t bufsiz = (data[1] & 0x40) ? 0 : uint64_t(data[1] & 0x3F) + 1;
    data += 2;
    size -= 2;

    if (!roundTrip) {
        Trickle in{data, size, 0, step};
        Stream s = OpenReader(codec, &in, bufsiz, small);
        if (!s.stm) return 0;
        std::vector<uint8_t> got;
        bool sound = ReadAll(s, piece, got);
        if (codec == GZIP) CompareIsal(data, size, step, piece, bufsiz, sound, got);
        return 0;
    }

    std::vector<uint8_t> packed;
    {
        Stream w = OpenWriter(codec, &packed, bufsiz);
        if (!w.stm) __builtin_trap();
        for (size_t pos = 0; pos < size;) {
            size_t n = std::min(size - pos, piece);
            if (w.ops->Write(w.stm, data + pos, n) != int64_t(n)) __builtin_trap();
            pos += n;
        }
        if (w.ops->Finish(w.stm) != 0) __builtin_trap();
    }
    Trickle in{packed.data(), packed.size(), 0, step};
    Stream r = OpenReader(codec, &in, bufsiz, false);
    if (!r.stm) __builtin_trap();
    std::vector<uint8_t> got;
    if (!ReadAll(r, piece, got)) __builtin_trap();
    if (got.size() != size || (size && std::memcmp(got.data(), data, size) != 0)) __builtin_trap();
    if (codec == GZIP) CompareIsal(packed.data(), packed.size(), step, piece, bufsiz, true, got);
    return 0;
}
