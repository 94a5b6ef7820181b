#include "kelvra/sys/filemap.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

size_t PageSize() {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

constexpr size_t RELEASE_RUN = size_t(4) << 20;

} // namespace

Filemap::Filemap(int fd, uint64_t offset, size_t size) : fd_(fd), offset_(offset) {
    const size_t page = PageSize();
    skip_ = size_t(offset % page);
    mapped_ = skip_ + size;
    if (size == 0) return;
    void *p = mmap(nullptr, mapped_, PROT_READ, MAP_PRIVATE, fd, off_t(offset - skip_));
    if (p == MAP_FAILED) return;
    base_ = static_cast<uint8_t *>(p);
    size_ = size;
}

Filemap::~Filemap() {
    if (base_) munmap(base_, mapped_);
}

size_t Filemap::Populate(size_t from, size_t to) {
    if (to > size_) to = size_;
    if (from >= to) return to;
    const size_t page = PageSize();
    const size_t start = (skip_ + from) / page * page;
    if (madvise(base_ + start, skip_ + to - start, MADV_POPULATE_READ) == 0) return to;
    // The file is shorter now (or the kernel cannot tell): only what it
    // still holds may be touched.
    struct stat st;
    if (fstat(fd_, &st) != 0 || uint64_t(st.st_size) <= offset_ + from) return from;
    const uint64_t left = uint64_t(st.st_size) - offset_;
    return left < to ? size_t(left) : to;
}

void Filemap::ReleaseTo(size_t to) {
    if (!base_) return;
    const size_t page = PageSize();
    const size_t end = (skip_ + to) / page * page;
    // Each release interrupts every thread of the process to flush its
    // view of the pages: they go back in large runs.
    if (end < released_ + RELEASE_RUN) return;
    madvise(base_ + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}
