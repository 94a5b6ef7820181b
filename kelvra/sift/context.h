// The engine's state, split by who owns it. The run's settings and the
// compiled filter (Mrtsiftconf) are made once on the thread that runs, by
// the sifter and the filter compiler, before any record is read; from then on
// every thread only reads them. Each thread that reads, dispatches or
// filters records has a context of its own (Mrtsiftstate): the record and
// message at hand, its clone of the filter VM, its arena, where its prints
// go, the peer table and the published peer and time, its error count and
// drop level. The one-thread run builds one context on the main thread; the
// pipeline one per worker and one for its reader (see pipeline.h). The
// public interface over all of it is sift.h.
// Everything that works on records is given the context it works for.
#pragma once

#include <atomic>
#include <cstdint>

#include "kelvra/base/ip.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/dump_tessel.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/io/stm.h"
#include "kelvra/sift/compile.h"

enum class MrtsiftDrop : uint8_t { NONE, MESSAGE, RECORD, FILE };

// Read by every thread, written by none once records are read.
struct Mrtsiftconf {
    const Bgpdumpfmt *outFmt = nullptr;
    bool noColor = false;
    bool dumpBytecode = false;
    bool withSource = false; // every line ends with its input's name
    Mrtsiftfilter filter;    // the compiler's work
};

class RibShortcut; // the dispatchers' own, one per context
struct MrtsiftFault;

struct Mrtsiftstate {
    // A context for the filter of `conf` (which must outlive it), its
    // record and message served by `arena`; it filters once
    // Mrtsift_LoadFilter has given it a VM.
    Mrtsiftstate(const Mrtsiftconf &conf, Bgpbuf *arena);
    ~Mrtsiftstate();
    Mrtsiftstate(const Mrtsiftstate &) = delete;
    Mrtsiftstate &operator=(const Mrtsiftstate &) = delete;

    const Mrtsiftconf &conf;
    // What the dispatchers read of the settings at every record, taken
    // with the filter.
    const Bgpdumpfmt *outFmt = nullptr;
    bool noFilter = false;
    const TrieConst *tries = nullptr;

    void *outStream = nullptr; // where the prints of this context go (gated)
    const StmOps *outOps = nullptr;

    const char *fileName = nullptr; // current input as given, null between inputs
    void *inStream = nullptr;
    const StmOps *inOps = nullptr;
    Stmrdbuf inBuf;

    bool inOutput = false; // the output format is printing: message faults only warn
    // In the pipeline, the slot of the batch at hand that a fault ending the
    // program goes to; null on the one-thread run, which ends at once.
    MrtsiftFault *fault = nullptr;

    Mrtrecord peerTable{};      // the last one read, with one thread
    Mrtrecord *peers = nullptr; // the table in force: &peerTable, a shared one, or null
    Mrtrecord rec{};
    Bgpmsg msg{};
    Bgpvm vm{}; // a clone of the compiled one; its native functions find the context in fnObj
    RibShortcut *shortcut = nullptr; // owned

    Ipadr peerAddr{};
    uint64_t peerAs = 0; // numeric value; bit 62 set for a four-octet AS
    int64_t timestamp = 0;
    uint32_t microsecs = 0;

    int nerrors = 0;
    MrtsiftDrop drop = MrtsiftDrop::NONE; // recovery level in progress
    // Since the last report (Mrtsift_ReportLeniency): UPDATEs of plain
    // BGP4MP records read as ADD_PATH, and BGP4MP_ET records read whole
    // although their length left out their microseconds.
    uint32_t addPathGuesses = 0;
    uint32_t shortEtRecords = 0;
};

// At the end of an input: a warning for each kind of record of it that
// was read right although it says otherwise, with their count. Damage is
// not what it reports: the count of errors stays.
void Mrtsift_ReportLeniency(const char *fileName, uint32_t addPathGuesses, uint32_t shortEtRecords);

// Gives `S` what it needs to dispatch: its own clone of the compiled VM of
// its settings and a RIB filter shortcut. False when memory ran out
// (reported through the BGP error status).
bool Mrtsift_LoadFilter(Mrtsiftstate &S);
// The same without the shortcut, which the caller gives it before it
// dispatches.
bool Mrtsift_CloneFilter(Mrtsiftstate &S);

// On the thread that is to use `S`: its BGP errors are reported in `S`.
// The system error callback is left to the caller.
void Mrtsift_SetupThread(Mrtsiftstate &S);
// The same on the main thread, where a system error ends the program.
void Mrtsift_Setup(Mrtsiftstate &S);

// How a fatal fault ends the run of the calling thread, after its
// diagnostic: null (the default) ends the process with status 1, as a
// program's run should; a library's caller gives a function that does not
// return but throws, and the run unwinds to it with its threads stopped.
// `cancel`, when set, is looked at between batches of the pipeline, whose
// run then unwinds by MrtsiftCancelled. Thread-local, like the output path.
using MrtsiftEndFunc = void (*)(void *obj);
void Mrtsift_SetEnd(MrtsiftEndFunc end, void *obj, const std::atomic<bool> *cancel);
bool Mrtsift_EndsProcess();
[[noreturn]] void Mrtsift_End();
struct MrtsiftCancelled {};
// Throws MrtsiftCancelled once the calling thread's run is cancelled.
void Mrtsift_CheckCancel();
// After a run of `S` unwound by an exception: what the record loop held
// is let go and the input closed.
void Mrtsift_AbortInput(Mrtsiftstate &S);

// A fault that ends the run, met by the sifter or the compiler on the
// thread that runs outside any record work: the output so far is written
// out.
[[noreturn, gnu::format(printf, 1, 2)]] void Mrtsift_Fatal(const char *fmt, ...);
// The same met by the work of `S`: in the pipeline, the end is the writer's.
[[noreturn, gnu::format(printf, 2, 3)]] void Mrtsift_Fatal(Mrtsiftstate &S, const char *fmt, ...);
// Memory that ran out on the thread of `S` (of a program, not a library
// caller), met while its input was read: the lines before it, the
// diagnostic "Memory allocation failure" for that input, exit status 1.
[[noreturn]] void Mrtsift_OutOfMemory(const Mrtsiftstate &S);
[[gnu::format(printf, 2, 3)]] void Mrtsift_Warning(const Mrtsiftstate &S, const char *fmt, ...);

// The recovery levels. A drop prints its line, counts it and leaves the
// level in S.drop; the library call that reported the fault returns its
// failure, and the dispatchers and loops unwind to their level, clearing
// its state: the next RIB entry (or record), the next record, the next
// input. While a drop is pending nothing more is reported or written.
[[gnu::format(printf, 2, 3)]] void Mrtsift_DropMessage(Mrtsiftstate &S, const char *fmt, ...);
[[gnu::format(printf, 2, 3)]] void Mrtsift_DropRecord(Mrtsiftstate &S, const char *fmt, ...);
[[gnu::format(printf, 2, 3)]] void Mrtsift_DropFile(Mrtsiftstate &S, const char *fmt, ...);

inline bool Mrtsift_Dropping(const Mrtsiftstate &S) {
    return S.drop != MrtsiftDrop::NONE;
}

// Record dispatchers, working on the record `rec` of the context they are
// given.
void MrtsiftD_Bgp4mp(Mrtsiftstate &S);
void MrtsiftD_Zebra(Mrtsiftstate &S);
void MrtsiftD_TableDumpv2(Mrtsiftstate &S);
void MrtsiftD_TableDump(Mrtsiftstate &S);
// The RIB filter shortcut of a context, which learns the filter at its
// first RIB entry.
RibShortcut *MrtsiftD_NewShortcut();
void MrtsiftD_FreeShortcut(RibShortcut *shortcut);

// One record in `S.rec`: dispatches it unless a drop is pending, then
// releases message and record and clears a drop below the input level.
// False when the rest of the input is dropped.
bool Mrtsift_DispatchRecord(Mrtsiftstate &S);

// The output path of the writing thread (the main one): the prints of
// `count` sizes held back to back in `buf`, collected into large writes (or
// written one by one to a terminal) exactly as the one-thread run collects
// them as they come, returning the end of the last; and its flush.
const char *Mrtsift_WritePrints(const char *buf, const uint32_t *sizes, size_t count);
void Mrtsift_FlushOutput();

// Sets the output stream of the run; `S` prints to it behind the gate that
// discards what an operation interrupted by a drop would still write.
void Mrtsift_SetOutput(Mrtsiftstate &S, void *streamp, const StmOps *ops);

// Opens the input `name` (from `path` when not null; diagnostics name
// `name`) and runs the record loop of one thread over it.
void Mrtsift_ProcessFile(Mrtsiftstate &S, const char *name, const char *path);

// Reads and dispatches every record of the open input (S.inStream,
// S.inOps) until its end or until the input is dropped, then releases the
// peer table and closes the input.
void Mrtsift_ReadInput(Mrtsiftstate &S);

// Compiles the filter words into `filter`, whose VM the caller has made;
// returns only on success. `noColor` and `dumpBytecode` as the options.
void Mrtsift_CompileVmProgram(Mrtsiftfilter &filter, int argc, char **argv, bool noColor,
                              bool dumpBytecode);
