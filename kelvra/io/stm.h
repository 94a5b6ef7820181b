// Stream interface: an opaque handle plus a table of six operations, with
// the descriptor, console and buffered-reader implementations. Compressed
// streams and the buffered writer build on the same interface elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/sys/fs_unix.h"

enum : int {
    SK_SET = 0, // from the start
    SK_CUR = 1, // from the current position
    SK_END = 2, // from the end
};

// Any slot may be null: the operation is unsupported. Read returns the
// bytes stored (0 at end, negative on error); Write the bytes consumed;
// Seek and Tell the position; Finish completes pending output.
struct StmOps {
    int64_t (*Read)(void *streamp, void *buf, size_t nbytes);
    int64_t (*Write)(void *streamp, const void *buf, size_t nbytes);
    int64_t (*Seek)(void *streamp, int64_t offset, int whence);
    int64_t (*Tell)(void *streamp);
    int (*Finish)(void *streamp);
    void (*Close)(void *streamp);
};

// For the descriptor and console tables the handle is the descriptor
// number itself widened to a pointer-sized integer.
inline void *Stm_FildesHandle(Fildes fd) {
    return reinterpret_cast<void *>(intptr_t(fd));
}
inline Fildes Stm_HandleFildes(void *streamp) {
    return Fildes(int32_t(reinterpret_cast<intptr_t>(streamp)));
}

extern const StmOps *const Stm_FildesOps;   // descriptor; Close closes it
extern const StmOps *const Stm_NcFildesOps; // descriptor; never closed
extern const StmOps *const Stm_ConOps;      // console 0, 1 or 2: read and write only
extern const StmOps *const Stm_RdBufOps;    // Stmrdbuf; Close closes the underlying stream
extern const StmOps *const Stm_NcRdBufOps;  // Stmrdbuf; never closes

constexpr size_t STM_RDBUFSIZ = 8192;

// Buffered reader over another stream: refills `buf` with one read of
// STM_RDBUFSIZ bytes at a time. Prepare it by setting `streamp` and `ops`
// and clearing `total`, `avail`, `hasError` and `hasEof`.
struct Stmrdbuf {
    uint64_t total;   // bytes fetched from the underlying stream
    uint16_t avail;   // bytes held in buf
    uint16_t pos;     // next byte of buf to deliver
    uint8_t hasError; // sticky: an underlying read failed
    uint8_t hasEof;   // the last refill returned nothing
    unsigned char buf[STM_RDBUFSIZ];
    void *streamp;
    const StmOps *ops;
};

// Resets `rb` to read from the stream (`streamp`, `ops`).
inline void Stm_InitRdBuf(Stmrdbuf *rb, void *streamp, const StmOps *ops) {
    rb->total = 0;
    rb->avail = 0;
    rb->pos = 0;
    rb->hasError = 0;
    rb->hasEof = 0;
    rb->streamp = streamp;
    rb->ops = ops;
}

// Reads up to `n` bytes: the count copied, 0 at the end of the stream
// (not sticky), -1 once the underlying stream has failed (sticky).
int64_t Bufio_Read(Stmrdbuf *rb, void *dst, size_t n);
