// The default thread count: one thread for what is too small to pay for
// more, more as the inputs' work grows (by size and by compression, known
// by extension), at most Com_DefaultJobs(); the most for a pipe.
#include "kelvra/sift/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "run.h"

namespace {

std::string sparseFile(const std::string &name, off_t size) {
    const std::string path = fx::tempDir() + "/" + name;
    fx::writeFile(path, fx::Bytes{});
    EXPECT_EQ(truncate(path.c_str(), size), 0);
    return path;
}

TEST(Jobs, DefaultFollowsTheInputsWork) {
    const unsigned most = Com_DefaultJobs();
    const std::string fifo = fx::tempDir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> paths;
        unsigned want;
    } cases[] = {
        {{sparseFile("update.mrt", 100000)}, 1},
        {{sparseFile("updates.gz", 300000)}, 1},
        {{sparseFile("bview.gz", 1200000)}, 3}, // 15 ms of inflating and decoding
        {{sparseFile("rib.bz2", 1000000)}, 8},
        {{sparseFile("rib.mrt", 200000000)}, 8},
        {{sparseFile("a.gz", 400000), sparseFile("b.gz", 400000)}, 2},
        {{fx::tempDir() + "/missing"}, 1},
        {{sparseFile("c.gz", 100), fifo}, most},
    };
    for (const auto &c : cases) {
        std::vector<char *> names;
        for (const auto &p : c.paths) names.push_back(const_cast<char *>(p.c_str()));
        const unsigned want = most < 2 ? 1 : std::min(c.want, most);
        EXPECT_EQ(Com_InputJobs(names.data(), int(names.size())), want) << c.paths[0];
    }
}

} // namespace
