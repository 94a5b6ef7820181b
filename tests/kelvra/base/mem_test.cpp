#include "kelvra/base/mem.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

// Impossible sizes must come back as null, also under AddressSanitizer.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

// Test arena with accessors for what the allocator promises about layout.
template <size_t N> struct Arena {
    BgpbufStorage<N> store;
    Bgpbuf *buf = store.get();

    void *alloc(size_t size, void *old = nullptr) { return Mem_BgpBufOps->Alloc(buf, size, old); }
    void release(void *p) { Mem_BgpBufOps->Free(buf, p); }
    bool inside(const void *p) const {
        auto a = reinterpret_cast<uintptr_t>(p), lo = reinterpret_cast<uintptr_t>(buf->base);
        return a >= lo && a < lo + buf->size;
    }
    size_t offset(const void *p) const {
        return size_t(static_cast<const unsigned char *>(p) - buf->base);
    }
    uint32_t headerOf(const void *p) const {
        uint32_t h;
        memcpy(&h, static_cast<const unsigned char *>(p) - 4, 4);
        return h;
    }
};

TEST(MemStdOps, AllocResizeFree) {
    auto *p = static_cast<char *>(Mem_StdOps->Alloc(nullptr, 4, nullptr));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abc", 4);
    p = static_cast<char *>(Mem_StdOps->Alloc(nullptr, 4096, p));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    Mem_StdOps->Free(nullptr, p);
    Mem_StdOps->Free(nullptr, nullptr);
    EXPECT_EQ(Mem_Ops(nullptr), Mem_StdOps);
}

TEST(MemBgpBuf, BlocksAreHeaderedAndRoundedToFour) {
    struct Case {
        size_t size, blockLen;
    } cases[] = {{0, 4}, {1, 8}, {4, 8}, {5, 12}, {12, 16}, {13, 20}};
    for (const auto &c : cases) {
        Arena<64> a;
        void *p = a.alloc(c.size);
        ASSERT_TRUE(a.inside(p)) << c.size;
        EXPECT_EQ(a.offset(p), 4u) << c.size;
        EXPECT_EQ(a.headerOf(p), c.blockLen | 1) << c.size;
        EXPECT_EQ(a.buf->pos, c.blockLen) << c.size;
    }
}

TEST(MemBgpBuf, FallsBackToHeapWhenFull) {
    Arena<16> a;
    void *first = a.alloc(12); // block of exactly 16
    void *second = a.alloc(1);
    EXPECT_TRUE(a.inside(first));
    EXPECT_FALSE(a.inside(second));
    EXPECT_EQ(a.buf->pos, 16u);
    a.release(second); // goes to free(); ASan would flag a wrong route
    a.release(first);
    EXPECT_EQ(a.buf->pos, 0u);
    a.release(nullptr);
}

TEST(MemBgpBuf, HugeRequestNeverWrapsTheHeader) {
    Arena<64> a;
    // A size whose block length does not fit in 32 bits must not be cut
    // from the arena with a truncated header; it goes to malloc (and fails).
    void *p = a.alloc(SIZE_MAX - 2);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(a.buf->pos, 0u);
}

TEST(MemBgpBuf, ReleaseOrderReclaimsOnlyFromTheTop) {
    Arena<64> a;
    void *lower = a.alloc(8);
    void *upper = a.alloc(8);
    ASSERT_EQ(a.buf->pos, 24u);
    a.release(lower);
    EXPECT_EQ(a.buf->pos, 24u);
    // A free block below the top is not reused: the next block goes on top.
    void *third = a.alloc(4);
    EXPECT_EQ(a.offset(third), 28u);
    a.release(third);
    EXPECT_EQ(a.buf->pos, 24u);
    a.release(upper); // merges with the free lower block and drops to 0
    EXPECT_EQ(a.buf->pos, 0u);
}

TEST(MemBgpBuf, MiddleReleaseMergesBothNeighbours) {
    Arena<128> a;
    void *b0 = a.alloc(4);
    void *b1 = a.alloc(4);
    void *b2 = a.alloc(4);
    void *b3 = a.alloc(4);
    ASSERT_EQ(a.buf->pos, 32u);
    a.release(b0);
    a.release(b2);
    a.release(b1); // joins b0 and b2 into one free run below b3
    EXPECT_EQ(a.headerOf(b0), 24u);
    EXPECT_EQ(a.buf->pos, 32u);
    a.release(b3);
    EXPECT_EQ(a.buf->pos, 0u);
}

// A free block repeats its length in its last word, which lets a release
// skip the walk that finds its lower neighbour. Payload of a block in use
// may hold the same pattern; it must not be taken for a free block.
TEST(MemBgpBuf, PayloadLookingLikeAFreeBlockIsNotMerged) {
    for (bool top : {true, false}) {
        SCOPED_TRACE(top);
        Arena<64> a;
        auto *lower = static_cast<unsigned char *>(a.alloc(12)); // block [0, 16)
        void *mid = a.alloc(4);                                  // block [16, 24)
        void *upper = top ? nullptr : a.alloc(4);
        // Words at offsets 8 and 12: "a free block of 8 bytes ends at 16".
        const uint32_t eight = 8;
        memcpy(lower + 4, &eight, 4);
        memcpy(lower + 8, &eight, 4);
        a.release(mid);
        EXPECT_EQ(a.headerOf(lower), 16u | 1);
        EXPECT_EQ(a.buf->pos, top ? 16u : 32u);
        if (upper) a.release(upper);
        EXPECT_EQ(a.buf->pos, 16u);
        a.release(lower);
        EXPECT_EQ(a.buf->pos, 0u);
    }
}

TEST(MemBgpBuf, TopBlockGrowsAndShrinksInPlace) {
    Arena<64> a;
    void *below = a.alloc(4);
    auto *p = static_cast<char *>(a.alloc(4));
    memcpy(p, "abc", 4);
    ASSERT_EQ(a.buf->pos, 16u);

    EXPECT_EQ(a.alloc(20, p), p);
    EXPECT_EQ(a.headerOf(p), 24u | 1);
    EXPECT_EQ(a.buf->pos, 32u);
    EXPECT_STREQ(p, "abc");

    EXPECT_EQ(a.alloc(1, p), p);
    EXPECT_EQ(a.headerOf(p), 8u | 1);
    EXPECT_EQ(a.buf->pos, 16u);
    EXPECT_STREQ(p, "abc");

    EXPECT_EQ(a.alloc(4, below), below); // shrink below the top keeps its length
    EXPECT_EQ(a.headerOf(below), 8u | 1);
}

TEST(MemBgpBuf, GrowingBelowTheTopMovesAndFreesTheOld) {
    Arena<64> a;
    auto *low = static_cast<char *>(a.alloc(4));
    memcpy(low, "xyz", 4);
    void *high = a.alloc(4);
    auto *moved = static_cast<char *>(a.alloc(16, low));
    ASSERT_NE(moved, low);
    EXPECT_TRUE(a.inside(moved));
    EXPECT_EQ(a.offset(moved), 20u);
    EXPECT_STREQ(moved, "xyz");
    EXPECT_EQ(a.headerOf(low) & 1, 0u); // the old block was released
    a.release(high);
    a.release(moved);
    EXPECT_EQ(a.buf->pos, 0u);
}

TEST(MemBgpBuf, GrowingPastCapacityMovesToTheHeap) {
    Arena<32> a;
    auto *p = static_cast<char *>(a.alloc(8));
    memcpy(p, "1234567", 8);
    auto *q = static_cast<char *>(a.alloc(100, p));
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(a.inside(q));
    EXPECT_STREQ(q, "1234567");
    EXPECT_EQ(a.buf->pos, 0u); // the top block went back to the arena
    // Heap blocks resize through realloc and keep their contents.
    q = static_cast<char *>(a.alloc(5000, q));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "1234567");
    a.release(q);
}

TEST(MemBgpBuf, FailedHeapResizeKeepsTheBlock) {
    Arena<16> a;
    a.alloc(12);
    auto *heap = static_cast<char *>(a.alloc(32));
    ASSERT_FALSE(a.inside(heap));
    memcpy(heap, "kept", 5);
    EXPECT_EQ(a.alloc(SIZE_MAX / 2, heap), nullptr);
    EXPECT_STREQ(heap, "kept");
    a.release(heap);
}

TEST(MemBgpBuf, FailedMoveKeepsTheArenaBlock) {
    Arena<32> a;
    auto *p = static_cast<char *>(a.alloc(4));
    memcpy(p, "old", 4);
    a.alloc(4); // p is no longer the top
    EXPECT_EQ(a.alloc(SIZE_MAX / 2, p), nullptr);
    EXPECT_EQ(a.headerOf(p), 8u | 1);
    EXPECT_STREQ(p, "old");
}

} // namespace
