// The default thread count: one thread for what is too small to pay for
// more, more as the inputs' work grows (by size and by compression, known
// by extension), at most the cores at hand; the most for a pipe.
#include "kelvra/sift/jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kelvra/io/dumpinput.h"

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
        {{sparseFile("c.gz", 100), fifo}, 8},
    };
    for (const auto &c : cases) {
        uint64_t work = 0;
        for (const auto &p : c.paths) {
            const uint64_t cost = Dumpinput_Cost(p.c_str());
            work = cost == UINT64_MAX ? cost : work + cost;
        }
        EXPECT_EQ(Com_JobsFor(work, 8), c.want) << c.paths[0];
        EXPECT_EQ(Com_JobsFor(work, 1), 1u) << c.paths[0];
    }
    // Whatever the machine has, and however busy it is.
    std::vector<char *> names = {const_cast<char *>(fifo.c_str())};
    const unsigned jobs = Com_InputJobs(names.data(), 1);
    EXPECT_GE(jobs, 1u);
    EXPECT_LE(jobs, Com_DefaultJobs());
}

} // namespace
