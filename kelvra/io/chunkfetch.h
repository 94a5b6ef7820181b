// Reading a regular file ahead of its one consumer, in chunks of a fixed
// size, by whatever threads have nothing better to do: the chunks are read
// in parallel (one thread's copy out of the page cache costs as much as
// several threads' decoding) and taken in file order, and the consumer
// reads a chunk itself when nobody has begun it. Starts no thread. A file
// that shrinks meanwhile simply ends sooner, as reading it would; at most
// a fixed number of chunks is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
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

// What a look at a chunk's bytes found, by the thread that read them while
// they are in its cache: a run of `count` items at [from, to) of the
// chunk, as the consumer's own look would find it (from == SIZE_MAX: none).
struct Chunkscan {
    size_t from = SIZE_MAX, to = 0, count = 0;
};
using ChunkscanFunc = void (*)(const uint8_t *p, size_t n, Chunkscan *scan);

class Chunkfetch {
public:
    // Reads `fd` from `offset` on, `chunk` bytes at a time, each read into
    // a buffer after `room` bytes left free for the consumer, at most
    // `slots` chunks ahead of it; `scan`, when given, looks at each chunk
    // read ahead.
    Chunkfetch(int fd, uint64_t offset, size_t chunk, size_t room, unsigned slots,
               ChunkscanFunc scan = nullptr);
    Chunkfetch(const Chunkfetch &) = delete;
    Chunkfetch &operator=(const Chunkfetch &) = delete;

    // On any thread: reads the next chunk not yet begun, when a slot is
    // free for it; false when there is none to read now.
    bool Ahead();

    // The consumer: the next chunk, swapped into `buf` (whose storage is
    // kept for a later chunk). Its bytes lie at [room, room + n) for the n
    // returned: n < chunk at the end of the file, 0 after it, -1 when the
    // read failed (then err() holds the errno; nothing follows). `scan`,
    // when given, receives what the scan found (none for a chunk that the
    // consumer reads itself).
    int64_t Take(Rawbytes &buf, Chunkscan *scan = nullptr);
    int err() const { return err_; }

    // No more reading ahead; returns once the reads under way are done,
    // after which the descriptor may be closed.
    void Stop();

private:
    struct Slot {
        enum State : uint8_t { FREE, READING, FULL };
        State state = FREE;
        Rawbytes buf;
        int64_t got = 0;
        int err = 0;
        Chunkscan scan;
    };

    // Reads chunk `k` into its slot, claimed under the lock, which is held
    // again on return; scans it when `scan`.
    void Read(std::unique_lock<std::mutex> &lock, uint64_t k, bool scan);

    const int fd_;
    const uint64_t offset_;
    const size_t chunk_, room_;
    const ChunkscanFunc scan_;
    std::vector<Slot> slots_;
    std::mutex mu_;
    std::condition_variable fullCv_;
    uint64_t next_ = 0;    // the next chunk to begin
    uint64_t taken_ = 0;   // the next chunk to hand to the consumer
    unsigned reading_ = 0; // reads under way
    bool ended_ = false;   // a chunk came short: none after it is begun
    bool done_ = false;    // the consumer has had the last chunk
    bool stop_ = false;
    bool waiting_ = false; // the consumer or Stop() waits on fullCv_
    int err_ = 0;
};
