// Reading a file ahead in parallel chunks: the chunks come in file order
// whatever the threads and the ring, the last one short, then nothing; a
// failing read is the last thing taken.
#include "kelvra/io/chunkfetch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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
    } cases[] = {{0, 333, 3, 2}, {5, 1000, 1, 4}, {1, 10006, 2, 3}, {0, 20000, 2, 2}};
    for (const auto &c : cases) {
        Chunkfetch fetch(fd, c.offset, c.chunk, 7, c.threads, c.slots);
        ASSERT_TRUE(fetch.ok());
        fx::Bytes got;
        Rawbytes buf;
        int64_t n;
        while ((n = fetch.Take(buf)) == int64_t(c.chunk))
            got.insert(got.end(), buf.begin() + 7, buf.begin() + 7 + n);
        ASSERT_GE(n, 0);
        got.insert(got.end(), buf.begin() + 7, buf.begin() + 7 + n);
        EXPECT_EQ(fetch.Take(buf), 0) << c.chunk;
        EXPECT_TRUE(got == fx::Bytes(data.begin() + long(c.offset), data.end())) << c.chunk;
    }
    close(fd);
}

TEST(Chunkfetch, AFailingReadEndsTheChunks) {
    const int fd = open(fx::tempDir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    Chunkfetch fetch(fd, 0, 4096, 0, 2, 4);
    Rawbytes buf;
    EXPECT_EQ(fetch.Take(buf), -1);
    EXPECT_EQ(fetch.err(), EISDIR);
    EXPECT_EQ(fetch.Take(buf), 0);
    close(fd);
}

} // namespace
