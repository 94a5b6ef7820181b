// Error status of the two domains (BGP library and operating system):
// per-thread code, installable callback, and the fatal handlers.
// Faults travel only through these records; a function reports where it
// detects the fault, under its own name.
#pragma once

#include <cstdint>
#if __has_include(<source_location>)
#include <source_location>
#endif

// The program name that heads every fatal message and diagnostic; set by
// main(), null in a library caller that wants none.
extern const char *com_progName;

struct Srcloc {
    const char *filename; // may be null
    uint64_t line;        // 0 = unknown
    const char *func;     // may be null
    uint32_t callDepth;
};

using BgpErrFunc = void (*)(int code, Srcloc *loc, void *obj);
using SysErrFunc = void (*)(int code, const char *reason, Srcloc *loc, void *obj);

struct BgpErrStat {
    int32_t code;
    BgpErrFunc func;
    void *obj;
};

struct SysErrStat {
    int32_t code;
    SysErrFunc func;
    void *obj;
};

// Special callback values.
inline const BgpErrFunc BGP_ERR_QUIT = reinterpret_cast<BgpErrFunc>(intptr_t(-1));
inline const SysErrFunc SYS_ERR_ABORT = reinterpret_cast<SysErrFunc>(intptr_t(-1));
inline const SysErrFunc SYS_ERR_QUIT = reinterpret_cast<SysErrFunc>(intptr_t(1));

enum : int {
    BGP_EVMBROKEN = -16,
    BGP_EVMEMPTY = -15,
    BGP_EVMBADCOMTCH = -14,
    BGP_EVMASMTCHESIZE = -13,
    BGP_EVMASNGRPLIM = -12,
    BGP_EVMBADASMTCH = -11,
    BGP_EVMBADJMP = -10,
    BGP_EVMILL = -9,
    BGP_EVMOOM = -8,
    BGP_EVMBADENDBLK = -7,
    BGP_EVMUFLOW = -6,
    BGP_EVMOFLOW = -5,
    BGP_EVMBADFN = -4,
    BGP_EVMBADK = -3,
    BGP_EVMMSGERR = -2,
    BGP_EVMBADOP = -1,
    BGP_ENOERR = 0,
    BGP_ENOMEM = 1,
    BGP_EIO = 2,
    BGP_EBADTYPE = 3,
    BGP_ENOADDPATH = 4,
    BGP_EBADATTRTYPE = 5,
    BGP_EBADMARKER = 6,
    BGP_ETRUNCMSG = 7,
    BGP_EOVRSIZ = 8,
    BGP_EBADOPENLEN = 9,
    BGP_EBADAGGR = 10,
    BGP_EBADAGGR4 = 11,
    BGP_EDUPNLRI = 12,
    BGP_EBADPFXWIDTH = 13,
    BGP_ETRUNCPFX = 14,
    BGP_ETRUNCATTR = 15,
    BGP_EAFIUNSUP = 16,
    BGP_ESAFIUNSUP = 17,
    BGP_EBADMRTTYPE = 18,
    BGP_ETRUNCMRT = 19,
    BGP_EBADPEERIDXCNT = 20,
    BGP_ETRUNCPEERV2 = 21,
    BGP_EBADRIBV2CNT = 22,
    BGP_ETRUNCRIBV2 = 23,
    BGP_EBADRIBV2MPREACH = 24,
    BGP_ERIBNOMPREACH = 25,
    BGP_EBADPEERIDX = 26,
    BGP_EMRTOVRSIZ = 27,
    BGP_EBADMRTUSECS = 28,
};

// The per-thread records. Exposed only so that the success path of the
// setters below inlines to a single store; use the functions.
extern thread_local BgpErrStat bgp_errStat;
extern thread_local SysErrStat sys_errStat;

// BGP domain.
void Bgp_SetErrFunc(BgpErrFunc func, void *obj);
int Bgp_GetErrStat(BgpErrStat *stat);
const char *Bgp_ErrorString(int code);
int _Bgp_SetErrStat(int code, const char *filename, const char *funcName, uint64_t line,
                    uint32_t depth);

// System domain.
void Sys_SetErrFunc(SysErrFunc func, void *obj);
int Sys_GetErrStat(SysErrStat *stat);
int _Sys_SetErrStat(int code, const char *reason, const char *filename, const char *funcName,
                    uint64_t line, uint32_t depth);
int _Sys_OutOfMemory(const char *filename, const char *funcName, uint64_t line, uint32_t depth);
[[noreturn]] void _Sys_FatalError(int code, const char *reason, const char *filename,
                                  const char *funcName, uint64_t line, uint32_t depth);

// Reduces a compiler's pretty function signature ("int Sys_Fopen(const char*, int)")
// to the bare name ("Sys_Fopen"); the result lives in a per-thread buffer
// valid until the next call on the same thread.
const char *Sys_BareFuncName(const char *prettyName);

// The position of a call, captured through a defaulted argument
// (`Srcpos loc = Srcpos::current()`), with the member functions of
// std::source_location. Not every toolchain in use ships that type, so
// this one rests on the compiler builtins that all of them have; the
// function name it gives is already the bare one.
class Srcpos {
public:
    static constexpr Srcpos current(const char *file = __builtin_FILE(),
                                    const char *func = __builtin_FUNCTION(),
                                    unsigned line = __builtin_LINE()) noexcept {
        return Srcpos(file, func, line);
    }
#if defined(__cpp_lib_source_location)
    constexpr Srcpos(const std::source_location &loc) noexcept
        : file_(loc.file_name()), func_(loc.function_name()), line_(loc.line()) {}
#endif
    constexpr const char *file_name() const noexcept {
        return file_;
    }
    constexpr const char *function_name() const noexcept {
        return func_;
    }
    constexpr unsigned line() const noexcept {
        return line_;
    }

private:
    constexpr Srcpos(const char *file, const char *func, unsigned line) noexcept
        : file_(file), func_(func), line_(line) {}
    const char *file_;
    const char *func_;
    unsigned line_;
};

// Convenience forms that supply the caller's own location and name.
// Always inlined, so that a backtrace has no frame of them and the depth
// accounting of the fatal handler skips exactly the reporting machinery.
// Library functions call these: Bgp_SetErrStat(BGP_ENOERR) on success,
// Bgp_SetErrStat(BGP_ETRUNCMSG) on failure. Return 0 for code 0, else -1.
[[gnu::always_inline]] inline int Bgp_SetErrStat(int code, Srcpos loc = Srcpos::current()) {
    if (code == 0) [[likely]] {
        bgp_errStat.code = 0;
        return 0;
    }
    return _Bgp_SetErrStat(code, loc.file_name(), Sys_BareFuncName(loc.function_name()), loc.line(),
                           0);
}

[[gnu::always_inline]] inline int Sys_SetErrStat(int code, const char *reason,
                                                 Srcpos loc = Srcpos::current()) {
    if (code == 0) [[likely]] {
        sys_errStat.code = 0;
        return 0;
    }
    return _Sys_SetErrStat(code, reason, loc.file_name(), Sys_BareFuncName(loc.function_name()),
                           loc.line(), 0);
}

[[gnu::always_inline]] inline int Sys_OutOfMemory(Srcpos loc = Srcpos::current()) {
    return _Sys_OutOfMemory(loc.file_name(), Sys_BareFuncName(loc.function_name()), loc.line(), 0);
}
