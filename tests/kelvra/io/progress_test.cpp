// The text of the progress meter's line; the meter on a terminal is tested
// end to end with the programs (tests/tools/mrtsift_progress_test.cpp).
#include <gtest/gtest.h>

#include "kelvra/io/progress.h"

namespace {

TEST(ProgressLine, FieldsForKnownAndUnknownSizes) {
    struct Case {
        const char *name;
        int64_t pos, size;
        uint64_t records;
        double secs;
        int width;
        const char *line;
    } cases[] = {
        // A quarter read in 2 s: 6 s left.
        {"rib.bz2", 1 << 20, 4 << 20, 1000, 2.0, 80,
         "rib.bz2  1.0 MiB of 4.0 MiB   25%  500 rec/s  0:06 left"},
        {"updates.gz", 700, 1000, 10, 7.0, 80,
         "updates.gz  700 B of 1000 B   70%  1 rec/s  0:03 left"},
        // A pipe: neither offset nor size.
        {"-", -1, -1, 300, 1.5, 80, "-  200 rec/s"},
        // An offset without a size (a device): no percentage, no time left.
        {"/dev/stdin", 5 << 20, -1, 9, 3.0, 80, "/dev/stdin  5.0 MiB  3 rec/s"},
        // Read past the size that was seen at the start.
        {"grown.mrt", 2000, 1000, 4, 1.0, 80,
         "grown.mrt  2.0 KiB of 1000 B  100%  4 rec/s  0:00 left"},
        {"big.mrt", 1, 3723, 1, 1.0, 80, "big.mrt  1 B of 3.6 KiB    0%  1 rec/s  1:02:02 left"},
        // Nothing read yet.
        {"a", 0, 10, 0, 0.0, 80, "a  0 B of 10 B    0%  0 rec/s"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Progress_Line(c.name, c.pos, c.size, c.records, c.secs, c.width), c.line)
            << c.name;
}

TEST(ProgressLine, LongNamesKeepTheirEndAndTheLineFitsTheWidth) {
    std::string line = Progress_Line("/data/archive/2024/10/rrc01.updates.20241001.0055.gz",
                                     1 << 20, 2 << 20, 100, 1.0, 60);
    EXPECT_EQ(line.size(), 59u); // the last column stays free
    EXPECT_EQ(line.rfind("...", 0), 0u);
    EXPECT_TRUE(line.ends_with(".0055.gz  1.0 MiB of 2.0 MiB   50%  100 rec/s  0:01 left")) << line;
    // A terminal too narrow for the name shows what fits of the figures.
    EXPECT_EQ(Progress_Line("rib.bz2", 1 << 20, 4 << 20, 1000, 2.0, 12), "  1.0 MiB o");
}

} // namespace
