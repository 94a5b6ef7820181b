// Reading through the read-ahead thread: the inner stream's bytes in order,
// then its end or its fault, however far the stream runs past the ring and
// however the reader and the inner stream cut their reads; a reader that
// waits is always woken, at the start, in the middle and at the end.
#include "kelvra/io/readahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct Source {
    const std::vector<uint8_t> *data;
    size_t pos = 0;
    size_t step;  // at most this much a call
    int64_t last; // after the bytes: 0 the end, -1 a fault
};

int64_t SourceRead(void *stm, void *buf, size_t n) {
    auto *s = static_cast<Source *>(stm);
    const size_t k = std::min({n, s->step, s->data->size() - s->pos});
    if (k == 0) return s->last;
    std::memcpy(buf, s->data->data() + s->pos, k);
    s->pos += k;
    return int64_t(k);
}

void SourceWhy(void *, char *why, size_t whySize) {
    std::snprintf(why, whySize, "source failed");
}

constexpr StmOps sourceOps{SourceRead, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(Readahead, DeliversTheBytesThenTheEndOrFault) {
    struct Case {
        size_t size, step, readSize;
        int64_t last;
        bool eager;
    } cases[] = {
        {0, 8192, 4096, 0, false},          // nothing at all
        {1000, 8192, 100000, 0, false},     // inside the first buffer
        {300000, 5000, 65536, 0, false},    // a few buffers
        {300000, 8192, 1 << 20, -1, false}, // a fault after a few
        {3000007, 8192, 524288, 0, false},  // many times the ring
        {3000007, 7777, 3333, -1, false},   // the same, cut otherwise, with a fault
        {3000007, 8192, 524288, 0, true},   // woken for every piece
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " step " << c.step << " read "
                                        << c.readSize << " eager " << c.eager);
        std::vector<uint8_t> data(c.size);
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + i / 509);
        Source src{&data, 0, c.step, c.last};
        void *a = Readahead_Open(&src, &sourceOps, nullptr, SourceWhy, c.eager);
        ASSERT_NE(a, nullptr);
        std::vector<uint8_t> got, buf(c.readSize);
        int64_t r;
        while ((r = Readahead_Read(a, buf.data(), buf.size())) > 0)
            got.insert(got.end(), buf.begin(), buf.begin() + r);
        EXPECT_EQ(r, c.last);
        if (c.last < 0) {
            EXPECT_STREQ(Readahead_Fault(a), "source failed");
        }
        // Once ended, it stays so.
        EXPECT_EQ(Readahead_Read(a, buf.data(), buf.size()), c.last);
        EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
        Readahead_Close(a);
    }
}

} // namespace
