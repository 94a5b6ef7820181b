// Differential: an MRT stream printed by mrtsift without a filter and with
// a filter that passes every message must give the same lines whenever the
// unfiltered run met no damage. The filtered run rebuilds each RIB entry
// into an UPDATE and prints the entry with the offsets learnt from the
// rebuilt message, so this holds those offsets to the stored attributes.
// The filtered run is also repeated with records and messages on the heap
// instead of the tools' arena, and must print the same. Finally a filter of
// prefix terms alone, which answers the RIB entries its prefixes cannot
// touch without filtering them, must print and report exactly what it does
// when a term that reads attributes makes it filter every entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "kelvra/mem.h"
#include "kelvra/stm.h"
#include "kelvra/sys/err.h"
#include "tools/mrtsift/mrtsift.h"

namespace {

struct Memin {
    const uint8_t *data;
    size_t size, pos;
};

int64_t MemRead(void *streamp, void *buf, size_t n) {
    auto *m = static_cast<Memin *>(streamp);
    size_t left = m->size - m->pos;
    if (n > left) n = left;
    std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return int64_t(n);
}

int64_t StrWrite(void *streamp, const void *buf, size_t n) {
    static_cast<std::string *>(streamp)->append(static_cast<const char *>(buf), n);
    return int64_t(n);
}

constexpr StmOps memOps = {MemRead, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr StmOps strOps = {nullptr, StrWrite, nullptr, nullptr, nullptr, nullptr};

std::string out;

// Codes only the rebuild raises: the filtered run may refuse an entry that
// prints cleanly as it is stored. Any other fault of the filtered run alone
// is a difference.
constexpr int rebuildOnly[] = {BGP_EBADRIBV2MPREACH, BGP_EOVRSIZ};
BgpErrFunc toolHandler;
bool otherFault;
std::string codes; // every fault reported, in order

void Record(int code, Srcloc *loc, void *obj) {
    if (!Mrtsift_Dropping()) {
        int real = code == BGP_EVMMSGERR ? Bgp_GetErrStat(nullptr) : code;
        codes += std::to_string(real) + ",";
        if (std::find(std::begin(rebuildOnly), std::end(rebuildOnly), real) ==
            std::end(rebuildOnly))
            otherFault = true;
    }
    toolHandler(code, loc, obj);
}

Bgpvm passAll;
// Answering without filtering, and filtering. Plain storage: the VMs stay
// reachable to the end, after static destructors have run.
std::pair<Bgpvm, Bgpvm> pairs[4];

void Compile(Bgpvm *vm, const std::vector<const char *> &expr) {
    static std::deque<std::string> storage; // the compiler may keep the words
    std::vector<char *> words;
    for (const char *w : expr) words.push_back(storage.emplace_back(w).data());
    Bgp_InitVm(&S.vm, 8192);
    Mrtsift_CompileVmProgram(int(words.size()), words.data());
    *vm = S.vm;
}

void Use(const Bgpvm &vm) {
    S.vm = vm;
    MrtsiftD_ForgetFilter();
}

bool Init() {
    Mrtsift_Setup();
    toolHandler = bgp_errStat.func;
    Bgp_SetErrFunc(Record, bgp_errStat.obj);
    S.outFmt = Bgp_TesselFmt;
    Mrtsift_SetOutput(&out, &strOps);
    // Passes everything, after reading the AS path and the attribute list.
    Compile(&passAll, {"-loops", "-or", "-bogon-asn", "-or", "-attr", "COMMUNITY", "-or", "!",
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
        Compile(&pair.first, expr);
        Compile(&pair.second, withAttrs);
    }
    Use(passAll);
    return true;
}

// Prints the whole input; true when nothing was counted as damaged, or
// only entries the rebuild refuses.
bool Run(const uint8_t *data, size_t size, bool noFilter, bool heap = false) {
    static void *const arena = S.rec.allocp;
    S.rec.allocp = S.msg.allocp = S.peerTable.allocp = heap ? nullptr : arena;
    S.rec.memOps = S.msg.memOps = S.peerTable.memOps = heap ? nullptr : Mem_BgpBufOps;
    out.clear();
    codes.clear();
    S.nerrors = 0;
    otherFault = false;
    S.noFilter = noFilter;
    Memin in{data, size, 0};
    S.fileName = "fuzz-input";
    S.inStream = &in;
    S.inOps = &memOps;
    Mrtsift_ReadInput();
    Mrtsift_SetOutput(&out, &strOps); // flushes what the tool collected
    return S.nerrors == 0 || !otherFault;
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
    bool plainClean = Run(data, size, true) && S.nerrors == 0;
    std::string plain = out;
    bool clean = Run(data, size, false);
    std::string filtered = out;
    int nerrors = S.nerrors;

    // The tools' arena and the heap hold the same bytes.
    Run(data, size, false, true);
    if (out != filtered || S.nerrors != nerrors) __builtin_trap();

    for (const auto &[answering, filtering] : pairs) {
        Use(answering);
        Run(data, size, false);
        const std::string a = out, aCodes = codes;
        const int aErrors = S.nerrors;
        Use(filtering);
        Run(data, size, false);
        if (out != a || codes != aCodes || S.nerrors != aErrors) __builtin_trap();
    }
    Use(passAll);

    if (!plainClean) return 0;
    if (!clean) __builtin_trap();
    // Entries the rebuild refused are missing from the filtered output.
    if (nerrors == 0 && filtered != plain) __builtin_trap();
    return 0;
}
