/*
 * Wraps the Unix descriptor calls and records how they went. The file functions clear errno, make
 * the call and pass the outcome to Sys_SetErrStat(), so a success also resets the thread's status.
 * The print functions leave that status alone and keep the first failure on descriptors 0 to 2 for
 * Sys_PrintFailure(). Sys_Read() and Sys_NbRead() report nothing and return 0 for a failure as for
 * end of file.
 */
#include "kelvra/sys/fs_unix.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvra/sys/err.h"

namespace {

// Status of a call that failed when `failed`: errno, unless it is one the
// caller decides about itself.
int statusOf(bool failed, int benign1 = 0, int benign2 = 0, int benign3 = 0) {
    // errno is looked at only after a failure, since a successful call may leave any value in it.
    if (!failed) return 0;
    int e = errno;
    if (e != 0 && (e == benign1 || e == benign2 || e == benign3)) {
        // A benign failure leaves no trace in errno or the status: opening a missing file returns
        // -1 with status 0, and the callback is not run.
        errno = 0;
        return 0;
    }
    return e;
}

constexpr mode_t NEW_FILE_PERMS = 0666;

// Named descriptors, set before any thread starts and only read after.
struct Named {
    Fildes fd = -1;
    const char *name = nullptr;
};
// An entry is free while its name is null. With all four taken, a further descriptor is ignored
// and its failures get the general text.
Named named[4];

// The reason of a failed write: the descriptor's name when it has one.
const char *writeFailure(Fildes fd) {
    for (const Named &n : named) {
        if (n.fd != fd || !n.name) continue;
        // Outlives the call because the reason is handed on to the callback; a later failure on
        // the same thread overwrites it.
        thread_local char reason[PATH_MAX + 40];
        snprintf(reason, sizeof(reason), "write() to %s failed", n.name);
        return reason;
    }
    return "write() failed";
}

// First failure (errno) of a print to descriptors 0 to 2.
std::atomic<int> printFailure[3];

void notePrint(int fd, ssize_t r) {
    if (r >= 0 || fd < 0 || fd > 2) return;
    // The exchange succeeds only while the slot still holds 0, so later failures, from whichever
    // thread, do not replace the first.
    int none = 0;
    printFailure[fd].compare_exchange_strong(none, errno);
}

} // namespace

Fildes Sys_Fopen(const char *path, int mode) {
    int flags;
    switch (mode) {
    case FM_READ:
        flags = O_RDONLY;
        break;
    case FM_WRITE:
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case FM_APPEND:
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    case FM_EXCL:
        // An existing file makes open() fail with EEXIST, which is not among the benign codes
        // below and so is reported.
        flags = O_WRONLY | O_CREAT | O_EXCL;
        break;
    case FM_TEMP:
        flags = -1;
        break;
    default:
        Sys_SetErrStat(EINVAL, "Bad value for 'mode'");
        return -1;
    }

    errno = 0;
    int fd;
    if (mode == FM_TEMP) {
        // For FM_TEMP `path` is a directory, and mkstemp() replaces the six X's with a unique
        // name.
        char tmpl[PATH_MAX];
        int n = snprintf(tmpl, sizeof(tmpl), "%s/XXXXXX", path);
        if (n < 0 || size_t(n) >= sizeof(tmpl)) {
            // snprintf() does not count a cut result as an error, so errno is still 0 here and
            // needs a value.
            if (n >= 0) errno = ENAMETOOLONG;
            Sys_SetErrStat(errno, "sprintf() failed");
            return -1;
        }
        fd = mkstemp(tmpl);
    } else {
        fd = open(path, flags, NEW_FILE_PERMS);
    }
    Sys_SetErrStat(statusOf(fd < 0, ENOENT, ENOTDIR, EISDIR), "open()/mkstemp()");
    return fd;
}

int64_t Sys_Fread(Fildes fd, void *buf, size_t n) {
    errno = 0;
    ssize_t r = read(fd, buf, n);
    Sys_SetErrStat(statusOf(r < 0), "read()");
    return r;
}

// May write fewer than `n` bytes, which counts as success; the caller has to send the rest.
int64_t Sys_Fwrite(Fildes fd, const void *buf, size_t n) {
    errno = 0;
    ssize_t r = write(fd, buf, n);
    const int e = statusOf(r < 0);
    Sys_SetErrStat(e, e ? writeFailure(fd) : nullptr);
    return r;
}

int64_t Sys_Ftell(Fildes fd) {
    errno = 0;
    off_t r = lseek(fd, 0, SEEK_CUR);
    // On a pipe or socket the result is -1 with status 0, which lets callers probe whether a
    // descriptor can seek.
    Sys_SetErrStat(statusOf(r < 0, ESPIPE), "lseek()");
    return r;
}

int64_t Sys_Fseek(Fildes fd, int64_t off, int whence) {
    static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2);
    if (whence < 0 || whence > 2) {
        Sys_SetErrStat(EINVAL, "Bad value for 'whence'");
        return -1;
    }
    errno = 0;
    off_t r = lseek(fd, off_t(off), whence);
    Sys_SetErrStat(statusOf(r < 0, ESPIPE), "lseek()");
    return r;
}

int64_t Sys_FileSize(Fildes fd) {
    struct stat st;
    errno = 0;
    int r = fstat(fd, &st);
    Sys_SetErrStat(statusOf(r < 0), "fstat()");
    return r < 0 ? -1 : int64_t(st.st_size);
}

// Cuts or extends the file to the current offset. On a pipe it returns -1 with status 0, as
// Sys_Ftell() does.
int Sys_SetEof(Fildes fd) {
    int64_t pos = Sys_Ftell(fd);
    if (pos < 0) return -1;
    errno = 0;
    int r = ftruncate(fd, off_t(pos));
    Sys_SetErrStat(statusOf(r < 0), "ftruncate()");
    return r < 0 ? -1 : 0;
}

int Sys_Fsync(Fildes fd) {
    errno = 0;
    int r = fsync(fd);
    Sys_SetErrStat(statusOf(r < 0), "fsync()/fdatasync()");
    return r < 0 ? -1 : 0;
}

int Sys_Fclose(Fildes fd) {
    errno = 0;
    int r = close(fd);
    Sys_SetErrStat(statusOf(r < 0), "close()");
    return r < 0 ? -1 : 0;
}

// Stores the pointer, not a copy, so the name must live as long as writes can fail. Naming a
// descriptor again replaces its entry.
void Sys_NameFildes(Fildes fd, const char *name) {
    for (Named &n : named) {
        if (n.fd == fd || !n.name) {
            n = {fd, name};
            return;
        }
    }
}

int Sys_PrintFailure(int fd) {
    return fd >= 0 && fd <= 2 ? printFailure[fd].load() : 0;
}

int64_t Sys_Print(int fd, const char *s) {
    ssize_t r = write(fd, s, strlen(s));
    notePrint(fd, r);
    return r;
}

void Sys_Printf(int fd, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Sys_VPrintf(fd, fmt, ap);
    va_end(ap);
}

// Short texts are formatted on the stack; longer ones on the heap, so a
// caller-controlled length never sizes a stack buffer. Either way the text
// leaves in one write.
void Sys_VPrintf(int fd, const char *fmt, va_list ap) {
    char small[1024];
    va_list copy;
    // The first pass uses up its argument list, and a long text needs `ap` intact for the second.
    va_copy(copy, ap);
    int len = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (len <= 0) return;
    // A length of 1023 still fits with its terminator; 1024 goes to the heap.
    if (size_t(len) < sizeof(small)) {
        notePrint(fd, write(fd, small, size_t(len)));
        return;
    }
    char *big = static_cast<char *>(malloc(size_t(len) + 1));
    if (!big) {
        // Better a cut diagnostic than none.
        notePrint(fd, write(fd, small, sizeof(small) - 1));
        return;
    }
    int n = vsnprintf(big, size_t(len) + 1, fmt, ap);
    if (n > 0) notePrint(fd, write(fd, big, size_t(n)));
    free(big);
}

int64_t Sys_Read(int fd, void *buf, size_t n) {
    ssize_t r = read(fd, buf, n);
    return r < 1 ? 0 : r;
}

int64_t Sys_NbRead(int fd, void *buf, size_t n) {
    // FD_SET on a descriptor outside the set is undefined.
    if (fd < 0 || fd >= FD_SETSIZE) return 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // A zero timeout makes select() return at once. End of file also counts as readable, and the
    // read then gives 0 too.
    timeval tv{0, 0};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) return 0;
    return Sys_Read(fd, buf, n);
}
