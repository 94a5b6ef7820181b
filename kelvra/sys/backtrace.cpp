#include "kelvra/sys/backtrace.h"

#include <cstdlib>
#include <cstring>
#include <execinfo.h>

namespace {

constexpr size_t MAX_FRAMES = 2147483646;
constexpr size_t LOCAL_FRAMES = 256;

} // namespace

[[gnu::noinline]] uint32_t Sys_GetBacktrace(void **dst, size_t n) {
    if (n == 0) return 0;
    if (n > MAX_FRAMES) n = MAX_FRAMES;

    // One extra slot for our own frame, which is then left out.
    void *local[LOCAL_FRAMES];
    void **frames = local;
    if (n + 1 > LOCAL_FRAMES) {
        frames = static_cast<void **>(malloc((n + 1) * sizeof(*frames)));
        if (!frames) {
            int got = backtrace(dst, int(n));
            if (got <= 1) return 0;
            memmove(dst, dst + 1, size_t(got - 1) * sizeof(*dst));
            return uint32_t(got - 1);
        }
    }
    int got = backtrace(frames, int(n + 1));
    uint32_t count = got > 1 ? uint32_t(got - 1) : 0;
    if (count) memcpy(dst, frames + 1, count * sizeof(*dst));
    if (frames != local) free(frames);
    return count;
}

[[gnu::noinline]] void *Sys_GetCaller() {
    // Ours, our caller's, then its caller's.
    void *frames[3];
    int got = backtrace(frames, 3);
    return got >= 3 ? frames[2] : nullptr;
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
