// Allocator interface shared by every buffer-owning object of the library,
// with its two allocators: the standard heap and a bump arena (`Bgpbuf`)
// that serves the per-record and per-message buffers without touching the
// heap, falling back to it for blocks that do not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// An allocator: a table of two operations on an opaque state `allocp`.
// Alloc with `oldp` null allocates; otherwise it resizes `oldp`, keeping
// its contents up to the smaller size. On failure it returns null and a
// block passed in `oldp` stays valid. Free of null does nothing.
struct MemOps {
    void *(*Alloc)(void *allocp, size_t size, void *oldp);
    void (*Free)(void *allocp, void *p);
};

// Standard heap; `allocp` is ignored. A null MemOps pointer means this one.
extern const MemOps *const Mem_StdOps;
// Arena allocation inside the `Bgpbuf` passed as `allocp`.
extern const MemOps *const Mem_BgpBufOps;

// The arena: `size` bytes of storage in `base`, directly after the two
// fields. Blocks are laid back to back from the start of `base` up to
// `pos`; each is a 32-bit header (length including the header, a multiple
// of 4, bit 0 set while in use) followed by its payload.
struct Bgpbuf {
    size_t size;
    size_t pos;
    alignas(8) unsigned char base[];
};

// Bytes of storage needed for an arena of `capacity` bytes.
constexpr size_t Mem_BgpBufBytes(size_t capacity) {
    return offsetof(Bgpbuf, base) + capacity;
}

// Prepares an empty arena in `storage` (suitably aligned, `bytes` long) and
// returns it; the capacity is whatever follows the two fields.
inline Bgpbuf *Mem_InitBgpBuf(void *storage, size_t bytes) {
    auto *buf = static_cast<Bgpbuf *>(storage);
    buf->size = bytes - offsetof(Bgpbuf, base);
    buf->pos = 0;
    return buf;
}

// An arena of fixed capacity with its storage, for static or member use:
//     static BgpbufStorage<262144> arena;  ... arena.get() ...
template <size_t N> class BgpbufStorage {
public:
    BgpbufStorage() { Mem_InitBgpBuf(raw_, sizeof(raw_)); }
    BgpbufStorage(const BgpbufStorage &) = delete;
    BgpbufStorage &operator=(const BgpbufStorage &) = delete;

    Bgpbuf *get() { return std::launder(reinterpret_cast<Bgpbuf *>(raw_)); }

private:
    alignas(Bgpbuf) unsigned char raw_[Mem_BgpBufBytes(N)];
};

// Resolves a possibly null table to the table to call.
inline const MemOps *Mem_Ops(const MemOps *ops) {
    return ops ? ops : Mem_StdOps;
}
