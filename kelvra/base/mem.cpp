// The standard-heap allocator and the arena allocator.
//
// Arena layout: blocks lie back to back in `base` from offset 0 to `pos`,
// each a 32-bit header (length with header, multiple of 4, bit 0 = in use)
// and its payload. New blocks are only ever cut at the top; a block freed
// below the top merges with free neighbours and is reclaimed once every
// block above it is free, at which point `pos` drops below it. A free block
// below the top also repeats its length in its last word, so that a release
// rarely has to walk the chain to learn whether its lower neighbour is
// free. Growing or shrinking the top block happens in place. Requests that do not fit go to
// the heap, and pointers outside the storage are recognised as heap blocks.
#include "kelvra/base/mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void *stdAlloc(void *, size_t size, void *oldp) {
    return realloc(oldp, size);
}
void stdFree(void *, void *p) {
    free(p);
}

constexpr MemOps stdOps{stdAlloc, stdFree};

constexpr uint32_t IN_USE = 1;
constexpr uint32_t LEN_MASK = ~uint32_t(3);
constexpr size_t HDR = sizeof(uint32_t);

uint32_t header(const Bgpbuf *buf, size_t off) {
    uint32_t h;
    memcpy(&h, buf->base + off, sizeof(h));
    return h;
}

void setHeader(Bgpbuf *buf, size_t off, uint32_t h) {
    memcpy(buf->base + off, &h, sizeof(h));
}

// Block length for a payload of `size` bytes; 0 when it does not fit in
// a 32-bit header.
size_t blockLength(size_t size) {
    if (size > UINT32_MAX - HDR - 3) return 0;
    return ((size + 3) & ~size_t(3)) + HDR;
}

bool inArena(const Bgpbuf *buf, const void *p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto lo = reinterpret_cast<uintptr_t>(buf->base);
    return a >= lo && a - lo < buf->size;
}

size_t blockOffset(const Bgpbuf *buf, const void *p) {
    return size_t(static_cast<const unsigned char *>(p) - buf->base) - HDR;
}

inline void *newBlock(Bgpbuf *buf, size_t size) {
    size_t need = blockLength(size);
    if (need == 0 || need > buf->size - buf->pos) return malloc(size);
    size_t off = buf->pos;
    setHeader(buf, off, uint32_t(need) | IN_USE);
    buf->pos += need;
    return buf->base + off + HDR;
}

// The free block that ends at `off`, found by walking the chain from the
// start: its length, or 0.
[[gnu::noinline]] size_t walkToFreeBelow(const Bgpbuf *buf, size_t off) {
    size_t prev = SIZE_MAX;
    for (size_t o = 0; o < off;) {
        size_t l = header(buf, o) & LEN_MASK;
        if (l == 0) break; // damaged chain; never loop forever
        if (o + l == off) prev = o;
        o += l;
    }
    if (prev == SIZE_MAX || (header(buf, prev) & IN_USE)) return 0;
    return off - prev;
}

// Length of the free block that ends at `off`, or 0 when the block there
// is in use (or `off` is the start). Headers carry no back link, but every
// free block below the top ends with a copy of its length (a block of
// header only is its own copy), so a last word that cannot be such a copy
// proves the block in use. Payload that happens to look like one is
// settled by the walk.
inline size_t freeLengthBelow(const Bgpbuf *buf, size_t off) {
    if (off == 0) return 0;
    uint32_t tag = header(buf, off - HDR);
    if ((tag & 3) != 0 || tag < HDR || tag > off || header(buf, off - tag) != tag) [[likely]]
        return 0;
    return walkToFreeBelow(buf, off);
}

[[gnu::noinline]] void releaseBlock(Bgpbuf *buf, void *p) {
    size_t off = blockOffset(buf, p);
    size_t len = header(buf, off) & LEN_MASK;

    size_t next = off + len;
    if (next < buf->pos) {
        uint32_t h = header(buf, next);
        if (!(h & IN_USE)) len += h & LEN_MASK;
    }
    size_t below = freeLengthBelow(buf, off);
    off -= below;
    len += below;
    if (off + len == buf->pos) {
        buf->pos = off;
    } else {
        setHeader(buf, off, uint32_t(len));
        setHeader(buf, off + len - HDR, uint32_t(len));
    }
}

// Moves the arena block `oldp` of length `len` to a new block of `size`.
[[gnu::noinline]] void *moveBlock(Bgpbuf *buf, void *oldp, size_t len, size_t size) {
    void *p = newBlock(buf, size);
    if (!p) return nullptr;
    memcpy(p, oldp, len - HDR);
    releaseBlock(buf, oldp);
    return p;
}

void *arenaAlloc(void *allocp, size_t size, void *oldp) {
    auto *buf = static_cast<Bgpbuf *>(allocp);
    if (!oldp) return newBlock(buf, size);

    // A heap block's length is known only to the heap: when realloc cannot
    // resize it the request fails and the block stays as it was.
    if (!inArena(buf, oldp)) return realloc(oldp, size);

    size_t off = blockOffset(buf, oldp);
    size_t len = header(buf, off) & LEN_MASK;
    size_t need = blockLength(size);
    bool top = off + len == buf->pos;
    if (need != 0 && need <= len) {
        if (top) {
            setHeader(buf, off, uint32_t(need) | IN_USE);
            buf->pos -= len - need;
        }
        return oldp;
    }
    if (need != 0 && top && need - len <= buf->size - buf->pos) {
        setHeader(buf, off, uint32_t(need) | IN_USE);
        buf->pos += need - len;
        return oldp;
    }
    return moveBlock(buf, oldp, len, size);
}

void arenaFree(void *allocp, void *p) {
    auto *buf = static_cast<Bgpbuf *>(allocp);
    if (!inArena(buf, p)) {
        if (p) free(p);
        return;
    }
    // Most releases are of the top block: nothing above it to merge.
    size_t off = blockOffset(buf, p);
    if (off + (header(buf, off) & LEN_MASK) == buf->pos) [[likely]] {
        buf->pos = off - freeLengthBelow(buf, off);
        return;
    }
    releaseBlock(buf, p);
}

constexpr MemOps arenaOps{arenaAlloc, arenaFree};

} // namespace

const MemOps *const Mem_StdOps = &stdOps;
const MemOps *const Mem_BgpBufOps = &arenaOps;
