#include "kelvra/sys/addrspace.h"

#include <climits>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Far more than the deepest call chain of a worker or a decompressor
// needs, an eighth of the usual 8 MiB: stacks that a failed start left
// behind stay reserved.
constexpr size_t THREAD_STACK = size_t(1) << 20;
constexpr int ARENAS = 1;
// The allocator's own ceiling for the threshold on 64-bit systems.
constexpr int HEAP_BLOCKS = 32 << 20;

} // namespace

void Sys_FitAddressSpace() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, THREAD_STACK) == 0) pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    mallopt(M_ARENA_MAX, ARENAS);
}

void Sys_KeepBlocksInHeap() {
    mallopt(M_MMAP_THRESHOLD, HEAP_BLOCKS);
    // Nor is the heap trimmed as they are freed: the process's end returns
    // it at once.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

bool Sys_RoomForThreads(unsigned n) {
    struct rlimit lim;
    if (n == 0 || getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return true;
    size_t stack = THREAD_STACK;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    const size_t each = stack + size_t(sysconf(_SC_PAGESIZE)); // and its guard page
    void *p =
        mmap(nullptr, each * n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, each * n);
    return true;
}
