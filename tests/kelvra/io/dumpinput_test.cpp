// Dump inputs: the reason and offset of a read that fails in the middle of
// an input, and the same reading whatever the number of jobs.
#include "kelvra/io/dumpinput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "codec_cases.h"
#include "compress.h"
#include "fixture.h"
#include "run.h"

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CodecTest);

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

// A time window keeps the records with FROM <= t < UNTIL, microseconds of
// the extended-time types included, across the window's own buffer (the
// long record), plain and compressed; a header cut by the end of the data
// is passed on for the reader to report.
TEST(Dumpinput, WindowKeepsTheRecordsOfItsTimes) {
    auto body = [](size_t n) { return fx::Bytes(n, 0x77); };
    const fx::Bytes a = fx::mrtRecord(99, 16, 4, body(100));
    const fx::Bytes b = fx::mrtRecordEt(100, 499999, 17, 4, body(50));
    const fx::Bytes c = fx::mrtRecordEt(100, 500000, 17, 4, body(50));
    const fx::Bytes d = fx::mrtRecord(150, 16, 4, body(150000));
    const fx::Bytes e = fx::mrtRecord(200, 16, 4, body(10));
    const fx::Bytes f = fx::mrtRecord(199, 16, 4, body(0));
    const fx::Bytes cut = {0, 0, 0, 150, 0};
    fx::Bytes all, want;
    for (const fx::Bytes *r : {&a, &b, &c, &d, &e, &f, &cut})
        all.insert(all.end(), r->begin(), r->end());
    for (const fx::Bytes *r : {&c, &d, &f, &cut}) want.insert(want.end(), r->begin(), r->end());

    const std::string dir = fx::tempDir();
    for (const auto &[name, data] :
         {std::pair{dir + "/w.mrt", all}, std::pair{dir + "/w.gz", fx::gzip(all)}}) {
        SCOPED_TRACE(name);
        fx::writeFile(name, data);
        Dumpinput_SetWindow(name.c_str(), Dumpwindow{100, 500000, 200, 0});
        Stmrdbuf rb;
        Dumpinput in;
        char why[160];
        ASSERT_EQ(Dumpinput_Open(name.c_str(), &rb, &in, why, sizeof(why)), 0);
        fx::Bytes got;
        char buf[5000]; // smaller than a record: pieces end anywhere
        for (int64_t n; (n = in.ops->Read(in.streamp, buf, sizeof(buf))) > 0;)
            got.insert(got.end(), buf, buf + n);
        Dumpinput_Close(&in);
        EXPECT_TRUE(got == want);
    }
}

} // namespace

namespace {

struct Reading {
    fx::Bytes out;
    int64_t last = 0;
    std::string why;
    uint64_t at = 0;
};

Reading readWithJobs(const std::string &path, unsigned jobs, size_t ask) {
    Dumpinput_SetJobs(jobs);
    Reading r;
    Stmrdbuf rb;
    Dumpinput in;
    char why[160];
    EXPECT_EQ(Dumpinput_Open(path.c_str(), &rb, &in, why, sizeof(why)), 0) << why;
    std::vector<uint8_t> buf(ask);
    while ((r.last = in.ops->Read(in.streamp, buf.data(), ask)) > 0)
        r.out.insert(r.out.end(), buf.begin(), buf.begin() + r.last);
    if (r.last < 0) {
        r.at = Dumpinput_Fault(&in, why, sizeof(why));
        r.why = why;
    }
    Dumpinput_Close(&in);
    Dumpinput_SetJobs(1);
    return r;
}

// Every decompressor, sound or damaged, read with one job and with
// several: the same bytes, the same end, the same reason at the same
// offset.
TEST(DumpinputThreaded, JobsChangeNothingButTheThreads) {
    fx::Bytes data = codec::payload(1500000, 21);
    struct Packed {
        const char *name;
        fx::Bytes bytes;
    };
    std::vector<Packed> packs = {
        {"d.gz", fx::gzip(data)},
        {"d.bz2", fx::viaTool("bzip2 -1", data)},
        {"d.xz", fx::viaTool("xz -T3 --block-size=300KiB", data)},
        {"d1.xz", fx::xz(data)},
        {"d.zst", fx::zstd(data)},
        {"noext", fx::viaTool("bzip2 -2", data)},
    };
    std::string dir = fx::tempDir();
    for (const auto &p : packs) {
        ASSERT_FALSE(p.bytes.empty()) << p.name;
        const fx::Bytes &z = p.bytes;
        fx::Bytes flipped = z, cut(z.begin(), z.begin() + std::ptrdiff_t(z.size() * 2 / 3));
        flipped[z.size() / 2] ^= 0x20;
        fx::Bytes garbage = fx::concat({z, fx::Bytes(100, 'g')});
        for (const auto &[tag, bytes] :
             {std::pair{"sound", z}, {"flipped", flipped}, {"cut", cut}, {"garbage", garbage}}) {
            SCOPED_TRACE(std::string(p.name) + " " + tag);
            std::string path = dir + "/" + tag + "-" + p.name;
            fx::writeFile(path, bytes);
            Reading one = readWithJobs(path, 1, 8192);
            for (unsigned jobs : {2u, 6u}) {
                Reading many = readWithJobs(path, jobs, jobs == 2 ? 777 : 65536);
                EXPECT_EQ(one.last, many.last) << jobs;
                EXPECT_EQ(one.why, many.why) << jobs;
                EXPECT_EQ(one.at, many.at) << jobs;
                EXPECT_TRUE(one.out == many.out) << jobs;
            }
            if (tag == std::string("sound")) {
                EXPECT_EQ(one.last, 0);
                EXPECT_TRUE(one.out == data);
            } else {
                EXPECT_EQ(one.last, -1);
            }
        }
    }
}

// Closing an input whose thread waits on a pipe that neither ends nor
// brings data must not wait for the writer.
TEST(DumpinputThreaded, ClosingWhileTheThreadWaitsOnAPipe) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fx::Bytes z = fx::gzip(codec::payload(100000, 2));
    z.resize(z.size() / 2); // the rest never comes
    ASSERT_EQ(write(p[1], z.data(), z.size()), ssize_t(z.size()));
    int saved = dup(0);
    ASSERT_EQ(dup2(p[0], 0), 0);
    Dumpinput_SetJobs(4);
    Stmrdbuf rb;
    Dumpinput in;
    char why[160];
    ASSERT_EQ(Dumpinput_Open("-", &rb, &in, why, sizeof(why)), 0);
    char buf[4096];
    EXPECT_EQ(in.ops->Read(in.streamp, buf, sizeof(buf)), int64_t(sizeof(buf)));
    Dumpinput_Close(&in);
    Dumpinput_SetJobs(1);
    dup2(saved, 0);
    close(saved);
    close(p[0]);
    close(p[1]);
}

} // namespace
