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

struct Mrtsiftstate {
    const Bgpdumpfmt *outFmt;
    void *outStream;
    const StmOps *outOps;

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
    uint64_t peerAs;
    int64_t timestamp;
    uint32_t microsecs;

    int nerrors;
};

extern Mrtsiftstate S;

// The recovery levels. A drop prints its line, counts it and throws one of
// these; the record loop, the RIB entry loop and the input loop catch them
// and clear the state of their level.
struct MrtsiftMessageDrop {};
struct MrtsiftRecordDrop {};
struct MrtsiftFileDrop {};

[[noreturn, gnu::format(printf, 1, 2)]] void Mrtsift_Fatal(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] void Mrtsift_Warning(const char *fmt, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void Mrtsift_DropMessage(const char *fmt, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void Mrtsift_DropRecord(const char *fmt, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void Mrtsift_DropFile(const char *fmt, ...);

// Record dispatchers, working on S.rec.
void MrtsiftD_Bgp4mp();
void MrtsiftD_Zebra();
void MrtsiftD_TableDumpv2();
void MrtsiftD_TableDump();

// The whole program; main() only calls it.
int Mrtsift_Main(int argc, char **argv);

// Installs the error callbacks and gives rec and msg the shared arena.
void Mrtsift_Setup();

// Reads and dispatches every record of the open input (S.inStream,
// S.inOps), then releases the peer table and closes the input. A fault
// that drops the input leaves through MrtsiftFileDrop; Mrtsift_ClearInput
// then releases what the input held.
void Mrtsift_ReadInput();
void Mrtsift_ClearInput();

// Compiles the filter words into S.vm; returns only on success.
void Mrtsift_CompileVmProgram(int argc, char **argv);
