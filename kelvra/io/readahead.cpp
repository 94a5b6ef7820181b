// Read-ahead.
//
// A ring of SLOTS buffers: the thread fills the slot at its end piece by
// piece, each piece one inner Read published at once (so that data waiting
// on a slow pipe is never held back), and moves on when the slot is full;
// the reader copies out of the slot at its front, the one being filled
// included, and hands each finished slot back. A slot also carries how the
// inner stream ended (0 or -1) after its bytes; nothing is read after
// that. At most SLOTS * SLOT_SIZE bytes are ever held, whatever the input.
#include "kelvra/io/readahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "kelvra/base/dfstring.h"

namespace {

constexpr size_t SLOTS = 16;
constexpr size_t SLOT_SIZE = 131072;
constexpr size_t WAKE_SLOTS = SLOTS / 2;
// The reads a buffered reader makes (kelvra/stm.h): the inner stream sees
// the calls it would see without the thread, so what a decoder delivers
// before a fault cannot depend on the thread either.
constexpr size_t PIECE = STM_RDBUFSIZ;

struct Slot {
    size_t len = 0;    // bytes published
    bool done = false; // full, or the inner stream ended
    int64_t last = 1;  // once done: 1 more follows; 0 the end; -1 the fault
    unsigned char data[SLOT_SIZE];
};

struct Ahead {
    void *inner;
    const StmOps *innerOps;
    void (*closeInner)(void *);
    ReadaheadWhy why;
    bool eager; // wake the reader for each piece, not for each slot

    std::mutex m;
    std::condition_variable cv;
    size_t head = 0, tail = 0; // slots handed back / finished, ever
    bool stop = false;
    // Who sleeps on cv: a wake-up costs a system call, so it is only made
    // for a side that waits.
    bool readerWaits = false, producerWaits = false;
    Slot slots[SLOTS];

    // The reader's side.
    size_t pos = 0;       // in the front slot
    int64_t finished = 1; // 0 or -1 once delivered
    char fault[160] = "";

    std::thread thread;

    void produce() {
        for (;;) {
            Slot *s;
            {
                std::unique_lock lk(m);
                producerWaits = true;
                cv.wait(lk, [&] { return stop || tail - head < SLOTS; });
                producerWaits = false;
                if (stop) return;
                s = &slots[tail % SLOTS];
            }
            for (;;) {
                size_t at = s->len; // only this thread changes it while filling
                int64_t r = innerOps->Read(inner, s->data + at, std::min(PIECE, SLOT_SIZE - at));
                if (r < 0) why(inner, fault, sizeof(fault));
                bool ended = r <= 0, finished, wake;
                {
                    std::lock_guard lk(m);
                    if (r > 0) s->len += size_t(r);
                    // Once finished the slot is the reader's, who may hand it
                    // back at once.
                    finished = ended || s->len == SLOT_SIZE;
                    if (finished) {
                        s->done = true;
                        s->last = ended ? r : 1;
                        tail++;
                    }
                    // A reader that keeps up would be woken for every slot:
                    // it is left to sleep until half the ring is ready,
                    // except for the first slots, so that work starts early.
                    wake = readerWaits && (eager || (finished && (ended || tail <= WAKE_SLOTS ||
                                                                  tail - head >= WAKE_SLOTS)));
                }
                if (wake) cv.notify_all();
                if (ended) return;
                if (finished) break;
                if (stopping()) return;
            }
        }
    }

    bool stopping() {
        std::lock_guard lk(m);
        return stop;
    }
};

} // namespace

void *Readahead_Open(void *inner, const StmOps *innerOps, void (*closeInner)(void *),
                     ReadaheadWhy why, bool eager) {
    auto *a = new (std::nothrow) Ahead;
    if (!a) return nullptr;
    a->inner = inner;
    a->innerOps = innerOps;
    a->closeInner = closeInner;
    a->why = why;
    a->eager = eager;
    try {
        a->thread = std::thread([a] { a->produce(); });
    } catch (...) {
        delete a;
        return nullptr;
    }
    return a;
}

int64_t Readahead_Read(void *stm, void *buf, size_t n) {
    auto *a = static_cast<Ahead *>(stm);
    if (a->finished <= 0) return a->finished;
    auto *out = static_cast<unsigned char *>(buf);
    size_t copied = 0;
    while (copied < n) {
        Slot *s;
        size_t avail;
        {
            std::unique_lock lk(a->m);
            s = &a->slots[a->head % SLOTS];
            auto ready = [&] { return s->done || s->len > a->pos; };
            // What is ready is delivered without waiting for more.
            if (copied && !ready()) break;
            if (!ready()) {
                a->readerWaits = true;
                a->cv.wait(lk, ready);
                a->readerWaits = false;
            }
            avail = s->len - a->pos;
        }
        if (avail) {
            size_t k = std::min(n - copied, avail);
            std::memcpy(out + copied, s->data + a->pos, k);
            copied += k;
            a->pos += k;
            continue;
        }
        // The slot is done and read through.
        if (s->last <= 0) {
            if (copied) break; // the end or fault comes with the next call
            a->finished = s->last;
            return s->last;
        }
        bool wake;
        {
            std::lock_guard lk(a->m);
            s->len = 0;
            s->done = false;
            s->last = 1;
            a->head++;
            a->pos = 0;
            wake = a->producerWaits;
        }
        if (wake) a->cv.notify_all();
    }
    return int64_t(copied);
}

const char *Readahead_Fault(void *stm) {
    return static_cast<Ahead *>(stm)->fault;
}

void Readahead_Close(void *stm) {
    auto *a = static_cast<Ahead *>(stm);
    {
        std::lock_guard lk(a->m);
        a->stop = true;
    }
    a->cv.notify_all();
    a->thread.join();
    if (a->closeInner) a->closeInner(a->inner);
    delete a;
}

namespace {
constexpr StmOps aheadOps{Readahead_Read, nullptr, nullptr, nullptr, nullptr, Readahead_Close};
} // namespace

const StmOps *const Readahead_StmOps = &aheadOps;
