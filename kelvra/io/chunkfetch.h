// Reading a regular file ahead of its one consumer, in chunks of a fixed
// size, on threads of its own: the chunks are read in parallel (a copy out
// of the page cache costs as much as a good part of the decoding) and
// taken in file order. A file that shrinks meanwhile simply ends sooner,
// as reading it would; at most a fixed number of chunks is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// Bytes that a resize leaves as they are: buffers that are read into never
// need zeroing.
template <class T> struct NoInitAllocator : std::allocator<T> {
    template <class U> struct rebind { using other = NoInitAllocator<U>; };
    template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <class U, class... A> void construct(U *p, A &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
    }
};
using Rawbytes = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

class Chunkfetch {
public:
    // Reads `fd` from `offset` on, `chunk` bytes at a time, each read into
    // a buffer after `room` bytes left free for the consumer, on `threads`
    // threads, at most `slots` chunks ahead. Check ok().
    Chunkfetch(int fd, uint64_t offset, size_t chunk, size_t room, unsigned threads,
               unsigned slots);
    ~Chunkfetch();
    Chunkfetch(const Chunkfetch &) = delete;
    Chunkfetch &operator=(const Chunkfetch &) = delete;

    // False when no thread could be started (the file is then the
    // caller's to read).
    bool ok() const { return !threads_.empty(); }

    // The next chunk, swapped into `buf` (whose storage the fetcher takes
    // for a later chunk): its bytes lie at [room, room + n) for the n
    // returned. n < chunk at the end of the file, 0 after it, -1 when the
    // read failed (then err() holds the errno; nothing follows).
    int64_t Take(Rawbytes &buf);
    int err() const { return err_; }

private:
    struct Slot {
        enum State : uint8_t { FREE, READING, FULL };
        State state = FREE;
        Rawbytes buf;
        int64_t got = 0;
        int err = 0;
    };

    void FetchMain();

    const int fd_;
    const uint64_t offset_;
    const size_t chunk_, room_;
    std::vector<Slot> slots_;
    std::mutex mu_;
    std::condition_variable fullCv_, freeCv_;
    uint64_t next_ = 0;  // the next chunk to claim
    uint64_t taken_ = 0; // the next chunk to hand to the consumer
    bool ended_ = false; // a chunk came short: none after it is claimed
    bool done_ = false;  // the consumer has had the last chunk
    bool stop_ = false;
    bool waiting_ = false; // the consumer waits for its chunk
    unsigned idle_ = 0;    // fetch threads waiting for a free slot
    int err_ = 0;
    std::vector<std::thread> threads_;
};
