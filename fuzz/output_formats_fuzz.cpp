// Arbitrary MRT input printed in the bgpdump and json formats beside the
// default one, without a filter and with one that passes everything after
// rebuilding each RIB entry: the same faults are reported in every format, every json
// line is a valid JSON text and stands for one line of the default format,
// and every bgpdump line has the field count of its kind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/bgp/dump_bgpdump.h"
#include "kelvra/bgp/dump_json.h"
#include "kelvra/base/mem.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/err.h"
#include "kelvra/sift/context.h"

#include "memstreams.h"

namespace {

using fuzzmem::Memin;
using fuzzmem::memOps;
using fuzzmem::strOps;

std::string out;
std::string codes; // every fault reported, in order
BgpErrFunc toolHandler;

// `obj` is the context of the run.
void Record(int code, Srcloc *loc, void *obj) {
    if (!Mrtsift_Dropping(*static_cast<const Mrtsiftstate *>(obj)))
        codes += std::to_string(code == BGP_EVMMSGERR ? Bgp_GetErrStat(nullptr) : code) + ",";
    toolHandler(code, loc, obj);
}

BgpbufStorage<262144> arena;
// No filter, and one that reads the attribute list of every message.
Mrtsiftconf noFilter, passAll;

void Compile(Mrtsiftconf &conf, std::vector<const char *> expr) {
    static std::deque<std::string> storage; // the compiler may keep the words
    std::vector<char *> words;
    for (const char *w : expr) words.push_back(storage.emplace_back(w).data());
    Bgp_InitVm(&conf.filter.vm, 8192);
    Mrtsift_CompileVmProgram(conf.filter, int(words.size()), words.data(), false, false);
}

bool Init() {
    // The compiler's BGP errors go to a context of its own.
    static Mrtsiftstate compiling(noFilter, arena.get());
    Mrtsift_Setup(compiling);
    Compile(passAll, {"-attr", "ORIGIN", "-or", "!", "-attr", "ORIGIN"});
    Compile(noFilter, {});
    return true;
}

struct Result {
    std::string out, codes;
    int nerrors;
};

Result Run(Mrtsiftconf &conf, const Bgpdumpfmt *fmt, const uint8_t *data, size_t size) {
    conf.outFmt = fmt;
    Mrtsiftstate S(conf, arena.get());
    if (!Mrtsift_LoadFilter(S)) __builtin_trap();
    Mrtsift_SetupThread(S);
    toolHandler = bgp_errStat.func;
    Bgp_SetErrFunc(Record, &S);
    Mrtsift_SetOutput(S, &out, &strOps);
    out.clear();
    codes.clear();
    Memin in{data, size, 0};
    S.fileName = "fuzz-input";
    S.inStream = &in;
    S.inOps = &memOps;
    Mrtsift_ReadInput(S);
    Mrtsift_SetOutput(S, &out, &strOps); // flushes what the tool collected
    Bgp_SetErrFunc(nullptr, nullptr);
    return {out, codes, S.nerrors};
}

template <class F> size_t EachLine(const std::string &text, F f) {
    size_t n = 0;
    for (size_t at = 0; at < text.size(); n++) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) __builtin_trap(); // every line is whole
        f(std::string_view(text).substr(at, nl - at));
        at = nl + 1;
    }
    return n;
}

// Fields of a bgpdump line by its kind, without a path identifier.
size_t BgpdumpFields(std::string_view line) {
    size_t bars = 0;
    for (char c : line) bars += c == '|';
    return bars + 1;
}

// Every check of one way of running.
void Check(Mrtsiftconf &conf, const uint8_t *data, size_t size) {
    const Result tessel = Run(conf, Bgp_TesselFmt, data, size);
    const Result json = Run(conf, Bgp_JsonFmt, data, size);
    const Result bgpdump = Run(conf, Bgp_BgpdumpFmt, data, size);
    if (json.codes != tessel.codes || json.nerrors != tessel.nerrors) __builtin_trap();
    if (bgpdump.codes != tessel.codes || bgpdump.nerrors != tessel.nerrors) __builtin_trap();

    const size_t objects = EachLine(json.out, [](std::string_view line) {
        if (!nlohmann::json::accept(line)) __builtin_trap();
    });
    if (objects != EachLine(tessel.out, [](std::string_view) {})) __builtin_trap();

    EachLine(bgpdump.out, [](std::string_view line) {
        const bool ap = line.find("_AP|") != std::string_view::npos;
        const size_t n = BgpdumpFields(line);
        size_t want = 0;
        if (line.find("|STATE|") != std::string_view::npos)
            want = 7;
        else if (line.find("|W|") != std::string_view::npos)
            want = ap ? 7 : 6;
        else
            want = ap ? 16 : 15;
        if (n != want) __builtin_trap();
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = Init();
    (void)ready;
    Check(noFilter, data, size);
    Check(passAll, data, size);
    return 0;
}
