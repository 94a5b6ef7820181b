// A read-only mapping of part of a regular file, for a reader that hands
// the bytes on without copying them. The pages it is done with are given
// back in order, so that what the process holds stays bounded however
// large the file is.
#pragma once

#include <cstddef>
#include <cstdint>

class Filemap {
public:
    // Maps the `size` bytes of `fd` that start at `offset`; check ok().
    Filemap(int fd, uint64_t offset, size_t size);
    ~Filemap();
    Filemap(const Filemap &) = delete;
    Filemap &operator=(const Filemap &) = delete;

    bool ok() const { return base_ != nullptr; }
    const uint8_t *data() const { return base_ + skip_; }
    size_t size() const { return size_; }

    // Faults the pages of [from, to) in at once. A file that has shrunk
    // since the mapping would raise SIGBUS where it is gone: then returns
    // how much of it is still there (at least `from`), else `to`.
    size_t Populate(size_t from, size_t to);

    // Gives back the whole pages before `to` not yet given back; the data
    // stays in the page cache. Calls come in increasing order of `to`.
    void ReleaseTo(size_t to);

private:
    int fd_;
    uint64_t offset_;
    uint8_t *base_ = nullptr; // page-aligned start of the mapping
    size_t skip_ = 0;         // from there to `offset`
    size_t size_ = 0;
    size_t mapped_ = 0;   // bytes mapped from base_
    size_t released_ = 0; // bytes from base_ given back
};
