// URL inputs and archive selection end to end, against a local server on
// 127.0.0.1 that mirrors both archive layouts with real dumps renamed, and
// breaks, stalls, redirects and lies on request. Every output is compared
// with reading the same files from disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "httpmirror.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

const std::string mrt = fx::dataDir();
const std::string RIS_UPDATES = "/ris/rrc01/2024.10/updates.20241001.0055.gz";
const std::string RIS_BVIEW = "/ris/rrc03/2002.07/bview.20020723.0000.gz";
const std::string RV_UPDATES = "/rv/bgpdata/2016.11/UPDATES/updates.20161101.0000.bz2";
const std::string RV_RIB = "/rv/route-views.jinx/bgpdata/2014.05/RIBS/rib.20140530.2200.bz2";

// `path` starts with a slash and serves both as the path below root on disk and as the path in the
// URL; `source` is a bare file name in the data folder.
struct Mirrorfile {
    std::string path, source;
};

// The selection builds file names from collector and time, so a dump has to stand under the name
// its archive would give it: the RouteViews RIB of 1401487200 becomes rib.20140530.2200.
const Mirrorfile mirrorFiles[] = {
    {RIS_UPDATES, "rrc01.updates.20241001.0055.gz"},
    {RIS_BVIEW, "bview.20020722.2337.gz"},
    {RV_UPDATES, "updates.20161101.0000.bz2"},
    {RV_RIB, "routeviews.route-views.jinx.ribs.1401487200.bz2"},
    {"/plain/bird-mrtdump_bgp", "bird-mrtdump_bgp"},
};

// One directory and one server serve the whole suite, and nothing here clears the request log
// between tests. A test that looks into it therefore searches for a path of its own or compares
// the log before and after a run.
class Urls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new std::string(fx::tempDir());
        // `server` stays null then, and deleting a null pointer in TearDownTestSuite() does
        // nothing.
        if (mrt.empty()) return; // each test says so
        for (const auto &f : mirrorFiles) {
            fs::create_directories(fs::path(*root + f.path).parent_path());
            fs::copy_file(mrt + "/" + f.source, *root + f.path);
        }
        fx::putText(*root + "/plain", "garbage.gz", "this is not gzip data at all, not at all\n");
        server = new fx::HttpMirror(*root);
    }
    static void TearDownTestSuite() {
        delete server;
        delete root;
    }
    void SetUp() override {
        if (mrt.empty()) FX_MISSING_DATA("tests/data");
    }

    static fx::RunResult sift(std::vector<std::string> args) {
        return fx::run(MRTSIFT_BIN, args, "", "", "mrtsift");
    }
    static std::string disk(const std::string &path) { return *root + path; }
    static std::string url(const std::string &path) { return server->url(path); }
    // One base in each spelling of the option, the value as the next word and the value after =,
    // so both are exercised wherever the local archives are used.
    static std::vector<std::string> bases() {
        return {"--archive-url", "ris=" + url("/ris"), "--archive-url=routeviews=" + url("/rv")};
    }

    static std::string *root;
    static fx::HttpMirror *server;
};

std::string *Urls::root;
fx::HttpMirror *Urls::server;

// Takes `a` by value, so the caller's list stays as it was. A braced list can't be an operand of
// +, hence the spelled-out std::vector<std::string>{...} in the calls.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Urls, StreamedAsTheFileReadsThreaded) {
    // Each compression, by extension; a redirect on the way; -j 1 and -j 8.
    for (const std::string &path :
         {RIS_UPDATES, RV_UPDATES, std::string("/plain/bird-mrtdump_bgp")})
        for (const char *j : {"1", "8"}) {
            SCOPED_TRACE(path + " -j " + j);
            // Read from disk with the same -j, so the two runs differ only in where the bytes come
            // from.
            const auto want = sift({"-j", j, disk(path)});
            ASSERT_EQ(want.status, 0);
            for (const std::string &u : {url(path), url("/redirect" + path)}) {
                const auto got = sift({"-j", j, u});
                EXPECT_EQ(got.status, 0);
                EXPECT_EQ(got.err, "");
                EXPECT_TRUE(got.out == want.out);
            }
        }
}

TEST_F(Urls, BrokenTransferIsResumedWithRangeThreaded) {
    // The number is how many bytes the server sends before it breaks off. With 1000000, bytes 0 to
    // 999999 have arrived and the client has to go on at byte 1000000.
    for (const auto &[path, cut] :
         {std::pair{RIS_UPDATES, "1000000"}, std::pair{RV_RIB, "2000000"}}) {
        SCOPED_TRACE(path);
        const auto want = sift({"-j", "8", disk(path)});
        const auto got = sift({"-j", "8", url("/cut/" + std::string(cut) + path)});
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        EXPECT_TRUE(got.out == want.out);
    }
    // Equal output would also come from a download started over; the log proves the Range request.
    // A line there is the path, a space, and the range asked for, or - for none.
    EXPECT_NE(server->requests().find("/cut/1000000" + RIS_UPDATES + " bytes=1000000-\n"),
              std::string::npos);
}

// The decompressed offset in the message depends on how far the decoder
// got; the rest is exact.
std::string withoutDataOffset(std::string err) {
    // "MRT dump at byte 48213" becomes "MRT dump at byte N", while "Transfer broken at byte 1000"
    // keeps its number, as the pattern needs the words in front.
    return std::regex_replace(err, std::regex("MRT dump at byte [0-9]+"), "MRT dump at byte N");
}

TEST_F(Urls, FailedResumeKeepsEarlierLinesAndGoesOn) {
    // The expected output is some beginning of `whole` followed by all of `next`; where that
    // beginning ends depends on how much was decoded before the failure.
    const auto whole = sift({disk(RIS_UPDATES)}).out;
    const auto next = sift({disk(RV_UPDATES)}).out;
    // In each case the first 1000000 bytes arrive and the rest can't be joined on. badrange is off
    // by one: a range starting at 1000001 would leave a hole at byte 1000000.
    const struct {
        const char *fault;
        const char *reason;
    } cases[] = {
        {"norange", "Can't resume at byte 1000000: the server answered HTTP 200, not a range"},
        {"badrange", "Can't resume at byte 1000000: the server's range starts at byte 1000001"},
        {"changed", "Can't resume at byte 1000000: the server answered HTTP 200, not a range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string u = url("/" + std::string(c.fault) + "/1000000" + RIS_UPDATES);
        const auto got = sift({u, url(RV_UPDATES)});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(withoutDataOffset(got.err),
                  "mrtsift: " + u + ": I/O error while reading MRT dump at byte N: " + c.reason +
                      "\n");
        // The first input has to have printed over 100000 bytes, or the check of earlier lines
        // would say little. This also guards the subtraction below, which is unsigned and would
        // wrap if the output were shorter than `next`.
        ASSERT_GT(got.out.size(), next.size() + 100000);
        const std::string before = got.out.substr(0, got.out.size() - next.size());
        EXPECT_TRUE(whole.compare(0, before.size(), before) == 0) << "earlier lines differ";
        EXPECT_TRUE(got.out.compare(before.size(), next.size(), next) == 0) << "next input lost";
    }
}

TEST_F(Urls, RefusedAndFailedInputsAreSkipped) {
    const std::string stall = url("/stall/1000" + RIS_UPDATES);
    // `name` is the input word and also opens the expected message; `err` is the rest, without the
    // newline. One retry makes the 503 requests countable, and none for the stall lets it end
    // after a single second without data.
    const struct {
        std::string name;
        std::vector<std::string> opts;
        std::string err;
    } cases[] = {
        {url("/ris/missing.gz"), {}, "HTTP 404 Not Found"},
        {url("/status/503/x.gz"), {"--retries", "1"}, "HTTP 503 Service Unavailable"},
        {url("/bare/404/x.gz"), {}, "HTTP 404 Not Found"},
        {url("/loop/x.gz"), {}, "Maximum (10) redirects followed"},
        {url("/tofile/x.gz"), {}, "Protocol \"file\" not supported or disabled in libcurl"},
        {"file:///etc/passwd", {}, "Unsupported URL scheme (only http and https are read)"},
        {"ftp://127.0.0.1/x", {}, "Unsupported URL scheme (only http and https are read)"},
        {url("/excess/plain/bird-mrtdump_bgp"),
         {},
         "I/O error while reading MRT dump at byte N: Body longer than its Content-Length (1775 "
         "bytes)"},
        {url("/endless/plain/bird-mrtdump_bgp"),
         {"--max-download", "100000"},
         "I/O error while reading MRT dump at byte N: Body longer than 100000 bytes"},
        {stall,
         {"--stall-timeout", "1", "--retries", "0"},
         "I/O error while reading MRT dump at byte N: Transfer broken at byte 1000: No data for 1 "
         "s"},
    };
    const auto next = sift({disk(RV_UPDATES)}).out;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = sift(c.opts + std::vector<std::string>{c.name, url(RV_UPDATES)});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(withoutDataOffset(got.err), "mrtsift: " + c.name + ": " + c.err + "\n");
        // Not equality: an input that breaks in the middle may have printed lines before its
        // error.
        EXPECT_TRUE(got.out.ends_with(next));
    }
    // The 5xx answer was asked for again.
    const std::string log = server->requests();
    // The at++ steps off a hit so that find() goes on to the following one. With --retries 1 there
    // is the first request and one more, 2 in all; the trailing - means that no range was asked
    // for.
    size_t asked = 0;
    for (size_t at = 0; (at = log.find("/status/503/x.gz -\n", at)) != log.npos; at++) asked++;
    EXPECT_EQ(asked, 2u);
}

TEST_F(Urls, GarbageFailsAsTheFileDoes) {
    const auto want = sift({disk("/plain/garbage.gz")});
    const auto got = sift({url("/plain/garbage.gz")});
    std::string err = got.err;
    // The message names its input, so the URL is turned into the disk path before the two are
    // compared.
    fx::replaceAll(err, url("/plain/garbage.gz"), disk("/plain/garbage.gz"));
    EXPECT_EQ(err, want.err);
    EXPECT_EQ(got.status, want.status);
    // Two silent runs would be equal too; this makes sure there was an error to compare.
    EXPECT_NE(want.err, "");
}

TEST_F(Urls, SelectionReadsTheWindowOfEachFile) {
    // rrc01 from 00:52:30 to 00:57: the 00:50 file is not in the mirror.
    const std::vector<std::string> window = {"--format",    "bgpdump",
                                             "--collector", "rrc01",
                                             "--from",      "2024-10-01T00:52:30Z",
                                             "--until",     "2024-10-01T00:57:00Z"};
    const auto got = sift(bases() + window);
    // The lines of the file whose time (the second field) lies in the window.
    std::string want;
    std::istringstream all(sift({"--format", "bgpdump", disk(RIS_UPDATES)}).out);
    for (std::string line; std::getline(all, line);) {
        // For a line without | find() gives npos, and npos + 1 is 0, so atol() starts at the
        // beginning of the line. Otherwise it stops at the | behind the number.
        const long t = std::atol(line.c_str() + line.find('|') + 1);
        // The window includes --from and excludes --until: 1727740800 is midnight, 3150 s later is
        // 00:52:30 and 3420 s later is 00:57:00.
        if (t >= 1727743950 && t < 1727744220) want += line + "\n";
    }
    const std::string missing = url("/ris/rrc01/2024.10/updates.20241001.0050.gz");
    EXPECT_EQ(got.err, "mrtsift: " + missing + ": HTTP 404 Not Found\n");
    EXPECT_EQ(got.status, 1);
    // Keeps an empty `want` from matching an empty output.
    ASSERT_GT(want.size(), 1000000u);
    EXPECT_TRUE(got.out == want);
    // The same window on the file named, without --collector (what a
    // cluster's task runs for one update file).
    std::vector<std::string> alone(window.begin(), window.end());
    // Drops elements 2 and 3, --collector and its value, and leaves --format, --from and --until.
    // The positions depend on the order of words in `window`.
    alone.erase(alone.begin() + 2, alone.begin() + 4);
    EXPECT_TRUE(sift(alone + std::vector<std::string>{url(RIS_UPDATES)}).out == want);
    // The same window over the file once it is in the cache.
    const std::string cache = fx::tempDir();
    // Run 0 fills the cache and run 1 finds the file there; both have to cut the lines to the
    // window. The status isn't checked, as the 00:50 file is still missing.
    for (int run = 0; run < 2; run++) {
        const auto cached = sift(bases() + std::vector<std::string>{"--cache", cache} + window);
        EXPECT_TRUE(cached.out == want) << "run " << run;
    }

    // A RIB is read whole, whatever the times of its entries; nbrdump
    // takes the same selection.
    const std::vector<std::string> rib = {"--collector",     "route-views.jinx", "--ribs",
                                          "--from",          "2014-05-30T21:00", "--until",
                                          "2014-05-30T23:00"};
    const auto ribGot = sift(bases() + rib);
    EXPECT_EQ(ribGot.err, "");
    EXPECT_EQ(ribGot.status, 0);
    EXPECT_TRUE(ribGot.out == sift({disk(RV_RIB)}).out);
    const auto peers = fx::run(NBRDUMP_BIN, bases() + rib, "", "", "nbrdump");
    EXPECT_EQ(peers.err, "");
    EXPECT_EQ(peers.out, fx::run(NBRDUMP_BIN, {disk(RV_RIB)}).out);
}

// Every regular file under `dir`, as "relative path" lines.
std::string filesUnder(const std::string &dir) {
    // Folders are left out, so an empty one goes unnoticed. No files give "", and sorting makes
    // the text independent of the iteration order.
    std::vector<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &n : names) text += n + "\n";
    return text;
}

TEST_F(Urls, CacheKeepsCompleteFilesOnly) {
    const std::string cache = fx::tempDir();
    const std::string host = "127.0.0.1_" + std::to_string(server->port());
    const auto want = sift({disk(RIS_UPDATES)});
    // Broken once and resumed: the cached copy is still the whole file.
    const std::string path = "/cut/700000" + RIS_UPDATES;
    const auto first = sift({"--cache", cache, url(path)});
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(first.out == want.out);
    // The single name also rules out a partial file left beside the complete one.
    EXPECT_EQ(filesUnder(cache), host + path + "\n");
    EXPECT_TRUE(fx::readFile(cache + "/" + host + path) == fx::readFile(disk(RIS_UPDATES)));

    // The second run asks the server nothing.
    const std::string before = server->requests();
    const auto second = sift({"--cache", cache, url(path)});
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(second.out == want.out);
    EXPECT_EQ(server->requests(), before);

    // A transfer that fails leaves nothing, so the next run downloads again.
    const std::string broken = "/norange/700000" + RIS_UPDATES;
    // The transfer breaks after 700000 bytes and can't be resumed, so there was data to leave
    // behind; the listing has to show the earlier entry alone.
    const auto failed = sift({"--cache", cache, url(broken)});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(filesUnder(cache), host + path + "\n");
}

TEST_F(Urls, HttpsIsVerified) {
    const std::string dir = fx::tempDir();
    // Makes a CA and a server certificate signed by it. The address has to be in subjectAltName
    // for the host check, and x509 -req takes it from the extension file. -nodes leaves the keys
    // without a passphrase, and && carries any failure into the status.
    const auto made = fx::run(
        "/bin/sh",
        {"-c", "cd " + dir +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-keyout ca.key -out ca.pem -days 2 -subj /CN=mrtsift-test-ca"
                   " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
                   " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
                   " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                   "-out srv.pem -days 2 -extfile ext"});
    ASSERT_EQ(made.status, 0) << made.err;
    fx::HttpMirror tls(*root, dir + "/srv.pem", dir + "/srv.key");
    const std::string u = tls.url(RV_UPDATES);
    ASSERT_TRUE(u.starts_with("https://"));
    const auto trusted = sift({"--cacert", dir + "/ca.pem", u});
    EXPECT_EQ(trusted.err, "");
    EXPECT_EQ(trusted.status, 0);
    EXPECT_TRUE(trusted.out == sift({disk(RV_UPDATES)}).out);

    // Same server and URL, but without the CA: the handshake has to fail before a byte of the dump
    // is printed.
    const auto refused = sift({u});
    EXPECT_EQ(refused.err,
              "mrtsift: " + u +
                  ": SSL certificate problem: unable to get local issuer certificate\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
}

TEST_F(Urls, BaseUrlsFromTheEnvironmentAndTheOption) {
    // --list prints the names and fetches nothing, so the hosts needn't exist.
    const std::vector<std::string> one = {
        "--collector", "rrc00,route-views.wide", "--from",    "2024-10-01T00:00",
        "--until",     "2024-10-01T00:05",       "--updates", "--list"};
    // The child inherits these. One base ends in a slash and the other doesn't, and one is a
    // folder instead of a URL; a single slash has to follow each in the output.
    setenv("MRTSIFT_RIS_URL", "http://env.example/ris/", 1);
    setenv("MRTSIFT_ROUTEVIEWS_URL", "/srv/mirror/rv", 1);
    const auto env = sift(one);
    // The option replaces the variable for ris alone; routeviews still comes from the environment.
    const auto both =
        sift(std::vector<std::string>{"--archive-url", "ris=https://opt.example"} + one);
    // Taken back before the checks: a variable left set would change the default bases that
    // ListNamesBothLayouts expects.
    unsetenv("MRTSIFT_RIS_URL");
    unsetenv("MRTSIFT_ROUTEVIEWS_URL");
    EXPECT_EQ(env.out, "http://env.example/ris/rrc00/2024.10/updates.20241001.0000.gz\n"
                       "/srv/mirror/rv/route-views.wide/bgpdata/2024.10/UPDATES/"
                       "updates.20241001.0000.bz2\n");
    EXPECT_EQ(both.out, "https://opt.example/rrc00/2024.10/updates.20241001.0000.gz\n"
                        "/srv/mirror/rv/route-views.wide/bgpdata/2024.10/UPDATES/"
                        "updates.20241001.0000.bz2\n");
    const auto bad = sift(std::vector<std::string>{"--archive-url", "isr=x"} + one);
    EXPECT_EQ(bad.err, "mrtsift: Option --archive-url takes ris=URL or routeviews=URL: isr=x\n");
    EXPECT_EQ(bad.status, 1);
}

TEST_F(Urls, BadSelectionsReadNothing) {
    // A valid window, added where another option is at fault, so that missing times aren't
    // reported instead.
    const std::vector<std::string> w = {"--from", "2024-10-01", "--until", "2024-10-02"};
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--from", "2024-10-01", "x"}, "Options --from and --until go together"},
        {{"--list", "x"}, "Option --list needs --collector"},
        {{"--collector", "rrc00", "--from", "2024-10-01"},
         "Option --collector needs --from and --until"},
        {std::vector<std::string>{"--collector", "rrc00", "--ribs", "--updates"} + w,
         "Options --ribs and --updates exclude each other"},
        {{"--collector", "rrc00", "--from", "2024-10-02", "--until", "2024-10-02"},
         "The window is empty: --until 2024-10-02 is not after --from 2024-10-02"},
        {{"--collector", "rrc00", "--from", "2024-02-30", "--until", "2024-10-02"},
         "ERROR: --from: 2024-02-30: Invalid timestamp\n"
         "mrtsift: hint: a time is seconds since 1970 (1727740800.5), a date and time in UTC or "
         "with a zone (2024-10-01, 2024-10-01T00:55:30, 2024-10-01T02:55+02:00), or a time of "
         "today in UTC (00:55, 00:55:30)"},
        {std::vector<std::string>{"--collector", ",", "--list"} + w,
         "Option --collector names no collector"},
        {std::vector<std::string>{"--collector", "rrc00,rv", "--list"} + w,
         "Unknown collector: rv (RIPE RIS rrcNN or RouteViews route-views...)"},
        {{"--stall-timeout", "0", "x"}, "Option --stall-timeout takes seconds from 1 to 86400: 0"},
        {{"--retries", "-1", "x"}, "Option --retries takes a number from 0 to 100: -1"},
        {{"--cache", "/nonexistent/dir", "x"}, "Cache folder \"/nonexistent/dir\" is not a folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        const auto got = sift(c.args);
        // The whole of standard error is compared, so a further message, such as one about opening
        // x, would fail the case.
        EXPECT_EQ(got.err, "mrtsift: " + c.err + "\n");
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.status, 1);
    }
}

TEST_F(Urls, ListNamesBothLayouts) {
    // Updates come every 5 minutes from RIS and every 15 from RouteViews. The 23:45 files begin
    // before the window but reach into it; a RIS file of 00:20 would begin at its excluded end.
    // Without --ribs or --updates both kinds are listed.
    const auto got = sift({"--collector", "rrc03,route-views2,route-views.jinx", "--from",
                           "2002-07-22T23:50", "--until", "2002-07-23T00:20", "--list"});
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    // The public defaults, since no base is given. route-views2 has no folder of its own in the
    // path, while route-views.jinx does.
    const std::string ris = "https://data.ris.ripe.net/rrc03/2002.07/";
    const std::string rv = "https://archive.routeviews.org/bgpdata/2002.07/";
    const std::string jx = "https://archive.routeviews.org/route-views.jinx/bgpdata/2002.07/";
    // By time; at one time the RIBs first; then in the order of --collector.
    EXPECT_EQ(got.out,
              rv + "UPDATES/updates.20020722.2345.bz2\n" + jx +
                  "UPDATES/updates.20020722.2345.bz2\n" + ris + "updates.20020722.2350.gz\n" + ris +
                  "updates.20020722.2355.gz\n" + ris + "bview.20020723.0000.gz\n" + rv +
                  "RIBS/rib.20020723.0000.bz2\n" + jx + "RIBS/rib.20020723.0000.bz2\n" + ris +
                  "updates.20020723.0000.gz\n" + rv + "UPDATES/updates.20020723.0000.bz2\n" + jx +
                  "UPDATES/updates.20020723.0000.bz2\n" + ris + "updates.20020723.0005.gz\n" + ris +
                  "updates.20020723.0010.gz\n" + ris + "updates.20020723.0015.gz\n" + rv +
                  "UPDATES/updates.20020723.0015.bz2\n" + jx +
                  "UPDATES/updates.20020723.0015.bz2\n");
}

} // namespace
