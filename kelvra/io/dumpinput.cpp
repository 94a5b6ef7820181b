// Dump inputs.
//
// Layers, from the descriptor up: a file source (the descriptor, the bytes
// peeked to recognise a compression, the errno of a failed read), the
// decompressor over it, with more than one job either its parallel form
// (bzip2) or a read-ahead thread around it, and the input itself, which
// counts the bytes it delivers and, when a read fails, keeps the offset
// and the reason. The reason is worded on the thread that met the fault,
// since the streams' statuses are per thread. The caller's buffered reader
// sits on top.
//
// Recognising a compression by content: the magic numbers, read as the
// first four bytes of an MRT record, are its timestamp, and the next bytes
// its type. gzip (1F 8B 08) and zstd (28 B5 2F FD) make timestamps of 1986
// and 1991, before any MRT dump, and xz (FD 37 7A 58) one of 2104; even so
// more is checked: xz's stream flags with their CRC, and for gzip and zstd
// (whose next header bytes can look like an MRT type) a trial decode of
// the first bytes, which arbitrary data fails, and for zstd that the bytes
// are not a run of whole MRT records. "BZh1" to "BZh9"
// make timestamps of April 2005, so the block or end pattern that must
// follow is checked too (as a type field it is 0x3141 or 0x1772, not an
// MRT type). A zstd skippable frame (whose magic makes a 2012-2020
// timestamp) counts only when a zstd frame follows it.
#include "kelvra/io/dumpinput.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "kelvra/base/dfstring.h"
#include "kelvra/base/endian.h"
#include "kelvra/base/path.h"
#include "kelvra/io/bzip2par.h"
#include "kelvra/io/bzip2stm.h"
#include "kelvra/io/isalstm.h"
#include "kelvra/io/progress.h"
#include "kelvra/io/readahead.h"
#include "kelvra/io/urlstm.h"
#include "kelvra/io/xzstm.h"
#include "kelvra/io/zstdstm.h"

namespace {

unsigned jobs = 1;

// Set up before the inputs are read; a library's runs may set and clear
// them while others open inputs.
std::unordered_map<std::string, Dumpwindow> windows;
std::mutex windowsMu;

enum class Codec { Unknown, Plain, Bzip2, Zlib, Xz, Zstd };

Codec CodecOf(const char *name) {
    const char *ext = Sys_GetFileExtension(name);
    if (!ext) return Codec::Unknown;
    if (Df_stricmp(ext, ".bz2") == 0) return Codec::Bzip2;
    if (Df_stricmp(ext, ".gz") == 0 || Df_stricmp(ext, ".z") == 0) return Codec::Zlib;
    if (Df_stricmp(ext, ".xz") == 0) return Codec::Xz;
    if (Df_stricmp(ext, ".zst") == 0) return Codec::Zstd;
    return Codec::Unknown;
}

constexpr size_t SKIPPABLE_MAX = 256; // longest skippable frame looked past
constexpr size_t PEEK_MAX = 512;      // also what a trial decode is given

// The descriptor, read directly so that a failure is this input's to
// report (the system layer would end the program), with the first bytes
// held back while the compression is recognised.
struct Filesrc {
    int fd = -1;
    void *url = nullptr; // a URL stream instead of the descriptor
    // A failed transfer shows a decompressor the end of the data, so that
    // it delivers all it can decode from the bytes that came; the input
    // then reports the transfer's fault.
    bool urlEnds = false;
    bool owned = false; // standard input stays open
    int err = 0;        // errno of the failed read
    int wake = -1;      // eventfd that ends a wait on a pipe, for closing
    size_t peekLen = 0;
    size_t peekPos = 0;
    uint8_t peek[PEEK_MAX];
};

int64_t fileRead(void *s, void *buf, size_t n) {
    auto *f = static_cast<Filesrc *>(s);
    size_t k = 0;
    if (f->peekPos < f->peekLen) {
        // The peeked bytes and what follows them, as one read would give.
        k = std::min(n, f->peekLen - f->peekPos);
        std::memcpy(buf, f->peek + f->peekPos, k);
        f->peekPos += k;
        if (k == n || f->wake >= 0 || f->url) return int64_t(k);
        ssize_t r = read(f->fd, static_cast<char *>(buf) + k, n - k);
        return int64_t(k) + (r > 0 ? r : 0); // a failure comes again at the next read
    }
    if (f->url) {
        const int64_t r = Urlstm_Read(f->url, buf, n);
        return r < 0 && f->urlEnds ? 0 : r;
    }
    for (;;) {
        if (f->wake >= 0) {
            // A read-ahead thread waits here; closing the input wakes it.
            pollfd p[2] = {{f->fd, POLLIN, 0}, {f->wake, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                f->err = errno;
                return -1;
            }
            if (p[1].revents) {
                f->err = ECANCELED;
                return -1;
            }
        }
        ssize_t r = read(f->fd, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR || errno == EAGAIN) continue;
        f->err = errno;
        return -1;
    }
}

// Fills the peek buffer with up to `want` bytes; fewer only at the end of
// the data or on a failure, which the first read then meets again.
void filePeek(Filesrc *f, size_t want) {
    while (f->peekLen < want) {
        ssize_t r = f->url ? ssize_t(Urlstm_Read(f->url, f->peek + f->peekLen, want - f->peekLen))
                           : read(f->fd, f->peek + f->peekLen, want - f->peekLen);
        if (r < 0 && !f->url && errno == EINTR) continue;
        if (r <= 0) return;
        f->peekLen += size_t(r);
    }
}

constexpr StmOps fileOps{fileRead, nullptr, nullptr, nullptr, nullptr, nullptr};

uint32_t ld32le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool isZstdFrame(const uint8_t *p) {
    return ld32le(p) == 0xFD2FB528 && (p[4] & 0x08) == 0;
}

// Room for what a look at the first bytes decodes to. On the heap: in
// static thread storage every thread of the process would clear it when it
// starts.
constexpr size_t SNIFF_OUT = 65536;

// gzip and zstd data that decodes from its first bytes on: arbitrary
// bytes after a matching header fail within a few of them.
bool inflates(const uint8_t *p, size_t n) {
    // Memory that runs out fails the look, as it fails inflateInit2.
    const std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[SNIFF_OUT]);
    if (!scratch) return false;
    z_stream zs{};
    if (inflateInit2(&zs, 31) != Z_OK) return false;
    zs.next_in = const_cast<uint8_t *>(p);
    zs.avail_in = uInt(n);
    zs.next_out = scratch.get();
    zs.avail_out = SNIFF_OUT;
    int rc = inflate(&zs, Z_NO_FLUSH);
    inflateEnd(&zs);
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
}

bool unzstds(const uint8_t *p, size_t n) {
    const std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[SNIFF_OUT]);
    if (!scratch) return false;
    ZSTD_DCtx *d = ZSTD_createDCtx();
    if (!d) return false;
    ZSTD_inBuffer in{p, n, 0};
    ZSTD_outBuffer out{scratch.get(), SNIFF_OUT, 0};
    size_t rc = ZSTD_decompressStream(d, &out, &in);
    ZSTD_freeDCtx(d);
    return !ZSTD_isError(rc);
}

// Whole MRT records of known types, as far as the bytes go: a zstd frame
// whose descriptor byte is 0 has the header of an MRT record of type 0x00??
// and raw blocks decode from anything, so such records are taken as they
// are rather than as zstd.
bool wholeMrtRecords(const uint8_t *p, size_t n) {
    size_t pos = 0;
    while (pos + 12 <= n) {
        unsigned type = Ld16be(p + pos + 4);
        if (type > 17 && type != 32 && type != 33 && type != 48 && type != 49) return false;
        uint64_t end = pos + 12 + uint64_t(Ld32be(p + pos + 8));
        if (end > n) break;
        pos = size_t(end);
    }
    return pos > 0;
}

Codec Sniff(Filesrc *f) {
    filePeek(f, PEEK_MAX);
    const uint8_t *p = f->peek;
    size_t n = f->peekLen;
    if (n >= 10 && p[0] == 0x1F && p[1] == 0x8B && p[2] == 8 && (p[3] & 0xE0) == 0 &&
        inflates(p, n))
        return Codec::Zlib;
    if (n >= 10 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9') {
        uint64_t magic = uint64_t(Ld16be(p + 4)) << 32 | Ld32be(p + 6);
        if (magic == 0x314159265359 || magic == 0x177245385090) return Codec::Bzip2;
    }
    static constexpr uint8_t XZ[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
    if (n >= 12 && std::memcmp(p, XZ, 6) == 0 && p[6] == 0 && (p[7] & 0xF0) == 0 &&
        crc32(0, p + 6, 2) == ld32le(p + 8))
        return Codec::Xz;
    bool frame = n >= 6 && isZstdFrame(p);
    if (!frame && n >= 8 && (ld32le(p) & 0xFFFFFFF0) == 0x184D2A50 &&
        ld32le(p + 4) <= SKIPPABLE_MAX) {
        size_t next = 8 + ld32le(p + 4);
        frame = n >= next + 6 && isZstdFrame(p + next);
    }
    if (frame && unzstds(p, n) && !(p[4] == 0 && wholeMrtRecords(p, n))) return Codec::Zstd;
    return Codec::Plain;
}

constexpr const char *TRUNCATED = "Unexpected end of compressed data";

const char *gzipReason(void *stm) {
    int64_t code = Isal_GetErrStat();
    if (code == -5) return TRUNCATED;
    if (const char *msg = Isal_Message(stm)) return msg;
    return Isal_ErrorString(code);
}
const char *bzip2Reason(void *) {
    int code = Bzip2_GetErrStat();
    return code == -7 ? TRUNCATED : Bzip2_ErrorString(code);
}
const char *bzip2parReason(void *) {
    int code = Bzip2par_GetErrStat();
    return code == -7 ? TRUNCATED : Bzip2_ErrorString(code);
}
const char *xzReason(void *) {
    int code = Xz_GetErrStat();
    return code == 10 ? TRUNCATED : Xz_ErrorString(code);
}
const char *zstdReason(void *) {
    return Zstd_ErrorString(Zstd_GetErrStat());
}
const char *readaheadReason(void *stm) {
    return Readahead_Fault(stm);
}

// One decompressor: how to open it over the file source and close it,
// how to word the status it left when opening or reading failed.
struct Decoder {
    void *(*open)(void *streamp, const StmOps *ops);
    void (*close)(void *stm);
    int64_t (*read)(void *stm, void *buf, size_t n);
    const StmOps *ncOps;     // the table that leaves the file to its owner
    const char *openFailure; // "Can't read ... archive: %s"
    const char *(*openReason)();
    const char *(*readReason)(void *stm);
};

template <const char *(*Reason)(void *)> void wordFault(void *stm, char *why, size_t whySize) {
    Df_strncpyz(why, Reason(stm), whySize);
}

// gzip is read by ISA-L, whatever the number of jobs, so that the thread
// count cannot change where a damaged stream stops.
const Decoder gzipDecoder{
    [](void *s, const StmOps *ops) { return Isal_InflateOpen(s, ops, 0); },
    Isal_Close,
    Isal_Read,
    Isal_NcStmOps,
    "Can't read Zlib archive: %s",
    [] { return Isal_ErrorString(Isal_GetErrStat()); },
    gzipReason,
};
const Decoder bzip2Decoder{
    [](void *s, const StmOps *ops) { return Bzip2_OpenDecompress(s, ops, nullptr); },
    Bzip2_Close,
    Bzip2_Read,
    Bzip2_NcStmOps,
    "Can't read Bz2 archive: %s",
    [] { return Bzip2_ErrorString(Bzip2_GetErrStat()); },
    bzip2Reason,
};
const Decoder bzip2parDecoder{
    [](void *s, const StmOps *ops) { return Bzip2par_Open(s, ops, jobs > 1 ? jobs : 0); },
    Bzip2par_Close,
    Bzip2par_Read,
    Bzip2par_NcStmOps,
    "Can't read Bz2 archive: %s",
    [] { return Bzip2_ErrorString(Bzip2par_GetErrStat()); },
    bzip2parReason,
};
const Decoder xzDecoder{
    [](void *s, const StmOps *ops) {
        const XzDecompressOpts opts{UINT64_MAX, 0, 0, 0, jobs};
        return Xz_OpenDecompress(s, ops, &opts);
    },
    Xz_Close,
    Xz_Read,
    Xz_NcStmOps,
    "Can't read LZMA archive: %s",
    [] { return Xz_ErrorString(Xz_GetErrStat()); },
    xzReason,
};
const Decoder zstdDecoder{
    [](void *s, const StmOps *ops) { return Zstd_OpenDecompress(s, ops, nullptr); },
    Zstd_Close,
    Zstd_Read,
    Zstd_NcStmOps,
    "Can't read Zstd archive: %s",
    [] { return Zstd_ErrorString(Zstd_GetErrStat()); },
    zstdReason,
};

// The records of a time window: what is read passes through a buffer of
// its own, from which only the records whose time lies in the window are
// copied out. A header cut by the end of the data is passed on as it is,
// so that the reader meets the truncation it would meet without the window.
struct Window {
    static constexpr size_t SIZE = 65536;
    Dumpwindow span;
    std::unique_ptr<uint8_t[]> buf{new uint8_t[SIZE]};
    size_t pos = 0, len = 0;
    uint8_t hdr[16];
    size_t hdrLen = 0;              // header bytes gathered
    size_t hdrOut = 0, hdrEmit = 0; // of a kept header: bytes copied out, to copy out
    uint64_t keep = 0, skip = 0;    // the current record's bytes left to pass or drop
    int64_t end = 1;                // the inner read's 0 or -1, once met
};

bool inWindow(const Dumpwindow &w, int64_t secs, uint32_t usecs) {
    auto before = [](int64_t s1, uint32_t u1, int64_t s2, uint32_t u2) {
        return s1 < s2 || (s1 == s2 && u1 < u2);
    };
    return !before(secs, usecs, w.fromSecs, w.fromUsecs) &&
           before(secs, usecs, w.untilSecs, w.untilUsecs);
}

struct Source {
    Filesrc file;
    void *dec = nullptr; // null: plain data straight from the file
    int64_t (*decRead)(void *stm, void *buf, size_t n) = nullptr;
    void (*decClose)(void *stm) = nullptr;
    const char *(*decReason)(void *stm) = nullptr;
    std::unique_ptr<Window> window;
    uint64_t delivered = 0;
    bool failed = false;
    uint64_t faultAt = 0;
    char reason[256] = "";
};

int64_t innerRead(Source *src, void *buf, size_t n) {
    return src->dec ? src->decRead(src->dec, buf, n) : fileRead(&src->file, buf, n);
}

int64_t windowRead(Source *src, uint8_t *out, size_t n) {
    Window &w = *src->window;
    size_t o = 0;
    while (o < n) {
        if (w.hdrOut < w.hdrEmit) {
            const size_t k = std::min(n - o, w.hdrEmit - w.hdrOut);
            std::memcpy(out + o, w.hdr + w.hdrOut, k);
            w.hdrOut += k;
            o += k;
            continue;
        }
        if (w.pos == w.len) {
            if (o > 0) break;
            if (w.end <= 0) {
                if (w.hdrLen == 0) return w.end;
                w.hdrEmit = w.hdrLen;
                w.hdrOut = w.hdrLen = 0;
                continue;
            }
            const int64_t r = innerRead(src, w.buf.get(), Window::SIZE);
            if (r <= 0)
                w.end = r;
            else
                w.pos = 0, w.len = size_t(r);
            continue;
        }
        if (w.keep > 0) {
            const size_t k = size_t(std::min<uint64_t>({w.keep, w.len - w.pos, n - o}));
            std::memcpy(out + o, w.buf.get() + w.pos, k);
            w.pos += k;
            w.keep -= k;
            o += k;
            continue;
        }
        if (w.skip > 0) {
            const size_t k = size_t(std::min<uint64_t>(w.skip, w.len - w.pos));
            w.pos += k;
            w.skip -= k;
            continue;
        }
        // The header, with the microseconds of the extended-time types.
        size_t need = 12;
        if (w.hdrLen >= 12) {
            const unsigned type = Ld16be(w.hdr + 4);
            if ((type == 17 || type == 33 || type == 49) && Ld32be(w.hdr + 8) >= 4) need = 16;
        }
        if (w.hdrLen < need) {
            const size_t k = std::min(need - w.hdrLen, w.len - w.pos);
            std::memcpy(w.hdr + w.hdrLen, w.buf.get() + w.pos, k);
            w.hdrLen += k;
            w.pos += k;
            continue;
        }
        const uint32_t usecs = need == 16 ? Ld32be(w.hdr + 12) : 0;
        const uint64_t rest = uint64_t(Ld32be(w.hdr + 8)) - (need - 12);
        if (inWindow(w.span, Ld32be(w.hdr), usecs)) {
            w.hdrEmit = need;
            w.hdrOut = 0;
            w.keep = rest;
        } else {
            w.skip = rest;
        }
        w.hdrLen = 0;
    }
    return int64_t(o);
}

int64_t sourceRead(void *s, void *buf, size_t n) {
    auto *src = static_cast<Source *>(s);
    int64_t r =
        src->window ? windowRead(src, static_cast<uint8_t *>(buf), n) : innerRead(src, buf, n);
    if (r > 0 || (r == 0 && !(src->file.url && *Urlstm_Fault(src->file.url)))) [[likely]] {
        src->delivered += uint64_t(r);
        return r;
    }
    if (!src->failed) {
        src->failed = true;
        src->faultAt = src->delivered;
        const char *urlWhy = src->file.url ? Urlstm_Fault(src->file.url) : "";
        const char *why = *urlWhy         ? urlWhy
                          : src->file.err ? std::strerror(src->file.err)
                          : src->dec      ? src->decReason(src->dec)
                                          : "Read error";
        Df_strncpyz(src->reason, why, sizeof(src->reason));
    }
    return -1;
}

void closeFile(Filesrc *f) {
    if (f->url) Urlstm_Close(f->url);
    if (f->owned) close(f->fd);
    if (f->wake >= 0) close(f->wake);
}

void sourceClose(void *s) {
    auto *src = static_cast<Source *>(s);
    if (src->file.wake >= 0) eventfd_write(src->file.wake, 1);
    if (src->file.url) Urlstm_Cancel(src->file.url);
    if (src->dec) src->decClose(src->dec);
    closeFile(&src->file);
    delete src;
}

constexpr StmOps sourceOps{sourceRead, nullptr, nullptr, nullptr, nullptr, sourceClose};

Source *sourceOf(const Dumpinput *in) {
    if (in->ops != Stm_RdBufOps || !in->streamp) return nullptr;
    auto *rb = static_cast<Stmrdbuf *>(in->streamp);
    return rb->ops == &sourceOps ? static_cast<Source *>(rb->streamp) : nullptr;
}

int fail(Source *src, char *why, size_t whySize, const char *fmt, const char *reason) {
    std::snprintf(why, whySize, fmt, reason);
    closeFile(&src->file);
    delete src;
    return -1;
}

// Opens the decompressor of `codec` for `src`, on a thread of its own when
// there are jobs to spare; false with the diagnostic in `why` on failure.
bool openDecoder(Source *src, Codec codec, char *why, size_t whySize) {
    const Decoder *dec = nullptr;
    ReadaheadWhy wording = nullptr;
    switch (codec) {
    case Codec::Bzip2:
        // With one job, its blocks are decoded on this thread.
        dec = &bzip2parDecoder;
        break;
    case Codec::Zlib:
        dec = &gzipDecoder;
        wording = wordFault<gzipReason>;
        break;
    case Codec::Xz:
        dec = &xzDecoder;
        wording = wordFault<xzReason>;
        break;
    case Codec::Zstd:
        dec = &zstdDecoder;
        wording = wordFault<zstdReason>;
        break;
    default:
        return true;
    }
    void *stm = dec->open(&src->file, &fileOps);
    if (!stm && dec == &bzip2parDecoder) {
        // No thread could be started: the serial decoder reads the same.
        dec = &bzip2Decoder;
        stm = dec->open(&src->file, &fileOps);
    }
    if (!stm) {
        std::snprintf(why, whySize, dec->openFailure, dec->openReason());
        return false;
    }
    src->dec = stm;
    src->decRead = dec->read;
    src->decClose = dec->close;
    src->decReason = dec->readReason;
    if (jobs <= 1 || !wording) return true;

    // The thread may wait on a pipe: closing must be able to wake it.
    struct stat st;
    if (!src->file.url && (fstat(src->file.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        src->file.wake = eventfd(0, EFD_CLOEXEC);
        if (src->file.wake < 0) return true; // then read on this thread
    }
    const bool eager = src->file.wake >= 0 || src->file.url; // data that may stall
    if (void *ahead = Readahead_Open(stm, dec->ncOps, dec->close, wording, eager)) {
        src->dec = ahead;
        src->decRead = Readahead_Read;
        src->decClose = Readahead_Close;
        src->decReason = readaheadReason;
    } else if (src->file.wake >= 0) {
        close(src->file.wake);
        src->file.wake = -1;
    }
    return true;
}

} // namespace

void Dumpinput_SetWindow(const char *name, const Dumpwindow &window) {
    std::lock_guard lock(windowsMu);
    windows[name] = window;
}

void Dumpinput_ClearWindow(const char *name) {
    std::lock_guard lock(windowsMu);
    windows.erase(name);
}

void Dumpinput_SetJobs(unsigned n) {
    jobs = n ? n : 1;
}

unsigned Dumpinput_Jobs() {
    return jobs;
}

uint64_t Dumpinput_Cost(const char *name) {
    // Nanoseconds per 16 bytes on disk, from one-thread runs over dumps of
    // each kind: decoding what a compressed byte holds, and then the records.
    auto weight = [](Codec c) -> uint64_t {
        switch (c) {
        case Codec::Bzip2:
            return 1600;
        case Codec::Xz:
            return 1120;
        case Codec::Zlib:
            return 208;
        case Codec::Zstd:
            return 160;
        default:
            return 24;
        }
    };
    struct stat st;
    if (std::strcmp(name, "-") == 0) {
        // Standard input is never read ahead of its run: plain, unless a
        // pipe, whose length nobody knows.
        if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
        const off_t at = lseek(0, 0, SEEK_CUR);
        const uint64_t left = at >= 0 && at < st.st_size ? uint64_t(st.st_size - at) : 0;
        return left / 16 * weight(Codec::Plain);
    }
    // A download's length is not known before it starts.
    if (Urlstm_IsUrl(name)) return UINT64_MAX;
    // Only a regular file is opened here: a FIFO would wait for its writer.
    if (stat(name, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    if (!S_ISREG(st.st_mode)) return UINT64_MAX;
    Codec codec = CodecOf(name);
    if (codec == Codec::Unknown) {
        Filesrc f;
        do f.fd = open(name, O_RDONLY | O_CLOEXEC);
        while (f.fd < 0 && errno == EINTR);
        if (f.fd < 0) return 0;
        codec = Sniff(&f);
        close(f.fd);
    }
    return uint64_t(st.st_size) / 16 * weight(codec);
}

int Dumpinput_Open(const char *name, Stmrdbuf *rdbuf, Dumpinput *in, char *why, size_t whySize) {
    in->streamp = nullptr;
    in->ops = nullptr;
    in->fd = -1;
    auto *src = new (std::nothrow) Source;
    if (!src) {
        Df_strncpyz(why, "Can't open file: Out of memory", whySize);
        return -1;
    }
    const char *given = name; // a URL stays the input's name when read from the cache
    Codec codec = Codec::Unknown;
    std::string cached; // the complete copy of a URL in the cache folder
    if (Urlstm_IsUrl(name) && Urlstm_Options().cacheDir) {
        std::string rel;
        const char *ignored;
        struct stat st;
        if (Urlstm_CacheName(name, &rel, &ignored) &&
            stat((cached = std::string(Urlstm_Options().cacheDir) + "/" + rel).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            codec = CodecOf(rel.c_str());
        } else {
            cached.clear();
        }
    }
    if (std::strcmp(name, "-") == 0) {
        src->file.fd = 0;
    } else if (Urlstm_IsUrl(name) && cached.empty()) {
        src->file.url = Urlstm_Open(name, why, whySize);
        if (!src->file.url) {
            delete src;
            return -1;
        }
        codec = CodecOf(Urlstm_PathOf(name).c_str());
    } else {
        if (!cached.empty()) name = cached.c_str();
        int fd;
        do fd = open(name, O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return fail(src, why, whySize, "Can't open file: %s", std::strerror(errno));
        src->file.fd = fd;
        src->file.owned = true;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            return fail(src, why, whySize, "Can't open file: %s", std::strerror(EISDIR));
        if (codec == Codec::Unknown) codec = CodecOf(name);
    }
    std::optional<Dumpwindow> span;
    {
        std::lock_guard lock(windowsMu);
        if (const auto w = windows.find(given); w != windows.end()) span = w->second;
    }
    if (span) {
        src->window.reset(new (std::nothrow) Window);
        if (!src->window) return fail(src, why, whySize, "Can't open file: %s", "Out of memory");
        src->window->span = *span;
    }
    if (codec == Codec::Unknown) codec = Sniff(&src->file);
    // Before a read-ahead thread may read the source.
    src->file.urlEnds = src->file.url && codec != Codec::Plain;
    if (!openDecoder(src, codec, why, whySize)) {
        closeFile(&src->file);
        delete src;
        return -1;
    }
    // The record reader asks for a 12-byte header, then a body: through the
    // buffered reader those small reads do not each cost a decoder call.
    Stm_InitRdBuf(rdbuf, src, &sourceOps);
    in->streamp = rdbuf;
    in->ops = Stm_RdBufOps;
    in->fd = src->file.fd;
    return 0;
}

uint64_t Dumpinput_Fault(const Dumpinput *in, char *why, size_t whySize) {
    Source *src = sourceOf(in);
    if (src && src->failed) {
        Df_strncpyz(why, src->reason, whySize);
        return src->faultAt;
    }
    Df_strncpyz(why, "Unexpected end of data", whySize);
    return src ? src->delivered : 0;
}

bool Dumpinput_PlainFile(const Dumpinput *in, int *fd, uint64_t *offset, uint64_t *size) {
    const Source *src = sourceOf(in);
    if (!src || src->dec || src->window || src->delivered != 0 || src->file.err) return false;
    const auto *rb = static_cast<const Stmrdbuf *>(in->streamp);
    if (rb->avail != 0 || rb->total != 0) return false;
    struct stat st;
    if (fstat(src->file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const off_t at = lseek(src->file.fd, 0, SEEK_CUR);
    // The peeked bytes have been read from the descriptor but not yet
    // delivered.
    if (at < 0 || uint64_t(at) < src->file.peekLen || st.st_size < at) return false;
    *fd = src->file.fd;
    *offset = uint64_t(at) - src->file.peekLen;
    *size = uint64_t(st.st_size) - *offset;
    return true;
}

void Dumpinput_BeginProgress(const char *name, const Dumpinput *in) {
    Progress_Begin(name, in->fd);
    if (const Source *src = sourceOf(in); src && src->file.url)
        Progress_Counter(Urlstm_Received, Urlstm_Size, src->file.url);
}

void Dumpinput_Delivered(Dumpinput *in, uint64_t n) {
    if (Source *src = sourceOf(in)) src->delivered += n;
}

void Dumpinput_ReadFailed(Dumpinput *in, int err) {
    Source *src = sourceOf(in);
    if (!src || src->failed) return;
    src->failed = true;
    src->faultAt = src->delivered;
    Df_strncpyz(src->reason, std::strerror(err), sizeof(src->reason));
}

void Dumpinput_Close(Dumpinput *in) {
    if (in->ops && in->ops->Close) in->ops->Close(in->streamp);
    in->streamp = nullptr;
    in->ops = nullptr;
    in->fd = -1;
}
