// mrtsift: reads MRT dumps, filters every BGP message and RIB entry and
// prints the passing ones. This file is the program: its options, its
// output file and main(); the engine behind it is kelvra/sift/sift.h.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "kelvra/base/path.h"
#include "kelvra/io/progress.h"
#include "kelvra/sift/archive.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/hints.h"
#include "kelvra/sift/jobs.h"
#include "kelvra/sift/sift.h"
#include "kelvra/sys/addrspace.h"
#include "kelvra/sys/con.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sys/stdfiles.h"
#include "kelvra/sys/stopsignal.h"
#include "kelvra/text/cmdline.h"
#include "kelvra/text/diag.h"
#include "tools/mrtsift/mrtsift_help.h"

namespace {

// Turns the command line into a Siftsettings and hands it to a Sifter, which does the reading,
// filtering and printing. main() first sees to the standard descriptors, then Mrtsift_Main parses
// the options, settles format and output, and splits the remaining words into input names and
// filter words. The enumerators index options[], whose flagged and value fields carry the parsed
// result, so both lists must keep one order. The output handle and its StmOps travel as a pair to
// Run and Close. Usage mistakes return 1, while Mrtsift_Fatal ends the process on the spot.
enum {
    OPT_NOCOLOR,
    OPT_DUMPBYTECODE,
    OPT_OUTPUT,
    OPT_FORMAT,
    OPT_SOURCE,
    OPT_PROGRESS,
    OPT_VERSION,
    OPT_JOBS,
    // Index of the first entry of ARCHIVE_OPTFLAGS; Archive_Inputs gets a pointer to it, so the
    // macro's place in options[] must match.
    OPT_ARCHIVE
};

Optflag options[] = {
    {'-', "no-color", nullptr, "Disable color output", ARG_NONE, 0, nullptr},
    {'-', "dump-bytecode", nullptr, "Dump BGP VM bytecode to stderr (debug)", ARG_NONE, 0, nullptr},
    {'o', nullptr, "file", "Write output to file", ARG_REQ, 0, nullptr},
    {'-', "format", "name", "Output format: tessel (default), bgpdump or json", ARG_REQ, 0,
     nullptr},
    {'-', "source", nullptr, "End every line with the name of its input", ARG_NONE, 0, nullptr},
    {'-', "progress", nullptr, "Show a progress meter on stderr when it is a terminal", ARG_NONE, 0,
     nullptr},
    {'-', "version", nullptr, "Print the program name and version", ARG_NONE, 0, nullptr},
    {'j', "jobs", "N",
     "Use N threads (default: what the input pays for, at most the usable cores and 8)", ARG_REQ, 0,
     nullptr},
    ARCHIVE_OPTFLAGS,
    {0, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// Input names come first; the filter starts at the first word that looks
// like an option, "(" or "!".
int CountInputNames(int n, char **words) {
    int nfiles = 0;
    while (nfiles < n) {
        const char *a = words[nfiles];
        // A lone "-" is standard input and counts as a name. For the words a.mrt, -, -x, b the
        // result is 2: b comes after the filter has begun and belongs to it.
        if ((a[0] == '-' && a[1] != '\0') || std::strcmp(a, "(") == 0 || std::strcmp(a, "!") == 0)
            break;
        nfiles++;
    }
    return nfiles;
}

// Truncating the output must never destroy an input (none named: standard
// input).
void RefuseOutputAmongInputs(const char *path, int n, char **words) {
    int nfiles = CountInputNames(n, words);
    const char *stdinName = "-";
    const char *const *names = nfiles > 0 ? words : &stdinName;
    if (int i = Sys_FindInputFile(path, names, nfiles > 0 ? nfiles : 1); i >= 0)
        Mrtsift_Fatal("Output file \"%s\" is the input \"%s\": refusing to overwrite it", path,
                      names[i]);
}

// Prints without a tag or file name and returns, leaving the exit status to the caller.
[[gnu::format(printf, 1, 2)]] void UsageError(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "", fmt, ap);
    va_end(ap);
}

} // namespace

namespace {

int Mrtsift_Main(int argc, char **argv) {
    // A system error ends the program, as everywhere in it.
    Sys_SetErrFunc(SYS_ERR_QUIT, nullptr);
    Sys_CatchStopSignals();
    Sys_KeepBlocksInHeap();
    Sys_FitAddressSpace();
    com_progName = Sys_ProgramName(argv[0]);
    com_synopsis = "[OPTIONS...] [FILES...]";
    com_shortDescr = "Filter and print BGP data within MRT dumps";
    com_longDescr = "Reads MRT dumps in various formats, applying filtering rules\n"
                    "to each BGP message therein, then outputs every passing message\n"
                    "to stdout (or any custom output file defined by OPTIONS).\n"
                    "If - is found inside FILES, then input is read from stdin.\n"
                    "If no FILES arguments are provided, then input\n"
                    "is implicitly expected from stdin.\n"
                    "Dumps may be plain or gzip, bzip2, xz or zstd compressed,\n"
                    "known by their extension, or else by their content.\n"
                    "Inputs may also be http:// or https:// URLs, and --collector\n"
                    "with --from and --until reads the files of the RIS and\n"
                    "RouteViews archives for a time window.\n"
                    "Any diagnostic message is logged to stderr.";
    com_helpNotes = mrtsiftHelpNotes;

    MrtsiftH_SetCommandLine(argc, argv, options);
    int failed = 0;
    // A result of 0 or more is the index of the first word after the options. Negative ones end
    // the program: -5 with the status of the information printed, the others with 1, where -4 may
    // add a hint first.
    int first = Com_ArgParse(argc, argv, options, 2, &failed);
    if (first == -5) return Com_InfoStatus();
    if (first == -4)
        if (const std::string hint = MrtsiftH_BadOption(failed); !hint.empty())
            Com_Hint("%s", hint.c_str());
    if (first < 0) return 1;
    if (options[OPT_VERSION].flagged) {
        Sys_Printf(1, "%s %s\n", com_progName, KELVRA_VERSION);
        return Com_InfoStatus();
    }
    if (options[OPT_PROGRESS].flagged) Progress_Enable();
    Siftsettings set;
    set.exitOnFatal = true;
    unsigned jobs = 0; // chosen from the inputs
    if (options[OPT_JOBS].flagged && !Com_ParseJobs(options[OPT_JOBS].value, &jobs)) return 1;
    set.jobs = jobs;

    // The format is checked before -o creates its file.
    bool formatGiven = false;
    if (options[OPT_FORMAT].flagged) {
        const char *name = options[OPT_FORMAT].value;
        formatGiven = true;
        if (std::strcmp(name, "bgpdump") == 0) {
            set.format = Siftformat::BGPDUMP;
        } else if (std::strcmp(name, "json") == 0) {
            set.format = Siftformat::JSON;
        } else if (std::strcmp(name, "tessel") != 0) {
            UsageError("Unknown output format: %s (formats: tessel, bgpdump, json)", name);
            return 1;
        } else {
            // An explicit "tessel" counts as no choice, so the colour variant can still be picked
            // for a terminal below.
            formatGiven = false;
        }
    }
    set.noColor = options[OPT_NOCOLOR].flagged;
    set.dumpBytecode = options[OPT_DUMPBYTECODE].flagged;
    set.withSource = options[OPT_SOURCE].flagged;
    void *out = Stm_FildesHandle(1);
    const StmOps *outOps = Stm_ConOps;
    // This name is what a failed write reports: "standard output" for null, else the quoted path.
    Com_NameOutput(1, nullptr);
    if (options[OPT_OUTPUT].flagged) {
        const char *path = options[OPT_OUTPUT].value;
        // Has to run before Sys_Fopen, which would already have emptied the file.
        RefuseOutputAmongInputs(path, argc - first, argv + first);
        Fildes fd = Sys_Fopen(path, FM_WRITE);
        if (fd == -1) Mrtsift_Fatal("Can't open output file \"%s\"", path);
        Com_NameOutput(fd, path);
        out = Stm_FildesHandle(fd);
        outOps = Stm_FildesOps;
        // The console test below looks at descriptor 1, not at this file; without this, -o used
        // from a terminal would put colour codes into the file.
        set.noColor = true;
    }
    if (!formatGiven)
        set.format =
            (!set.noColor && Sys_IsVt100Console(1)) ? Siftformat::TESSEL_COLOR : Siftformat::TESSEL;

    int nfiles = CountInputNames(argc - first, argv + first);
    Archiveinputs inputs;
    switch (Archive_Inputs(&options[OPT_ARCHIVE], argc, argv, nfiles, argv + first, &inputs)) {
    case Archiveaction::LISTED:
        return 0;
    case Archiveaction::FAILED:
        return 1;
    case Archiveaction::READ:
        break;
    }
    for (char *name : inputs.names) set.inputs.push_back(Siftinput{name, {}});
    // Whatever follows the input names is the filter: with argc 6, first 3 and nfiles 1 it takes
    // argv[4] and argv[5].
    set.filter.assign(argv + first + nfiles, argv + argc);
    // The progress meter follows the reading of one thread.
    set.oneThread = jobs == 1 || (options[OPT_PROGRESS].flagged && isatty(2) == 1);

    Sifter sifter(std::move(set));
    const int errors = sifter.Run(out, outOps);
    // What was read before the signal is written out, whole.
    if (Sys_StopSignal()) Sys_EndBySignal();
    // The count is not returned as it is: an exit status keeps only its low 8 bits, and 256 errors
    // would read as success.
    const int status = errors != 0 ? 1 : 0;
    if (outOps->Close) outOps->Close(out);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // Must come before anything opens a file: open() hands out the lowest free descriptor, so with
    // stdout closed an input or the -o file could become descriptor 1 and receive output meant for
    // the console.
    if (Sys_OpenStdFiles() != 0) {
        // The name is spelled out because com_progName is not set until Mrtsift_Main runs.
        Sys_Printf(2, "mrtsift: ERROR: Can't open /dev/null for a closed standard descriptor: %s\n",
                   std::strerror(errno));
        return 1;
    }
    return Mrtsift_Main(argc, argv);
}
