// Buffered writer: collects output text in a fixed buffer in front of any
// stream and hands it to the stream's Write in large pieces, so that a
// message line costs one Write in the common case. The owner sets it up
// with Bufio_Init (or by zeroing `total` and `len` and setting the stream)
// and flushes it before dropping it; it owns no resources.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelvra/io/stm.h"

constexpr uint32_t BUFIO_BUFSIZ = 8192;

struct Bufio {
    int64_t total; // bytes accepted by Write during flushes
    uint32_t len;  // bytes waiting in buf, at most BUFIO_BUFSIZ
    char buf[BUFIO_BUFSIZ];
    void *streamp;
    const StmOps *ops; // Write must be present
};

inline void Bufio_Init(Bufio *b, void *streamp, const StmOps *ops) {
    b->total = 0;
    b->len = 0;
    b->streamp = streamp;
    b->ops = ops;
}

// Writes out the whole buffer. Returns `total`, or -1 when Write fails or
// makes no progress; unwritten bytes stay at the front of the buffer.
int64_t Bufio_Flush(Bufio *b);
// Closes the stream when its table has Close; does not flush. Returns 0.
int Bufio_Close(Bufio *b);

// Appends return the number of characters appended, or -1 when a flush
// they needed failed (nothing is appended then).

// A text longer than the buffer goes straight to the stream after a flush.
int64_t _Bufio_Putsn(Bufio *b, const char *s, size_t n);
// Short text only: `n` must not exceed BUFIO_BUFSIZ.
int64_t _Bufio_SmallPutsn(Bufio *b, const char *s, size_t n);

inline int64_t Bufio_Putsn(Bufio *b, const char *s, size_t n) {
    if (n <= BUFIO_BUFSIZ - b->len) [[likely]] {
        std::memcpy(b->buf + b->len, s, n);
        b->len += uint32_t(n);
        return int64_t(n);
    }
    return _Bufio_Putsn(b, s, n);
}

inline int64_t Bufio_Putc(Bufio *b, char c) {
    if (b->len == BUFIO_BUFSIZ) [[unlikely]] {
        if (Bufio_Flush(b) == -1) return -1;
    }
    b->buf[b->len++] = c;
    return 1;
}

// For text written in place: room for `n` more bytes (at most
// BUFIO_BUFSIZ) at the end of the buffer, flushing when needed; null when
// the flush fails (the piece is then dropped, and the final flush reports
// the error). Bufio_Commit keeps what was written, up to `end`.
inline char *Bufio_Reserve(Bufio *b, size_t n) {
    if (BUFIO_BUFSIZ - b->len < n && (Bufio_Flush(b) == -1 || BUFIO_BUFSIZ - b->len < n))
        return nullptr;
    return b->buf + b->len;
}
inline void Bufio_Commit(Bufio *b, char *end) {
    b->len = uint32_t(end - b->buf);
}

// Integers: decimal unsigned, decimal signed, lower-case hexadecimal; no
// padding, never split between two flushes.
int64_t Bufio_Putu(Bufio *b, uint64_t v);
int64_t Bufio_Puti(Bufio *b, int64_t v);
int64_t Bufio_Putx(Bufio *b, uint64_t v);
// Shortest decimal text that reads back to `x`.
int64_t Bufio_Putf(Bufio *b, double x);

// printf-style append. Failed formatting sets the system status with
// reason "vsnprintf() failed" and returns -1.
[[gnu::format(printf, 2, 3)]] int64_t Bufio_Printf(Bufio *b, const char *fmt, ...);
[[gnu::format(printf, 2, 0)]] int64_t Bufio_Vprintf(Bufio *b, const char *fmt, va_list ap);
