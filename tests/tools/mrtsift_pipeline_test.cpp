// End-to-end tests of mrtsift -j N: every run with threads must write the
// bytes, the diagnostics and the exit status of the one-thread run, on real
// dumps and on damaged inputs, with batches made tiny (MRTSIFT_BATCH_RECORDS)
// so that every kind of record and fault falls on a batch boundary, and
// with one batch's worker held up (MRTSIFT_STALL_BATCH) so that another
// does it again and the first one's result is dropped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "compress.h"
#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using fx::Bytes;

void setKnob(const char *name, const std::string &value) {
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}

// A non-empty `fetchChunk` reads every plain file ahead in chunks of that
// many bytes ("" as the program chooses); a non-empty `stall` holds up the
// first worker of that batch until a backup has done it.
void setKnobs(const std::string &batchRecords, const std::string &fetchChunk,
              const std::string &stall = "") {
    setKnob("MRTSIFT_BATCH_RECORDS", batchRecords);
    setKnob("MRTSIFT_FETCH_BYTES", fetchChunk.empty() ? "" : "1");
    setKnob("MRTSIFT_FETCH_CHUNK", fetchChunk);
    setKnob("MRTSIFT_STALL_BATCH", stall);
}

fx::RunResult sift(const std::vector<std::string> &args, const std::string &batchRecords = "",
                   const std::string &input = "", const std::string &fetchChunk = "",
                   const std::string &stall = "") {
    setKnobs(batchRecords, fetchChunk, stall);
    auto r = fx::run(MRTSIFT_BIN, args, input, "", "mrtsift");
    setKnobs("", "");
    return r;
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string> &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Thread counts (null: the default, chosen from the input), batch sizes
// (records; "" the normal size), read-ahead chunks and the batch held up
// that every run is compared under.
struct Mode {
    const char *jobs;
    const char *batchRecords;
    const char *fetchChunk = "";
    const char *stall = "";
};
constexpr Mode kModes[] = {
    {"2", "1", "97"}, {"3", "2"},    {"8", "3", "1000"},  {"2", ""},
    {"8", "", "97"},  {nullptr, ""}, {"2", "2", "", "3"}, {"4", "", "1000", "1"}};

std::vector<std::string> withJobs(const char *jobs, const std::vector<std::string> &args) {
    return jobs ? with({"-j", jobs}, args) : args;
}

// Runs `args` at -j 1 and in every mode; all must agree. Returns the
// one-thread run.
fx::RunResult expectSameAsOneThread(const std::vector<std::string> &args, const std::string &what,
                                    const Mode *modes = kModes, size_t nmodes = std::size(kModes),
                                    const std::string &input = "") {
    const auto one = sift(with({"-j", "1"}, args), "", input);
    for (size_t m = 0; m < nmodes; m++) {
        const auto r = sift(withJobs(modes[m].jobs, args), modes[m].batchRecords, input,
                            modes[m].fetchChunk, modes[m].stall);
        const std::string where = what + " -j " + (modes[m].jobs ? modes[m].jobs : "default") +
                                  " batch " + modes[m].batchRecords + " chunk " +
                                  modes[m].fetchChunk + " stall " + modes[m].stall;
        EXPECT_EQ(r.status, one.status) << where;
        EXPECT_EQ(r.err, one.err) << where;
        EXPECT_TRUE(r.out == one.out) << where << ": stdout differs (" << r.out.size() << " vs "
                                      << one.out.size() << " bytes)";
    }
    return one;
}

const std::vector<std::vector<std::string>> kFilters = {
    {},
    {"-aspath", "3356"},
    {"-type", "UPDATE", "-or", "-peer", "65001"},
    {"-subnet", "10.0.0.0/8", "-or", "-communities", "(", "65000:*", "NO_EXPORT", ")"},
};

// --- Real dumps -----------------------------------------------------------------

// The filters run over the large dumps: under the sanitizers, whose runs
// are several times slower, the first two.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kBigFilters = 2;
#else
const size_t kBigFilters = kFilters.size();
#endif

TEST(MrtsiftPipeline, EveryRealDumpWithEveryFilter) {
    const std::string dir = fx::dataDir();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    // Tiny batches only where the dump is small enough for them to be cheap.
    constexpr Mode big[] = {{"2", ""}, {"8", "", "4096"}, {nullptr, ""}, {"3", "", "", "2"}};
    for (const auto &e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".md") continue;
        const bool small = e.file_size() < 500000;
        for (size_t f = 0; f < (small ? kFilters.size() : kBigFilters); f++) {
            const auto &filter = kFilters[f];
            expectSameAsOneThread(with({e.path().string()}, filter), e.path().filename().string(),
                                  small ? kModes : big, small ? std::size(kModes) : std::size(big));
        }
    }
}

TEST(MrtsiftPipeline, SeveralRealDumpsInOneRunAndFromStdin) {
    const std::string dir = fx::dataDir();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    expectSameAsOneThread({dir + "/bird-mrtdump_rib", dir + "/no-such-dump",
                           dir + "/updates.20161101.0000.bz2",
                           dir + "/rib6.20151101.0600_firstMB.bz2", dir + "/quagga_bgp"},
                          "several");
    // Every worker runs the compiled community lists at once.
    expectSameAsOneThread({dir + "/updates.20160811.1600.gz", "-all-communities", "(", "*:100",
                           "3356:*", ")", "-or", "-all-communities", "(", "13030:51904", ")"},
                          "all communities");
    // A directory fails to read at the system layer, which ends the run after
    // the output of the inputs before it.
    expectSameAsOneThread({dir + "/updates.20161101.0000.bz2", fx::tempDir(), dir + "/quagga_bgp"},
                          "directory");
    expectSameAsOneThread({"-", "-aspath", "65000"}, "stdin", kModes, std::size(kModes),
                          fx::readFile(dir + "/openbgpd_rib_table-v2"));
}

// -o and --dump-bytecode: the file written and the listing are those of one
// thread.
TEST(MrtsiftPipeline, OutputFileAndListing) {
    const std::string dir = fx::dataDir();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::string tmp = fx::tempDir();
    const std::string dump = dir + "/updates.20160811.1600.gz";
    const auto one = sift({"-j", "1", "-o", tmp + "/one", dump});
    const auto many = sift({"-j", "8", "-o", tmp + "/many", dump}, "5");
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.out, "");
    EXPECT_TRUE(fx::readFile(tmp + "/one") == fx::readFile(tmp + "/many"));
    EXPECT_GT(fx::readFile(tmp + "/one").size(), 100000u);
    // A full disk ends the run with the system's message.
    expectSameAsOneThread({"-o", "/dev/full", dump}, "full disk");
    // The listing names addresses, which differ from run to run.
    const std::vector<std::string> args = {"--dump-bytecode", dump,  "-aspath",
                                           "^3356",           "-or", "-loops"};
    const auto listing = sift(with({"-j", "1"}, args));
    const auto threaded = sift(with({"-j", "8"}, args), "7");
    EXPECT_EQ(fx::programOf(threaded.err), fx::programOf(listing.err));
    EXPECT_FALSE(fx::programOf(listing.err).empty());
    EXPECT_TRUE(threaded.out == listing.out);
    EXPECT_EQ(threaded.status, listing.status);
}

// A reader that goes on while nobody reads ends at once and quietly when
// the pipe closes.
TEST(MrtsiftPipeline, ClosedPipeEndsQuietly) {
    const std::string dir = fx::dataDir();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::string dump = dir + "/routeviews.route-views.jinx.ribs.1401487200.bz2";
    for (const char *jobs : {"1", "8"}) {
        const auto r = fx::run("/bin/sh", {"-c", std::string("'") + MRTSIFT_BIN + "' -j " + jobs +
                                                     " '" + dump + "' | head -1; echo done"});
        EXPECT_EQ(r.err, "") << jobs;
        EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "done\n") << jobs;
    }
}

// Threads that cannot start (no address space for their stacks): a
// warning, and the whole run on one thread, whose status is its own.
TEST(MrtsiftPipeline, ThreadsThatCannotStartFallBackToOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    const std::string dir = fx::dataDir();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::string dump = dir + "/updates.20161101.0000.bz2";
    const std::string warning =
        "mrtsift: WARNING: Can't start a thread (Resource temporarily unavailable): going on "
        "with one\n";
    // Below about 14 MB of address space one thread cannot read the dump
    // either, above about 21 MB threads start: the middle.
    for (const std::string missing : {"", " /no/such/dump"}) {
        const auto one = fx::run("/bin/sh", {"-c", std::string("exec '") + MRTSIFT_BIN +
                                                       "' -j 1 '" + dump + "'" + missing});
        const auto r =
            fx::run("/bin/sh", {"-c", std::string("ulimit -v 17000; exec '") + MRTSIFT_BIN +
                                          "' -j 8 '" + dump + "'" + missing});
        EXPECT_EQ(r.err, warning + one.err) << missing;
        EXPECT_TRUE(r.out == one.out) << missing;
        EXPECT_EQ(r.status, missing.empty() ? 0 : 1) << missing;
    }
}

// --- Damaged inputs -------------------------------------------------------------

Bytes attrs(uint32_t last) {
    return fx::concat({fx::origin(0), fx::asPath4({65001, 3356, last}), fx::nextHop("192.0.2.9")});
}

Bytes rib(uint32_t seq, const std::vector<uint16_t> &peerIndexes) {
    std::vector<Bytes> entries;
    for (uint16_t idx : peerIndexes)
        entries.push_back(fx::ribEntry({idx, 1000 + seq, std::nullopt, attrs(64500 + seq)}));
    return fx::ribRecord(2, "10." + std::to_string(seq % 256) + ".0.0/16", entries, std::nullopt,
                         seq);
}

Bytes update(uint32_t ts) {
    const Bytes body = fx::updateBody({}, attrs(ts), {24, 192, 0, 2});
    return fx::bgp4mpRecord({}, fx::bgpMessage(2, body), ts);
}

Bytes peers(const std::string &a, const std::string &b, std::optional<uint16_t> announced = {}) {
    return fx::peerIndexTable({{a, 65001}, {b, 65002}}, "view", announced);
}

Bytes cut(Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

TEST(MrtsiftPipeline, DamagedInputsAndBatchBoundaries) {
    const Bytes table1 = peers("192.0.2.1", "192.0.2.2");
    const Bytes table2 = peers("2001:db8::1", "198.51.100.7");
    // A BGP4MP_ET record too short for its microseconds: the reader skips it.
    const Bytes shortEt = fx::mrtRecord(1000, 17, 4, Bytes{0, 1});
    // Longer than the reader's own reads.
    const Bytes huge = fx::mrtRecord(1000, 11, 0, Bytes(1300000, 0x5a));
    struct Case {
        const char *name;
        Bytes data;
    } cases[] = {
        {"table replaced in the middle",
         fx::concat({table1, rib(1, {0, 1}), rib(2, {1}), rib(3, {0}), table2, rib(4, {0, 1}),
                     rib(5, {1, 0}), table1, rib(6, {1})})},
        {"bad peer indexes", fx::concat({table1, rib(1, {0, 7}), rib(2, {2, 1}), rib(3, {9})})},
        {"peer table counting more peers than it holds",
         fx::concat(
             {peers("192.0.2.1", "192.0.2.2", 5), rib(1, {0}), rib(2, {1, 3}), rib(3, {4})})},
        {"RIB before any peer table", fx::concat({rib(1, {0}), update(2), table1, rib(3, {0})})},
        {"short ET record and a long one",
         fx::concat({update(1), shortEt, update(2), huge, update(3), shortEt, shortEt, update(4)})},
        {"cut in the last record",
         cut(fx::concat({table1, rib(1, {0}), update(2), rib(3, {1})}), 9)},
        {"cut in the last header", fx::concat({update(1), update(2), Bytes{0, 0, 3}})},
        {"cut in a long record", cut(fx::concat({update(1), huge}), 1000)},
        {"empty", {}},
        // A header whose length passes the bound on records: the rest of
        // the input is dropped, the report naming where that record starts.
        {"record longer than the bound",
         fx::concat({update(1), update(2), Bytes{0, 0, 3, 0xe8, 0, 16, 0, 4, 0x01, 0x10, 0, 0},
                     update(3)})},
        {"damage among more output than the writer holds", [&] {
             std::vector<Bytes> parts = {table1};
             for (uint32_t n = 0; n < 1500; n++)
                 parts.push_back(n % 250 == 7 ? rib(n, {0, 5}) : rib(n, {0, 1}));
             Bytes all;
             for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
             return all;
         }()},
    };
    // Compressed streams that fail in the middle: the records before the
    // damage are printed, then the failure.
    Bytes many;
    for (uint32_t n = 0; n < 15000; n++) { // more than a bzip2 block
        const Bytes u = update(n);
        many.insert(many.end(), u.begin(), u.end());
    }
    Bytes flipped = fx::bzip2(many);
    flipped[flipped.size() * 3 / 4] ^= 0x10; // in the second block
    const Bytes gz = fx::gzip(many);
    const struct {
        const char *name, *ext;
        Bytes data;
    } compressed[] = {
        {"bzip2 with a flipped bit", ".bz2", flipped},
        {"gzip cut in the middle", ".gz", Bytes(gz.begin(), gz.begin() + long(gz.size() / 2))},
        {"xz cut in the middle", ".xz", cut(fx::xz(many), 200)},
    };
    const std::string dir = fx::tempDir();
    std::vector<std::string> all;
    for (const auto &c : compressed) {
        const std::string path = dir + "/damaged" + c.ext;
        fx::writeFile(path, c.data);
        all.push_back(path);
        const auto one = expectSameAsOneThread({path}, c.name);
        EXPECT_NE(one.out, "") << c.name;
        EXPECT_NE(one.err, "") << c.name;
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        const std::string path = dir + "/case" + std::to_string(i) + ".mrt";
        fx::writeFile(path, cases[i].data);
        all.push_back(path);
        for (const auto &filter :
             {std::vector<std::string>{}, std::vector<std::string>{"-aspath", "3356 64503$"}})
            expectSameAsOneThread(with({path}, filter), cases[i].name);
    }
    // Every input in one run, with missing ones between them: a drop ends
    // its input only.
    std::vector<std::string> several;
    for (const auto &p : all) {
        several.push_back(p);
        several.push_back(dir + "/missing");
    }
    expectSameAsOneThread(several, "several inputs");
    // With both outputs in one file the diagnostics fall between the lines
    // where the one-thread run puts them.
    auto merged = [&](const char *jobs, const char *batchRecords, const char *fetchChunk,
                      const char *stall) {
        std::string cmd = std::string("exec '") + MRTSIFT_BIN + "'";
        if (jobs) cmd += std::string(" -j ") + jobs;
        for (const auto &p : several) cmd += " '" + p + "'";
        setKnobs(batchRecords, fetchChunk, stall);
        auto r = fx::run("/bin/sh", {"-c", cmd + " 2>&1"});
        setKnobs("", "");
        return r;
    };
    const auto one = merged("1", "", "", "");
    for (const auto &m : kModes) {
        const auto r = merged(m.jobs, m.batchRecords, m.fetchChunk, m.stall);
        EXPECT_TRUE(r.out == one.out)
            << "merged -j " << (m.jobs ? m.jobs : "default") << " batch " << m.batchRecords;
        EXPECT_EQ(r.status, one.status);
    }
    expectSameAsOneThread(with(several, {"-peer", "192.0.2.2"}), "several inputs, filtered");
}

// A plain file cut short while it is read ahead (the reader waits, once it
// knows the size, while the test cuts it in the middle of a record): the
// run ends as one thread reading the file as it is now ends, with the cut
// reported, not killed by a signal.
TEST(MrtsiftPipeline, FileCutShortWhileRead) {
    const Bytes table = peers("192.0.2.1", "192.0.2.2");
    Bytes data = table;
    for (uint32_t n = 0; n < 3000; n++) {
        const Bytes r = rib(n, {0, 1});
        data.insert(data.end(), r.begin(), r.end());
    }
    const std::string path = fx::tempDir() + "/shrinking.mrt";
    const std::string cutAt = std::to_string(data.size() / 3 + 5);
    for (const char *chunk : {"4096", ""}) {
        fx::writeFile(path, data);
        const std::string cmd = std::string("MRTSIFT_FETCH_BYTES=1 MRTSIFT_FETCH_PAUSE=600 ") +
                                (*chunk ? std::string("MRTSIFT_FETCH_CHUNK=") + chunk + " " : "") +
                                "'" + MRTSIFT_BIN + "' -j 8 '" + path + "' & sleep 0.3; " +
                                "truncate -s " + cutAt + " '" + path + "'; wait $!";
        const auto r = fx::run("/bin/sh", {"-c", cmd});
        const auto one = sift({"-j", "1", path});
        EXPECT_NE(one.err, "") << chunk;
        EXPECT_EQ(r.err, one.err) << chunk;
        EXPECT_EQ(r.status, one.status) << chunk;
        EXPECT_TRUE(r.out == one.out) << chunk << ": " << r.out.size() << " vs " << one.out.size();
    }
}

// A fault that ends the program, met by a worker while it filters: the
// filter's VM runs out of heap (MRTSIFT_VM_HEAP makes it small) on the
// first UPDATE, whose failing tests each take a match record, while a
// KEEPALIVE passes at the first test. Every run prints the lines before
// the UPDATE, the error, and ends with status 1 while the other workers
// are busy with the batches after it; none hangs.
TEST(MrtsiftPipeline, FatalFilterFaultInAWorker) {
    const Bytes keepalive = fx::bgp4mpRecord({}, fx::bgpMessage(4, {}));
    Bytes data;
    for (int n = 0; n < 441; n++) {
        const Bytes &rec = n == 40 ? update(1) : keepalive;
        data.insert(data.end(), rec.begin(), rec.end());
    }
    const std::string path = fx::tempDir() + "/fault.mrt";
    fx::writeFile(path, data);
    std::vector<std::string> filter = {"-type", "KEEPALIVE"};
    for (int n = 0; n < 400; n++)
        for (const char *w : {"-or", "-type", "OPEN"}) filter.push_back(w);

    setenv("MRTSIFT_VM_HEAP", "8192", 1);
    auto run = [&](const char *jobs, const std::string &batchRecords, const std::string &stall) {
        setKnob("MRTSIFT_BATCH_RECORDS", batchRecords);
        setKnob("MRTSIFT_STALL_BATCH", stall);
        auto r = fx::run("/usr/bin/timeout", with({"60", MRTSIFT_BIN, "-j", jobs, path}, filter));
        setKnobs("", "");
        return r;
    };
    const auto one = run("1", "", "");
    EXPECT_EQ(one.err,
              "mrtsift: ERROR: Unexpected BGP filter error: BGP VM heap memory exhausted\n");
    EXPECT_EQ(one.status, 1);
    size_t lines = 0;
    for (size_t at = 0; (at = one.out.find('\n', at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 40u);
    // The faulting batch is the 41st of one record: held up, its backup
    // meets the fault.
    for (const Mode m : {Mode{"2", "1"}, Mode{"8", "1"}, Mode{"8", "3"}, Mode{"8", ""},
                         Mode{"4", "1", "", "41"}}) {
        const auto r = run(m.jobs, m.batchRecords, m.stall);
        const std::string where =
            std::string("-j ") + m.jobs + " batch " + m.batchRecords + " stall " + m.stall;
        EXPECT_EQ(r.err, one.err) << where;
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_TRUE(r.out == one.out) << where;
    }
    unsetenv("MRTSIFT_VM_HEAP");
}

} // namespace
