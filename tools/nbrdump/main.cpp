// nbrdump: prints the TABLE_DUMPV2 peer index tables of MRT dumps, one line
// per peer, or only the peers that the RIB records after a table reference.
// This file is the program: its options, its output file and main(); the
// reading is the engine's (Sift_PeerTables of kelvra/sift/sift.h).
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "kelvra/base/path.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/io/progress.h"
#include "kelvra/io/stm.h"
#include "kelvra/sift/archive.h"
#include "kelvra/sift/jobs.h"
#include "kelvra/sift/sift.h"
#include "kelvra/sys/addrspace.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sys/stdfiles.h"
#include "kelvra/text/cmdline.h"
#include "kelvra/text/diag.h"

namespace {

// Turns the command line into a list of input names and one output stream, then passes the inputs
// one by one to Sift_PeerTables and adds up the results for the exit status. Faults met before the
// scan end the run with status 1, while a failed input is only counted and the next one is still
// read. The order of the steps matters: the standard descriptors come first, and the input names
// must be known before the output is opened, since its path is checked against them.
[[noreturn, gnu::format(printf, 1, 2)]] void Nbrdump_Fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "ERROR: ", fmt, ap);
    va_end(ap);
    std::exit(1);
}

// Indexes into options[], so both must keep the same order: OPT_JOBS is 4, the 'j' entry.
// OPT_ARCHIVE is where ARCHIVE_OPTFLAGS begins and stays last, so that the entries it expands to
// shift no other index.
enum { OPT_ONLYREFS, OPT_OUTPUT, OPT_PROGRESS, OPT_VERSION, OPT_JOBS, OPT_ARCHIVE };

Optflag options[] = {
    {'r', "only-refs", nullptr, "Only dump peers referenced by RIBs", ARG_NONE, 0, nullptr},
    {'o', nullptr, "file", "Write output to file", ARG_REQ, 0, nullptr},
    {'-', "progress", nullptr, "Show a progress meter on stderr when it is a terminal", ARG_NONE, 0,
     nullptr},
    {'-', "version", nullptr, "Print the program name and version", ARG_NONE, 0, nullptr},
    {'j', "jobs", "N",
     "Use N threads (default: what the input pays for, at most the usable cores and 8)", ARG_REQ, 0,
     nullptr},
    ARCHIVE_OPTFLAGS,
    {0, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int main(int argc, char **argv) {
    // Must come before any other open: the system hands out the lowest free descriptor, so with 1
    // or 2 closed an input or output file could take that number and receive output or diagnostics
    // meant for the standard streams.
    if (Sys_OpenStdFiles() != 0) {
        // The name is spelled out because com_progName is not set yet.
        Sys_Printf(2, "nbrdump: ERROR: Can't open /dev/null for a closed standard descriptor: %s\n",
                   std::strerror(errno));
        return 1;
    }
    Sys_SetErrFunc(SYS_ERR_QUIT, nullptr);
    Sys_KeepBlocksInHeap();
    Sys_FitAddressSpace();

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
                    "Inputs may also be http:// or https:// URLs, and --collector\n"
                    "with --from and --until reads the files of the RIS and\n"
                    "RouteViews archives for a time window.\n"
                    "Any diagnostic message is logged to stderr.";
    com_helpNotes = "Each output line is one peer: ADDRESS ASN|AS4 (1 for a four-octet ASN).\n"
                    "See: man nbrdump\n";

    int failed = 0;
    int first = Com_ArgParse(argc, argv, options, 0, &failed);
    // A negative result ends the run: -5 with the same status as --version, the others with 1. For
    // -4, failed holds the argv index of the word to seek a similar option for.
    if (first == -5) return Com_InfoStatus();
    if (first == -4)
        if (const char *near = Com_NearestOption(argv[failed], options))
            Com_Hint("did you mean '--%s'?", near);
    if (first < 0) return 1;
    if (options[OPT_VERSION].flagged) {
        Sys_Printf(1, "%s %s\n", com_progName, KELVRA_VERSION);
        return Com_InfoStatus();
    }
    if (options[OPT_PROGRESS].flagged) Progress_Enable();
    unsigned jobs = 0; // chosen from the inputs
    if (options[OPT_JOBS].flagged && !Com_ParseJobs(options[OPT_JOBS].value, &jobs)) return 1;

    Archiveinputs archived;
    switch (
        Archive_Inputs(&options[OPT_ARCHIVE], argc, argv, argc - first, argv + first, &archived)) {
    case Archiveaction::LISTED:
        return 0;
    case Archiveaction::FAILED:
        return 1;
    case Archiveaction::READ:
        break;
    }
    // Points into the vector of archived, which must therefore stay alive and unchanged until the
    // loop below is done.
    char **names = archived.names.data();
    int nnames = int(archived.names.size());
    // The thread count goes to the decompressors, the only part of the work
    // here that threads speed up; the scan itself stays on this thread.
    if (jobs == 0) jobs = Com_InputJobs(names, nnames);
    Dumpinput_SetJobs(jobs);

    void *out = Stm_FildesHandle(1);
    const StmOps *outOps = Stm_ConOps;
    if (options[OPT_OUTPUT].flagged) {
        const char *path = options[OPT_OUTPUT].value;
        // Checked before the open, because opening for writing could already destroy the input.
        // Index 0 is a match too, hence the test for >= 0.
        if (int i = Sys_FindInputFile(path, names, nnames); i >= 0)
            Nbrdump_Fatal("Output file \"%s\" is the input \"%s\": refusing to overwrite it", path,
                          names[i]);
        Fildes fd = Sys_Fopen(path, FM_WRITE);
        if (fd == -1) Nbrdump_Fatal("Can't open output file \"%s\"", path);
        Com_NameOutput(fd, path);
        out = Stm_FildesHandle(fd);
        outOps = Stm_FildesOps;
    } else {
        Com_NameOutput(1, nullptr);
    }

    // One input at a time, so that an option after the inputs, taken for
    // one of them, gets its hint right after that input's diagnostic.
    int errors = 0;
    bool hinted = false;
    for (int i = 0; i < nnames; i++) {
        const int n = Sift_PeerTables({Siftinput{names[i], {}}}, options[OPT_ONLYREFS].flagged, out,
                                      outOps, Siftdiag{});
        errors += n;
        // Hints at most once, and only for a failed input whose word reads as an option and names
        // no existing file. In "nbrdump a.mrt -r", first is 1 and "-r" is input 1, so argv[2] is
        // examined. The bound on argc matters when the names outnumber the words left on the
        // command line.
        if (!hinted && n > 0 && first + i < argc &&
            Com_OptionWords(argc, argv, first + i, options) > 0 && access(names[i], F_OK) != 0) {
            hinted = true;
            std::string fixed;
            if (Com_SortedCommand(fixed, argc, argv, options, nullptr))
                Com_Hint("'%s' is an option, and options go before the input files: %s", names[i],
                         fixed.c_str());
        }
    }

    // Closed only here, as all inputs share the one stream; the operation may be null.
    if (outOps->Close) outOps->Close(out);
    // The count is reduced to 0 or 1 because an exit status keeps only its low eight bits: 256
    // errors would otherwise read as success.
    return errors > 0 ? 1 : 0;
}
