// Decompresses dumps to standard output the way both programs read them
// (kelvra/dumpinput.h), with N decompression threads: the bare reading
// cost in benchmarks, beside bzcat, lbzip2, zcat and igzip.
//     dumpcat [-j N] FILE...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kelvra/io/dumpinput.h"

int main(int argc, char **argv) {
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-j") == 0) {
        Dumpinput_SetJobs(unsigned(std::atoi(argv[i + 1])));
        i += 2;
    }
    static Stmrdbuf rb;
    static char buf[1 << 16];
    int status = 0;
    for (; i < argc; i++) {
        Dumpinput in;
        char why[256];
        if (Dumpinput_Open(argv[i], &rb, &in, why, sizeof(why)) != 0) {
            std::fprintf(stderr, "dumpcat: %s: %s\n", argv[i], why);
            status = 1;
            continue;
        }
        for (;;) {
            int64_t n = in.ops->Read(in.streamp, buf, sizeof(buf));
            if (n <= 0) {
                if (n < 0) {
                    uint64_t at = Dumpinput_Fault(&in, why, sizeof(why));
                    std::fprintf(stderr, "dumpcat: %s: at byte %llu: %s\n", argv[i],
                                 (unsigned long long)at, why);
                    status = 1;
                }
                break;
            }
            for (int64_t done = 0; done < n;) {
                ssize_t w = write(1, buf + done, size_t(n - done));
                if (w <= 0) return 1;
                done += w;
            }
        }
        Dumpinput_Close(&in);
    }
    return status;
}
