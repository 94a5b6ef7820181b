#include "kelvra/sys/backtrace.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <iterator>

namespace {

constexpr size_t MAX_FRAMES = 2147483646;
constexpr size_t LOCAL_FRAMES = 256;
// Frames that may precede our caller's: ours and any interposed layers.
constexpr size_t EXTRA_FRAMES = 4;

// Frames above our caller's are dropped by finding our own return address
// among the captured ones rather than by a fixed count: an interposed
// backtrace() (sanitizers have one) adds frames of its own.
int firstCallerFrame(void *const *frames, int got, void *ret) {
    for (int i = 0; i < got; i++) {
        if (frames[i] == ret) return i;
    }
    return got > 0 ? 1 : 0;
}

} // namespace

[[gnu::noinline]] uint32_t Sys_GetBacktrace(void **dst, size_t n) {
    if (n == 0) return 0;
    if (n > MAX_FRAMES) n = MAX_FRAMES;
    void *ret = __builtin_return_address(0);

    // Room for the frames above our caller's, which are then left out.
    size_t want = std::min(n + EXTRA_FRAMES, size_t(INT_MAX));
    void *local[LOCAL_FRAMES];
    void **frames =
        want <= LOCAL_FRAMES ? local : static_cast<void **>(malloc(want * sizeof(*frames)));
    if (!frames) {
        frames = dst;
        want = n;
    }
    int got = backtrace(frames, int(want));
    int first = firstCallerFrame(frames, got, ret);
    size_t count = got > first ? size_t(got - first) : 0;
    if (count > n) count = n;
    memmove(dst, frames + first, count * sizeof(*dst));
    if (frames != local && frames != dst) free(frames);
    return uint32_t(count);
}

[[gnu::noinline]] void *Sys_GetCaller() {
    void *ret = __builtin_return_address(0);
    void *frames[3 + EXTRA_FRAMES];
    int got = backtrace(frames, int(std::size(frames)));
    int first = firstCallerFrame(frames, got, ret);
    // frames[first] lies in our caller; the next one in its caller.
    return first + 1 < got ? frames[first + 1] : nullptr;
}

const char *Sys_GetSymbolName(void *addr) {
    thread_local char buf[128];
    char **syms = backtrace_symbols(&addr, 1);
    if (!syms) return nullptr;
    const char *desc = syms[0];
    if (!desc) {
        free(syms);
        return nullptr;
    }
    size_t len = strlen(desc);
    if (len >= sizeof(buf)) {
        memcpy(buf, desc, sizeof(buf) - 4);
        memcpy(buf + sizeof(buf) - 4, "...", 4);
    } else {
        memcpy(buf, desc, len + 1);
    }
    free(syms);
    return buf;
}

void Sys_DumpBacktrace(int fd, void *const *frames, size_t n) {
    if (n > 2147483647) n = 2147483647;
    backtrace_symbols_fd(frames, int(n), fd);
}
