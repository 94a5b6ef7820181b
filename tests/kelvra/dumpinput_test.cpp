// Dump inputs: the reason and offset of a read that fails in the middle of
// an input.
#include "kelvra/dumpinput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "fixture.h"
#include "run.h"

namespace {

TEST(Dumpinput, ReadFailureInTheMiddleKeepsTheSystemsReasonAndOffset) {
    std::string dir = fx::tempDir();
    std::string path = dir + "/d.mrt";
    fx::writeFile(path, fx::Bytes(20000, 0x5a));
    // The input takes the lowest free descriptor; swapping a directory in
    // under it makes the next read fail as a failing disk would.
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);

    Stmrdbuf rb;
    Dumpinput in;
    char why[160];
    ASSERT_EQ(Dumpinput_Open(path.c_str(), &rb, &in, why, sizeof(why)), 0);
    char buf[STM_RDBUFSIZ];
    EXPECT_EQ(in.ops->Read(in.streamp, buf, sizeof(buf)), int64_t(sizeof(buf)));
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(d, 0);
    ASSERT_EQ(dup2(d, probe), probe);
    close(d);
    EXPECT_EQ(in.ops->Read(in.streamp, buf, sizeof(buf)), -1);
    EXPECT_EQ(Dumpinput_Fault(&in, why, sizeof(why)), sizeof(buf));
    EXPECT_STREQ(why, "Is a directory");
    Dumpinput_Close(&in);
}

} // namespace
