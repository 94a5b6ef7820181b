// The engine's public interface. A sifter is made from the filter words
// (the very words of mrtsift's command line: the same terms, term files
// and messages), the inputs, the thread count and where diagnostics go;
// it then runs into an output stream in a format, or, through a Siftpull,
// hands its output over piece by piece in input order. Peer tables are
// read the same way by Sift_PeerTables.
//
// Diagnostics are the program's lines ("prog: [input: ]text\n", prog being
// com_progName). A fault that ends mrtsift (a bad filter, a filter that
// runs out of its VM heap, memory) ends the process when the sifter is
// made with `exitOnFatal`, as the programs want; otherwise it throws a
// Sifterror holding that line, after every thread of the run has stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvra/io/stm.h"

struct Bgpdumpfmt;

enum class Siftformat : uint8_t { TESSEL, TESSEL_COLOR, BGPDUMP, JSON };

// The format table of a named format; null for an unknown name. "tessel"
// is the default format (TESSEL_COLOR with colour).
const Bgpdumpfmt *Sift_Format(Siftformat format);

// Where diagnostics go: `put` gets whole lines, in order, on the thread
// that runs (or that pulls); null writes them to standard error.
struct Siftdiag {
    void (*put)(void *obj, const char *lines, size_t n) = nullptr;
    void *obj = nullptr;
};

// The fatal diagnostic of a run or a compilation, without the program
// name and "ERROR: " (what() is the text after them; line() the whole).
class Sifterror : public std::runtime_error {
public:
    explicit Sifterror(const std::string &line);
    const std::string &line() const { return line_; }

private:
    std::string line_;
};

struct Siftinput {
    std::string name; // as diagnostics name it; "-" is standard input
    std::string path; // what is opened when not empty ("/dev/fd/N" for an open descriptor)
    // Only the records of [from, until) are read, while a sifter made with
    // it lives (one window per name opened at a time, process-wide).
    bool windowed = false;
    int64_t fromSecs = 0, untilSecs = 0;
    uint32_t fromUsecs = 0, untilUsecs = 0;
};

// Files of the public collector archives, as mrtsift's --collector,
// --from, --until, --ribs and --updates choose them.
struct Siftselection {
    std::vector<std::string> collectors; // rrc00, route-views2, ...
    std::string from, until;             // in any -timestamp form; both or neither
    std::string fromLabel = "--from", untilLabel = "--until"; // what heads their messages
    bool ribs = true, updates = true;
    std::string risUrl, routeviewsUrl; // base URLs; empty: the environment's or the public one
};

// Appends the chosen files to `inputs` in time order; the window limits
// the update files chosen and, as on the command line, every input
// already in `inputs` (even when no collector is named). A bad selection
// (an unknown collector, a bad or empty window) throws a Sifterror.
void Sift_Select(const Siftselection &sel, std::vector<Siftinput> *inputs);

// Settings of the URL transfers opened from then on, process-wide.
struct Sifttransfer {
    long connectTimeout = 30; // seconds
    long stallTimeout = 60;   // seconds without a byte
    int retries = 5;
    uint64_t maxBytes = 1ull << 36;
    std::string cacert;   // a CA file trusted besides the system's
    std::string cacheDir; // keep complete downloads here and reuse them
};
void Sift_SetTransfer(const Sifttransfer &t);

struct Siftsettings {
    std::vector<std::string> filter; // the filter words; none: everything passes
    std::vector<Siftinput> inputs;   // none: standard input
    unsigned jobs = 0;               // 0: the default of -j
    Siftformat format = Siftformat::TESSEL;
    const Bgpdumpfmt *custom = nullptr; // a format of the caller's instead of `format`
    bool noColor = true;                // colour of the compiler's term file diagnostics
    bool dumpBytecode = false;          // the compiled program on standard error
    bool withSource = false;            // every line ends with its input's name (--source)
    bool oneThread = false;             // the record loop of one thread whatever `jobs`
    bool exitOnFatal = false;           // a fatal fault ends the process (status 1)
    Siftdiag diag;
};

class Sifter {
public:
    // Compiles the filter; a bad one is a fatal fault (see above).
    explicit Sifter(Siftsettings settings);
    ~Sifter();
    Sifter(const Sifter &) = delete;
    Sifter &operator=(const Sifter &) = delete;

    // Runs every input, printing into the stream; returns the count of the
    // errors reported (damaged data, unreadable inputs), or -1 when memory
    // ran out before a record was read. A run may be repeated. `cancel`,
    // when given, ends the run early (MrtsiftCancelled is caught here and
    // -1 returned) once it is set, looked at between batches.
    // `diag`, when given, replaces the settings' for this run.
    int Run(void *streamp, const StmOps *ops, const std::atomic<bool> *cancel = nullptr,
            const Siftdiag *diag = nullptr);

    // On the thread of a run, from its output stream: delivers the
    // diagnostics collected so far, so that they precede the output at
    // hand.
    static void FlushDiag();

    const Siftsettings &settings() const { return set_; }

    struct Impl; // the engine's state behind it

private:
    Siftsettings set_;
    std::unique_ptr<Impl> impl_;
};

// One run of a sifter on a thread of its own, its output handed over in
// pieces of whole prints (lines of the text formats) in input order, its
// diagnostics between them where they came. Memory stays bounded: the run
// waits while the caller holds back. Dropping it cancels the run and waits
// for its threads.
class Siftpull {
public:
    enum Kind : uint8_t { OUTPUT, DIAG, END };
    struct Piece {
        Kind kind = END;
        std::string bytes; // OUTPUT: prints; DIAG: diagnostic lines
    };

    explicit Siftpull(Sifter &sifter);
    ~Siftpull();
    Siftpull(const Siftpull &) = delete;
    Siftpull &operator=(const Siftpull &) = delete;

    // The next piece into `*piece`: false when none came within
    // `timeoutMs` (negative: wait as long as it takes). At the END the run's
    // fault is rethrown (a Sifterror), else errors() is its result.
    bool Next(Piece *piece, int timeoutMs = -1);
    int errors() const { return errors_; }
    // Ends the run early; Next then reaches the END soon.
    void Cancel();

private:
    static int64_t Write(void *streamp, const void *buf, size_t n);
    static void PutDiag(void *obj, const char *lines, size_t n);
    void Main();
    void Push(Kind kind, const char *p, size_t n);

    Sifter &sifter_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Piece> queue_;
    size_t queued_ = 0; // bytes in the queue
    bool ended_ = false;
    bool failed_ = false;
    std::string fault_; // the fatal line of the run, when failed_
    int errors_ = 0;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

// The peer tables of the inputs (none: standard input), printed as nbrdump
// prints them: one line per peer, "ADDRESS ASN|AS4"; only the peers that
// RIB entries after a table refer to with `onlyRefs`. Diagnostics as a
// sifter's (null `put`: standard error); returns the count of the errors
// reported.
int Sift_PeerTables(const std::vector<Siftinput> &inputs, bool onlyRefs, void *streamp,
                    const StmOps *ops, const Siftdiag &diag);
