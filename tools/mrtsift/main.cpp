#include <cerrno>
#include <cstring>

#include "kelvra/sift/context.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sys/stdfiles.h"

int main(int argc, char **argv) {
    if (Sys_OpenStdFiles() != 0) {
        Sys_Printf(2, "mrtsift: ERROR: Can't open /dev/null for a closed standard descriptor: %s\n",
                   std::strerror(errno));
        return 1;
    }
    return Mrtsift_Main(argc, argv);
}
