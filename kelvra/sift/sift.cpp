#include "kelvra/sift/sift.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "kelvra/base/mem.h"
#include "kelvra/bgp/dump_bgpdump.h"
#include "kelvra/bgp/dump_json.h"
#include "kelvra/bgp/dump_tessel.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/io/urlstm.h"
#include "kelvra/sift/archive.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/jobs.h"
#include "kelvra/sift/pipeline.h"
#include "kelvra/sift/term_timestamp.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sys/stopsignal.h"
#include "kelvra/text/cmdline.h"
#include "kelvra/text/diag.h"
#include "kelvra/text/lex.h"

namespace {

constexpr size_t ARENA_SIZE = 262144;
constexpr size_t VM_HEAPSIZE = 8192;

// The VM heap holds the compiled data of the terms and, during a run, one
// match record per test instruction. The usual 8192 bytes serve ordinary
// filters; long ones (many terms, long AS path expressions, large term
// files) get room in proportion, instead of failing at the first message.
// Test knob, read once: MRTSIFT_VM_HEAP=N gives the heap N bytes instead,
// so that a filter can be made to run out of it while it runs.
size_t VmHeapSize(int nwords, char **words) {
    if (const char *v = std::getenv("MRTSIFT_VM_HEAP"); v && *v)
        return size_t(std::strtoull(v, nullptr, 10));
    constexpr size_t PER_WORD = 64;      // a match record and a stack cell
    constexpr size_t PER_CHAR = 160;     // AS path automaton nodes per token
    constexpr size_t PER_FILE_BYTE = 16; // compiled community or peer entries
    size_t extra = 0;
    for (int i = 0; i < nwords; i++) {
        size_t len = std::strlen(words[i]);
        extra += PER_WORD + (len > 16 ? len * PER_CHAR : 0);
        struct stat st;
        if (stat(words[i], &st) == 0 && S_ISREG(st.st_mode))
            extra += size_t(st.st_size) * PER_FILE_BYTE;
    }
    return VM_HEAPSIZE + extra;
}

// The compiler keeps its tokens in one place: one compilation at a time.
std::mutex compileMu;

// Every line without the program's name, the first without "ERROR: ".
std::string StripPrefix(const std::string &line) {
    std::string out;
    std::string_view rest(line);
    for (bool first = true; first || !rest.empty(); first = false) {
        const size_t nl = rest.find('\n');
        std::string_view s = rest.substr(0, nl);
        rest = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
        if (com_progName) {
            const size_t n = std::strlen(com_progName);
            if (s.size() > n + 1 && s.compare(0, n, com_progName) == 0 && s.substr(n, 2) == ": ")
                s.remove_prefix(n + 2);
        }
        if (first && s.starts_with("ERROR: ")) s.remove_prefix(7);
        if (!first) out.push_back('\n');
        out.append(s);
    }
    return out;
}

} // namespace

Sifterror::Sifterror(const std::string &line)
    : std::runtime_error(StripPrefix(line)), line_(line) {}

const Bgpdumpfmt *Sift_Format(Siftformat format) {
    switch (format) {
    case Siftformat::TESSEL:
        return Bgp_TesselFmt;
    case Siftformat::TESSEL_COLOR:
        return Bgp_TesselFmtWc;
    case Siftformat::BGPDUMP:
        return Bgp_BgpdumpFmt;
    case Siftformat::JSON:
        return Bgp_JsonFmt;
    }
    return nullptr;
}

struct Sifter::Impl {
    Impl() : arena(std::make_unique<BgpbufStorage<ARENA_SIZE>>()), state(conf, arena->get()) {}
    ~Impl() {
        Bgp_ClearVm(&conf.filter.vm);
        MrtsiftC_FreeTries(conf.filter);
    }

    Mrtsiftconf conf;
    std::unique_ptr<BgpbufStorage<ARENA_SIZE>> arena;
    Mrtsiftstate state;
    bool loaded = false; // the state has its VM clone and shortcut
    bool exitOnFatal = false;
    std::vector<char *> words, names, paths;
    std::string diag;                     // collected on the thread at work
    Siftdiag to;                          // where it goes
    bool collect = false;                 // diagnostics go through `diag`
    size_t fatalFrom = std::string::npos; // where a fatal text of several lines starts

    void Drain() {
        if (diag.empty()) return;
        if (to.put)
            to.put(to.obj, diag.data(), diag.size());
        else
            Com_PutDiagLines(diag.data(), diag.size());
        diag.clear();
    }
};

namespace {

thread_local Sifter::Impl *running; // the run of this thread

// A library's end of a run: the last line collected is the fatal one.
[[noreturn]] void EndByThrow(void *obj) {
    auto &I = *static_cast<Sifter::Impl *>(obj);
    std::string &d = I.diag;
    size_t end = d.size();
    if (end > 0 && d[end - 1] == '\n') end--;
    const size_t nl = end == 0 ? std::string::npos : d.rfind('\n', end - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    // Hints that follow a fatal line belong to it.
    const std::string hint = std::string(com_progName ? com_progName : "") + ": hint: ";
    while (start > 0 && d.compare(start, hint.size(), hint) == 0) {
        const size_t prev = start == 1 ? std::string::npos : d.rfind('\n', start - 2);
        start = prev == std::string::npos ? 0 : prev + 1;
    }
    if (I.fatalFrom <= start) start = I.fatalFrom;
    I.fatalFrom = std::string::npos;
    std::string line = d.substr(start, end - start);
    d.resize(start);
    I.Drain();
    throw Sifterror(line);
}

// A system error (memory) ends a library's run as a fatal fault.
void SysFault(int, const char *reason, Srcloc *, void *) {
    Mrtsift_Fatal("Unrecoverable system error: %s", reason ? reason : "unknown");
}

// The lexer's lines (term files) join the diagnostics; its fatal one
// ends the run as any other.
void LexLine(const char *text, bool fatal) {
    if (!running) {
        Com_PutDiagLines(text, std::strlen(text));
        if (fatal) Mrtsift_End();
        return;
    }
    if (fatal) running->fatalFrom = running->diag.size();
    running->diag.append(text);
    if (fatal) Mrtsift_End();
}

// The thread's settings for the work of a sifter, restored after it.
class Bind {
public:
    Bind(Sifter::Impl &I, const std::atomic<bool> *cancel, const Siftdiag &to) : prev_(running) {
        Sys_GetErrStat(&sys_);
        Bgp_GetErrStat(&bgp_);
        I.to = to;
        I.collect = to.put || !I.exitOnFatal;
        Mrtsift_SetupThread(I.state);
        Sys_SetErrFunc(I.exitOnFatal ? SYS_ERR_QUIT : SysFault, &I);
        Com_SetDiagSink(I.collect ? &I.diag : nullptr);
        Mrtsift_SetEnd(I.exitOnFatal ? nullptr : EndByThrow, &I, cancel);
        running = I.collect ? &I : nullptr;
        prevLex_ = lex_deliverHook;
        if (!I.exitOnFatal) lex_deliverHook = LexLine;
    }
    ~Bind() {
        Mrtsift_SetEnd(nullptr, nullptr, nullptr);
        Com_SetDiagSink(nullptr);
        Sys_SetErrFunc(sys_.func, sys_.obj);
        Bgp_SetErrFunc(bgp_.func, bgp_.obj);
        running = prev_;
        lex_deliverHook = prevLex_;
    }
    Bind(const Bind &) = delete;
    Bind &operator=(const Bind &) = delete;

private:
    SysErrStat sys_;
    BgpErrStat bgp_;
    Sifter::Impl *prev_;
    LexDeliverFunc prevLex_;
};

} // namespace

void Sifter::FlushDiag() {
    if (running) running->Drain();
}

Sifter::Sifter(Siftsettings settings) : set_(std::move(settings)), impl_(std::make_unique<Impl>()) {
    Impl &I = *impl_;
    I.exitOnFatal = set_.exitOnFatal;
    for (auto &w : set_.filter) I.words.push_back(w.data());
    if (set_.inputs.empty()) set_.inputs.push_back(Siftinput{"-", {}});
    for (auto &in : set_.inputs) {
        I.names.push_back(in.name.data());
        I.paths.push_back(in.path.empty() ? in.name.data() : in.path.data());
        if (in.windowed)
            Dumpinput_SetWindow(I.paths.back(),
                                Dumpwindow{in.fromSecs, in.fromUsecs, in.untilSecs, in.untilUsecs});
    }
    I.conf.noColor = set_.noColor;
    I.conf.dumpBytecode = set_.dumpBytecode;
    I.conf.withSource = set_.withSource;
    I.conf.outFmt = set_.custom ? set_.custom : Sift_Format(set_.format);

    std::lock_guard lock(compileMu);
    Bind bind(I, nullptr, set_.diag);
    const int n = int(I.words.size());
    Bgp_InitVm(&I.conf.filter.vm, VmHeapSize(n, I.words.data()));
    Mrtsift_CompileVmProgram(I.conf.filter, n, I.words.data(), set_.noColor, set_.dumpBytecode);
    I.Drain();
}

Sifter::~Sifter() {
    for (size_t i = 0; i < set_.inputs.size(); i++)
        if (set_.inputs[i].windowed) Dumpinput_ClearWindow(impl_->paths[i]);
}

void Sift_Select(const Siftselection &sel, std::vector<Siftinput> *inputs) {
    const bool windowed = !sel.from.empty() || !sel.until.empty();
    if (!sel.collectors.empty() && !windowed)
        throw Sifterror("The archives are chosen by a window: " + sel.fromLabel + " and " +
                        sel.untilLabel);
    if (!windowed) return;
    if (sel.from.empty() || sel.until.empty())
        throw Sifterror(sel.fromLabel + " and " + sel.untilLabel + " go together");
    if (!sel.ribs && !sel.updates) throw Sifterror("Neither RIBs nor update files are chosen");
    Archivequery q;
    {
        // A bad time is a fatal fault of the parser: thrown here.
        Sifter::Impl I;
        Bind bind(I, nullptr, Siftdiag{});
        MrtsiftC_ParseTime(sel.fromLabel.c_str(), sel.from.c_str(), &q.fromSecs, &q.fromUsecs);
        MrtsiftC_ParseTime(sel.untilLabel.c_str(), sel.until.c_str(), &q.untilSecs, &q.untilUsecs);
    }
    if (std::pair(q.untilSecs, q.untilUsecs) <= std::pair(q.fromSecs, q.fromUsecs))
        throw Sifterror("The window is empty: " + sel.untilLabel + " " + sel.until +
                        " is not after " + sel.fromLabel + " " + sel.from);
    const auto window = [&q](Siftinput &in) {
        in.windowed = true;
        in.fromSecs = q.fromSecs;
        in.fromUsecs = q.fromUsecs;
        in.untilSecs = q.untilSecs;
        in.untilUsecs = q.untilUsecs;
    };
    for (Siftinput &in : *inputs) window(in);
    if (sel.collectors.empty()) return;
    q.collectors = sel.collectors;
    q.ribs = sel.ribs;
    q.updates = sel.updates;
    const char *env = std::getenv(ARCHIVE_RIS_ENV);
    if (!sel.risUrl.empty())
        q.risBase = sel.risUrl;
    else if (env && *env)
        q.risBase = env;
    env = std::getenv(ARCHIVE_ROUTEVIEWS_ENV);
    if (!sel.routeviewsUrl.empty())
        q.routeviewsBase = sel.routeviewsUrl;
    else if (env && *env)
        q.routeviewsBase = env;
    std::vector<Archivefile> files;
    std::string why;
    if (!Archive_Select(q, &files, &why)) throw Sifterror(why);
    inputs->reserve(inputs->size() + files.size());
    for (Archivefile &f : files) {
        Siftinput in{std::move(f.name), {}};
        if (f.kind == Archivekind::UPDATES) window(in);
        inputs->push_back(std::move(in));
    }
}

void Sift_SetTransfer(const Sifttransfer &t) {
    // Transfers under way keep the texts they were given: none is freed.
    static std::mutex mu;
    static std::set<std::string> texts;
    Urlopts u = Urlstm_Options();
    u.connectTimeout = t.connectTimeout;
    u.stallTimeout = t.stallTimeout;
    u.retries = t.retries;
    u.maxBytes = t.maxBytes;
    std::lock_guard lock(mu);
    u.cacert = t.cacert.empty() ? nullptr : texts.insert(t.cacert).first->c_str();
    u.cacheDir = t.cacheDir.empty() ? nullptr : texts.insert(t.cacheDir).first->c_str();
    Urlstm_SetOptions(u);
}

int Sifter::Run(void *streamp, const StmOps *ops, const std::atomic<bool> *cancel,
                const Siftdiag *diag) {
    Impl &I = *impl_;
    Mrtsiftstate &S = I.state;
    Bind bind(I, cancel, diag ? *diag : set_.diag);
    const int nnames = int(I.names.size());
    const unsigned jobs = set_.jobs > 0 ? set_.jobs : Com_InputJobs(I.paths.data(), nnames);
    // The decompressors of the inputs take the same count.
    Dumpinput_SetJobs(jobs);
    Mrtsift_SetOutput(S, streamp, ops);
    S.nerrors = 0;
    // A program's run of one thread reads, filters and prints in the
    // record loop; a library's runs the pipeline even with one worker, so
    // that it can be stopped between batches.
    const bool pipeline = !set_.oneThread && (jobs > 1 || !I.exitOnFatal);
    try {
        if (!pipeline || !MrtsiftP_Run(S, I.names.data(), nnames, jobs, I.paths.data())) {
            // Where the pipeline's threads could not start, the
            // decompressors' cannot either.
            if (pipeline) Dumpinput_SetJobs(1);
            if (!I.loaded) {
                if (!Mrtsift_LoadFilter(S)) return -1; // reported as a memory fault
                I.loaded = true;
            }
            // A stop signal ends the reading after a record (the program's
            // main ends by it).
            for (int i = 0; i < nnames && !Sys_StopSignal(); i++)
                Mrtsift_ProcessFile(S, I.names[i], I.paths[i]);
        }
        Mrtsift_FlushOutput();
    } catch (const MrtsiftCancelled &) {
        Mrtsift_AbortInput(S);
        I.Drain();
        return -1;
    } catch (const std::bad_alloc &) {
        if (I.exitOnFatal) Mrtsift_OutOfMemory(S);
        Mrtsift_AbortInput(S);
        throw;
    } catch (...) {
        Mrtsift_AbortInput(S);
        throw;
    }
    I.Drain();
    return S.nerrors;
}

// --- Siftpull ------------------------------------------------------------------

namespace {
// Output held for the caller before the run waits.
constexpr size_t PULL_BYTES = 4u << 20;
} // namespace

Siftpull::Siftpull(Sifter &sifter) : sifter_(sifter) {
    thread_ = std::thread(&Siftpull::Main, this);
}

Siftpull::~Siftpull() {
    Cancel();
    if (thread_.joinable()) thread_.join();
}

void Siftpull::Cancel() {
    {
        std::lock_guard lock(mu_);
        cancel_.store(true, std::memory_order_relaxed);
    }
    cv_.notify_all();
}

void Siftpull::Push(Kind kind, const char *p, size_t n) {
    std::unique_lock lock(mu_);
    if (kind == OUTPUT) {
        // Diagnostics never wait: they may come while the run is ending.
        cv_.wait(lock, [&] { return queued_ < PULL_BYTES || cancel_.load(); });
        if (cancel_.load()) throw MrtsiftCancelled{};
        queued_ += n;
    }
    // Lines of one kind in a row join.
    if (!queue_.empty() && queue_.back().kind == kind && kind == DIAG)
        queue_.back().bytes.append(p, n);
    else
        queue_.push_back(Piece{kind, std::string(p, n)});
    lock.unlock();
    cv_.notify_all();
}

int64_t Siftpull::Write(void *streamp, const void *buf, size_t n) {
    auto *self = static_cast<Siftpull *>(streamp);
    Sifter::FlushDiag();
    self->Push(OUTPUT, static_cast<const char *>(buf), n);
    return int64_t(n);
}

void Siftpull::PutDiag(void *obj, const char *lines, size_t n) {
    static_cast<Siftpull *>(obj)->Push(DIAG, lines, n);
}

void Siftpull::Main() {
    static constexpr StmOps ops = {nullptr, Write, nullptr, nullptr, nullptr, nullptr};
    const Siftdiag diag{PutDiag, this};
    int result = 0;
    // The fault goes over as its text: the caller's thread throws its own.
    std::string fault;
    bool failed = false;
    try {
        result = sifter_.Run(this, &ops, &cancel_, &diag);
    } catch (const Sifterror &e) {
        fault = e.line();
        failed = true;
    } catch (const std::exception &e) {
        fault = std::string("ERROR: ") + e.what();
        failed = true;
    }
    {
        std::lock_guard lock(mu_);
        errors_ = result;
        fault_ = std::move(fault);
        failed_ = failed;
        ended_ = true;
    }
    cv_.notify_all();
}

bool Siftpull::Next(Piece *piece, int timeoutMs) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !queue_.empty() || ended_; };
    if (timeoutMs < 0)
        cv_.wait(lock, ready);
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return false;
    if (!queue_.empty()) {
        *piece = std::move(queue_.front());
        queue_.pop_front();
        if (piece->kind == OUTPUT) queued_ -= piece->bytes.size();
        lock.unlock();
        cv_.notify_all();
        return true;
    }
    piece->kind = END;
    piece->bytes.clear();
    if (failed_) {
        failed_ = false;
        throw Sifterror(fault_);
    }
    return true;
}
