// Descriptor, console and buffered-reader streams.
#include "kelvra/io/stm.h"

#include <cstring>

namespace {

int64_t fdRead(void *s, void *buf, size_t n) {
    return Sys_Fread(Stm_HandleFildes(s), buf, n);
}
int64_t fdWrite(void *s, const void *buf, size_t n) {
    return Sys_Fwrite(Stm_HandleFildes(s), buf, n);
}
int64_t fdSeek(void *s, int64_t off, int whence) {
    return Sys_Fseek(Stm_HandleFildes(s), off, whence);
}
int64_t fdTell(void *s) {
    return Sys_Ftell(Stm_HandleFildes(s));
}
int fdFinish(void *s) {
    return Sys_Fsync(Stm_HandleFildes(s));
}
void fdClose(void *s) {
    Sys_Fclose(Stm_HandleFildes(s));
}
// Succeeds without calling Sys_Fsync, unlike fdFinish.
int conFinish(void *) {
    return 0;
}

int64_t rdRead(void *s, void *buf, size_t n) {
    return Bufio_Read(static_cast<Stmrdbuf *>(s), buf, n);
}

// The offset of the next byte to be delivered.
int64_t rdTell(void *s) {
    auto *rb = static_cast<Stmrdbuf *>(s);
    if (rb->hasError) return -1;
    // total counts all bytes fetched, including those still buffered. With total 300, avail 100
    // and pos 40, the buffer began at 200 and the next byte is at 240.
    return int64_t(rb->total - rb->avail + rb->pos);
}

// Closes the underlying stream only; the Stmrdbuf stays its owner's.
void rdClose(void *s) {
    auto *rb = static_cast<Stmrdbuf *>(s);
    if (rb->ops && rb->ops->Close) rb->ops->Close(rb->streamp);
}

constexpr StmOps fildesOps{fdRead, fdWrite, fdSeek, fdTell, fdFinish, fdClose};
// Same as fildesOps but without Close, so closing through this table leaves the descriptor to its
// owner.
constexpr StmOps ncFildesOps{fdRead, fdWrite, fdSeek, fdTell, fdFinish, nullptr};
constexpr StmOps conOps{fdRead, fdWrite, nullptr, nullptr, conFinish, nullptr};
constexpr StmOps rdBufOps{rdRead, nullptr, nullptr, rdTell, nullptr, rdClose};
constexpr StmOps ncRdBufOps{rdRead, nullptr, nullptr, rdTell, nullptr, nullptr};

} // namespace

const StmOps *const Stm_FildesOps = &fildesOps;
const StmOps *const Stm_NcFildesOps = &ncFildesOps;
const StmOps *const Stm_ConOps = &conOps;
const StmOps *const Stm_RdBufOps = &rdBufOps;
const StmOps *const Stm_NcRdBufOps = &ncRdBufOps;

// Loops until n bytes are copied, the stream returns 0 or a read fails. A failure after some bytes
// returns the short count, and hasError makes the next call return -1. The end is not remembered
// that way: hasEof is only recorded here, so a later call reads the stream again.
int64_t Bufio_Read(Stmrdbuf *rb, void *dst, size_t n) {
    if (rb->hasError) return -1;
    auto *out = static_cast<unsigned char *>(dst);
    size_t copied = 0;
    while (n != 0) {
        if (rb->pos >= rb->avail) {
            // Exactly one underlying read per refill.
            int64_t got = rb->ops->Read(rb->streamp, rb->buf, sizeof(rb->buf));
            if (got < 0) {
                rb->hasError = 1;
                return copied ? int64_t(copied) : -1;
            }
            rb->total += uint64_t(got);
            rb->hasEof = got == 0;
            // The count is cut to 16 bits, so rb->buf has to stay below 65536 bytes: a full read
            // of that size would store 0 and its data would be skipped.
            rb->avail = uint16_t(got);
            rb->pos = 0;
            if (got == 0) break;
        }
        size_t k = rb->avail - rb->pos;
        if (k > n) k = n;
        memcpy(out + copied, rb->buf + rb->pos, k);
        rb->pos = uint16_t(rb->pos + k);
        copied += k;
        n -= k;
    }
    return int64_t(copied);
}
