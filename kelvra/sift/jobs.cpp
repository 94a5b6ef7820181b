#include "kelvra/sift/jobs.h"

#include <sched.h>

#include "kelvra/text/cmdline.h"
#include "kelvra/sys/fs_unix.h"

unsigned Com_DefaultJobs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    if (n < 1) return 1;
    return unsigned(n) < COM_MAXDEFAULTJOBS ? unsigned(n) : COM_MAXDEFAULTJOBS;
}

bool Com_ParseJobs(const char *text, unsigned *jobs) {
    unsigned long n = 0;
    const char *p = text;
    bool ok = *p != '\0';
    for (; ok && *p; p++) {
        if (*p < '0' || *p > '9') {
            ok = false;
            break;
        }
        n = n * 10 + unsigned(*p - '0');
        if (n > COM_MAXJOBS) ok = false;
    }
    if (!ok || n == 0) {
        Sys_Printf(2, "%s: Option -j/--jobs takes a number of threads from 1 to %u: %s\n",
                   com_progName ? com_progName : "", COM_MAXJOBS, text);
        return false;
    }
    *jobs = unsigned(n);
    return true;
}
