// nbrdump: prints the TABLE_DUMPV2 peer index tables of MRT dumps, one line
// per peer, or only the peers that the RIB records after a table reference.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "kelvra/base/ip.h"
#include "kelvra/base/mem.h"
#include "kelvra/base/path.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/io/bufio.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/io/progress.h"
#include "kelvra/io/stm.h"
#include "kelvra/sift/archive.h"
#include "kelvra/sift/jobs.h"
#include "kelvra/sys/addrspace.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sys/stdfiles.h"
#include "kelvra/text/cmdline.h"
#include "kelvra/text/diag.h"

namespace {

// Recovery levels: a drop prints and counts, then the failing library call
// returns and the loops unwind to the level in S.drop (next record, next
// input). While a drop is pending nothing more is reported or written.
enum class Drop : uint8_t { NONE, RECORD, FILE };

struct Nbrdumpstate {
    void *outStream;
    const StmOps *outOps;
    const char *fileName;
    void *inStream;
    const StmOps *inOps;
    Stmrdbuf inBuf;
    bool hasPeerTable;
    uint8_t refFill; // 0xFF: every peer is printed; 0x00: only referenced ones
    uint16_t peerCount;
    uint8_t refBitmap[65536 / 8];
    Mrtrecord peerTable;
    Mrtrecord rec;
    int nerrors;
    Drop drop; // recovery level in progress
};

Nbrdumpstate S;
BgpbufStorage<262144> arena;

bool Dropping() {
    return S.drop != Drop::NONE;
}

[[gnu::format(printf, 1, 2)]] void Nbrdump_Warning(const char *fmt, ...) {
    if (Dropping()) return;
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(S.fileName, "WARNING: ", fmt, ap);
    va_end(ap);
}

[[noreturn, gnu::format(printf, 1, 2)]] void Nbrdump_Fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "ERROR: ", fmt, ap);
    va_end(ap);
    std::exit(1);
}

[[gnu::format(printf, 2, 0)]] void VDrop(Drop level, const char *fmt, va_list ap) {
    if (Dropping()) return;
    Com_VDiag(S.fileName, "", fmt, ap);
    S.nerrors++;
    S.drop = level;
}

[[gnu::format(printf, 1, 2)]] void Nbrdump_DropRecord(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VDrop(Drop::RECORD, fmt, ap);
    va_end(ap);
}

[[gnu::format(printf, 1, 2)]] void Nbrdump_DropFile(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VDrop(Drop::FILE, fmt, ap);
    va_end(ap);
}

void PrintPeers();

// A fault that ends the input comes after the held table was read whole:
// it is printed first, then the fault reported.
void PrintBeforeInputFault() {
    if (Dropping()) return;
    PrintPeers();
    // Damage of the table itself was reported while printing it.
    if (S.drop == Drop::RECORD) S.drop = Drop::NONE;
}

void HandleBgpError(int code, Srcloc *loc, void *) {
    switch (code) {
    case BGP_EIO: {
        PrintBeforeInputFault();
        char why[160];
        Dumpinput in{S.inStream, S.inOps};
        unsigned long long at = Dumpinput_Fault(&in, why, sizeof(why));
        Nbrdump_DropFile("I/O error while reading MRT dump at byte %llu: %s", at, why);
        return;
    }
    case BGP_EMRTOVRSIZ: {
        PrintBeforeInputFault();
        // The reader stopped just after the header of the record.
        int64_t at = S.inOps->Tell ? S.inOps->Tell(S.inStream) - int64_t(MRT_HDRSIZ) : -1;
        Nbrdump_DropFile("SKIPPING REST OF INPUT: %s (record at byte %lld)", Bgp_ErrorString(code),
                         (long long)at);
        return;
    }
    case BGP_ENOMEM:
        _Sys_OutOfMemory(loc->filename, loc->func, loc->line, loc->callDepth);
        Nbrdump_DropRecord("SKIPPING MRT RECORD: %s", "Memory allocation failure");
        return;
    case BGP_EBADPEERIDXCNT:
    case BGP_EBADRIBV2CNT:
        if (Dropping()) return;
        Nbrdump_Warning("CORRUPT MRT RECORD: %s", Bgp_ErrorString(code));
        S.nerrors++;
        return;
    default:
        Nbrdump_DropRecord("SKIPPING MRT RECORD: %s", Bgp_ErrorString(code));
    }
}

void ReleasePeerTable() {
    Bgp_ClearMrt(&S.peerTable);
    S.hasPeerTable = false;
}

// Output goes through this gate: once a drop is pending, the lines of the
// interrupted table that were not flushed yet are discarded.
int64_t GatedWrite(void *, const void *buf, size_t n) {
    if (Dropping()) return int64_t(n);
    return S.outOps->Write(S.outStream, buf, n);
}

constexpr StmOps gatedOps = {nullptr, GatedWrite, nullptr, nullptr, nullptr, nullptr};

// Prints the held table's selected peers, then releases the table so that
// it is printed at most once, even when a damaged entry ends the walk.
void PrintPeers() {
    if (!S.hasPeerTable) return;
    Bufio out;
    Bufio_Init(&out, nullptr, &gatedOps);
    Mrtpeeriterv2 it;
    if (Bgp_StartMrtPeersv2(&it, &S.peerTable) == 0 && !Dropping()) {
        unsigned idx = 0;
        while (const Mrtpeerentv2 *peer = Bgp_NextMrtPeerv2(&it)) {
            if (Dropping()) break;
            // RIB entries name peers by a 16-bit index: a table that holds
            // more entries than that has its excess printed only in full.
            bool selected =
                idx < 65536 ? (S.refBitmap[idx >> 3] & (1u << (idx & 7))) != 0 : S.refFill != 0;
            if (selected) {
                Ipadr adr{};
                adr.family = peer->isIpv6() ? IP6 : IP4;
                std::memcpy(adr.bytes, peer->addr(), peer->addrSize());
                char text[IPV6_STRLEN + 1];
                Ip_AdrToString(&adr, text);
                Bufio_Putsn(&out, text, std::strlen(text));
                Bufio_Putc(&out, ' ');
                Bufio_Putu(&out, peer->asn());
                Bufio_Putsn(&out, peer->isAs4() ? "|1\n" : "|0\n", 3);
            }
            idx++;
        }
    }
    Bufio_Flush(&out);
    ReleasePeerTable();
}

void TakePeerTable() {
    PrintPeers();
    ReleasePeerTable();
    // A damaged entry of the previous table was reported with it; the new
    // table is a record of its own and must not be dropped for it.
    if (S.drop == Drop::RECORD) S.drop = Drop::NONE;
    std::memset(S.refBitmap, S.refFill, sizeof(S.refBitmap));
    // Read the header before taking the record: when it is damaged the
    // record is dropped and no table is held.
    size_t count = 0;
    if (!Bgp_GetMrtNbrdumpPeers(&S.rec, &count, nullptr) || Dropping()) return;
    S.peerCount = uint16_t(count);
    S.peerTable = S.rec;
    S.rec.buf = nullptr;
    S.rec.peerOffTab = nullptr;
    S.hasPeerTable = true;
}

void MarkReferences() {
    if (!S.hasPeerTable) {
        Nbrdump_DropRecord("SKIPPING TABLE_DUMPV2 RECORD - No PEER_INDEX_TABLE found yet");
        return;
    }
    Mrtribiterv2 it;
    if (Bgp_StartMrtRibEntriesv2(&it, &S.rec) != 0 || Dropping()) return;
    while (const Mrtribentv2 *ent = Bgp_NextRibEntryv2(&it)) {
        if (Dropping()) return;
        unsigned idx = ent->peerIndex();
        if (idx < S.peerCount) {
            S.refBitmap[idx >> 3] |= uint8_t(1u << (idx & 7));
        } else {
            Nbrdump_Warning("CORRUPT MRT RECORD: Peer index '%u' is out of range", idx);
            S.nerrors++;
        }
    }
}

void CloseInput() {
    Dumpinput in{S.inStream, S.inOps};
    Dumpinput_Close(&in);
    S.inStream = nullptr;
    S.inOps = nullptr;
    S.fileName = nullptr;
}

void ScanFile(const char *name) {
    S.fileName = name;
    Dumpinput in;
    char why[256];
    if (Dumpinput_Open(name, &S.inBuf, &in, why, sizeof(why)) != 0) {
        Nbrdump_DropFile("%s", why);
        S.drop = Drop::NONE;
        S.fileName = nullptr;
        return;
    }
    S.inStream = in.streamp;
    S.inOps = in.ops;
    Dumpinput_BeginProgress(name, &in);

    for (;;) {
        // Only TABLE_DUMPV2 records are looked at; the reader steps over
        // the others without loading them.
        int end = Bgp_ReadMrt(&S.rec, S.inStream, S.inOps, Bgp_MrtTypeBit(MRT_TABLE_DUMPV2));
        Progress_Record();
        if (!Dropping()) {
            if (end != 0) break;
            const Mrthdr *hdr = Bgp_GetMrtHdr(&S.rec);
            if (hdr->type() == MRT_TABLE_DUMPV2) {
                if (hdr->subtype() == PEER_INDEX_TABLE)
                    TakePeerTable();
                else if (Bgp_IsRibv2Subtype(hdr->subtype()))
                    MarkReferences();
            }
        }
        Bgp_ClearMrt(&S.rec);
        if (S.drop == Drop::FILE) break;
        S.drop = Drop::NONE;
    }

    Progress_End();
    // A dropped input has printed its table before its fault was reported.
    if (S.drop != Drop::FILE) PrintPeers();
    S.drop = Drop::NONE;
    ReleasePeerTable();
    CloseInput();
}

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
    if (Sys_OpenStdFiles() != 0) {
        Sys_Printf(2, "nbrdump: ERROR: Can't open /dev/null for a closed standard descriptor: %s\n",
                   std::strerror(errno));
        return 1;
    }
    Sys_SetErrFunc(SYS_ERR_QUIT, nullptr);
    Bgp_SetErrFunc(HandleBgpError, nullptr);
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

    Archiveinputs inputs;
    switch (
        Archive_Inputs(&options[OPT_ARCHIVE], argc, argv, argc - first, argv + first, &inputs)) {
    case Archiveaction::LISTED:
        return 0;
    case Archiveaction::FAILED:
        return 1;
    case Archiveaction::READ:
        break;
    }
    char **names = inputs.names.data();
    int nnames = int(inputs.names.size());
    // The thread count goes to the decompressors, the only part of the work
    // here that threads speed up; the scan itself stays on this thread.
    if (jobs == 0) jobs = Com_InputJobs(names, nnames);
    Dumpinput_SetJobs(jobs);

    S.refFill = options[OPT_ONLYREFS].flagged ? 0x00 : 0xFF;
    if (options[OPT_OUTPUT].flagged) {
        const char *path = options[OPT_OUTPUT].value;
        if (int i = Sys_FindInputFile(path, names, nnames); i >= 0)
            Nbrdump_Fatal("Output file \"%s\" is the input \"%s\": refusing to overwrite it", path,
                          names[i]);
        Fildes fd = Sys_Fopen(path, FM_WRITE);
        if (fd == -1) Nbrdump_Fatal("Can't open output file \"%s\"", path);
        Com_NameOutput(fd, path);
        S.outStream = Stm_FildesHandle(fd);
        S.outOps = Stm_FildesOps;
    } else {
        Com_NameOutput(1, nullptr);
        S.outStream = Stm_FildesHandle(1);
        S.outOps = Stm_ConOps;
    }

    S.rec.allocp = arena.get();
    S.rec.memOps = Mem_BgpBufOps;

    bool hinted = false;
    for (int i = 0; i < nnames; i++) {
        const int before = S.nerrors;
        ScanFile(names[i]);
        // An option after the inputs was taken for one of them.
        if (!hinted && S.nerrors > before && first + i < argc &&
            Com_OptionWords(argc, argv, first + i, options) > 0 && access(names[i], F_OK) != 0) {
            hinted = true;
            std::string fixed;
            if (Com_SortedCommand(fixed, argc, argv, options, nullptr))
                Com_Hint("'%s' is an option, and options go before the input files: %s", names[i],
                         fixed.c_str());
        }
    }

    if (S.outOps->Close) S.outOps->Close(S.outStream);
    return S.nerrors > 0 ? 1 : 0;
}
