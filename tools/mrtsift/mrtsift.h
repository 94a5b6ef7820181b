// The state of mrtsift's record work and its diagnostics, shared by the
// driver, the record dispatchers, the filter compiler and the pipeline. Each
// thread has its own state: the main thread compiles the filter and, with
// one thread, reads, dispatches and writes; the threads of the pipeline
// each start from a copy of it (see mrtsift_pipeline.h).
#pragma once

#include <cstdint>

#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/dump_tessel.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/ip.h"
#include "kelvra/stm.h"

enum class MrtsiftDrop : uint8_t { NONE, MESSAGE, RECORD, FILE };

struct Mrtsiftstate {
    const Bgpdumpfmt *outFmt;
    void *outStream; // the output as the print operations see it (gated)
    const StmOps *outOps;
    void *realOutStream; // the output itself: descriptor of -o, or 1
    const StmOps *realOutOps;

    const char *fileName; // current input as given, null between inputs
    void *inStream;
    const StmOps *inOps;
    Stmrdbuf inBuf;

    bool noColor;
    bool inPipeline; // a thread of the pipeline: fatal faults go to the writer
    bool dumpBytecode;
    bool noFilter;
    bool inOutput; // the output format is printing: message faults only warn

    Mrtrecord peerTable; // the last one read, with one thread
    Mrtrecord *peers;    // the table in force: &peerTable, a shared one, or null
    Mrtrecord rec;
    Bgpmsg msg;
    Bgpvm vm;
    struct TrieConst *tries; // made by the filter compiler, freed at exit

    Ipadr peerAddr;
    uint64_t peerAs; // numeric value; bit 62 set for a four-octet AS
    int64_t timestamp;
    uint32_t microsecs;

    int nerrors;
    MrtsiftDrop drop; // recovery level in progress
};

// Only ever linked into programs, never into a shared library: it lies at a
// fixed offset of the thread pointer. Hot code is given it instead, as the
// dispatchers are.
extern thread_local Mrtsiftstate S [[gnu::tls_model("local-exec")]];

[[noreturn, gnu::format(printf, 1, 2)]] void Mrtsift_Fatal(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] void Mrtsift_Warning(const char *fmt, ...);

// The recovery levels. A drop prints its line, counts it and leaves the
// level in S.drop; the library call that reported the fault returns its
// failure, and the dispatchers and loops unwind to their level, clearing
// its state: the next RIB entry (or record), the next record, the next
// input. While a drop is pending nothing more is reported or written.
[[gnu::format(printf, 1, 2)]] void Mrtsift_DropMessage(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] void Mrtsift_DropRecord(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] void Mrtsift_DropFile(const char *fmt, ...);

inline bool Mrtsift_Dropping() {
    return S.drop != MrtsiftDrop::NONE;
}

// Record dispatchers, working on the record `rec` of the state.
// What the dispatchers learnt about the filter program; the compiler calls
// it whenever the program changes.
void MrtsiftD_ForgetFilter();
// Gives a thread other than the main one a filter shortcut of its own.
void MrtsiftD_SetupThread();
// They are given the state of the calling thread.
void MrtsiftD_Bgp4mp(Mrtsiftstate &S);
void MrtsiftD_Zebra(Mrtsiftstate &S);
void MrtsiftD_TableDumpv2(Mrtsiftstate &S);
void MrtsiftD_TableDump(Mrtsiftstate &S);

// The whole program; main() only calls it.
int Mrtsift_Main(int argc, char **argv);

// Installs the error callbacks and gives rec and msg the shared arena.
void Mrtsift_Setup();
// The same for another thread: its BGP error callback, and `arena` for its
// rec and msg. The system error callback is left to the caller.
void Mrtsift_SetupThread(Bgpbuf *arena);

// One record in the `rec` of the calling thread's state `S`: dispatches it
// unless a drop is pending, then releases message and record and clears a
// drop below the input level. False when the rest of the input is dropped.
bool Mrtsift_DispatchRecord(Mrtsiftstate &S);

// The output path of the writing thread: the prints of `count` sizes held
// back to back in `buf`, collected into large writes (or written one by one
// to a terminal) exactly as the one-thread run collects them as they come,
// returning the end of the last; and its flush.
const char *Mrtsift_WritePrints(const char *buf, const uint32_t *sizes, size_t count);
void Mrtsift_FlushOutput();

// Sets the output stream, behind the gate that discards what an operation
// interrupted by a drop would still write.
void Mrtsift_SetOutput(void *streamp, const StmOps *ops);

// Reads and dispatches every record of the open input (S.inStream,
// S.inOps) until its end or until the input is dropped, then releases the
// peer table and closes the input.
void Mrtsift_ReadInput();

// Compiles the filter words into S.vm; returns only on success.
void Mrtsift_CompileVmProgram(int argc, char **argv);
