/*
 * Keeps descriptors 0 to 2 occupied and detects an output that is also an input, comparing files
 * by identity rather than by name.
 */
#include "kelvra/sys/stdfiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int Sys_OpenStdFiles() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one: those below it
        // are open by now.
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == -1) return -1;
    }
    return 0;
}

int Sys_FindInputFile(const char *path, const char *const *names, int n) {
    struct stat out;
    if (stat(path, &out) != 0 || !S_ISREG(out.st_mode)) return -1;
    for (int i = 0; i < n; i++) {
        struct stat in;
        int r = std::strcmp(names[i], "-") == 0 ? fstat(0, &in) : stat(names[i], &in);
        // Device and inode together identify a file, so two spellings, a hard link or a symbolic
        // link still match.
        if (r == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) return i;
    }
    return -1;
}
