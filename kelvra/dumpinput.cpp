// Dump inputs.
//
// Layers, from the descriptor up: a file source (the descriptor, the bytes
// peeked to recognise a compression, the errno of a failed read), the
// decompressor over it, and the input itself, which counts the bytes it
// delivers and, when a read fails, keeps the offset and the reason. The
// reason is worded on the thread that met the fault, since the streams'
// statuses are per thread. The caller's buffered reader sits on top.
#include "kelvra/dumpinput.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvra/bzip2par.h"
#include "kelvra/bzip2stm.h"
#include "kelvra/dfstring.h"
#include "kelvra/path.h"
#include "kelvra/xzstm.h"
#include "kelvra/zlibstm.h"

namespace {

unsigned jobs = 1;

enum class Codec { Unknown, Plain, Bzip2, Zlib, Xz };

Codec CodecOf(const char *name) {
    const char *ext = Sys_GetFileExtension(name);
    if (!ext) return Codec::Unknown;
    if (Df_stricmp(ext, ".bz2") == 0) return Codec::Bzip2;
    if (Df_stricmp(ext, ".gz") == 0 || Df_stricmp(ext, ".z") == 0) return Codec::Zlib;
    if (Df_stricmp(ext, ".xz") == 0) return Codec::Xz;
    return Codec::Unknown;
}

constexpr size_t PEEK_MAX = 16;

// The descriptor, read directly so that a failure is this input's to
// report (the system layer would end the program), with the first bytes
// held back while the compression is recognised.
struct Filesrc {
    int fd = -1;
    bool owned = false; // standard input stays open
    int err = 0;        // errno of the failed read
    size_t peekLen = 0;
    size_t peekPos = 0;
    uint8_t peek[PEEK_MAX];
};

int64_t fileRead(void *s, void *buf, size_t n) {
    auto *f = static_cast<Filesrc *>(s);
    if (f->peekPos < f->peekLen) {
        size_t k = std::min(n, f->peekLen - f->peekPos);
        std::memcpy(buf, f->peek + f->peekPos, k);
        f->peekPos += k;
        return int64_t(k);
    }
    for (;;) {
        ssize_t r = read(f->fd, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        f->err = errno;
        return -1;
    }
}

// Fills the peek buffer with up to `want` bytes; fewer only at the end of
// the data or on a failure, which the first read then reports again.
[[maybe_unused]] void filePeek(Filesrc *f, size_t want) {
    while (f->peekLen < want) {
        ssize_t r = read(f->fd, f->peek + f->peekLen, want - f->peekLen);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        f->peekLen += size_t(r);
    }
}

constexpr StmOps fileOps{fileRead, nullptr, nullptr, nullptr, nullptr, nullptr};

// One decompressor: how to open it over the file source, its closing
// table and how to word the status it left on a failed read.
struct Decoder {
    void *(*open)(void *streamp, const StmOps *ops);
    const StmOps *ops;
    const char *openFailure; // "Can't read ... archive: %s"
    const char *(*openReason)();
    const char *(*readReason)(void *stm);
};

constexpr const char *TRUNCATED = "Unexpected end of compressed data";

const char *zlibReason(void *stm) {
    int64_t code = Zlib_GetErrStat();
    if (code == -5) return TRUNCATED;
    if (const char *msg = Zlib_Message(stm)) return msg;
    return Zlib_ErrorString(code);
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

const Decoder zlibDecoder{
    [](void *s, const StmOps *ops) { return Zlib_InflateOpen(s, ops, nullptr); },
    Zlib_NcStmOps,
    "Can't read Zlib archive: %s",
    [] { return Zlib_ErrorString(Zlib_GetErrStat()); },
    zlibReason,
};
const Decoder bzip2Decoder{
    [](void *s, const StmOps *ops) { return Bzip2_OpenDecompress(s, ops, nullptr); },
    Bzip2_NcStmOps,
    "Can't read Bz2 archive: %s",
    [] { return Bzip2_ErrorString(Bzip2_GetErrStat()); },
    bzip2Reason,
};
const Decoder bzip2parDecoder{
    [](void *s, const StmOps *ops) { return Bzip2par_Open(s, ops, jobs); },
    Bzip2par_NcStmOps,
    "Can't read Bz2 archive: %s",
    [] { return Bzip2_ErrorString(Bzip2par_GetErrStat()); },
    bzip2parReason,
};
const Decoder xzDecoder{
    [](void *s, const StmOps *ops) { return Xz_OpenDecompress(s, ops, nullptr); },
    Xz_NcStmOps,
    "Can't read LZMA archive: %s",
    [] { return Xz_ErrorString(Xz_GetErrStat()); },
    xzReason,
};

void zlibClose(void *stm) {
    Zlib_Close(stm);
}
void bzip2Close(void *stm) {
    Bzip2_Close(stm);
}
void bzip2parClose(void *stm) {
    Bzip2par_Close(stm);
}
void xzClose(void *stm) {
    Xz_Close(stm);
}

struct Source {
    Filesrc file;
    void *dec = nullptr; // null: plain data straight from the file
    const Decoder *decoder = nullptr;
    void (*closeDec)(void *) = nullptr;
    uint64_t delivered = 0;
    bool failed = false;
    uint64_t faultAt = 0;
    char reason[160] = "";
};

int64_t sourceRead(void *s, void *buf, size_t n) {
    auto *src = static_cast<Source *>(s);
    int64_t r = src->dec ? src->decoder->ops->Read(src->dec, buf, n) : fileRead(&src->file, buf, n);
    if (r >= 0) [[likely]] {
        src->delivered += uint64_t(r);
        return r;
    }
    if (!src->failed) {
        src->failed = true;
        src->faultAt = src->delivered;
        const char *why = src->file.err ? std::strerror(src->file.err)
                          : src->dec    ? src->decoder->readReason(src->dec)
                                        : "Read error";
        Df_strncpyz(src->reason, why, sizeof(src->reason));
    }
    return -1;
}

void sourceClose(void *s) {
    auto *src = static_cast<Source *>(s);
    if (src->dec) src->closeDec(src->dec);
    if (src->file.owned) close(src->file.fd);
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
    if (src->file.owned) close(src->file.fd);
    delete src;
    return -1;
}

} // namespace

void Dumpinput_SetJobs(unsigned n) {
    jobs = n ? n : 1;
}

unsigned Dumpinput_Jobs() {
    return jobs;
}

int Dumpinput_Open(const char *name, Stmrdbuf *rdbuf, Dumpinput *in, char *why, size_t whySize) {
    in->streamp = nullptr;
    in->ops = nullptr;
    auto *src = new (std::nothrow) Source;
    if (!src) {
        Df_strncpyz(why, "Can't open file: Out of memory", whySize);
        return -1;
    }
    Codec codec;
    if (std::strcmp(name, "-") == 0) {
        src->file.fd = 0;
        codec = Codec::Plain;
    } else {
        int fd;
        do fd = open(name, O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return fail(src, why, whySize, "Can't open file: %s", std::strerror(errno));
        src->file.fd = fd;
        src->file.owned = true;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            return fail(src, why, whySize, "Can't open file: %s", std::strerror(EISDIR));
        codec = CodecOf(name);
        if (codec == Codec::Unknown) codec = Codec::Plain;
    }

    const Decoder *dec = nullptr;
    switch (codec) {
    case Codec::Bzip2:
        dec = jobs > 1 ? &bzip2parDecoder : &bzip2Decoder;
        src->closeDec = jobs > 1 ? bzip2parClose : bzip2Close;
        break;
    case Codec::Zlib:
        dec = &zlibDecoder;
        src->closeDec = zlibClose;
        break;
    case Codec::Xz:
        dec = &xzDecoder;
        src->closeDec = xzClose;
        break;
    default:
        break;
    }
    if (dec) {
        src->dec = dec->open(&src->file, &fileOps);
        if (!src->dec) return fail(src, why, whySize, dec->openFailure, dec->openReason());
        src->decoder = dec;
    }
    // The record reader asks for a 12-byte header, then a body: through the
    // buffered reader those small reads do not each cost a decoder call.
    Stm_InitRdBuf(rdbuf, src, &sourceOps);
    in->streamp = rdbuf;
    in->ops = Stm_RdBufOps;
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

void Dumpinput_Close(Dumpinput *in) {
    if (in->ops && in->ops->Close) in->ops->Close(in->streamp);
    in->streamp = nullptr;
    in->ops = nullptr;
}
