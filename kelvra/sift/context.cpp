// The contexts of the engine: the record loop of one thread, the output
// path, the BGP error handling and the three recovery levels (message,
// record, input), and how a fatal fault ends a run; more threads run the
// pipeline.
#include "kelvra/sift/context.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

#include "kelvra/base/mem.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/io/progress.h"
#include "kelvra/sift/pipeline.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/stopsignal.h"
#include "kelvra/text/diag.h"

namespace {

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
// The output path is the writing thread's alone: the thread that runs,
// which prints itself with one thread and writes the batches of the
// pipeline. Each thread has its own, so that runs on several threads of a
// process (a library's callers) never share one.
constexpr size_t OUTBUF_SIZE = 65536;
// Made when the thread first sets an output: in static thread storage every
// thread of the process (the workers too, which never write) would clear it
// when it starts. Without it the writes go out directly.
thread_local std::unique_ptr<char[]> outMem;
thread_local char *outBuf;
thread_local size_t outLen;
thread_local bool outDirect;
thread_local void *realOutStream; // the output itself: descriptor of -o, or 1
thread_local const StmOps *realOutOps;

// How a fatal fault ends the run of this thread; null: the process.
thread_local MrtsiftEndFunc endFunc;
thread_local void *endObj;
thread_local const std::atomic<bool> *cancelFlag;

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

} // namespace

void Mrtsift_ProcessFile(Mrtsiftstate &S, const char *name, const char *path) {
    S.fileName = name;
    Dumpinput in;
    char why[256];
    if (Dumpinput_Open(path ? path : name, &S.inBuf, &in, why, sizeof(why)) != 0) {
        Mrtsift_DropFile(S, "%s", why);
        S.drop = MrtsiftDrop::NONE;
        S.fileName = nullptr;
        return;
    }
    S.inStream = in.streamp;
    S.inOps = in.ops;
    Dumpinput_BeginProgress(name, &in);
    Mrtsift_ReadInput(S);
    Progress_End();
    FlushOutput();
}

namespace {

[[gnu::format(printf, 3, 4)]] void Diag(const char *fileName, const char *tag, const char *fmt,
                                        ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(fileName, tag, fmt, ap);
    va_end(ap);
}

[[gnu::format(printf, 3, 0)]] void VDrop(Mrtsiftstate &S, MrtsiftDrop level, const char *fmt,
                                         va_list ap) {
    if (Mrtsift_Dropping(S)) return; // the unit is already being dropped
    Com_VDiag(S.fileName, "", fmt, ap);
    S.nerrors++;
    S.drop = level;
}

} // namespace

void Mrtsift_OutOfMemory(const Mrtsiftstate &S) {
    FlushOutput();
    Diag(S.fileName, "ERROR: ", "%s", "Memory allocation failure");
    std::exit(1);
}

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
        if (end == 0 && S.rec.lengthFixed) S.shortEtRecords++;
        if (!Mrtsift_DispatchRecord(S) || Sys_StopSignal()) break;
    }
    S.drop = MrtsiftDrop::NONE;
    Mrtsift_ReportLeniency(S.fileName, S.addPathGuesses, S.shortEtRecords);
    S.addPathGuesses = S.shortEtRecords = 0;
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
    if (!outMem) {
        outMem.reset(new (std::nothrow) char[OUTBUF_SIZE]);
        outBuf = outMem.get();
    }
    outDirect = !outBuf || (ops == Stm_ConOps && isatty(Stm_HandleFildes(streamp)));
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
    Mrtsift_End();
}

void Mrtsift_Fatal(Mrtsiftstate &S, const char *fmt, ...) {
    if (!S.fault) FlushOutput();
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "ERROR: ", fmt, ap);
    va_end(ap);
    if (S.fault) MrtsiftP_Abandon(S);
    Mrtsift_End();
}

void Mrtsift_SetEnd(MrtsiftEndFunc end, void *obj, const std::atomic<bool> *cancel) {
    endFunc = end;
    endObj = obj;
    cancelFlag = cancel;
}

bool Mrtsift_EndsProcess() {
    return endFunc == nullptr;
}

void Mrtsift_End() {
    if (endFunc) endFunc(endObj);
    std::exit(1);
}

void Mrtsift_CheckCancel() {
    if (cancelFlag && cancelFlag->load(std::memory_order_relaxed)) throw MrtsiftCancelled{};
}

void Mrtsift_AbortInput(Mrtsiftstate &S) {
    S.inOutput = false;
    if (S.msg.buf || S.msg.flags) Bgp_ClearMsg(&S.msg);
    Bgp_ClearMrt(&S.rec);
    Bgp_ClearMrt(&S.peerTable);
    S.peers = nullptr;
    S.drop = MrtsiftDrop::NONE;
    if (S.inStream) CloseInput(S);
    outLen = 0;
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
