/*
 * Reads file chunks into a ring of slots indexed by chunk number modulo the ring size. One mutex
 * guards the counters and slot states, while the reads themselves run unlocked. Ahead and Take
 * both claim chunk next_ and fill it through Read; Take then hands over chunk taken_ and frees its
 * slot, which lets Ahead go further.
 */
#include "kelvra/io/chunkfetch.h"

#include <cerrno>
#include <unistd.h>

Chunkfetch::Chunkfetch(int fd, uint64_t offset, size_t chunk, size_t room, unsigned slots,
                       ChunkscanFunc scan)
    : fd_(fd), offset_(offset), chunk_(chunk), room_(room), scan_(scan),
      slots_(slots < 1 ? 1 : slots) {}

void Chunkfetch::Read(std::unique_lock<std::mutex> &lock, uint64_t k, bool scan) {
    Slot &s = slots_[k % slots_.size()];
    // Marked before the lock is dropped: the state alone keeps the consumer off the slot during
    // the read.
    s.state = Slot::READING;
    reading_++;
    lock.unlock();
    if (s.buf.size() < room_ + chunk_) {
        s.buf.clear(); // nothing to keep: no copy on growing
        s.buf.resize(room_ + chunk_);
    }
    uint8_t *const to = s.buf.data() + room_;
    size_t got = 0;
    int err = 0;
    while (got < chunk_) {
        // pread takes its own offset, so parallel reads share no file position.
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
    s.scan = Chunkscan{};
    if (scan && scan_ && !err) scan_(to, got, &s.scan);
    lock.lock();
    s.got = err ? -1 : int64_t(got);
    s.err = err;
    s.state = Slot::FULL;
    reading_--;
    if (got < chunk_) ended_ = true;
    if (waiting_) fullCv_.notify_all();
}

bool Chunkfetch::Ahead() {
    std::unique_lock lock(mu_);
    // A chunk's slot is free once the one a ring before it is taken.
    if (stop_ || ended_ || next_ >= taken_ + slots_.size()) return false;
    Read(lock, next_++, true);
    return true;
}

int64_t Chunkfetch::Take(Rawbytes &buf, Chunkscan *scan) {
    std::unique_lock lock(mu_);
    if (done_) return 0;
    Slot &s = slots_[taken_ % slots_.size()];
    if (s.state == Slot::FREE) {
        // Nobody has begun it: it is read here, the slot being free.
        if (ended_) {
            done_ = true;
            return 0;
        }
        // A free slot here means that next_ equals taken_, so this claims exactly the chunk
        // wanted.
        Read(lock, next_++, false);
    }
    if (s.state != Slot::FULL) {
        waiting_ = true;
        fullCv_.wait(lock, [&] { return s.state == Slot::FULL; });
        waiting_ = false;
    }
    buf.swap(s.buf);
    const int64_t got = s.got;
    if (scan) *scan = s.scan;
    s.state = Slot::FREE;
    taken_++;
    if (got < int64_t(chunk_)) {
        done_ = true;
        err_ = s.err;
    }
    return got;
}

void Chunkfetch::Stop() {
    std::unique_lock lock(mu_);
    stop_ = true;
    waiting_ = true;
    fullCv_.wait(lock, [&] { return reading_ == 0; });
    waiting_ = false;
}
