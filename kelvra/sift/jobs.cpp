#include "kelvra/sift/jobs.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "kelvra/io/dumpinput.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/text/cmdline.h"

unsigned Com_DefaultJobs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    if (n < 1) return 1;
    return Com_JobsWithinAddressSpace(unsigned(n) < COM_MAXDEFAULTJOBS ? unsigned(n)
                                                                       : COM_MAXDEFAULTJOBS);
}

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;
// What a run on one thread needs beside the program itself, at most: its
// buffers, a bzip2 block's tables and output, a table's peer offsets.
constexpr uint64_t ONE_THREAD_BYTES = 24 * MiB;
// What each further thread adds, with the small stacks and few arenas of
// Sys_FitAddressSpace: a worker (stack, arena, two batches and their
// text) and a decompressor thread (stack, block tables, input and output).
constexpr uint64_t PER_THREAD_BYTES = 16 * MiB;

// The address space in use now, or 0 when it cannot be known.
uint64_t AddressSpaceUsed() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long pages = 0;
    const bool ok = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    return ok ? pages * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace

unsigned Com_JobsWithinAddressSpace(unsigned wanted) {
    struct rlimit lim;
    if (wanted <= 1 || getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return wanted;
    const uint64_t limit = lim.rlim_cur;
    const uint64_t used = AddressSpaceUsed() + ONE_THREAD_BYTES;
    if (used >= limit) return 1;
    const uint64_t more = (limit - used) / PER_THREAD_BYTES;
    // The pipeline has a reader beside its workers: two threads at least.
    if (more < 2) return 1;
    return more - 1 < wanted ? unsigned(more - 1) : wanted;
}

namespace {

// Below this much work (nanoseconds on one thread) the threads cost more
// to start and to feed than they save; above it, each further thread is
// given at least the second figure's worth.
constexpr uint64_t ONE_THREAD_WORK = 8'000'000;
constexpr uint64_t WORK_PER_THREAD = 4'000'000;

// The cores that nothing else runs on now: on a machine kept busy, threads
// beyond them mostly wait for one another. UINT_MAX when it cannot be told.
unsigned IdleCores() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (!f || online < 1) {
        if (f) std::fclose(f);
        return UINT_MAX;
    }
    // The fourth field: tasks running now (this one among them) / all.
    long running = 0;
    const bool read = std::fscanf(f, "%*s %*s %*s %ld/", &running) == 1;
    std::fclose(f);
    if (!read || running < 1) return UINT_MAX;
    return running - 1 < online ? unsigned(online - (running - 1)) : 0;
}

} // namespace

unsigned Com_JobsFor(uint64_t work, unsigned most) {
    if (work == UINT64_MAX) return most;
    if (work < ONE_THREAD_WORK || most < 2) return 1;
    const uint64_t want = work / WORK_PER_THREAD;
    return want < 2 ? 2 : want < most ? unsigned(want) : most;
}

unsigned Com_InputJobs(char *const *names, int nnames) {
    uint64_t work = 0;
    for (int i = 0; i < nnames && work != UINT64_MAX; i++) {
        const uint64_t cost = Dumpinput_Cost(names[i]);
        work = cost > UINT64_MAX - work ? UINT64_MAX : work + cost;
    }
    // A small input is told at once: the cores and the load cost a small
    // file's run a few percent of its time to find out.
    if (work < ONE_THREAD_WORK) return 1;
    // Two threads still pay on a busy machine: the reader's work and the
    // workers' overlap.
    const unsigned idle = IdleCores();
    const unsigned cores = Com_DefaultJobs();
    return Com_JobsFor(work, idle >= cores ? cores : idle > 2 ? idle : cores < 2 ? cores : 2);
}

bool Com_ParseJobs(const char *text, unsigned *jobs) {
    unsigned long n = 0;
    const char *p = text;
    bool ok = *p != '\0';
    for (; ok && *p; p++) {
        if (*p < '0' || *p > '9') {
            ok = false;
            break;
        }
        n = n * 10 + unsigned(*p - '0');
        if (n > COM_MAXJOBS) ok = false;
    }
    if (!ok || n == 0) {
        Sys_Printf(2, "%s: Option -j/--jobs takes a number of threads from 1 to %u: %s\n",
                   com_progName ? com_progName : "", COM_MAXJOBS, text);
        return false;
    }
    *jobs = unsigned(n);
    return true;
}
