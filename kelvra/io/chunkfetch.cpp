#include "kelvra/io/chunkfetch.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

Chunkfetch::Chunkfetch(int fd, uint64_t offset, size_t chunk, size_t room, unsigned threads,
                       unsigned slots)
    : fd_(fd), offset_(offset), chunk_(chunk), room_(room), slots_(slots < 2 ? 2 : slots) {
    for (unsigned i = 0; i < threads; i++) {
        try {
            threads_.emplace_back(&Chunkfetch::FetchMain, this);
        } catch (const std::system_error &) {
            break; // fewer threads read the same chunks
        }
    }
}

Chunkfetch::~Chunkfetch() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    freeCv_.notify_all();
    for (auto &t : threads_) t.join();
}

void Chunkfetch::FetchMain() {
    std::unique_lock lock(mu_);
    for (;;) {
        // A chunk's slot is free once the one a ring before it is taken.
        if (!stop_ && !ended_ && next_ >= taken_ + slots_.size()) {
            idle_++;
            freeCv_.wait(lock, [&] { return stop_ || ended_ || next_ < taken_ + slots_.size(); });
            idle_--;
        }
        if (stop_ || ended_) return;
        const uint64_t k = next_++;
        Slot &s = slots_[k % slots_.size()];
        s.state = Slot::READING;
        lock.unlock();
        if (s.buf.size() < room_ + chunk_) {
            s.buf.clear(); // nothing to keep: no copy on growing
            s.buf.resize(room_ + chunk_);
        }
        uint8_t *const to = s.buf.data() + room_;
        size_t got = 0;
        int err = 0;
        while (got < chunk_) {
            const ssize_t r = pread(fd_, to + got, chunk_ - got, off_t(offset_ + k * chunk_ + got));
            if (r > 0) {
                got += size_t(r);
            } else if (r == 0) {
                break;
            } else if (errno != EINTR) {
                err = errno;
                break;
            }
        }
        lock.lock();
        s.got = err ? -1 : int64_t(got);
        s.err = err;
        s.state = Slot::FULL;
        if (got < chunk_) ended_ = true;
        if (waiting_ && k == taken_) fullCv_.notify_one();
    }
}

int64_t Chunkfetch::Take(Rawbytes &buf) {
    std::unique_lock lock(mu_);
    if (done_) return 0;
    Slot &s = slots_[taken_ % slots_.size()];
    if (s.state != Slot::FULL) {
        waiting_ = true;
        fullCv_.wait(lock, [&] { return s.state == Slot::FULL; });
        waiting_ = false;
    }
    buf.swap(s.buf);
    const int64_t got = s.got;
    s.state = Slot::FREE;
    taken_++;
    if (got < int64_t(chunk_)) {
        done_ = true;
        err_ = s.err;
    }
    // Fetchers that ran a whole ring ahead are woken once half of it is
    // free again, not for every chunk taken.
    if (idle_ > 0 && taken_ + slots_.size() - next_ >= slots_.size() / 2) freeCv_.notify_all();
    return got;
}
