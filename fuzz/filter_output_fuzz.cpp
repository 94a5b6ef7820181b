// Differential: an MRT stream printed by mrtsift without a filter and with
// a filter that passes every message must give the same lines, the same
// diagnostics and the same count, damaged or not. The filtered run rebuilds
// each RIB entry into an UPDATE and prints the entry with the offsets learnt
// from the rebuilt message, so this holds those offsets to the stored
// attributes.
// The filtered run is also repeated with records and messages on the heap
// instead of the tools' arena, and must print the same. Finally a filter of
// prefix terms alone, which answers the RIB entries its prefixes cannot
// touch without filtering them, must print and report exactly what it does
// when a term that reads attributes makes it filter every entry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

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

BgpErrFunc toolHandler;
std::string codes; // every fault reported, in order

// `obj` is the context of the run.
void Record(int code, Srcloc *loc, void *obj) {
    if (!Mrtsift_Dropping(*static_cast<const Mrtsiftstate *>(obj))) {
        int real = code == BGP_EVMMSGERR ? Bgp_GetErrStat(nullptr) : code;
        codes += std::to_string(real) + ",";
    }
    toolHandler(code, loc, obj);
}

BgpbufStorage<262144> arena;
Mrtsiftconf passAll;
// Answering without filtering, and filtering. Plain storage: the VMs stay
// reachable to the end, after static destructors have run.
std::pair<Mrtsiftconf, Mrtsiftconf> pairs[4];

void Compile(Mrtsiftconf &conf, const std::vector<const char *> &expr) {
    static std::deque<std::string> storage; // the compiler may keep the words
    std::vector<char *> words;
    for (const char *w : expr) words.push_back(storage.emplace_back(w).data());
    conf.outFmt = Bgp_TesselFmt;
    Bgp_InitVm(&conf.filter.vm, 8192);
    Mrtsift_CompileVmProgram(conf.filter, int(words.size()), words.data(), false, false);
}

bool Init() {
    // The compiler's BGP errors go to a context of its own.
    static Mrtsiftstate compiling(passAll, arena.get());
    Mrtsift_Setup(compiling);
    // Passes everything, after reading the AS path and the attribute list.
    Compile(passAll, {"-loops", "-or", "-bogon-asn", "-or", "-attr", "COMMUNITY", "-or", "!",
                      "-attr", "COMMUNITY"});
    // Prefix terms alone, then with peer and time terms, then with terms of
    // the attributes a rebuild keeps; each also with a term that reads
    // MP_REACH_NLRI, which only a rebuilt UPDATE answers.
    const std::vector<std::vector<const char *>> shortcuts = {
        {"-not", "-subnet", "(", "10.0.0.0/8", "2001:db8::/32", ")", "-or", "-exact", "(",
         "0.0.0.0/0", "::/0", ")"},
        {"-exact", "10.0.0.0/8", "-or", "-peer", "(", "10.0.0.1", "2001:db8::1", ")", "-or",
         "-timestamp", ">=1000000000"},
        {"-loops", "-or", "-bogon-asn", "-or", "-aspath", "1 2$", "-or", "-subnet", "10.0.0.0/8"},
        {"-origin",
         "igp",
         "-or",
         "-med",
         "-lt",
         "100",
         "-or",
         "-communities",
         "(",
         "1:2",
         "*:*:3",
         ")",
         "-or",
         "-origin-as",
         "1-5",
         "-or",
         "-prefix-length",
         "24",
         "-or",
         "-exact",
         "10.0.0.0/8"},
    };
    for (size_t i = 0; i < std::size(pairs); i++) {
        const auto &expr = shortcuts[i];
        std::vector<const char *> withAttrs = {"("};
        withAttrs.insert(withAttrs.end(), expr.begin(), expr.end());
        for (const char *w : {")", "-and", "(", "-attr", "MP_REACH_NLRI", "-or", "!", "-attr",
                              "MP_REACH_NLRI", ")"})
            withAttrs.push_back(w);
        auto &pair = pairs[i];
        Compile(pair.first, expr);
        Compile(pair.second, withAttrs);
    }
    return true;
}

// Prints the whole input with the filter of `conf`; the count of errors.
int Run(const Mrtsiftconf &conf, const uint8_t *data, size_t size, bool noFilter,
        bool heap = false) {
    Mrtsiftstate S(conf, arena.get());
    if (!Mrtsift_LoadFilter(S)) __builtin_trap();
    Mrtsift_SetupThread(S);
    toolHandler = bgp_errStat.func;
    Bgp_SetErrFunc(Record, &S);
    Mrtsift_SetOutput(S, &out, &strOps);
    void *const allocp = S.rec.allocp;
    S.rec.allocp = S.msg.allocp = S.peerTable.allocp = heap ? nullptr : allocp;
    S.rec.memOps = S.msg.memOps = S.peerTable.memOps = heap ? nullptr : Mem_BgpBufOps;
    out.clear();
    codes.clear();
    S.noFilter = noFilter;
    Memin in{data, size, 0};
    S.fileName = "fuzz-input";
    S.inStream = &in;
    S.inOps = &memOps;
    Mrtsift_ReadInput(S);
    Mrtsift_SetOutput(S, &out, &strOps); // flushes what the tool collected
    Bgp_SetErrFunc(nullptr, nullptr);
    return S.nerrors;
}

// Whole records only: a cut-off last record is damage of no interest here.
size_t WholeRecords(const uint8_t *data, size_t size) {
    size_t pos = 0;
    while (size - pos >= 12) {
        const uint8_t *h = data + pos;
        size_t len = size_t(h[8]) << 24 | size_t(h[9]) << 16 | size_t(h[10]) << 8 | h[11];
        if (size - pos - 12 < len) break;
        pos += 12 + len;
    }
    return pos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = Init();
    (void)ready;
    size = WholeRecords(data, size);
    const int plainErrors = Run(passAll, data, size, true);
    const std::string plain = out, plainCodes = codes;
    const int nerrors = Run(passAll, data, size, false);
    const std::string filtered = out;
    if (filtered != plain || codes != plainCodes || nerrors != plainErrors) __builtin_trap();

    // The tools' arena and the heap hold the same bytes.
    if (Run(passAll, data, size, false, true) != nerrors || out != filtered) __builtin_trap();

    for (const auto &[answering, filtering] : pairs) {
        const int aErrors = Run(answering, data, size, false);
        const std::string a = out, aCodes = codes;
        if (Run(filtering, data, size, false) != aErrors || out != a || codes != aCodes)
            __builtin_trap();
    }
    return 0;
}
