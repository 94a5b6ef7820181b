// Reading a file ahead in parallel chunks: the chunks come in file order
// whatever the threads reading ahead and the ring, the last one short, then
// nothing, each with its reader's scan; a failing read is the last thing
// taken.
#include "kelvra/io/chunkfetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "run.h"

namespace {

TEST(Chunkfetch, ChunksComeInFileOrderThenTheEnd) {
    fx::Bytes data(10007);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 251);
    const std::string path = fx::tempDir() + "/chunks";
    fx::writeFile(path, data);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Case {
        uint64_t offset;
        size_t chunk;
        unsigned threads, slots;
    } cases[] = {{0, 333, 3, 2}, {5, 1000, 0, 4}, {1, 10006, 2, 3}, {0, 20000, 2, 1}};
    for (const auto &c : cases) {
        Chunkfetch fetch(fd, c.offset, c.chunk, 7, c.slots);
        std::atomic<bool> over{false};
        std::vector<std::thread> helpers;
        for (unsigned t = 0; t < c.threads; t++)
            helpers.emplace_back([&] {
                while (!over) fetch.Ahead();
            });
        fx::Bytes got;
        Rawbytes buf;
        int64_t n;
        while ((n = fetch.Take(buf)) == int64_t(c.chunk))
            got.insert(got.end(), buf.begin() + 7, buf.begin() + 7 + n);
        ASSERT_GE(n, 0);
        got.insert(got.end(), buf.begin() + 7, buf.begin() + 7 + n);
        EXPECT_EQ(fetch.Take(buf), 0) << c.chunk;
        fetch.Stop();
        over = true;
        for (auto &t : helpers) t.join();
        EXPECT_TRUE(got == fx::Bytes(data.begin() + long(c.offset), data.end())) << c.chunk;
    }
    close(fd);
}

// A chunk read ahead comes with what the scan of its reader found; one the
// consumer reads itself is not scanned.
TEST(Chunkfetch, AScanOfAChunkReadAheadComesWithIt) {
    fx::Bytes data(2500);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i / 1000 + 1);
    const std::string path = fx::tempDir() + "/scanned";
    fx::writeFile(path, data);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Chunkfetch fetch(fd, 0, 1000, 7, 4, [](const uint8_t *p, size_t n, Chunkscan *scan) {
        *scan = Chunkscan{p[0], n, 1};
    });
    EXPECT_TRUE(fetch.Ahead());
    Rawbytes buf;
    Chunkscan scan;
    ASSERT_EQ(fetch.Take(buf, &scan), 1000);
    EXPECT_EQ(scan.from, 1u);
    EXPECT_EQ(scan.to, 1000u);
    ASSERT_EQ(fetch.Take(buf, &scan), 1000);
    EXPECT_EQ(scan.from, SIZE_MAX);
    EXPECT_TRUE(fetch.Ahead());
    ASSERT_EQ(fetch.Take(buf, &scan), 500);
    EXPECT_EQ(scan.from, 3u);
    EXPECT_EQ(scan.to, 500u);
    EXPECT_EQ(fetch.Take(buf, &scan), 0);
    fetch.Stop();
    close(fd);
}

TEST(Chunkfetch, AFailingReadEndsTheChunks) {
    const int fd = open(fx::tempDir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    Chunkfetch fetch(fd, 0, 4096, 0, 4);
    Rawbytes buf;
    EXPECT_TRUE(fetch.Ahead());
    EXPECT_EQ(fetch.Take(buf), -1);
    EXPECT_EQ(fetch.err(), EISDIR);
    EXPECT_EQ(fetch.Take(buf), 0);
    close(fd);
}

} // namespace
