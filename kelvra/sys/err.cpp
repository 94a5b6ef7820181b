// Error status of the BGP and system domains and the fatal handlers.
// The handlers run when the process may have no heap left: they use only
// write() on descriptor 2, strlen, strerror and the backtrace functions.
#include "kelvra/sys/err.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <iterator>
#include <string_view>
#include <unistd.h>

// Both records start zeroed in each thread: code 0 and no callback. A callback installed in one
// thread is not seen by another, whose faults then only store a code and return -1.
thread_local BgpErrStat bgp_errStat;
thread_local SysErrStat sys_errStat;
const char *com_progName;

namespace {

// Indexed by code + 16, so the order must follow the enum in err.h from BGP_EVMBROKEN up.
// BGP_ETRUNCMSG, 7, gives index 23, "Truncated BGP message"; BGP_ENOERR gives index 16, "No
// error".
constexpr const char *bgpMessages[] = {
    "Attempting operation on BGP VM under error state",
    "Attempt to execute BGP VM with empty bytecode",
    "Bad COMMUNITY match expression",
    "BGP VM AS_PATH match expression too complex",
    "BGP VM AS_PATH match expression group limit hit",
    "Bad AS_PATH match expression",
    "BGP VM jump instruction target is out of bounds",
    "Illegal instruction in BGP VM bytecode",
    "BGP VM heap memory exhausted",
    "Encountered ENDBLK with no corresponding BLK",
    "BGP VM stack underflow",
    "BGP VM stack overflow",
    "CALL instruction index is out of bounds",
    "LOADK instruction index is out of bounds",
    "Error encountered during BGP message access",
    "BGP VM instruction has invalid operand",
    "No error",
    "Memory allocation failure",
    "Input/Output error",
    "Provided BGP message has inconsistent type",
    "Provided BGP message contains no ADD_PATH information",
    "Provided BGP attribute has inconsistent type",
    "BGP message marker mismatch",
    "Truncated BGP message",
    "Oversized BGP message",
    "BGP OPEN message has inconsistent length",
    "Malformed AGGREGATOR attribute",
    "Malformed AS4_AGGREGATOR attribute",
    "Duplicate NLRI attribute detected inside UPDATE message",
    "Bad prefix width",
    "Truncated prefix",
    "Truncated BGP attribute",
    "Unsupported Address Family Identifier",
    "Unsupported Subsequent Address Family Identifier",
    "Provided MRT record has inconsistent type",
    "Truncated MRT record",
    "TABLE_DUMPV2 Peer Index Table record has incoherent peer entry count",
    "Truncated peer entry in TABLE_DUMPV2 Peer Index Table record",
    "TABLE_DUMPV2 RIB record has incoherent RIB entry count",
    "Truncated entry in TABLE_DUMPV2 RIB record",
    "TABLE_DUMPV2 RIB record contains an illegal MP_REACH attribute",
    "IPv6 RIB entry lacks MP_REACH_NLRI attribute",
    "Peer entry index is out of bounds",
    "MRT record length exceeds 16 MiB",
    "BGP4MP_ET record has microseconds field out of range",
};
constexpr int bgpMessageBase = -BGP_EVMBROKEN;
// 28 + 16 + 1 = 45 entries. This catches a code added at the end without its text, but not two
// texts that have changed places.
static_assert(std::size(bgpMessages) == BGP_EBADMRTUSECS + bgpMessageBase + 1);

// Fatal output: one write per piece, no buffering, no heap.
void put(const char *s) {
    if (!s) return;
    size_t n = strlen(s);
    // write() may take only part of the text, so the rest is sent again from where it stopped. An
    // interrupted call is repeated; on another failure the piece is dropped, as there is nowhere
    // left to report it.
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= size_t(w);
    }
}

// Digits are laid down backwards from the end of the buffer, lowest first. The largest 64-bit
// value has 20 digits, which fit in 24 bytes with the terminator.
void putDecimal(uint64_t v) {
    char buf[24];
    char *p = buf + sizeof(buf);
    *--p = '\0';
    // The test comes after the first digit, so that 0 prints as "0" and not as an empty string.
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    put(p);
}

void putProgName() {
    if (com_progName) {
        put(com_progName);
        put(": ");
    }
}

void putSysMessage(int code, const char *reason, const Srcloc *loc, bool withLocation) {
    put("\t");
    if (withLocation && loc->filename && loc->line != 0) {
        put("Error occurred in file ");
        put(loc->filename);
        put(":");
        putDecimal(loc->line);
        put("\n\t");
    }
    if (loc->func) {
        put("[");
        put(loc->func);
        put("()]: ");
    }
    put(reason);
    if (const char *text = strerror(code)) {
        put(": ");
        put(text);
    }
    put(".\n");
}

// Ends through exit(), so atexit handlers and static destructors still run, unlike in the two
// system handlers below.
[[noreturn]] void bgpFatalHandler(int code, Srcloc *loc, void *) {
    loc->callDepth++;
    putProgName();
    put("Terminate called in response to an unrecoverable BGP error.\n\t");
    if (loc->func) {
        put("[");
        put(loc->func);
        put("()]: ");
    }
    put(Bgp_ErrorString(code));
    put(".\n");
    exit(1);
}

// Must stay out of line: __builtin_return_address(0) has to give the address in the function that
// reported the fault to this handler, which is then looked up among the captured frames.
[[noreturn, gnu::noinline]] void sysAbortHandler(int code, const char *reason, Srcloc *loc,
                                                 void *) {
    loc->callDepth++;
    putProgName();
    put("FATAL ERROR - Execution aborted in response to an unrecoverable system error.\n");
    putSysMessage(code, reason, loc, true);

    // Our own frame is found by our return address rather than assumed
    // first: an interposed backtrace() (sanitizers have one) adds frames.
    void *frames[66];
    void *ret = __builtin_return_address(0);
    int n = backtrace(frames, int(std::size(frames)));
    if (n > 0) {
        // Used when the address is not found: frame 0 is then taken to be this handler and frame 1
        // its caller.
        int caller = 1; // index of the frame we return into
        for (int i = 0; i < n; i++) {
            if (frames[i] == ret) {
                caller = i;
                break;
            }
        }
        // From there on the reporting layers, whose location is printed above.
        int skip = caller + int(loc->callDepth);
        // For a plain Sys_SetErrStat() the frames are this handler 0, _Sys_SetErrStat 1, the
        // faulting function 2 and its caller 3. Here caller is 1 and callDepth is 2 (one from the
        // setter, one from above), so printing starts at 3. A layer added without raising the
        // depth would shift this.
        if (n > skip) {
            put("\nBacktrace:\n");
            backtrace_symbols_fd(frames + skip, n - skip, STDERR_FILENO);
            abort();
        }
    }
    put("No backtrace information available.\n");
    abort();
}

// _Exit() runs no atexit handlers or destructors and flushes no stdio buffers. The source position
// is left out of the message, but the function name is still printed.
[[noreturn]] void sysQuitHandler(int code, const char *reason, Srcloc *loc, void *) {
    loc->callDepth++;
    putProgName();
    put("Terminate called in response to an unrecoverable system error\n");
    putSysMessage(code, reason, loc, false);
    _Exit(1);
}

// The tilde keeps a destructor's name whole. A colon is not accepted, which is what cuts the
// scopes off.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '~';
}

} // namespace

void Bgp_SetErrFunc(BgpErrFunc func, void *obj) {
    bgp_errStat.func = func;
    bgp_errStat.obj = obj;
}

// Reading does not clear the record; the code stays until the next report on this thread. `stat`
// may be null when only the code is wanted.
int Bgp_GetErrStat(BgpErrStat *stat) {
    if (stat) *stat = bgp_errStat;
    return bgp_errStat.code;
}

const char *Bgp_ErrorString(int code) {
    if (code < BGP_EVMBROKEN || code > BGP_EBADMRTUSECS) return "Unknown BGP error";
    return bgpMessages[code + bgpMessageBase];
}

// Stores the code, then tells the thread's callback, if there is one. The result is -1 for a fault
// even when the callback returns, so callers can pass it straight on.
int _Bgp_SetErrStat(int code, const char *filename, const char *funcName, uint64_t line,
                    uint32_t depth) {
    // The VM's -2 keeps the stored code: it names the message fault behind it.
    if (code != BGP_EVMMSGERR) {
        bgp_errStat.code = code;
        if (code == 0) return 0;
    }
    BgpErrFunc func = bgp_errStat.func;
    if (!func) return -1;
    Srcloc loc{filename, line, funcName, depth + 1};
    // BGP_ERR_QUIT is a marker value and not the address of a function, so it must be compared
    // before the call below.
    if (func == BGP_ERR_QUIT) bgpFatalHandler(code, &loc, bgp_errStat.obj);
    func(code, &loc, bgp_errStat.obj);
    return -1;
}

void Sys_SetErrFunc(SysErrFunc func, void *obj) {
    sys_errStat.func = func;
    sys_errStat.obj = obj;
}

int Sys_GetErrStat(SysErrStat *stat) {
    if (stat) *stat = sys_errStat;
    return sys_errStat.code;
}

// Only the code is stored. The reason goes to the callback alone and cannot be fetched later with
// Sys_GetErrStat().
int _Sys_SetErrStat(int code, const char *reason, const char *filename, const char *funcName,
                    uint64_t line, uint32_t depth) {
    sys_errStat.code = code;
    if (code == 0) return 0;
    SysErrFunc func = sys_errStat.func;
    if (!func) return -1;
    Srcloc loc{filename, line, funcName, depth + 1};
    // Both markers are tested before the indirect call, since neither is a callable address. The
    // two handlers do not return.
    if (func == SYS_ERR_ABORT) sysAbortHandler(code, reason, &loc, sys_errStat.obj);
    if (func == SYS_ERR_QUIT) sysQuitHandler(code, reason, &loc, sys_errStat.obj);
    func(code, reason, &loc, sys_errStat.obj);
    return -1;
}

int _Sys_OutOfMemory(const char *filename, const char *funcName, uint64_t line, uint32_t depth) {
    // The added 1 stands for this function's own frame, which lies between the setter and the
    // function that ran out of memory.
    int r = _Sys_SetErrStat(ENOMEM, "Out of memory", filename, funcName, line, depth + 1);
    asm volatile(""); // no tail call: this frame is one of the layers counted
    return r;
}

// Goes straight to the abort handler: the thread's callback is not consulted and the stored code
// is left unchanged.
void _Sys_FatalError(int code, const char *reason, const char *filename, const char *funcName,
                     uint64_t line, uint32_t depth) {
    Srcloc loc{filename, line, funcName, depth + 1};
    sysAbortHandler(code, reason, &loc, nullptr);
}

// The name of a function is the identifier just before the first '(' that
// opens its parameter list; "(anonymous namespace)" is not such a '(' and
// template arguments right before it are dropped. Everything before the
// name (return type, scopes) goes.
const char *Sys_BareFuncName(const char *prettyName) {
    // One buffer per thread, so a second call overwrites the first result. Names beyond 127
    // characters are cut.
    thread_local char buf[128];
    if (!prettyName) return nullptr;

    std::string_view s(prettyName);
    constexpr std::string_view anon = "(anonymous namespace)";
    size_t open = std::string_view::npos;
    int angle = 0;
    // Parentheses inside template arguments do not count: in "std::function<void(int)>
    // A::run(int)" the first '(' is met at angle depth 1 and skipped, the second ends the name,
    // and the result is "run".
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '<') {
            angle++;
        } else if (c == '>') {
            if (angle > 0) angle--;
        } else if (c == '(' && angle == 0) {
            if (s.substr(i).starts_with(anon)) {
                // One less than the length, because the loop's own increment steps over the last
                // character.
                i += anon.size() - 1;
                continue;
            }
            open = i;
            break;
        }
    }
    // Without a parameter list the whole text is searched, so a name that is already bare, such as
    // "Sys_Fopen", comes out unchanged.
    size_t end = open == std::string_view::npos ? s.size() : open;
    // Template arguments of the function itself.
    if (end > 0 && s[end - 1] == '>') {
        // Walks back to the '<' that matches the last '>', counting nested pairs: "get<box<int>>"
        // is cut to "get".
        int depth = 0;
        while (end > 0) {
            char c = s[--end];
            if (c == '>') {
                depth++;
            } else if (c == '<' && --depth == 0) {
                break;
            }
        }
    }
    size_t start = end;
    while (start > 0 && isNameChar(s[start - 1])) start--;
    std::string_view name = s.substr(start, end - start);
    // Nothing is left when the text before the '(' ends in a symbol, as in "operator+"; the full
    // signature is then given instead.
    if (name.empty()) name = s;
    size_t n = std::min(name.size(), sizeof(buf) - 1);
    memcpy(buf, name.data(), n);
    buf[n] = '\0';
    return buf;
}
