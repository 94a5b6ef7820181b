// Global state and diagnostics of mrtsift, shared by the driver, the record
// dispatchers and the filter compiler.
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
    bool hasPeerTable;
    bool dumpBytecode;
    bool noFilter;
    bool inOutput; // the output format is printing: message faults only warn

    Mrtrecord peerTable;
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

extern Mrtsiftstate S;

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

// Record dispatchers, working on S.rec.
// What the dispatchers learnt about the filter program; the compiler calls
// it whenever the program changes.
void MrtsiftD_ForgetFilter();
void MrtsiftD_Bgp4mp();
void MrtsiftD_Zebra();
void MrtsiftD_TableDumpv2();
void MrtsiftD_TableDump();

// The whole program; main() only calls it.
int Mrtsift_Main(int argc, char **argv);

// Installs the error callbacks and gives rec and msg the shared arena.
void Mrtsift_Setup();

// Sets the output stream, behind the gate that discards what an operation
// interrupted by a drop would still write.
void Mrtsift_SetOutput(void *streamp, const StmOps *ops);

// Reads and dispatches every record of the open input (S.inStream,
// S.inOps) until its end or until the input is dropped, then releases the
// peer table and closes the input.
void Mrtsift_ReadInput();

// Compiles the filter words into S.vm; returns only on success.
void Mrtsift_CompileVmProgram(int argc, char **argv);
