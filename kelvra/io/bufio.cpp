// Buffered writer.
#include "kelvra/io/bufio.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "kelvra/base/numlib.h"
#include "kelvra/sys/err.h"

namespace {

// Room every integer append keeps free: the longest text plus one byte.
constexpr uint32_t PUTU_ROOM = 20 + 1;
constexpr uint32_t PUTI_ROOM = 21 + 1;
constexpr uint32_t PUTX_ROOM = 16 + 1;

// Hands `n` bytes to the stream until all are taken; false when Write
// fails or makes no progress, with `*done` the bytes it took.
bool writeAll(Bufio *b, const char *s, size_t n, size_t *done) {
    *done = 0;
    while (*done < n) {
        int64_t r = b->ops->Write(b->streamp, s + *done, n - *done);
        if (r <= 0 || uint64_t(r) > n - *done) return false;
        *done += size_t(r);
    }
    return true;
}

bool roomFor(Bufio *b, uint32_t room) {
    return b->len <= BUFIO_BUFSIZ - room || Bufio_Flush(b) != -1;
}

int64_t commit(Bufio *b, const char *first, const char *last) {
    auto n = uint32_t(last - first);
    std::memcpy(b->buf + b->len, first, n);
    b->len += n;
    return n;
}

// Digits least significant first, right-aligned ending at `end`.
char *decimal(uint64_t v, char *end) {
    do {
        *--end = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return end;
}

} // namespace

namespace {

// The rest of a flush whose first Write returned `r`, not the whole buffer.
[[gnu::noinline]] int64_t finishFlush(Bufio *b, int64_t r) {
    size_t done = 0;
    bool ok = false;
    if (r > 0 && uint64_t(r) < b->len) {
        ok = writeAll(b, b->buf + r, b->len - size_t(r), &done);
        done += size_t(r);
    }
    b->total += int64_t(done);
    if (!ok) {
        std::memmove(b->buf, b->buf + done, b->len - done);
        b->len -= uint32_t(done);
        return -1;
    }
    b->len = 0;
    return b->total;
}

} // namespace

int64_t Bufio_Flush(Bufio *b) {
    if (b->len == 0) return b->total;
    // Streams nearly always take everything at once.
    const int64_t r = b->ops->Write(b->streamp, b->buf, b->len);
    if (r != int64_t(b->len)) [[unlikely]]
        return finishFlush(b, r);
    b->total += r;
    b->len = 0;
    return b->total;
}

int Bufio_Close(Bufio *b) {
    if (b->ops->Close) b->ops->Close(b->streamp);
    return 0;
}

int64_t _Bufio_Putsn(Bufio *b, const char *s, size_t n) {
    if (b->len + n > BUFIO_BUFSIZ && Bufio_Flush(b) == -1) return -1;
    if (n > BUFIO_BUFSIZ) {
        // Too long to buffer: straight from the caller's text, not in `total`.
        size_t done;
        return writeAll(b, s, n, &done) ? int64_t(n) : -1;
    }
    std::memcpy(b->buf + b->len, s, n);
    b->len += uint32_t(n);
    return int64_t(n);
}

int64_t _Bufio_SmallPutsn(Bufio *b, const char *s, size_t n) {
    if (b->len + n > BUFIO_BUFSIZ && Bufio_Flush(b) == -1) return -1;
    std::memcpy(b->buf + b->len, s, n);
    b->len += uint32_t(n);
    return int64_t(n);
}

// Output lines are mostly numbers (AS paths, peer AS, time), so this one
// is quick: the digits and their terminator go straight into the buffer,
// the terminator into the room kept free.
int64_t Bufio_Putu(Bufio *b, uint64_t v) {
    if (!roomFor(b, PUTU_ROOM)) [[unlikely]]
        return -1;
    char *at = b->buf + b->len;
    const auto n = uint32_t(Utoa(v, at) - at);
    b->len += n;
    return n;
}

int64_t Bufio_Puti(Bufio *b, int64_t v) {
    if (!roomFor(b, PUTI_ROOM)) return -1;
    char tmp[PUTI_ROOM];
    char *end = tmp + sizeof(tmp);
    // Unsigned negation keeps the most negative value exact.
    uint64_t mag = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    char *p = decimal(mag, end);
    if (v < 0) *--p = '-';
    return commit(b, p, end);
}

int64_t Bufio_Putx(Bufio *b, uint64_t v) {
    if (!roomFor(b, PUTX_ROOM)) return -1;
    static constexpr char digits[] = "0123456789abcdef";
    char tmp[PUTX_ROOM];
    char *end = tmp + sizeof(tmp);
    char *p = end;
    do {
        *--p = digits[v & 0xf];
        v >>= 4;
    } while (v != 0);
    return commit(b, p, end);
}

int64_t Bufio_Putf(Bufio *b, double x) {
    char tmp[FTOA_BUFSIZ];
    const char *end = Ftoa(tmp, x);
    return Bufio_Putsn(b, tmp, size_t(end - tmp));
}

int64_t Bufio_Printf(Bufio *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int64_t n = Bufio_Vprintf(b, fmt, ap);
    va_end(ap);
    return n;
}

// The text is formatted straight into the free part of the buffer; only a
// text that does not fit even after a flush goes through a heap buffer, so
// the stack use stays bounded whatever the format produces.
int64_t Bufio_Vprintf(Bufio *b, const char *fmt, va_list ap) {
    va_list aq;
    va_copy(aq, ap);
    const size_t room = BUFIO_BUFSIZ - b->len;
    int n = std::vsnprintf(b->buf + b->len, room, fmt, aq);
    va_end(aq);
    if (n < 0) [[unlikely]] {
        Sys_SetErrStat(errno, "vsnprintf() failed");
        return -1;
    }
    const auto len = size_t(n);
    if (len < room) { // fitted, with its terminator
        b->len += uint32_t(len);
        return n;
    }

    if (len < BUFIO_BUFSIZ && b->len + len > BUFIO_BUFSIZ) {
        if (Bufio_Flush(b) == -1) return -1;
        va_copy(aq, ap);
        n = std::vsnprintf(b->buf, BUFIO_BUFSIZ, fmt, aq);
        va_end(aq);
        if (n < 0 || size_t(n) != len) [[unlikely]] {
            Sys_SetErrStat(errno ? errno : EINVAL, "vsnprintf() failed");
            return -1;
        }
        b->len = uint32_t(len);
        return n;
    }

    // Exactly filling the buffer, or longer than it.
    std::unique_ptr<char[]> text(new (std::nothrow) char[len + 1]);
    if (!text) {
        Sys_OutOfMemory();
        return -1;
    }
    va_copy(aq, ap);
    n = std::vsnprintf(text.get(), len + 1, fmt, aq);
    va_end(aq);
    if (n < 0 || size_t(n) != len) [[unlikely]] {
        Sys_SetErrStat(errno ? errno : EINVAL, "vsnprintf() failed");
        return -1;
    }
    return _Bufio_Putsn(b, text.get(), len);
}
