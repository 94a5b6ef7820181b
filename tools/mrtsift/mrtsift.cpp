// mrtsift: reads MRT dumps, filters every BGP message and RIB entry and
// prints the passing ones. This file is the driver: options, inputs, the
// record loop of one thread, the output path and the three recovery levels
// (message, record, input); more threads run the pipeline.
#include "kelvra/sift/context.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>
#include <unistd.h>

#include "kelvra/base/mem.h"
#include "kelvra/base/path.h"
#include "kelvra/bgp/dump_bgpdump.h"
#include "kelvra/bgp/dump_json.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/io/progress.h"
#include "kelvra/sift/compile.h"
#include "kelvra/sift/jobs.h"
#include "kelvra/sift/pipeline.h"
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

constexpr size_t ARENA_SIZE = 262144;
constexpr size_t VM_HEAPSIZE = 8192;

// The VM heap holds the compiled data of the terms and, during a run, one
// match record per test instruction. The usual 8192 bytes serve ordinary
// filters; long ones (many terms, long AS path expressions, large term
// files) get room in proportion, instead of failing at the first message.
// Test knob, read once: MRTSIFT_VM_HEAP=N gives the heap N bytes instead,
// so that a filter can be made to run out of it while it runs.
size_t VmHeapSize(int nwords, char **words) {
    if (const char *v = std::getenv("MRTSIFT_VM_HEAP"); v && *v)
        return size_t(std::strtoull(v, nullptr, 10));
    constexpr size_t PER_WORD = 64;      // a match record and a stack cell
    constexpr size_t PER_CHAR = 160;     // AS path automaton nodes per token
    constexpr size_t PER_FILE_BYTE = 16; // compiled community or peer entries
    size_t extra = 0;
    for (int i = 0; i < nwords; i++) {
        size_t len = std::strlen(words[i]);
        extra += PER_WORD + (len > 16 ? len * PER_CHAR : 0);
        struct stat st;
        if (stat(words[i], &st) == 0 && S_ISREG(st.st_mode))
            extra += size_t(st.st_size) * PER_FILE_BYTE;
    }
    return VM_HEAPSIZE + extra;
}
BgpbufStorage<ARENA_SIZE> arena;

enum { OPT_NOCOLOR, OPT_DUMPBYTECODE, OPT_OUTPUT, OPT_FORMAT, OPT_PROGRESS, OPT_VERSION, OPT_JOBS };

Optflag options[] = {
    {'-', "no-color", nullptr, "Disable color output", ARG_NONE, 0, nullptr},
    {'-', "dump-bytecode", nullptr, "Dump BGP VM bytecode to stderr (debug)", ARG_NONE, 0, nullptr},
    {'o', nullptr, "file", "Write output to file", ARG_REQ, 0, nullptr},
    {'-', "format", "name", "Output format: tessel (default), bgpdump or json", ARG_REQ, 0,
     nullptr},
    {'-', "progress", nullptr, "Show a progress meter on stderr when it is a terminal", ARG_NONE, 0,
     nullptr},
    {'-', "version", nullptr, "Print the program name and version", ARG_NONE, 0, nullptr},
    {'j', "jobs", "N", "Use N threads (default: the usable cores, at most 8)", ARG_REQ, 0, nullptr},
    {0, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// Input names come first; the filter starts at the first word that looks
// like an option, "(" or "!".
int CountInputNames(int n, char **words) {
    int nfiles = 0;
    while (nfiles < n) {
        const char *a = words[nfiles];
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

void CloseInput(Mrtsiftstate &S) {
    Dumpinput in{S.inStream, S.inOps};
    Dumpinput_Close(&in);
    S.inStream = nullptr;
    S.inOps = nullptr;
    S.fileName = nullptr;
}

// A counted warning; nothing while the unit is being dropped.
void Warn(Mrtsiftstate &S, const char *fmt, const char *text) {
    if (Mrtsift_Dropping(S)) return;
    Mrtsift_Warning(S, fmt, text);
    S.nerrors++;
}

// The BGP error callback of a thread; `obj` is its context.
void HandleBgpError(int code, Srcloc *loc, void *obj) {
    Mrtsiftstate &S = *static_cast<Mrtsiftstate *>(obj);
    // Nothing more happens to a unit that is being dropped.
    if (Mrtsift_Dropping(S)) return;
    if (code == BGP_EVMMSGERR) code = Bgp_GetErrStat(nullptr);
    const char *text = Bgp_ErrorString(code);
    switch (code) {
    case BGP_ENOMEM:
        _Sys_OutOfMemory(loc->filename, loc->func, loc->line, loc->callDepth);
        Mrtsift_DropMessage(S, "SKIPPING BGP MESSAGE: %s", "Memory allocation failure");
        return;
    case BGP_EIO: {
        char why[160];
        Dumpinput in{S.inStream, S.inOps};
        unsigned long long at = Dumpinput_Fault(&in, why, sizeof(why));
        Mrtsift_DropFile(S, "I/O error while reading MRT dump at byte %llu: %s", at, why);
        return;
    }
    case BGP_EMRTOVRSIZ: {
        // The reader stopped just after the header of the record.
        int64_t at = S.inOps->Tell ? S.inOps->Tell(S.inStream) - int64_t(MRT_HDRSIZ) : -1;
        Mrtsift_DropFile(S, "SKIPPING REST OF INPUT: %s (record at byte %lld)", text,
                         (long long)at);
        return;
    }
    case BGP_ETRUNCMRT:
    case BGP_ETRUNCPEERV2:
    case BGP_ETRUNCRIBV2:
    case BGP_EBADMRTUSECS:
        Mrtsift_DropRecord(S, "SKIPPING MRT RECORD: %s", text);
        return;
    case BGP_EBADPEERIDXCNT:
    case BGP_EBADRIBV2CNT:
        Warn(S, "CORRUPT MRT RECORD: %s", text);
        return;
    case BGP_EBADMRTTYPE:
    case BGP_EBADRIBV2MPREACH:
    case BGP_ERIBNOMPREACH:
    case BGP_EBADPEERIDX:
        Mrtsift_DropMessage(S, "SKIPPING BGP MESSAGE: %s", text);
        return;
    default:
        break;
    }
    if (code >= BGP_EBADTYPE && code <= BGP_ESAFIUNSUP) {
        if (S.inOutput) {
            Warn(S, "CORRUPT BGP MESSAGE: %s", text);
            return;
        }
        Mrtsift_DropMessage(S, "SKIPPING BGP MESSAGE: %s", text);
        return;
    }
    if (code >= BGP_EVMBROKEN && code <= BGP_EVMBADOP)
        Mrtsift_Fatal(S, "Unexpected BGP filter error: %s", text);
    Mrtsift_DropMessage(S, "SKIPPING BGP MESSAGE: %s", "Unknown BGP error");
}

void Dispatch(Mrtsiftstate &S) {
    switch (Bgp_GetMrtHdr(&S.rec)->type()) {
    case MRT_BGP:
        MrtsiftD_Zebra(S);
        break;
    case MRT_TABLE_DUMP:
        MrtsiftD_TableDump(S);
        break;
    case MRT_TABLE_DUMPV2:
        MrtsiftD_TableDumpv2(S);
        break;
    case MRT_BGP4MP:
    case MRT_BGP4MP_ET:
        MrtsiftD_Bgp4mp(S);
        break;
    default:
        break; // other MRT types carry nothing to print
    }
}

// Output goes through this gate: once a drop is pending, what the
// interrupted print operation still writes is discarded, as if it had never
// run to its end.
//
// What passes is collected into large writes: a write per printed record
// would cost more than printing it. A terminal still gets every record as
// soon as it is printed.
//
// The output path is the writing thread's alone: the main thread, which
// prints itself with one thread and writes the batches of the pipeline.
constexpr size_t OUTBUF_SIZE = 65536;
char outBuf[OUTBUF_SIZE];
size_t outLen;
bool outDirect;
void *realOutStream; // the output itself: descriptor of -o, or 1
const StmOps *realOutOps;

int64_t FlushOutput() {
    size_t done = 0;
    while (done < outLen) {
        int64_t n = realOutOps->Write(realOutStream, outBuf + done, outLen - done);
        if (n <= 0) {
            std::memmove(outBuf, outBuf + done, outLen - done);
            outLen -= done;
            return -1;
        }
        done += size_t(n);
    }
    outLen = 0;
    return 0;
}

// Writes that do not simply fit in the collection buffer.
[[gnu::noinline]] int64_t FlushingWrite(const void *buf, size_t n) {
    if (outDirect || n > OUTBUF_SIZE) {
        if (outDirect) Progress_Clear(); // the same terminal as the meter, most likely
        if (FlushOutput() != 0) return -1;
        // Whole, even where a signal cuts a write to a pipe short.
        for (size_t done = 0; done < n;) {
            const int64_t k =
                realOutOps->Write(realOutStream, static_cast<const char *>(buf) + done, n - done);
            if (k <= 0) return -1;
            done += size_t(k);
        }
        return int64_t(n);
    }
    if (n > OUTBUF_SIZE - outLen && FlushOutput() != 0) return -1;
    std::memcpy(outBuf + outLen, buf, n);
    outLen += n;
    return int64_t(n);
}

int64_t GatedWrite(void *streamp, const void *buf, size_t n) {
    if (static_cast<const Mrtsiftstate *>(streamp)->drop != MrtsiftDrop::NONE) return int64_t(n);
    if (!outDirect && n <= OUTBUF_SIZE - outLen) [[likely]] {
        std::memcpy(outBuf + outLen, buf, n);
        outLen += n;
        return int64_t(n);
    }
    return FlushingWrite(buf, n);
}

constexpr StmOps gatedOps = {nullptr, GatedWrite, nullptr, nullptr, nullptr, nullptr};

void ProcessFile(Mrtsiftstate &S, const char *name) {
    S.fileName = name;
    Dumpinput in;
    char why[256];
    if (Dumpinput_Open(name, &S.inBuf, &in, why, sizeof(why)) != 0) {
        Mrtsift_DropFile(S, "%s", why);
        S.drop = MrtsiftDrop::NONE;
        S.fileName = nullptr;
        return;
    }
    S.inStream = in.streamp;
    S.inOps = in.ops;
    Progress_Begin(name, in.fd);
    Mrtsift_ReadInput(S);
    Progress_End();
    FlushOutput();
}

[[gnu::format(printf, 3, 4)]] void Diag(const char *fileName, const char *tag, const char *fmt,
                                        ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(fileName, tag, fmt, ap);
    va_end(ap);
}

[[gnu::format(printf, 1, 2)]] void UsageError(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "", fmt, ap);
    va_end(ap);
}

// Memory that ran out on this thread, while `fileName` was read (or
// none): after the lines before it, the end.
[[noreturn]] void OutOfMemory(const char *fileName) {
    FlushOutput();
    Diag(fileName, "ERROR: ", "%s", "Memory allocation failure");
    std::exit(1);
}

[[gnu::format(printf, 3, 0)]] void VDrop(Mrtsiftstate &S, MrtsiftDrop level, const char *fmt,
                                         va_list ap) {
    if (Mrtsift_Dropping(S)) return; // the unit is already being dropped
    Com_VDiag(S.fileName, "", fmt, ap);
    S.nerrors++;
    S.drop = level;
}

} // namespace

// The record types the dispatch decodes; the reader steps over the others.
constexpr Mrttypeset DECODED_TYPES = Bgp_MrtTypeBit(MRT_BGP) | Bgp_MrtTypeBit(MRT_TABLE_DUMP) |
                                     Bgp_MrtTypeBit(MRT_TABLE_DUMPV2) | Bgp_MrtTypeBit(MRT_BGP4MP) |
                                     Bgp_MrtTypeBit(MRT_BGP4MP_ET);

bool Mrtsift_DispatchRecord(Mrtsiftstate &S) {
    if (S.drop == MrtsiftDrop::NONE) Dispatch(S);
    // Whatever the level, the message and the record are done with.
    S.inOutput = false;
    if (S.msg.buf || S.msg.flags) Bgp_ClearMsg(&S.msg); // usually cleared by the dispatch
    Bgp_ClearMrt(&S.rec);
    if (S.drop == MrtsiftDrop::FILE) return false;
    S.drop = MrtsiftDrop::NONE;
    return true;
}

void Mrtsift_ReadInput(Mrtsiftstate &S) {
    for (;;) {
        int end = Bgp_ReadMrt(&S.rec, S.inStream, S.inOps, DECODED_TYPES);
        Progress_Record();
        if (S.drop == MrtsiftDrop::NONE && end != 0) break;
        if (!Mrtsift_DispatchRecord(S) || Sys_StopSignal()) break;
    }
    S.drop = MrtsiftDrop::NONE;
    Bgp_ClearMrt(&S.peerTable);
    S.peers = nullptr;
    CloseInput(S);
}

Mrtsiftstate::Mrtsiftstate(const Mrtsiftconf &c, Bgpbuf *arena) : conf(c) {
    rec.allocp = arena;
    rec.memOps = Mem_BgpBufOps;
    msg.allocp = arena;
    msg.memOps = Mem_BgpBufOps;
}

Mrtsiftstate::~Mrtsiftstate() {
    Bgp_ClearVm(&vm);
    if (shortcut) MrtsiftD_FreeShortcut(shortcut);
}

bool Mrtsift_LoadFilter(Mrtsiftstate &S) {
    if (!Mrtsift_CloneFilter(S)) return false;
    S.shortcut = MrtsiftD_NewShortcut();
    return true;
}

bool Mrtsift_CloneFilter(Mrtsiftstate &S) {
    const Mrtsiftfilter &filter = S.conf.filter;
    if (Bgp_CloneVm(&S.vm, &filter.vm) != 0) return false;
    S.vm.fnObj = &S;
    S.outFmt = S.conf.outFmt;
    S.noFilter = filter.none;
    S.tries = filter.tries;
    return true;
}

void Mrtsift_SetupThread(Mrtsiftstate &S) {
    Bgp_SetErrFunc(HandleBgpError, &S);
}

void Mrtsift_Setup(Mrtsiftstate &S) {
    Sys_SetErrFunc(SYS_ERR_QUIT, nullptr);
    Mrtsift_SetupThread(S);
}

const char *Mrtsift_WritePrints(const char *buf, const uint32_t *sizes, size_t count) {
    if (outDirect) {
        for (size_t i = 0; i < count; i++) {
            FlushingWrite(buf, sizes[i]);
            buf += sizes[i];
        }
        return buf;
    }
    // Where GatedWrite would have flushed, found without copying: every
    // byte before the last flush leaves now in one write (nothing else is
    // written meanwhile), the rest is what the buffer would hold.
    size_t len = outLen, pos = 0, held = 0; // `held`: first byte still in the buffer
    bool flushes = false;
    for (size_t i = 0; i < count; i++) {
        const size_t n = sizes[i];
        if (n <= OUTBUF_SIZE - len) {
            len += n;
        } else {
            flushes = true;
            held = n > OUTBUF_SIZE ? pos + n : pos; // a long one is written at once
            len = n > OUTBUF_SIZE ? 0 : n;
        }
        pos += n;
    }
    if (flushes) {
        if (FlushOutput() != 0) return buf + pos;
        for (size_t done = 0; done < held;) {
            const int64_t n = realOutOps->Write(realOutStream, buf + done, held - done);
            if (n <= 0) return buf + pos;
            done += size_t(n);
        }
    }
    std::memcpy(outBuf + outLen, buf + held, pos - held);
    outLen += pos - held;
    return buf + pos;
}

void Mrtsift_FlushOutput() {
    FlushOutput();
}

void Mrtsift_SetOutput(Mrtsiftstate &S, void *streamp, const StmOps *ops) {
    FlushOutput();
    outDirect = ops == Stm_ConOps && isatty(Stm_HandleFildes(streamp));
    realOutStream = streamp;
    realOutOps = ops;
    S.outStream = &S;
    S.outOps = &gatedOps;
}

void Mrtsift_Fatal(const char *fmt, ...) {
    FlushOutput();
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "ERROR: ", fmt, ap);
    va_end(ap);
    std::exit(1);
}

void Mrtsift_Fatal(Mrtsiftstate &S, const char *fmt, ...) {
    if (!S.fault) FlushOutput();
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "ERROR: ", fmt, ap);
    va_end(ap);
    if (S.fault) MrtsiftP_Abandon(S);
    std::exit(1);
}

void Mrtsift_Warning(const Mrtsiftstate &S, const char *fmt, ...) {
    if (Mrtsift_Dropping(S)) return;
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(S.fileName, "WARNING: ", fmt, ap);
    va_end(ap);
}

void Mrtsift_DropMessage(Mrtsiftstate &S, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VDrop(S, MrtsiftDrop::MESSAGE, fmt, ap);
    va_end(ap);
}

void Mrtsift_DropRecord(Mrtsiftstate &S, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VDrop(S, MrtsiftDrop::RECORD, fmt, ap);
    va_end(ap);
}

void Mrtsift_DropFile(Mrtsiftstate &S, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VDrop(S, MrtsiftDrop::FILE, fmt, ap);
    va_end(ap);
}

int Mrtsift_Main(int argc, char **argv) {
    // The settings are made here; the context of the main thread, which
    // also takes the BGP errors of the compiler, reads them once the filter
    // is compiled.
    Mrtsiftconf conf;
    Mrtsiftstate S(conf, arena.get());
    Mrtsift_Setup(S);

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
                    "Any diagnostic message is logged to stderr.";
    com_helpNotes = mrtsiftHelpNotes;

    Sys_CatchStopSignals();
    Sys_FitAddressSpace();
    int first = Com_ArgParse(argc, argv, options, 2);
    if (first == -5) return Com_InfoStatus();
    if (first < 0) return 1;
    if (options[OPT_VERSION].flagged) {
        Sys_Printf(1, "%s %s\n", com_progName, KELVRA_VERSION);
        return Com_InfoStatus();
    }
    if (options[OPT_PROGRESS].flagged) Progress_Enable();
    unsigned jobs = Com_DefaultJobs();
    if (options[OPT_JOBS].flagged && !Com_ParseJobs(options[OPT_JOBS].value, &jobs)) return 1;
    // The pipeline's reader opens the inputs through the decompressors,
    // which take the same count.
    Dumpinput_SetJobs(jobs);

    // The format is checked before -o creates its file.
    const Bgpdumpfmt *format = nullptr;
    if (options[OPT_FORMAT].flagged) {
        const char *name = options[OPT_FORMAT].value;
        if (std::strcmp(name, "bgpdump") == 0) {
            format = Bgp_BgpdumpFmt;
        } else if (std::strcmp(name, "json") == 0) {
            format = Bgp_JsonFmt;
        } else if (std::strcmp(name, "tessel") != 0) {
            UsageError("Unknown output format: %s (formats: tessel, bgpdump, json)", name);
            return 1;
        }
    }
    conf.noColor = options[OPT_NOCOLOR].flagged;
    conf.dumpBytecode = options[OPT_DUMPBYTECODE].flagged;
    if (options[OPT_OUTPUT].flagged) {
        const char *path = options[OPT_OUTPUT].value;
        RefuseOutputAmongInputs(path, argc - first, argv + first);
        Fildes fd = Sys_Fopen(path, FM_WRITE);
        if (fd == -1) Mrtsift_Fatal("Can't open output file \"%s\"", path);
        Com_NameOutput(fd, path);
        Mrtsift_SetOutput(S, Stm_FildesHandle(fd), Stm_FildesOps);
        conf.noColor = true;
    } else {
        Com_NameOutput(1, nullptr);
        Mrtsift_SetOutput(S, Stm_FildesHandle(1), Stm_ConOps);
    }
    conf.outFmt = (!conf.noColor && Sys_IsVt100Console(1)) ? Bgp_TesselFmtWc : Bgp_TesselFmt;
    if (format) conf.outFmt = format;

    int nfiles = CountInputNames(argc - first, argv + first);
    int nterms = argc - first - nfiles;

    Bgp_InitVm(&conf.filter.vm, VmHeapSize(nterms, argv + first + nfiles));
    Mrtsift_CompileVmProgram(conf.filter, nterms, argv + first + nfiles, conf.noColor,
                             conf.dumpBytecode);

    char stdinName[] = "-";
    char *stdinList[] = {stdinName};
    char **names = nfiles > 0 ? argv + first : stdinList;
    int nnames = nfiles > 0 ? nfiles : 1;
    // One thread reads, filters and prints in this loop; more run the
    // pipeline, which falls back to it when its threads cannot start.
    // The progress meter follows the reading of one thread.
    const bool meter = options[OPT_PROGRESS].flagged && isatty(2) == 1;
    const bool threaded = jobs > 1 && !meter;
    if (!threaded || !MrtsiftP_Run(S, names, nnames, jobs)) {
        // Where the pipeline's threads could not start, the decompressors'
        // cannot either.
        if (threaded) Dumpinput_SetJobs(1);
        try {
            if (!Mrtsift_LoadFilter(S)) return 1; // reported as a memory fault
            for (int i = 0; i < nnames && !Sys_StopSignal(); i++) ProcessFile(S, names[i]);
        } catch (const std::bad_alloc &) {
            OutOfMemory(S.fileName);
        }
    }
    FlushOutput();
    if (Sys_StopSignal()) Sys_EndBySignal();

    const int status = S.nerrors > 0 ? 1 : 0;
    Bgp_ClearVm(&conf.filter.vm);
    MrtsiftC_FreeTries(conf.filter);
    if (realOutOps->Close) realOutOps->Close(realOutStream);
    return status;
}
