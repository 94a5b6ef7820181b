// The cost of the -peer term on the largest real dumps: mrtsift run whole
// over an update dump and a RIB dump with a peer list that matches no
// message (so every message walks the whole list and nothing is printed),
// side by side with -type OPEN, which selects as little but costs one
// instruction. Both make mrtsift decode (and for RIBs rebuild) every
// message and run the filter on it, so their ratio is the share of the
// peer test. One entry, a list of 16 on the command line and a list of the
// same peers from a peer file are measured.
//
//     peer_bench [--mrtsift=PATH] [benchmark options]
//
// PATH defaults to the mrtsift beside this program's build folder. The
// dumps are decompressed once into temporary files before timing, so that
// decompression does not hide the filter. "msgs" counts the messages
// filtered per run (what the empty filter would print).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvra/io/dumpinput.h"
#include "kelvra/io/stm.h"

extern char **environ;

namespace {

std::string mrtsiftPath;

// A peer list with addresses of both families, ASNs of both widths and the
// address-and-ASN form, none of which is a peer of the dumps.
const std::vector<std::string> peerList = {
    "192.0.2.1",
    "192.0.2.2",
    "198.51.100.7",
    "203.0.113.9",
    "2001:db8::1",
    "2001:db8::2",
    "2001:db8:ffff::3",
    "64496",
    "64497",
    "64498",
    "4200000000",
    "4200000001",
    "192.0.2.3 64499",
    "2001:db8::4 !64500",
    "!192.0.2.4 64501",
    "65551",
};

std::string tempPath(const char *tag) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/peer_bench_" + tag + "_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) {
        std::perror("peer_bench: mkstemp");
        std::exit(2);
    }
    close(fd);
    return buf.data();
}

// Plain copy of a test dump, removed at exit.
struct Plaindump {
    std::string path;
    explicit Plaindump(const char *name) : path(tempPath("dump")) {
        std::string src = std::string(KELVRA_TEST_DATA_DIR) + "/" + name;
        Stmrdbuf rdbuf;
        Dumpinput in;
        char why[256];
        if (Dumpinput_Open(src.c_str(), &rdbuf, &in, why, sizeof(why))) {
            std::fprintf(stderr, "peer_bench: %s: %s\n", src.c_str(), why);
            std::exit(2);
        }
        FILE *out = std::fopen(path.c_str(), "wb");
        if (!out) {
            std::perror("peer_bench: fopen");
            std::exit(2);
        }
        static char chunk[1 << 16];
        for (int64_t n; (n = in.ops->Read(in.streamp, chunk, sizeof(chunk))) > 0;)
            std::fwrite(chunk, 1, size_t(n), out);
        std::fclose(out);
        Dumpinput_Close(&in);
    }
    ~Plaindump() { unlink(path.c_str()); }
};

const Plaindump &updates() {
    static const Plaindump d("rrc01.updates.20241001.0055.gz");
    return d;
}

const Plaindump &rib() {
    static const Plaindump d("routeviews.route-views.jinx.ribs.1401487200.bz2");
    return d;
}

const std::string &peerFile() {
    static const struct File {
        std::string path = tempPath("peers");
        File() {
            FILE *f = std::fopen(path.c_str(), "w");
            // A file has no address-and-ASN entries (a space splits them, and
            // a lone negated part would match nearly every peer): their
            // positive parts stand alone instead.
            for (const auto &p : peerList)
                for (size_t at = 0, end; at < p.size(); at = end + 1) {
                    end = std::min(p.find(' ', at), p.size());
                    if (p[at] != '!') std::fprintf(f, "%s\n", p.substr(at, end - at).c_str());
                }
            std::fclose(f);
        }
        ~File() { unlink(path.c_str()); }
    } file;
    return file.path;
}

// Runs mrtsift with standard output to `out` (or /dev/null); its status.
int runMrtsift(const std::vector<std::string> &args, const char *out = "/dev/null") {
    std::vector<std::string> all = {mrtsiftPath, "--no-color"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, mrtsiftPath.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "peer_bench: cannot run %s: %s\n", mrtsiftPath.c_str(),
                     std::strerror(rc));
        std::exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Messages of a dump: the lines a filter that passes everything prints.
size_t messageCount(const Plaindump &d) {
    static std::vector<std::pair<const Plaindump *, size_t>> known;
    for (const auto &[p, n] : known)
        if (p == &d) return n;
    std::string out = tempPath("count");
    runMrtsift({d.path, "-not", "-peer", "()"}, out.c_str());
    size_t n = 0;
    if (FILE *f = std::fopen(out.c_str(), "r")) {
        for (int c; (c = std::fgetc(f)) != EOF;) n += c == '\n';
        std::fclose(f);
    }
    unlink(out.c_str());
    known.emplace_back(&d, n);
    return n;
}

enum class Filter { TypeOpen, OnePeer, PeerList, PeerFile };

void run(benchmark::State &state, const Plaindump &(*dump)(), Filter filter) {
    const Plaindump &d = dump();
    std::vector<std::string> args = {d.path};
    switch (filter) {
    case Filter::TypeOpen:
        args.insert(args.end(), {"-type", "OPEN"});
        break;
    case Filter::OnePeer:
        args.insert(args.end(), {"-peer", "192.0.2.1"});
        break;
    case Filter::PeerList:
        args.insert(args.end(), {"-peer", "("});
        args.insert(args.end(), peerList.begin(), peerList.end());
        args.push_back(")");
        break;
    case Filter::PeerFile:
        args.insert(args.end(), {"-peer", peerFile()});
        break;
    }
    const size_t msgs = messageCount(d);
    for (auto _ : state) {
        int status = runMrtsift(args);
        if (status > 1) state.SkipWithError("mrtsift failed");
    }
    state.counters["msgs"] = benchmark::Counter(double(msgs));
    state.counters["msgs_rate"] =
        benchmark::Counter(double(msgs) * double(state.iterations()), benchmark::Counter::kIsRate);
}

struct Case {
    const char *name;
    const Plaindump &(*dump)();
    Filter filter;
};

constexpr Case cases[] = {
    {"updates/type_open", updates, Filter::TypeOpen},
    {"updates/one_peer", updates, Filter::OnePeer},
    {"updates/peer_list", updates, Filter::PeerList},
    {"updates/peer_file", updates, Filter::PeerFile},
    {"rib/type_open", rib, Filter::TypeOpen},
    {"rib/one_peer", rib, Filter::OnePeer},
    {"rib/peer_list", rib, Filter::PeerList},
    {"rib/peer_file", rib, Filter::PeerFile},
};

} // namespace

int main(int argc, char **argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir.erase(dir.rfind('/'));
        mrtsiftPath = dir + "/../mrtsift";
    }
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--mrtsift=", 10) == 0)
            mrtsiftPath = argv[i] + 10;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    for (const auto &c : cases)
        benchmark::RegisterBenchmark(c.name, run, c.dump, c.filter)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(10);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
