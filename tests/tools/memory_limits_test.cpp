// End-to-end tests of mrtsift under an address-space limit (ulimit -v):
// the default thread count fits the limit, so that it runs to the end
// wherever one thread does; an explicit count that cannot get its memory
// reports it after whole lines and exits 1, never aborts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "compress.h"
#include "fixture.h"
#include "run.h"

namespace {

fx::RunResult limited(int kb, const std::string &jobs, const std::string &input) {
    std::string cmd = "ulimit -v " + std::to_string(kb) + "; exec '" + MRTSIFT_BIN + "'";
    if (!jobs.empty()) cmd += " -j " + jobs;
    return fx::run("/bin/sh", {"-c", cmd + " '" + input + "'"});
}

bool same(const fx::RunResult &a, const fx::RunResult &b) {
    return a.status == b.status && a.out == b.out && a.err == b.err;
}

// What a run that ran out of memory may say: that, or that it went on
// with one thread.
bool onlyMemoryDiagnostics(const std::string &err) {
    std::istringstream s(err);
    bool any = false;
    for (std::string line; std::getline(s, line); any = true) {
        if (line.ends_with(": Memory allocation failure")) continue;
        if (line.starts_with("mrtsift: WARNING: Can't start a thread (")) continue;
        return false;
    }
    return any;
}

TEST(MrtsiftMemoryLimits, DefaultFitsAndExplicitThreadsFailCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than the limits leave";
#endif
    const std::string data = fx::dataDir();
    if (data.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::string dir = fx::tempDir();
    // Plain, and bzip2 in several blocks, which the decompressor's threads
    // take apart.
    const std::string plain = dir + "/rrc01.mrt";
    const auto unzipped =
        fx::run("/bin/sh", {"-c", "exec zcat '" + data + "/rrc01.updates.20241001.0055.gz'"});
    fx::writeFile(plain, fx::Bytes(unzipped.out.begin(), unzipped.out.end()));
    const std::string bz = dir + "/updates.bz2";
    const auto updates =
        fx::run("/bin/sh", {"-c", "exec zcat '" + data + "/updates.20160811.1600.gz'"});
    fx::writeFile(bz, fx::bzip2(fx::Bytes(updates.out.begin(), updates.out.end())));

    for (const std::string &input : {plain, bz}) {
        const auto ref = fx::run(MRTSIFT_BIN, {"-j", "1", input});
        ASSERT_EQ(ref.status, 0) << ref.err;
        int defaultRuns = 0;
        for (int kb : {20000, 40000, 70000, 100000, 150000}) {
            const std::string what = input + " under " + std::to_string(kb) + " kB";
            if (same(limited(kb, "1", input), ref)) {
                defaultRuns++;
                const auto d = limited(kb, "", input);
                EXPECT_EQ(d.err, ref.err) << what;
                EXPECT_TRUE(d.out == ref.out) << what;
                EXPECT_EQ(d.status, 0) << what;
            }
            const auto eight = limited(kb, "8", input);
            if (eight.status == 0) {
                EXPECT_TRUE(eight.out == ref.out) << what;
                continue;
            }
            EXPECT_EQ(eight.status, 1) << what << ": " << eight.err;
            EXPECT_TRUE(onlyMemoryDiagnostics(eight.err)) << what << ": " << eight.err;
            EXPECT_TRUE(eight.out == ref.out.substr(0, eight.out.size())) << what;
            if (!eight.out.empty()) {
                EXPECT_EQ(eight.out.back(), '\n') << what;
            }
        }
        // Where one thread never runs to the end, the test proves nothing.
        EXPECT_GE(defaultRuns, 4) << input;
    }
}

} // namespace
