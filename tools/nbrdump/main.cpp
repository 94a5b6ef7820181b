// nbrdump: prints the TABLE_DUMPV2 peer index tables of MRT dumps, one line
// per peer, or only the peers that the RIB records after a table reference.
// This file is the program: its options, its output file and main(); the
// reading is the engine's (Sift_PeerTables of kelvra/sift/sift.h).
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvra/base/path.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/io/progress.h"
#include "kelvra/io/stm.h"
#include "kelvra/sift/jobs.h"
#include "kelvra/sift/sift.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sys/stdfiles.h"
#include "kelvra/text/cmdline.h"
#include "kelvra/text/diag.h"

namespace {

[[noreturn, gnu::format(printf, 1, 2)]] void Nbrdump_Fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "ERROR: ", fmt, ap);
    va_end(ap);
    std::exit(1);
}

enum { OPT_ONLYREFS, OPT_OUTPUT, OPT_PROGRESS, OPT_VERSION, OPT_JOBS };

Optflag options[] = {
    {'r', "only-refs", nullptr, "Only dump peers referenced by RIBs", ARG_NONE, 0, nullptr},
    {'o', nullptr, "file", "Write output to file", ARG_REQ, 0, nullptr},
    {'-', "progress", nullptr, "Show a progress meter on stderr when it is a terminal", ARG_NONE, 0,
     nullptr},
    {'-', "version", nullptr, "Print the program name and version", ARG_NONE, 0, nullptr},
    {'j', "jobs", "N", "Use N threads (default: the usable cores, at most 8)", ARG_REQ, 0, nullptr},
    {0, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int main(int argc, char **argv) {
    if (Sys_OpenStdFiles() != 0) {
        Sys_Printf(2, "nbrdump: ERROR: Can't open /dev/null for a closed standard descriptor: %s\n",
                   std::strerror(errno));
        return 1;
    }
    Sys_SetErrFunc(SYS_ERR_QUIT, nullptr);

    com_progName = Sys_ProgramName(argv[0]);
    com_synopsis = "[OPTIONS...] [FILES...]";
    com_shortDescr = "MRT TABLE_DUMPV2 Peer Index Table inspection tool";
    com_longDescr = "Reads MRT dumps in various formats, and inspects the\n"
                    "MRT TABLE_DUMPV2 peer index table, and prints it to stdout.\n"
                    "If - is found inside FILES, then input is read from stdin.\n"
                    "If no FILES arguments are provided, then input\n"
                    "is implicitly expected from stdin.\n"
                    "Dumps may be plain or gzip, bzip2, xz or zstd compressed,\n"
                    "known by their extension, or else by their content.\n"
                    "Any diagnostic message is logged to stderr.";
    com_helpNotes = "Each output line is one peer: ADDRESS ASN|AS4 (1 for a four-octet ASN).\n"
                    "See: man nbrdump\n";

    int first = Com_ArgParse(argc, argv, options, 0);
    if (first == -5) return 0;
    if (first < 0) return 1;
    if (options[OPT_VERSION].flagged) {
        Sys_Printf(1, "%s %s\n", com_progName, KELVRA_VERSION);
        return 0;
    }
    if (options[OPT_PROGRESS].flagged) Progress_Enable();
    unsigned jobs = Com_DefaultJobs();
    if (options[OPT_JOBS].flagged && !Com_ParseJobs(options[OPT_JOBS].value, &jobs)) return 1;
    // The thread count goes to the decompressors, the only part of the work
    // here that threads speed up; the scan itself stays on this thread.
    Dumpinput_SetJobs(jobs);

    char stdinName[] = "-";
    char *stdinList[] = {stdinName};
    char **names = first < argc ? argv + first : stdinList;
    int nnames = first < argc ? argc - first : 1;

    void *out = Stm_FildesHandle(1);
    const StmOps *outOps = Stm_ConOps;
    if (options[OPT_OUTPUT].flagged) {
        const char *path = options[OPT_OUTPUT].value;
        if (int i = Sys_FindInputFile(path, names, nnames); i >= 0)
            Nbrdump_Fatal("Output file \"%s\" is the input \"%s\": refusing to overwrite it", path,
                          names[i]);
        Fildes fd = Sys_Fopen(path, FM_WRITE);
        if (fd == -1) Nbrdump_Fatal("Can't open output file \"%s\"", path);
        out = Stm_FildesHandle(fd);
        outOps = Stm_FildesOps;
    }

    std::vector<Siftinput> inputs;
    for (int i = 0; i < nnames; i++) inputs.push_back(Siftinput{names[i], {}});
    const int errors =
        Sift_PeerTables(inputs, options[OPT_ONLYREFS].flagged, out, outOps, Siftdiag{});

    if (outOps->Close) outOps->Close(out);
    return errors > 0 ? 1 : 0;
}
