#include "kelvra/sys/filemap.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "fixture.h"
#include "run.h"

namespace {

// A mapping from an offset that is not on a page, with its pages given
// back as a reader goes: every byte reads as in the file, before and after
// the release, and a file that shrinks is seen to end where it ends now.
TEST(Filemap, ReadsTheRangeAndSeesTheFileShrink) {
    fx::Bytes data(3 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 4096);
    const std::string path = fx::tempDir() + "/mapped";
    fx::writeFile(path, data);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    constexpr size_t from = 1000;
    Filemap map(fd, from, data.size() - from);
    ASSERT_TRUE(map.ok());
    ASSERT_EQ(map.size(), data.size() - from);
    EXPECT_EQ(map.Populate(0, map.size()), map.size());
    EXPECT_EQ(0, std::memcmp(map.data(), data.data() + from, map.size()));
    map.ReleaseTo(map.size() / 2);
    map.ReleaseTo(map.size());
    EXPECT_EQ(0, std::memcmp(map.data(), data.data() + from, map.size()));

    ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
    EXPECT_EQ(map.Populate(4096, map.size()), (1u << 20) - from);
    EXPECT_EQ(map.Populate(2 << 20, map.size()), size_t(2 << 20));
    close(fd);

    EXPECT_FALSE(Filemap(fd, 0, 0).ok());
}

} // namespace
