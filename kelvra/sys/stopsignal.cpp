#include "kelvra/sys/stopsignal.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <signal.h>

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onStop(int sig) {
    int none = 0;
    if (stopSignal.compare_exchange_strong(none, sig)) return;
    // Asked before and not yet done: now.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

void Sys_CatchStopSignals() {
    for (int sig : STOP_SIGNALS) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa = {};
        sa.sa_handler = onStop;
        sigemptyset(&sa.sa_mask);
        // Reads and writes go on where they were: the program decides when
        // to stop, at its next record.
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

int Sys_StopSignal() {
    return stopSignal.load(std::memory_order_relaxed);
}

void Sys_EndBySignal() {
    const int sig = stopSignal.load();
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig); // not reached
}
