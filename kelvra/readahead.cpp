// Read-ahead.
//
// A ring of SLOTS buffers: the thread fills the slot at its end with one
// inner Read and publishes it, the reader copies out of the slot at its
// front and hands it back. A slot also carries how the inner stream ended
// (0 or -1); nothing is read after that. At most SLOTS * SLOT_SIZE bytes
// are ever held, whatever the input.
#include "kelvra/readahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "kelvra/dfstring.h"

namespace {

constexpr size_t SLOTS = 8;
constexpr size_t SLOT_SIZE = 131072;

struct Slot {
    size_t len = 0;
    int64_t last = 1; // 1: data; 0: the end; -1: the fault
    unsigned char data[SLOT_SIZE];
};

struct Ahead {
    void *inner;
    const StmOps *innerOps;
    void (*closeInner)(void *);
    ReadaheadWhy why;

    std::mutex m;
    std::condition_variable cv;
    size_t head = 0, tail = 0; // slots consumed / produced, ever
    bool stop = false;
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
                cv.wait(lk, [&] { return stop || tail - head < SLOTS; });
                if (stop) return;
                s = &slots[tail % SLOTS];
            }
            int64_t r = innerOps->Read(inner, s->data, SLOT_SIZE);
            s->len = r > 0 ? size_t(r) : 0;
            s->last = r > 0 ? 1 : r;
            if (r < 0) why(inner, fault, sizeof(fault));
            {
                std::lock_guard lk(m);
                tail++;
            }
            cv.notify_all();
            if (r <= 0) return;
        }
    }
};

} // namespace

void *Readahead_Open(void *inner, const StmOps *innerOps, void (*closeInner)(void *),
                     ReadaheadWhy why) {
    auto *a = new (std::nothrow) Ahead;
    if (!a) return nullptr;
    a->inner = inner;
    a->innerOps = innerOps;
    a->closeInner = closeInner;
    a->why = why;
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
        {
            std::unique_lock lk(a->m);
            // What is ready is delivered without waiting for more.
            if (copied && a->tail == a->head) break;
            a->cv.wait(lk, [&] { return a->tail != a->head; });
            s = &a->slots[a->head % SLOTS];
        }
        if (s->last <= 0) {
            if (copied) break; // the end or fault comes with the next call
            a->finished = s->last;
            return s->last;
        }
        size_t k = std::min(n - copied, s->len - a->pos);
        std::memcpy(out + copied, s->data + a->pos, k);
        copied += k;
        a->pos += k;
        if (a->pos == s->len) {
            a->pos = 0;
            {
                std::lock_guard lk(a->m);
                a->head++;
            }
            a->cv.notify_all();
        }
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
