// Descriptor-level files and printing on POSIX. Every Sys_F* call makes
// one system call and reports through the system error status: success
// clears it, failure raises it with errno, except the benign failures
// each function lists, which return -1 with the status cleared.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// An operating-system file descriptor; -1 is invalid.
using Fildes = int32_t;

enum : int {
    FM_READ = 0,   // read only
    FM_WRITE = 1,  // write only, create (0666 before umask), truncate
    FM_APPEND = 2, // write only, create (0666), every write appends
    FM_EXCL = 3,   // write only, create, fail if the file exists (0666)
    FM_TEMP = 4,   // path is a directory: new uniquely named file inside it
};

// Not reported: ENOENT, ENOTDIR, EISDIR.
Fildes Sys_Fopen(const char *path, int mode);
int64_t Sys_Fread(Fildes fd, void *buf, size_t n);
// A failure names the descriptor when Sys_NameFildes named it.
int64_t Sys_Fwrite(Fildes fd, const void *buf, size_t n);
// Names `fd` in the reason of its failed writes, "write() to NAME failed",
// with the text as it is given ("standard output", a quoted file name);
// it must outlive the run. Before any thread starts; a few at most.
void Sys_NameFildes(Fildes fd, const char *name);
// Not reported: ESPIPE.
int64_t Sys_Ftell(Fildes fd);
// Not reported: ESPIPE. `whence` is SK_SET, SK_CUR or SK_END.
int64_t Sys_Fseek(Fildes fd, int64_t off, int whence);
int64_t Sys_FileSize(Fildes fd);
// Truncates the file at its current position.
int Sys_SetEof(Fildes fd);
int Sys_Fsync(Fildes fd);
int Sys_Fclose(Fildes fd);

// Printing to a descriptor: one write per call, so a line is never split.
// No status is set; the first failure on descriptors 0 to 2 is kept, as
// errno, for Sys_PrintFailure (0: none), so that help text written into a
// full disk is not a success.
int64_t Sys_Print(int fd, const char *s);
[[gnu::format(printf, 2, 3)]] void Sys_Printf(int fd, const char *fmt, ...);
[[gnu::format(printf, 2, 0)]] void Sys_VPrintf(int fd, const char *fmt, va_list ap);
int Sys_PrintFailure(int fd);

// One read; end and error both give 0.
int64_t Sys_Read(int fd, void *buf, size_t n);
// As Sys_Read, but returns 0 at once when `fd` (below 1024) is not ready.
int64_t Sys_NbRead(int fd, void *buf, size_t n);
