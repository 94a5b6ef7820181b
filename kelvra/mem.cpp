// The standard-heap allocator and the arena allocator.
//
// Arena layout: blocks lie back to back in `base` from offset 0 to `pos`,
// each a 32-bit header (length with header, multiple of 4, bit 0 = in use)
// and its payload. New blocks are only ever cut at the top; a block freed
// below the top merges with free neighbours and is reclaimed once every
// block above it is free, at which point `pos` drops below it. Growing or
// shrinking the top block happens in place. Requests that do not fit go to
// the heap, and pointers outside the storage are recognised as heap blocks.
#include "kelvra/mem.h"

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

void *newBlock(Bgpbuf *buf, size_t size) {
    size_t need = blockLength(size);
    if (need == 0 || need > buf->size - buf->pos) return malloc(size);
    size_t off = buf->pos;
    setHeader(buf, off, uint32_t(need) | IN_USE);
    buf->pos += need;
    return buf->base + off + HDR;
}

void releaseBlock(Bgpbuf *buf, void *p) {
    size_t off = blockOffset(buf, p);
    size_t len = header(buf, off) & LEN_MASK;

    size_t next = off + len;
    if (next < buf->pos) {
        uint32_t h = header(buf, next);
        if (!(h & IN_USE)) len += h & LEN_MASK;
    }
    // Headers carry no back link: find the predecessor from the start.
    size_t prev = SIZE_MAX;
    for (size_t o = 0; o < off;) {
        size_t l = header(buf, o) & LEN_MASK;
        if (l == 0) break; // damaged chain; never loop forever
        if (o + l == off) prev = o;
        o += l;
    }
    if (prev != SIZE_MAX && !(header(buf, prev) & IN_USE)) {
        len += off - prev;
        off = prev;
    }
    if (off + len == buf->pos) {
        buf->pos = off;
    } else {
        setHeader(buf, off, uint32_t(len));
    }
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
    void *p = newBlock(buf, size);
    if (!p) return nullptr;
    memcpy(p, oldp, len - HDR);
    releaseBlock(buf, oldp);
    return p;
}

void arenaFree(void *allocp, void *p) {
    auto *buf = static_cast<Bgpbuf *>(allocp);
    if (!inArena(buf, p)) {
        free(p);
        return;
    }
    releaseBlock(buf, p);
}

constexpr MemOps arenaOps{arenaAlloc, arenaFree};

} // namespace

const MemOps *const Mem_StdOps = &stdOps;
const MemOps *const Mem_BgpBufOps = &arenaOps;
