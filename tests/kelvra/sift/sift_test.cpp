// The engine's public interface against the program built on it: the same
// output and diagnostics through a run into a stream, through a pull, and
// for peer tables; fatal faults as exceptions with the program's message;
// a pull dropped early stops its threads.
#include "kelvra/sift/sift.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

#include "kelvra/text/cmdline.h"

namespace {

using fx::Bytes;

// Takes the whole buffer at once and reports all n bytes as written, so the writer never sees a
// short write.
int64_t AppendWrite(void *streamp, const void *buf, size_t n) {
    static_cast<std::string *>(streamp)->append(static_cast<const char *>(buf), n);
    return int64_t(n);
}
// The slots are positional: only the second, the write operation, is filled, as the tests do
// nothing else with this stream.
constexpr StmOps appendOps = {nullptr, AppendWrite, nullptr, nullptr, nullptr, nullptr};

void AppendDiag(void *obj, const char *lines, size_t n) {
    static_cast<std::string *>(obj)->append(lines, n);
}

struct Result {
    std::string out, err;
    int errors = 0;
};

// Gives each path an empty second member, which means no window on its records. A test that wants
// windowed inputs has to replace s.inputs afterwards.
Siftsettings settingsFor(const std::vector<std::string> &inputs,
                         const std::vector<std::string> &filter, unsigned jobs, Siftformat format) {
    Siftsettings s;
    for (const auto &i : inputs) s.inputs.push_back(Siftinput{i, {}});
    s.filter = filter;
    s.jobs = jobs;
    s.format = format;
    return s;
}

// The diagnostics go to r.err through a raw pointer, so r is declared before the sifter and
// outlives it.
Result runSifter(Siftsettings s) {
    Result r;
    s.diag = Siftdiag{AppendDiag, &r.err};
    Sifter sifter(std::move(s));
    r.errors = sifter.Run(&r.out, &appendOps);
    return r;
}

// Output and diagnostics arrive through one sequence of pieces and are sorted here by kind:
// whatever is not OUTPUT goes to err. The error count is read only after the loop has ended. No
// diag is set, unlike in runSifter.
Result pullSifter(Siftsettings s) {
    Result r;
    Sifter sifter(std::move(s));
    Siftpull pull(sifter);
    Siftpull::Piece p;
    while (pull.Next(&p) && p.kind != Siftpull::END)
        (p.kind == Siftpull::OUTPUT ? r.out : r.err) += p.bytes;
    r.errors = pull.errors();
    return r;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Sift : public ::testing::Test {
protected:
    // Diagnostics are compared byte for byte with those of the real program, so the name they
    // start with has to match. Setting it before each test also undoes the change the peer table
    // test makes.
    void SetUp() override { com_progName = "mrtsift"; }
};

Bytes update(uint32_t ts, uint32_t originAs) {
    Bytes attrs = fx::origin(0);
    const Bytes path = fx::asPath4({64500, originAs});
    const Bytes hop = fx::nextHop("192.0.2.254");
    attrs.insert(attrs.end(), path.begin(), path.end());
    attrs.insert(attrs.end(), hop.begin(), hop.end());
    const Bytes body = fx::updateBody({}, attrs, {24, 192, 0, 2});
    return fx::bgp4mpRecord({}, fx::bgpMessage(2, body), ts);
}

// A dump of updates with a truncated record at its end.
std::string damagedDump() {
    Bytes data;
    // The origins cycle through 65000, 65001 and 65002, so 17 of the 50 whole records come from
    // 65001 and both the plain and the negated filter have something to keep and something to
    // drop.
    for (uint32_t n = 0; n < 50; n++) {
        const Bytes rec = update(1000 + n, 65000 + n % 3);
        data.insert(data.end(), rec.begin(), rec.end());
    }
    const Bytes last = update(2000, 65009);
    // Five bytes are missing at the end, so the last header promises more than the file holds.
    data.insert(data.end(), last.begin(), last.end() - 5);
    const std::string path = fx::tempDir() + "/updates.mrt";
    fx::writeFile(path, data);
    return path;
}

TEST_F(Sift, RunAndPullPrintWhatTheProgramPrints) {
    const std::string dump = damagedDump();
    const std::string missing = fx::tempDir() + "/missing.mrt";
    struct Case {
        std::vector<std::string> filter;
        Siftformat format;
        const char *formatName;
    };
    const Case cases[] = {
        {{}, Siftformat::TESSEL, "tessel"},
        {{"-origin-as", "65001"}, Siftformat::JSON, "json"},
        {{"-not", "-origin-as", "65001"}, Siftformat::BGPDUMP, "bgpdump"},
    };
    for (const Case &c : cases) {
        // The damaged dump stands on both sides of a missing file, so the comparison also covers
        // how a run goes on after a truncated record and after an input that cannot be opened.
        const auto want =
            fx::run(MRTSIFT_BIN, with({"--format", c.formatName, dump, missing, dump}, c.filter));
        // The program is run once per case, and both thread counts must give its exact bytes, so
        // the order of output may not depend on how the work is spread.
        for (unsigned jobs : {1u, 4u}) {
            const auto s = settingsFor({dump, missing, dump}, c.filter, jobs, c.format);
            const std::string where = std::string(c.formatName) + " -j " + std::to_string(jobs);
            const Result run = runSifter(s);
            EXPECT_EQ(run.out, want.out) << where;
            EXPECT_EQ(run.err, want.err) << where;
            // Run returns a count of errors while the program has only its exit status, so the
            // count is reduced to 0 or 1 first.
            EXPECT_EQ(run.errors > 0 ? 1 : 0, want.status) << where;
            const Result pull = pullSifter(s);
            EXPECT_EQ(pull.out, want.out) << where;
            EXPECT_EQ(pull.err, want.err) << where;
            EXPECT_EQ(pull.errors, run.errors) << where;
        }
    }
}

TEST_F(Sift, FatalFaultsThrowTheProgramsMessage) {
    const std::string dir = fx::tempDir();
    const std::string dump = damagedDump();
    // Term files whose lexer or items fail, each kind of list once.
    const std::string communities = fx::putText(dir, "communities.txt", "65000:1 \"open\n");
    const std::string peers = fx::putText(dir, "peers.txt", "192.0.2.1 AS1\n");
    const std::string prefixes = fx::putText(dir, "prefixes.txt", "10.0.0.0/8\n10.0.0.0/33\n");
    const std::string asns = fx::putText(dir, "asns.txt", "64500 nope\n");
    // Among the faults are an option without its argument, a parenthesis left open, a prefix
    // length of 33 where IPv4 ends at 32, and 29 February in 2023, which was no leap year.
    const std::vector<std::vector<std::string>> filters = {
        {"-type", "FOO"},         {"-origin-as"},
        {"(", "-type", "UPDATE"}, {"-communities", communities},
        {"-peer", peers},         {"-exact", prefixes},
        {"-origin-as", asns},     {"-timestamp", "2023-02-29"},
    };
    for (const auto &filter : filters) {
        const auto want = fx::run(MRTSIFT_BIN, with({dump}, filter));
        ASSERT_EQ(want.status, 1);
        try {
            // The constructor itself has to throw, as nothing is run here; getting past it is the
            // failure.
            Sifter sifter(settingsFor({dump}, filter, 1, Siftformat::TESSEL));
            ADD_FAILURE() << "no error for " << filter[0];
        } catch (const Sifterror &e) {
            // The program's last line is the fatal one (the lexer adds a
            // notice after its own).
            std::string line = e.line() + "\n";
            // The added newline makes the match reach the end of a printed line, so a message cut
            // short would not pass.
            EXPECT_NE(want.err.find(line), std::string::npos) << want.err << " / " << e.line();
            // what() leaves out the program's name, so that a caller can put its own in front.
            EXPECT_EQ(std::string(e.what()).find("mrtsift: "), std::string::npos);
            // A hint after the fatal line stays with it.
            EXPECT_NE(e.line().find("ERROR: "), std::string::npos) << e.line();
        }
    }
}

// A selection names the archive files as --list does and windows what it
// reads; the window lives as long as the sifter made with it.
TEST_F(Sift, SelectionChoosesFilesAndWindowsTheirRecords) {
    Siftselection sel;
    sel.collectors = {"rrc01", "route-views2"};
    sel.from = "2024-10-01T00:55";
    sel.until = "2024-10-01T01:00";
    sel.risUrl = "http://127.0.0.1:9/ris/";
    sel.routeviewsUrl = "/mirror/rv";
    std::vector<Siftinput> files;
    // With collectors given, the empty list is filled with archive files. Further down, without
    // collectors, the same call keeps the inputs it is handed and puts a window on them.
    Sift_Select(sel, &files);
    const auto listed =
        fx::run(MRTSIFT_BIN, {"--collector", "rrc01,route-views2", "--from", sel.from, "--until",
                              sel.until, "--archive-url", "ris=" + sel.risUrl, "--archive-url",
                              "routeviews=" + sel.routeviewsUrl, "--list"});
    std::string names;
    for (const Siftinput &f : files) names += f.name + "\n";
    EXPECT_EQ(names, listed.out);

    const std::string dump = fx::dataDir() + "/rrc01.updates.20241001.0055.gz";
    const auto want = fx::run(
        MRTSIFT_BIN, {"--from", "2024-10-01T00:56", "--until", "2024-10-01T00:56:10", dump});
    const auto whole = fx::run(MRTSIFT_BIN, {dump});
    // Guards the comparison below: if the window left nothing out, an ignored window would pass
    // too.
    ASSERT_LT(want.out.size(), whole.out.size());
    Siftselection window;
    window.from = "2024-10-01T00:56";
    window.until = "2024-10-01T00:56:10";
    std::vector<Siftinput> inputs = {Siftinput{dump, {}}};
    Sift_Select(window, &inputs);
    // Built without paths and then given the windowed inputs, since settingsFor would make fresh
    // ones without a window.
    Siftsettings s = settingsFor({}, {}, 2, Siftformat::TESSEL);
    s.inputs = inputs;
    EXPECT_EQ(runSifter(s).out, want.out);
    // The same file without a window still comes out whole, so the window belongs to the input and
    // not to the process.
    EXPECT_EQ(runSifter(settingsFor({dump}, {}, 2, Siftformat::TESSEL)).out, whole.out);

    // UNTIL now lies a minute before FROM, and such a window is refused with an exception.
    window.until = "2024-10-01T00:55";
    EXPECT_THROW(Sift_Select(window, &inputs), Sifterror);
    window.until = "tomorrow";
    try {
        Sift_Select(window, &inputs);
        ADD_FAILURE() << "no error for a bad time";
    } catch (const Sifterror &e) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the message must open with the option at fault.
        EXPECT_EQ(std::string(e.what()).rfind("--until: Unrecognized timestamp format", 0), 0u)
            << e.what();
    }
}

// The filter's VM runs out of heap on the first UPDATE while it runs: the
// output before it, then the exception, with one thread or several.
TEST_F(Sift, FaultWhileRunningStopsTheRun) {
    const Bytes keepalive = fx::bgp4mpRecord({}, fx::bgpMessage(4, {}));
    Bytes data;
    for (int n = 0; n < 441; n++) {
        // Forty keepalives come before the update and 400 after it. Both arms of the conditional
        // give a temporary, which the reference keeps alive until the bytes are copied.
        const Bytes &rec = n == 40 ? update(1, 65001) : keepalive;
        data.insert(data.end(), rec.begin(), rec.end());
    }
    const std::string path = fx::tempDir() + "/fault.mrt";
    fx::writeFile(path, data);
    std::vector<std::string> filter = {"-type", "KEEPALIVE"};
    // A KEEPALIVE meets the first term, while an UPDATE meets none of the 401, so it is the record
    // on which the small heap gives out.
    for (int n = 0; n < 400; n++)
        for (const char *w : {"-or", "-type", "OPEN"}) filter.push_back(w);
    setenv("MRTSIFT_VM_HEAP", "8192", 1);
    // In batches of three, records 0 to 38 fill 13 batches and the update is the middle one of the
    // next (39, 40, 41). The keepalive before it in that batch must still be printed.
    setenv("MRTSIFT_BATCH_RECORDS", "3", 1);
    for (unsigned jobs : {1u, 8u}) {
        Sifter sifter(settingsFor({path}, filter, jobs, Siftformat::TESSEL));
        Siftpull pull(sifter);
        std::string out;
        Siftpull::Piece p;
        try {
            while (pull.Next(&p) && p.kind != Siftpull::END) out += p.bytes;
            ADD_FAILURE() << "no error with " << jobs;
        } catch (const Sifterror &e) {
            EXPECT_STREQ(e.what(), "Unexpected BGP filter error: BGP VM heap memory exhausted");
        }
        // Pieces of every kind were added to out, so a stray diagnostic line would upset the count
        // as surely as a lost or surplus record.
        size_t lines = 0;
        for (char ch : out) lines += ch == '\n';
        EXPECT_EQ(lines, 40u) << jobs;
    }
    // The settings live in the environment of the whole test process, and later tests would
    // inherit them.
    unsetenv("MRTSIFT_BATCH_RECORDS");
    unsetenv("MRTSIFT_VM_HEAP");
}

// A pull dropped after its first piece, or cancelled, ends its threads
// (the test would hang or leak otherwise), and the sifter runs again.
TEST_F(Sift, PullDroppedEarlyEndsItsRun) {
    const std::string dir = fx::dataDir();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    const std::string rib = dir + "/routeviews.route-views.jinx.ribs.1401487200.bz2";
    // One sifter serves all three rounds, so each round after the first also shows that an
    // abandoned run left it usable.
    Sifter sifter(settingsFor({rib}, {}, 4, Siftformat::JSON));
    for (int round = 0; round < 3; round++) {
        Siftpull pull(sifter);
        Siftpull::Piece p;
        ASSERT_TRUE(pull.Next(&p));
        EXPECT_EQ(p.kind, Siftpull::OUTPUT);
        // Rounds 0 and 2 leave the pull to its destructor with output still pending. Round 1
        // cancels and reads on until the pull ends, after which the error count is -1 instead of a
        // number of errors.
        if (round == 1) {
            pull.Cancel();
            while (pull.Next(&p) && p.kind != Siftpull::END) {
            }
            EXPECT_EQ(pull.errors(), -1);
        }
    }
}

TEST_F(Sift, PeerTablesAsNbrdumpPrintsThem) {
    const std::string dir = fx::tempDir();
    // One peer of each address family; 4200000000 does not fit in 16 bits and needs a four-byte AS
    // number.
    const Bytes table = fx::peerIndexTable({{"192.0.2.1", 65001}, {"2001:db8::2", 4200000000u}});
    // The only entry refers to peer 1, the second in the table, so peer 0 is unreferenced and the
    // two passes below differ.
    const Bytes rib =
        fx::ribRecord(2, "10.0.0.0/8", {fx::ribEntry({1, 1000, std::nullopt, fx::origin(0)})});
    Bytes data = table;
    data.insert(data.end(), rib.begin(), rib.end());
    const std::string path = dir + "/rib.mrt";
    fx::writeFile(path, data);
    const std::string missing = dir + "/none.mrt";
    // Replaces the name from SetUp, because the expected diagnostics now come from the other
    // program.
    com_progName = "nbrdump";
    for (bool onlyRefs : {false, true}) {
        std::vector<std::string> args = {path, missing};
        if (onlyRefs) args.insert(args.begin(), "-r");
        const auto want = fx::run(NBRDUMP_BIN, args);
        Result r;
        r.errors = Sift_PeerTables({{path, {}}, {missing, {}}}, onlyRefs, &r.out, &appendOps,
                                   Siftdiag{AppendDiag, &r.err});
        EXPECT_EQ(r.out, want.out) << onlyRefs;
        EXPECT_EQ(r.err, want.err) << onlyRefs;
        EXPECT_EQ(r.errors > 0 ? 1 : 0, want.status);
    }
}

} // namespace
