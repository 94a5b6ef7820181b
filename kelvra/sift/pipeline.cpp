#include "kelvra/sift/pipeline.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kelvra/base/endian.h"
#include "kelvra/base/mem.h"
#include "kelvra/io/chunkfetch.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/sift/context.h"
#include "kelvra/sys/addrspace.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/stopsignal.h"
#include "kelvra/text/diag.h"

// A fault that ends the program, met on a thread of the pipeline: the exit
// after a diagnostic already collected, a system error for the system
// layer's own end, or memory that ran out (reported by the writer, which
// needs none for it) while `file` was read.
struct MrtsiftFault {
    enum Kind : uint8_t { NONE, EXIT, SYSQUIT, NOMEM };
    Kind kind = NONE;
    int code = 0;
    const char *reason = nullptr;
    const char *file = nullptr;
    const char *func = nullptr;
    uint64_t line = 0;
};

namespace {

using Fault = MrtsiftFault;

// Records a batch holds before it is handed on: enough that handing on
// costs nothing beside the work, few enough that the batches in flight and
// the text they print stay within a few tens of megabytes.
constexpr size_t BATCH_BYTES = 512 * 1024;
constexpr size_t ARENA_SIZE = 262144;
// The reader's reads, each of which usually becomes a batch; a record
// longer than this goes the general way.
constexpr size_t STAGE_BYTES = BATCH_BYTES;
// A plain file at least this large is read ahead in chunks that fill the
// stage with the room before them, in parallel, on threads of its own: one thread's copy out of the
// page cache would be as slow as several workers. A chunk's buffer becomes
// a batch as it is; what it ends with that the next one completes goes in
// the room kept before the next one's bytes.
constexpr uint64_t FETCH_MIN_BYTES = 4 * BATCH_BYTES;
constexpr size_t FETCH_ROOM = 64 * 1024;
// What a batch that prints everything holds, its records and its text, for
// the budget of bytes in flight.
constexpr size_t BATCH_HELD = 5 * BATCH_BYTES / 2;

// Test knob, read once: MRTSIFT_BATCH_RECORDS=N also ends a batch after N
// records, so that small inputs cross every kind of batch boundary.
size_t BatchRecords() {
    const char *v = std::getenv("MRTSIFT_BATCH_RECORDS");
    if (!v || !*v) return SIZE_MAX;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? size_t(n) : SIZE_MAX;
}

// Test knobs, read once: MRTSIFT_FETCH_BYTES=N reads plain files of N
// bytes or more ahead, MRTSIFT_FETCH_CHUNK=N in chunks of N bytes, so that
// small inputs take that way too and records straddle its chunks;
// MRTSIFT_FETCH_PAUSE=MS waits that long once a file's size is known and
// before its first chunk is read, for a test to change the file;
// MRTSIFT_STALL_BATCH=N has the first worker of the Nth batch wait until a
// backup has done it, as if preempted.
uint64_t Knob(const char *name, uint64_t otherwise) {
    const char *v = std::getenv(name);
    if (!v || !*v) return otherwise;
    const unsigned long long n = std::strtoull(v, nullptr, 10);
    return n > 0 ? n : otherwise;
}

using Clock = std::chrono::steady_clock;

// How long the oldest batch may take before an idle worker does it too: a
// few times a batch's usual work, well below a preempted thread's wait for
// a core.
constexpr auto BACKUP_AFTER = std::chrono::milliseconds(2);

// A table read by the reader; the workers build its peer offsets as they
// look peers up, so it lives on the standard heap, not in an arena.
struct PeerTable {
    Mrtrecord rec{};
    PeerTable() = default;
    PeerTable(const PeerTable &) = delete;
    PeerTable &operator=(const PeerTable &) = delete;
    ~PeerTable() { Bgp_ClearMrt(&rec); }
};

// Thrown to leave the work of a batch after a Fault.
struct Abandoned {};

// The system error callback of a thread; `obj` is its context.
void RaiseSysFault(int code, const char *reason, Srcloc *loc, void *obj) {
    Fault *fault = static_cast<Mrtsiftstate *>(obj)->fault;
    if (fault->kind == Fault::NONE)
        *fault = Fault{Fault::SYSQUIT, code, reason, loc->filename, loc->func, loc->line};
    throw Abandoned{};
}

// What a worker made of a batch: its prints back to back, the size of
// each, and where diagnostics came between them (the print before which
// they came, and the end of the diagnostics then). A batch's work depends
// on the batch alone, so that a second worker may do it again. Results,
// batches and workers each take cache lines of their own: what one thread
// writes at every record shares none with another.
struct alignas(64) Result {
    std::string out;
    std::vector<uint32_t> prints;
    std::vector<std::pair<size_t, size_t>> diagAt;
    std::string diag;
    int errors = 0;
    uint32_t addPathGuesses = 0;
    Fault fault;
    bool dropsInput = false;

    void Reset() {
        out.clear();
        prints.clear();
        diagAt.clear();
        diag.clear();
        errors = 0;
        addPathGuesses = 0;
        fault = Fault{};
        dropsInput = false;
    }
};

struct alignas(64) Batch {
    // From the reader.
    int input = 0;
    const char *fileName = nullptr;
    Rawbytes records; // whole MRT records, back to back, from `from` on
    size_t from = 0;
    size_t nrecords = 0;
    std::shared_ptr<PeerTable> peers; // in force at the first record
    std::string readDiag;             // reported by the reader after the records
    int readErrors = 0;
    Fault readFault;
    bool endsInput = false;
    uint32_t shortEtRecords = 0;
    uint64_t seq = 0; // its place among the batches handed on, from 1
    // From the workers: the first one's result, and a backup's when the
    // first was slow to finish (preempted, most likely); whichever is done
    // first is written. Under the pipeline's lock: how many work on it,
    // which result is done (-1: none), whether it is written already (the
    // last worker then frees it) and when the first began.
    Result results[2];
    int users = 0;
    int done = -1;
    size_t held = 0; // bytes counted in the pipeline's budget
    bool backedUp = false;
    bool written = false;
    std::chrono::steady_clock::time_point began;

    void Reset() {
        records.clear();
        from = 0;
        nrecords = 0;
        peers.reset();
        readDiag.clear();
        readErrors = 0;
        readFault = Fault{};
        endsInput = false;
        shortEtRecords = 0;
        results[0].Reset();
        // A backup is rare: its memory is not kept.
        if (backedUp) results[1] = Result{};
        users = 0;
        done = -1;
        held = 0;
        backedUp = false;
        written = false;
    }
};

// Where a worker prints: the batch at hand.
struct Batchsink {
    const Mrtsiftstate *state;
    Result *result;
};

// What a worker prints goes to its batch, unless a drop is pending (the
// gate of the one-thread output).
int64_t BatchWrite(void *streamp, const void *buf, size_t n) {
    const auto *sink = static_cast<const Batchsink *>(streamp);
    if (Mrtsift_Dropping(*sink->state)) return int64_t(n);
    Result *b = sink->result;
    const size_t seen = b->diagAt.empty() ? 0 : b->diagAt.back().second;
    if (b->diag.size() != seen) b->diagAt.emplace_back(b->prints.size(), b->diag.size());
    b->out.append(static_cast<const char *>(buf), n);
    b->prints.push_back(uint32_t(n));
    return int64_t(n);
}

constexpr StmOps batchOps = {nullptr, BatchWrite, nullptr, nullptr, nullptr, nullptr};

[[gnu::format(printf, 3, 4)]] void Report(const char *fileName, const char *tag, const char *fmt,
                                          ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(fileName, tag, fmt, ap);
    va_end(ap);
}

Fault OutOfMemory(const char *fileName) {
    Fault f;
    f.kind = Fault::NOMEM;
    f.file = fileName;
    return f;
}

bool IsPeerIndexTable(const uint8_t *rec) {
    return Ld16be(rec + 4) == MRT_TABLE_DUMPV2 && Ld16be(rec + 6) == PEER_INDEX_TABLE;
}

// The size of the record at `rec`, of which `avail` bytes (at least a
// header) are at hand, when it goes into a batch as it is: whole, of a
// length that is no fault, not a peer table, nothing beyond its length; 0
// otherwise.
size_t OrdinaryRecord(const uint8_t *rec, size_t avail) {
    const size_t len = Ld32be(rec + 8);
    if (len < 4 || len > STAGE_BYTES - MRT_HDRSIZ || IsPeerIndexTable(rec)) return 0;
    if (avail - MRT_HDRSIZ < len) return 0;
    if (Ld16be(rec + 4) == MRT_BGP4MP_ET && Bgp_MrtUncountedBytes(rec) != 0) return 0;
    return MRT_HDRSIZ + len;
}

// Records in a row that make a chunk's first ordinary record likely there.
constexpr int SYNC_RECORDS = 4;

// On the thread that read a chunk, which begins inside a record: the first
// place from which SYNC_RECORDS ordinary records of one type and about one
// time follow (where the reader's cutting most likely arrives), and the run
// of ordinary records from there, as the reader would walk it. A wrong
// guess costs only its time: the reader takes the walk only where its own
// arrives.
void ScanChunk(const uint8_t *p, size_t n, Chunkscan *scan) {
    // A record begun before the chunk ends within the room kept for it.
    const size_t last = n < FETCH_ROOM ? n : FETCH_ROOM;
    for (size_t from = 0; from < last && n - from >= MRT_HDRSIZ; from++) {
        const uint8_t *first = p + from;
        size_t at = from;
        int k = 0;
        for (; k < SYNC_RECORDS && n - at >= MRT_HDRSIZ; k++) {
            const uint8_t *rec = p + at;
            if (Ld16be(rec + 4) != Ld16be(first + 4)) break;
            if (Ld32be(rec) - Ld32be(first) + 86400u > 2 * 86400u) break;
            const size_t len = OrdinaryRecord(rec, n - at);
            if (len == 0) break;
            at += len;
        }
        if (k < SYNC_RECORDS) continue;
        size_t count = 0;
        at = from;
        while (n - at >= MRT_HDRSIZ) {
            const size_t len = OrdinaryRecord(p + at, n - at);
            if (len == 0) break;
            at += len;
            count++;
        }
        *scan = Chunkscan{from, at, count};
        return;
    }
}

class Pipeline {
public:
    // `main` is the context of the calling thread, which writes: it counts
    // the errors of the run.
    Pipeline(Mrtsiftstate &main, char **names, char **paths, int nnames, unsigned jobs)
        : main_(main), names_(names), paths_(paths), nnames_(nnames), jobs_(jobs),
          batchRecords_(BatchRecords()),
          fetchMinBytes_(Knob("MRTSIFT_FETCH_BYTES", FETCH_MIN_BYTES)),
          fetchChunk_(size_t(Knob("MRTSIFT_FETCH_CHUNK", STAGE_BYTES - FETCH_ROOM))),
          fetchPause_(Knob("MRTSIFT_FETCH_PAUSE", 0)),
          stallBatch_(Knob("MRTSIFT_STALL_BATCH", UINT64_MAX)) {
        // The bytes in flight keep every worker busy while the writer
        // waits for the oldest batch, about two batches a worker that
        // print much of what they read; past 32 workers the memory is not
        // worth it. Batches that print little are more of them in the
        // same bytes, to ride out a worker or the reader waiting for a
        // core. The free ones are taken last freed first, so that those
        // never needed are never touched.
        const size_t most = jobs < 32 ? jobs : 32;
        budget_ = (2 * most + 2) * BATCH_HELD;
        batches_.resize(8 * most + 2);
        for (auto &b : batches_) free_.push_back(&b);
    }

    bool Run();

private:
    // A worker's own: its context, built from the run's settings, and where
    // it prints.
    struct alignas(64) Worker {
        explicit Worker(const Mrtsiftconf &conf)
            : arena(std::make_unique<BgpbufStorage<ARENA_SIZE>>()), state(conf, arena->get()) {}
        std::unique_ptr<BgpbufStorage<ARENA_SIZE>> arena;
        Mrtsiftstate state;
        Batchsink sink{&state, nullptr};
        std::thread thread;
    };

    // On a thread of the pipeline: the faults it meets are reported in its
    // context `S`, and those that end the program go to the writer.
    static void StartThread(Mrtsiftstate &S) {
        Mrtsift_SetupThread(S);
        Sys_SetErrFunc(RaiseSysFault, &S);
    }

    void WorkerMain(Worker *w);
    Batch *Stalled(Clock::time_point now) const;
    void Stall(const Batch *b);
    void Work(Worker *w, Batch *b, int slot);
    void Release(Batch *b);
    void ReaderMain();
    void ReadInput(int i);
    void CutRecords(int i, Stmrdbuf *rb, Chunkfetch *fetch, Dumpinput *in);
    void ReadRecords(int i, void *streamp, const StmOps *ops);
    void TakePeerTable(const uint8_t *rec, size_t n, bool *cut);
    bool EndRecord(int i, bool cut);
    Batch *NewBatch(int input);
    void Submit(Batch *b);
    void Sequence();
    [[noreturn]] void End(const Fault &f);
    void StopWorkers();
    void Stop();

    Mrtsiftstate &main_;
    char **names_;
    char **paths_; // what to open, when not the names
    int nnames_;
    unsigned jobs_;
    size_t batchRecords_;
    uint64_t fetchMinBytes_;
    size_t fetchChunk_;
    uint64_t fetchPause_;
    uint64_t stallBatch_;

    std::deque<Batch> batches_;
    std::mutex mu_;
    std::condition_variable workCv_, doneCv_, freeCv_;
    std::deque<Batch *> work_;  // waiting for a worker
    std::deque<Batch *> order_; // handed on, in input order
    std::vector<Batch *> free_;
    bool readerDone_ = false;
    Fault readerFault_;                // met by the reader when no batch could carry it
    const char *writing_ = nullptr;    // the input of the batch being written
    bool closing_ = false;             // workers leave once no work is left
    bool stopping_ = false;            // the writer left early: the reader leaves too
    std::atomic<int> hiddenInput_{-1}; // the writer hides the rest of it

    std::vector<std::unique_ptr<Worker>> workers_;
    std::thread reader_;
    std::unique_ptr<BgpbufStorage<ARENA_SIZE>> readerArena_;
    std::unique_ptr<Mrtsiftstate> readerState_; // the reader's context

    // The reader's batch being filled and the peer table in force.
    Batch *cur_ = nullptr;
    std::shared_ptr<PeerTable> peers_;
    unsigned idle_ = 0;        // workers waiting for a batch
    bool watching_ = false;    // one of them for the oldest batch to be late
    uint64_t submitted_ = 0;   // batches handed on
    bool readerWaits_ = false; // for free batches
    size_t held_ = 0;          // bytes of the batches handed on and not yet free
    size_t budget_ = 0;        // most bytes held before the reader waits
    // The text printed for the bytes of the batches done; at first as a
    // batch printing all would.
    double outBytes_ = 3 * BATCH_BYTES / 2, recBytes_ = BATCH_BYTES;
    // Whether the reader may go on; once it waits, whether a quarter of the
    // budget is free again (it is woken for that, not for each batch).
    bool Room() const { return !free_.empty() && held_ < budget_; }
    bool Refilled() const { return !free_.empty() && held_ <= budget_ - budget_ / 4; }
    std::shared_ptr<Chunkfetch> fetch_; // the input read ahead, under the lock
    Rawbytes stage_;                    // what CutRecords read and has not cut yet
    Rawbytes carry_;                    // a record begun at the end of a chunk
};

// --- Workers -----------------------------------------------------------------

// Under the lock: the batch that a backup should take, if any: the oldest,
// not done, worked on by one worker that began it long ago (a batch that
// prints everything takes well below BACKUP_AFTER).
Batch *Pipeline::Stalled(Clock::time_point now) const {
    if (order_.empty()) return nullptr;
    Batch *b = order_.front();
    if (b->done >= 0 || b->users != 1 || b->backedUp) return nullptr;
    return now - b->began >= BACKUP_AFTER ? b : nullptr;
}

void Pipeline::WorkerMain(Worker *w) {
    Mrtsiftstate &S = w->state;
    // On cores that other processes keep busy the reader and the writer,
    // which wake often for a little work, would otherwise wait behind the
    // workers they feed: the scheduler is told that workers only compute.
    // Where the policy is refused nothing changes.
    const sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    StartThread(S);
    // Made here rather than with the context: threads that never start
    // leave the memory to the one-thread run that follows. Without it each
    // batch of this worker fails as memory that ran out.
    try {
        S.shortcut = MrtsiftD_NewShortcut();
    } catch (const std::bad_alloc &) {
    }
    S.outStream = &w->sink;
    S.outOps = &batchOps;
    bool ahead = true; // reading ahead may have something to do
    for (;;) {
        Batch *b = nullptr;
        int slot = 0;
        std::shared_ptr<Chunkfetch> fetch;
        {
            std::unique_lock lock(mu_);
            for (;;) {
                const auto now = Clock::now();
                if (!work_.empty()) {
                    b = work_.front();
                    work_.pop_front();
                    b->users = 1;
                    b->began = now;
                    // The writer waits for it: an idle worker watches.
                    if (b == order_.front() && idle_ > 0 && !watching_) workCv_.notify_one();
                    break;
                }
                if (closing_) break;
                // A worker preempted on the oldest batch holds up every
                // other: an idle one does that batch too.
                if ((b = Stalled(now))) {
                    slot = 1;
                    b->users++;
                    b->backedUp = true;
                    break;
                }
                // With no batch to work on, the input is read ahead before
                // sleeping: the reader's copy is shared by the idle.
                if (ahead && fetch_) {
                    fetch = fetch_;
                    break;
                }
                // One of the idle wakes when the oldest batch would be
                // late.
                idle_++;
                const Batch *old = order_.empty() ? nullptr : order_.front();
                if (!watching_ && old && old->users == 1 && old->done < 0 && !old->backedUp) {
                    watching_ = true;
                    workCv_.wait_until(lock, old->began + BACKUP_AFTER);
                    watching_ = false;
                } else {
                    workCv_.wait(lock);
                }
                idle_--;
            }
        }
        if (fetch) {
            ahead = fetch->Ahead();
            continue;
        }
        if (!b) break;
        ahead = true;
        if (slot == 0 && b->seq == stallBatch_) Stall(b);
        Work(w, b, slot);
        bool first = false, release;
        {
            std::lock_guard lock(mu_);
            b->users--;
            // The text counted as what it is. A result that ran out of
            // memory waits for the other worker's, which may not have.
            const Result &r = b->results[slot];
            const size_t out = r.out.size();
            if (b->done < 0 && (r.fault.kind != Fault::NOMEM || b->users == 0)) {
                held_ -= b->held;
                b->held = b->records.size() + out;
                held_ += b->held;
                outBytes_ += double(out);
                recBytes_ += double(b->records.size());
                b->done = slot;
                first = b == order_.front();
            } else {
                b->held += out;
                held_ += out;
            }
            release = b->written && b->users == 0;
        }
        // The writer waits for the oldest batch only.
        if (first) doneCv_.notify_one();
        if (release) Release(b);
    }
    Com_SetDiagSink(nullptr);
}

// The test knob's batch: its first worker waits until another has done it.
// A run that no backup rescues says so, for its test to fail.
void Pipeline::Stall(const Batch *b) {
    std::unique_lock lock(mu_);
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (b->done < 0 && !stopping_) {
        if (Clock::now() >= until) {
            std::fputs("MRTSIFT_STALL_BATCH: no backup\n", stderr);
            return;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        lock.lock();
    }
}

void Pipeline::Work(Worker *w, Batch *b, int slot) {
    Mrtsiftstate &S = w->state;
    Result &r = b->results[slot];
    Com_SetDiagSink(&r.diag);
    S.fault = &r.fault;
    w->sink.result = &r;
    S.fileName = b->fileName;
    S.peers = b->peers ? &b->peers->rec : nullptr;
    S.nerrors = 0;
    try {
        if (!S.shortcut) throw std::bad_alloc();
        const uint8_t *p = b->records.data() + b->from;
        const uint8_t *const end = b->records.data() + b->records.size();
        while (p < end) {
            const size_t n = MRT_HDRSIZ + Ld32be(p + 8);
            Bgp_MrtFromBuf(&S.rec, p, n);
            p += n;
            if (!Mrtsift_DispatchRecord(S)) {
                r.dropsInput = true;
                break;
            }
        }
    } catch (const Abandoned &) {
        // The writer ends the program at this batch; what the worker held is
        // let go so that it can serve the batches before it.
        S.inOutput = false;
        if (S.msg.buf || S.msg.flags) Bgp_ClearMsg(&S.msg);
        Bgp_ClearMrt(&S.rec);
    } catch (const std::bad_alloc &) {
        // Likewise, after the prints this batch holds so far (each whole).
        if (r.fault.kind == Fault::NONE) r.fault = OutOfMemory(b->fileName);
        S.inOutput = false;
        if (S.msg.buf || S.msg.flags) Bgp_ClearMsg(&S.msg);
        Bgp_ClearMrt(&S.rec);
    }
    S.drop = MrtsiftDrop::NONE;
    r.errors = S.nerrors;
    r.addPathGuesses = S.addPathGuesses;
    S.addPathGuesses = 0;
    S.peers = nullptr;
}

// A batch written and left by every worker is free again.
void Pipeline::Release(Batch *b) {
    const size_t held = b->held;
    b->Reset();
    bool wake;
    {
        std::lock_guard lock(mu_);
        free_.push_back(b);
        held_ -= held;
        wake = readerWaits_ && Refilled();
    }
    if (wake) freeCv_.notify_one();
}

// --- Reader ------------------------------------------------------------------

Batch *Pipeline::NewBatch(int input) {
    Batch *b;
    {
        std::unique_lock lock(mu_);
        if (!Room()) {
            readerWaits_ = true;
            // The oldest batch may be late: an idle worker watches it.
            if (idle_ > 0 && !watching_) workCv_.notify_one();
            freeCv_.wait(lock, [&] { return Refilled() || stopping_; });
            readerWaits_ = false;
        }
        if (stopping_) throw Abandoned{};
        b = free_.back();
        free_.pop_back();
    }
    b->input = input;
    b->fileName = names_[input];
    b->peers = peers_;
    Com_SetDiagSink(&b->readDiag);
    readerState_->fault = &b->readFault;
    return b;
}

void Pipeline::Submit(Batch *b) {
    Mrtsiftstate &S = *readerState_;
    b->readErrors = S.nerrors;
    S.nerrors = 0;
    bool wake;
    {
        std::lock_guard lock(mu_);
        b->seq = ++submitted_;
        // Its text is counted before it is printed, as much as the records
        // so far printed for their bytes.
        b->held = b->records.size() + size_t(double(b->records.size()) * outBytes_ / recBytes_);
        held_ += b->held;
        order_.push_back(b);
        work_.push_back(b);
        // A batch that a busy worker takes next wakes nobody: a sleeping
        // worker is woken when none is busy or work piles up, so that as
        // many run as the input feeds (waking more would only take cores
        // from a decompressor that cannot keep up).
        const unsigned busy = jobs_ - idle_;
        wake = idle_ > 0 && (busy == 0 || work_.size() > 1);
    }
    if (wake) workCv_.notify_one();
}

// Takes the table in `rec` as the one in force from the next record on.
void Pipeline::TakePeerTable(const uint8_t *rec, size_t n, bool *cut) {
    const Mrtsiftstate &S = *readerState_;
    auto table = std::make_shared<PeerTable>();
    if (Bgp_MrtFromBuf(&table->rec, rec, n) != 0 || S.drop != MrtsiftDrop::NONE) return;
    peers_ = std::move(table);
    // Later records see the new table; earlier ones the old.
    if (cur_->nrecords == 0)
        cur_->peers = peers_;
    else
        *cut = true;
}

// After a record (or a fault) of the reader: whether the input goes on,
// and the batch handed on when it must end here.
bool Pipeline::EndRecord(int i, bool cut) {
    Mrtsiftstate &S = *readerState_;
    // What the reader reported follows the records before it.
    if (S.drop != MrtsiftDrop::NONE) cut = true;
    const bool dropped = S.drop == MrtsiftDrop::FILE;
    S.drop = MrtsiftDrop::NONE;
    if (dropped || hiddenInput_.load(std::memory_order_relaxed) == i || Sys_StopSignal())
        return false;
    if (cut) {
        Submit(cur_);
        cur_ = NewBatch(i);
    }
    return true;
}

// The record loop of the one-thread run, where dispatching a record is
// putting it into a batch.
void Pipeline::ReadRecords(int i, void *streamp, const StmOps *ops) {
    Mrtsiftstate &S = *readerState_;
    for (;;) {
        const int end = Bgp_ReadMrt(&S.rec, streamp, ops);
        bool cut = false;
        if (S.drop == MrtsiftDrop::NONE) {
            if (end != 0) break;
            if (S.rec.lengthFixed) cur_->shortEtRecords++;
            const uint8_t *rec = S.rec.buf;
            const size_t n = MRT_HDRSIZ + Ld32be(rec + 8);
            if (IsPeerIndexTable(rec)) {
                TakePeerTable(rec, n, &cut);
            } else {
                cur_->records.insert(cur_->records.end(), rec, rec + n);
                cut = ++cur_->nrecords >= batchRecords_ || cur_->records.size() >= BATCH_BYTES;
            }
        }
        Bgp_ClearMrt(&S.rec);
        if (!EndRecord(i, cut)) break;
    }
}

// What the stage held past its last whole record, then what the stream
// said after it (or the stream itself): the record loop goes on from there
// as if it had read the stream all along.
struct Replay {
    const uint8_t *p;
    size_t n;
    bool ended; // `last` is what the stream answered after the bytes
    int64_t last;
    void *streamp;
    const StmOps *ops;
    Stmrdbuf *seen; // the input's buffered reader, whose position follows
};

int64_t ReplayRead(void *streamp, void *buf, size_t n) {
    auto *r = static_cast<Replay *>(streamp);
    int64_t got;
    if (r->n > 0) {
        const size_t k = n < r->n ? n : r->n;
        std::memcpy(buf, r->p, k);
        r->p += k;
        r->n -= k;
        got = int64_t(k);
    } else {
        got = r->ended ? r->last : r->ops->Read(r->streamp, buf, n);
    }
    // The position the record loop has read to, as fault reports tell it.
    if (got > 0) r->seen->total += uint64_t(got);
    return got;
}

constexpr StmOps replayOps = {ReplayRead, nullptr, nullptr, nullptr, nullptr, nullptr};

// A plain file read ahead by a Chunkfetch, as a stream: where the record
// loop goes on once the cutting has handed it the rest.
struct Fetched {
    Chunkfetch *fetch;
    Dumpinput *in;
    Rawbytes buf; // the chunk being read, its bytes at [pos, len)
    size_t pos = 0, len = 0;
    int64_t last = 1; // what the fetch answered last, once it ended (0) or failed (-1)
};

// Takes the next chunk into `buf`, its bytes counted as the input's as
// reading them would count them, a failure as the input's failure.
int64_t TakeChunk(Chunkfetch &fetch, Dumpinput *in, Rawbytes &buf, Chunkscan *scan = nullptr) {
    const int64_t r = fetch.Take(buf, scan);
    if (r > 0) Dumpinput_Delivered(in, uint64_t(r));
    if (r < 0) Dumpinput_ReadFailed(in, fetch.err());
    return r;
}

int64_t FetchedRead(void *streamp, void *buf, size_t n) {
    auto *f = static_cast<Fetched *>(streamp);
    while (f->pos == f->len) {
        if (f->last <= 0) return f->last;
        f->last = TakeChunk(*f->fetch, f->in, f->buf);
        if (f->last <= 0) return f->last;
        f->pos = FETCH_ROOM;
        f->len = FETCH_ROOM + size_t(f->last);
    }
    const size_t k = n < f->len - f->pos ? n : f->len - f->pos;
    std::memcpy(buf, f->buf.data() + f->pos, k);
    f->pos += k;
    return int64_t(k);
}

constexpr StmOps fetchedOps = {FetchedRead, nullptr, nullptr, nullptr, nullptr, nullptr};

// Reads the stream in large pieces (or takes the chunks of `fetch`) and
// cuts the whole records out of them in runs, instead of a copy and a call
// per record. Anything unusual (the end of the stream inside a record, a
// record too short for its type or too long for the stage) hands the rest
// to the record loop, which reports it exactly as the one-thread run.
void Pipeline::CutRecords(int i, Stmrdbuf *rb, Chunkfetch *fetch, Dumpinput *in) {
    Fetched fetched{fetch, in, {}};
    void *const streamp = fetch ? &fetched : rb->streamp;
    const StmOps *const ops = fetch ? &fetchedOps : rb->ops;
    uint64_t read = 0; // bytes read from the stream
    stage_.resize(STAGE_BYTES);
    size_t base = 0; // where the bytes start in the stage
    uint8_t *stage = stage_.data();
    size_t have = 0, pos = 0;
    Chunkscan hint; // of the chunk in the stage, at stage offsets
    Replay rest{};
    for (;;) {
        size_t run = pos; // start of the records not yet in the batch
        auto flushRun = [&] {
            cur_->records.insert(cur_->records.end(), stage + run, stage + pos);
            run = pos;
        };
        bool unusual = false;
        while (have - pos >= MRT_HDRSIZ) {
            // A run of ordinary records, walked with the batch's limits at
            // hand; it stops before anything else.
            const size_t left = batchRecords_ - cur_->nrecords;
            const size_t filled = cur_->records.size();
            const size_t full = run + (filled < BATCH_BYTES ? BATCH_BYTES - filled : 0);
            size_t p = pos, k = 0;
            while (have - p >= MRT_HDRSIZ) {
                // Where the thread that read the chunk walked already, its
                // walk is taken when it stays within the batch's limits.
                if (p == hint.from && hint.count < left - k && hint.to < full) {
                    p = hint.to;
                    k += hint.count;
                    hint.from = SIZE_MAX;
                    continue;
                }
                const size_t n = OrdinaryRecord(stage + p, have - p);
                if (n == 0) break;
                p += n;
                if (++k >= left || p >= full) break;
            }
            cur_->nrecords += k;
            pos = p;
            if (k >= left || (k > 0 && p >= full)) {
                flushRun();
                if (!EndRecord(i, true)) return;
                continue;
            }
            if (have - pos < MRT_HDRSIZ) break;
            // The record that stopped the run.
            const uint8_t *rec = stage + pos;
            const size_t len = Ld32be(rec + 8);
            if ((len < 4 && Bgp_IsMrtEtType(Ld16be(rec + 4))) || len > STAGE_BYTES - MRT_HDRSIZ) {
                unusual = true;
                break;
            }
            if (have - pos - MRT_HDRSIZ < len) break;
            // A record longer than it says: the record loop reads it whole.
            if (Ld16be(rec + 4) == MRT_BGP4MP_ET && Bgp_MrtUncountedBytes(rec) != 0) {
                unusual = true;
                break;
            }
            const size_t n = MRT_HDRSIZ + len;
            if (IsPeerIndexTable(rec)) {
                flushRun();
                bool cut = false;
                TakePeerTable(rec, n, &cut);
                pos += n;
                run = pos;
                if (!EndRecord(i, cut)) return;
                continue;
            }
            pos += n;
            if (++cur_->nrecords >= batchRecords_ ||
                cur_->records.size() + (pos - run) >= BATCH_BYTES) {
                flushRun();
                if (!EndRecord(i, true)) return;
            }
        }
        if (run == 0 && pos > 0 && cur_->records.empty()) {
            // The batch is all of what was read: it takes the stage as it
            // is, and its old buffer becomes the stage. The buffer is sized
            // before the swap, so that memory running out leaves the batch
            // without the partial record after its last.
            cur_->records.resize(STAGE_BYTES);
            cur_->records.swap(stage_);
            cur_->from = base;
            stage = stage_.data();
            std::memcpy(stage, cur_->records.data() + base + pos, have - pos);
            cur_->records.resize(base + pos);
            base = 0;
            have -= pos;
            pos = run = 0;
            hint.from = SIZE_MAX; // its offsets were the old stage's
            if (!EndRecord(i, true)) return;
        }
        flushRun();
        if (hiddenInput_.load(std::memory_order_relaxed) == i) return;
        // What one read brought is a batch: a stream that has no more for
        // now (a pipe fed slowly) is not waited for with records in hand.
        if (cur_->nrecords > 0 && !EndRecord(i, true)) return;
        if (unusual) {
            rest = Replay{stage + pos, have - pos, false, 0, streamp, ops, rb};
            break;
        }
        if (fetch) {
            // The record begun here goes before the next chunk's bytes.
            carry_.assign(stage + pos, stage + have);
            const int64_t r = TakeChunk(*fetch, in, stage_, &hint);
            if (r <= 0) {
                if (r == 0 && carry_.empty()) return;
                rest = Replay{carry_.data(), carry_.size(), true, r, nullptr, nullptr, rb};
                break;
            }
            const size_t tail = carry_.size();
            if (tail <= FETCH_ROOM) {
                base = FETCH_ROOM - tail;
            } else {
                // A long record begun: the chunk goes after it instead.
                carry_.resize(tail + size_t(r));
                std::memcpy(carry_.data() + tail, stage_.data() + FETCH_ROOM, size_t(r));
                stage_.swap(carry_);
                base = 0;
            }
            stage = stage_.data() + base;
            if (base > 0 && tail > 0) std::memcpy(stage, carry_.data(), tail);
            have = tail + size_t(r);
            pos = 0;
            read += uint64_t(r);
            if (hint.from != SIZE_MAX) {
                hint.from += tail;
                hint.to += tail;
            }
            continue;
        }
        std::memmove(stage, stage + pos, have - pos);
        have -= pos;
        pos = 0;
        const int64_t r = ops->Read(streamp, stage + have, STAGE_BYTES - have);
        if (r > 0) {
            have += size_t(r);
            read += uint64_t(r);
            continue;
        }
        if (r == 0 && have == 0) return;
        rest = Replay{stage, have, true, r, nullptr, nullptr, rb};
        break;
    }
    // The buffered reader is never read from here: it only tells where the
    // record loop starts.
    rb->avail = rb->pos = 0;
    rb->total = read - rest.n;
    ReadRecords(i, &rest, &replayOps);
}

void Pipeline::ReadInput(int i) {
    Mrtsiftstate &S = *readerState_;
    cur_ = NewBatch(i);
    S.fileName = names_[i];
    Dumpinput in;
    char why[256];
    if (Dumpinput_Open(paths_ ? paths_[i] : names_[i], &S.inBuf, &in, why, sizeof(why)) != 0) {
        Mrtsift_DropFile(S, "%s", why);
        S.drop = MrtsiftDrop::NONE;
        cur_->endsInput = true;
        Submit(cur_);
        return;
    }
    // The input as the fault reports of the record loop look at it.
    S.inStream = in.streamp;
    S.inOps = in.ops;
    // Left early (the writer stopped the run): the input is closed all the
    // same, with the threads that decode it.
    struct Closer {
        Dumpinput *in;
        ~Closer() {
            if (in) Dumpinput_Close(in);
        }
    } closer{&in};
    // The stream under the buffered reader, which is taken from directly.
    int fd;
    uint64_t offset, size;
    // Read ahead by idle workers, a ring of chunks beyond the one cut;
    // stopped before the input closes, whatever ends it.
    struct Ahead {
        Pipeline *p;
        std::shared_ptr<Chunkfetch> fetch;
        void Stop() {
            if (!fetch) return;
            {
                std::lock_guard lock(p->mu_);
                p->fetch_.reset();
            }
            fetch->Stop();
            fetch.reset();
        }
        ~Ahead() { Stop(); }
    } ahead{this, nullptr};
    if (Dumpinput_PlainFile(&in, &fd, &offset, &size) && size >= fetchMinBytes_) {
        if (fetchPause_) std::this_thread::sleep_for(std::chrono::milliseconds(fetchPause_));
        ahead.fetch = std::make_shared<Chunkfetch>(fd, offset, fetchChunk_, FETCH_ROOM, jobs_ + 2,
                                                   batchRecords_ == SIZE_MAX ? ScanChunk : nullptr);
        std::lock_guard lock(mu_);
        fetch_ = ahead.fetch;
    }
    if (in.ops == Stm_RdBufOps || in.ops == Stm_NcRdBufOps) {
        auto *rb = static_cast<Stmrdbuf *>(in.streamp);
        CutRecords(i, rb, ahead.fetch.get(), &in);
    } else {
        ReadRecords(i, in.streamp, in.ops);
    }
    ahead.Stop();
    closer.in = nullptr;
    Dumpinput_Close(&in);
    S.inStream = nullptr;
    S.inOps = nullptr;
    S.fileName = nullptr;
    peers_.reset();
    cur_->endsInput = true;
    Submit(cur_);
    cur_ = nullptr;
}

void Pipeline::ReaderMain() {
    StartThread(*readerState_);
    try {
        for (int i = 0; i < nnames_ && !Sys_StopSignal(); i++) ReadInput(i);
    } catch (const Abandoned &) {
        // The writer ends the program at this batch: nothing more is read.
        // When it has stopped already, nobody waits for the batch.
        bool stopped;
        {
            std::lock_guard lock(mu_);
            stopped = stopping_;
        }
        if (!stopped) {
            cur_->endsInput = true;
            Submit(cur_);
        }
    } catch (const std::bad_alloc &) {
        // The same after the records of the batch at hand, when it can still
        // be handed on; else after the batches before it.
        const char *name = cur_ ? cur_->fileName : nullptr;
        try {
            if (!cur_) throw std::bad_alloc();
            cur_->readFault = OutOfMemory(name);
            cur_->endsInput = true;
            Submit(cur_);
        } catch (const std::bad_alloc &) {
            std::lock_guard lock(mu_);
            readerFault_ = OutOfMemory(name);
        }
    }
    Com_SetDiagSink(nullptr);
    {
        std::lock_guard lock(mu_);
        readerDone_ = true;
    }
    doneCv_.notify_one();
}

// --- Writer --------------------------------------------------------------------

void Pipeline::End(const Fault &f) {
    Mrtsift_FlushOutput();
    if (f.kind == Fault::NOMEM) Report(f.file, "ERROR: ", "%s", "Memory allocation failure");
    if (f.kind == Fault::SYSQUIT) {
        // The system layer's own end on this thread, as the one-thread run
        // would have met it.
        _Sys_SetErrStat(f.code, f.reason, f.file, f.func, f.line, 0);
    }
    // A library's run unwinds, and Run() stops the other threads.
    if (!Mrtsift_EndsProcess()) Mrtsift_End();
    // The other threads are still at work: no exit handlers may run under
    // them.
    std::_Exit(1);
}

// Writes prints [from, to) of `b`, which start at `out`; returns where the
// next one starts.
const char *WritePrints(const Result *b, const char *out, size_t from, size_t to) {
    return Mrtsift_WritePrints(out, b->prints.data() + from, to - from);
}

void Pipeline::Sequence() {
    bool hiding = false; // a worker dropped the rest of the current input
    uint32_t addPathGuesses = 0, shortEtRecords = 0; // of the current input
    for (;;) {
        Batch *b;
        const Result *r;
        {
            std::unique_lock lock(mu_);
            // An idle worker watches the batch waited for, to back it up
            // when it is late.
            if (!order_.empty() && !watching_ && idle_ > 0) {
                const Batch *f = order_.front();
                if (f->done < 0 && f->users == 1 && !f->backedUp) workCv_.notify_one();
            }
            doneCv_.wait(lock, [&] {
                return (!order_.empty() && order_.front()->done >= 0) ||
                       (order_.empty() && readerDone_);
            });
            if (order_.empty()) break;
            b = order_.front();
            order_.pop_front();
            r = &b->results[b->done];
        }
        writing_ = b->fileName;
        Mrtsift_CheckCancel();
        if (!hiding) {
            // Prints and diagnostics as they came, through the output path
            // of the one-thread run: on a terminal, or with both outputs in
            // one file, the lines are where that run puts them.
            const char *out = r->out.data();
            size_t print = 0, diag = 0;
            for (const auto &[before, end] : r->diagAt) {
                out = WritePrints(r, out, print, before);
                print = before;
                Com_PutDiagLines(r->diag.data() + diag, end - diag);
                diag = end;
            }
            WritePrints(r, out, print, r->prints.size());
            // The one-thread run writes out what it holds before a fatal
            // diagnostic.
            if (r->fault.kind != Fault::NONE) Mrtsift_FlushOutput();
            Com_PutDiagLines(r->diag.data() + diag, r->diag.size() - diag);
            main_.nerrors += r->errors;
            addPathGuesses += r->addPathGuesses;
            shortEtRecords += b->shortEtRecords;
            if (r->fault.kind != Fault::NONE) End(r->fault);
            if (r->dropsInput) {
                hiding = true;
                hiddenInput_.store(b->input, std::memory_order_relaxed);
            } else {
                if (b->readFault.kind != Fault::NONE) Mrtsift_FlushOutput();
                Com_PutDiagLines(b->readDiag.data(), b->readDiag.size());
                main_.nerrors += b->readErrors;
                if (b->readFault.kind != Fault::NONE) End(b->readFault);
            }
        }
        if (b->endsInput) {
            Mrtsift_ReportLeniency(b->fileName, addPathGuesses, shortEtRecords);
            addPathGuesses = shortEtRecords = 0;
            Mrtsift_FlushOutput();
            hiding = false;
        }
        // A worker still at it (the slower of two) frees it when done.
        bool mine;
        {
            std::lock_guard lock(mu_);
            b->written = true;
            mine = b->users == 0;
        }
        if (mine) Release(b);
    }
    // The reader's fault that no batch could carry follows them all.
    Fault f;
    {
        std::lock_guard lock(mu_);
        f = readerFault_;
    }
    if (f.kind != Fault::NONE) End(f);
}

// After the writer left early: the reader leaves at its next batch, the
// workers once their batch at hand is done.
void Pipeline::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        work_.clear();
    }
    freeCv_.notify_all();
}

void Pipeline::StopWorkers() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    workCv_.notify_all();
    for (auto &w : workers_)
        if (w->thread.joinable()) w->thread.join();
}

bool Pipeline::Run() {
    // Every thread's context is built here from the settings; only the
    // workers filter.
    const Mrtsiftconf &conf = main_.conf;
    const char *why = nullptr;
    try {
        for (unsigned i = 0; i < jobs_; i++) {
            auto w = std::make_unique<Worker>(conf);
            if (!Mrtsift_CloneFilter(w->state)) return false; // reported as a memory fault
            workers_.push_back(std::move(w));
        }
        readerArena_ = std::make_unique<BgpbufStorage<ARENA_SIZE>>();
        readerState_ = std::make_unique<Mrtsiftstate>(conf, readerArena_->get());
        if (!Sys_RoomForThreads(jobs_ + 1))
            throw std::system_error(EAGAIN, std::generic_category());
        for (auto &w : workers_) w->thread = std::thread(&Pipeline::WorkerMain, this, w.get());
        reader_ = std::thread(&Pipeline::ReaderMain, this);
    } catch (const std::system_error &e) {
        why = std::strerror(e.code().value());
    } catch (const std::bad_alloc &) {
        why = "Memory allocation failure";
    }
    if (why) {
        // Nothing has been read: the run on one thread loses nothing.
        Report(nullptr, "WARNING: ", "Can't start a thread (%s): going on with one", why);
        StopWorkers();
        return false;
    }
    try {
        try {
            Sequence();
        } catch (const std::bad_alloc &) {
            End(OutOfMemory(writing_));
        }
    } catch (...) {
        // A library's run unwinding (a fatal fault, a cancel, a failing
        // output): no thread outlives it.
        Stop();
        reader_.join();
        StopWorkers();
        throw;
    }
    reader_.join();
    StopWorkers();
    return true;
}

} // namespace

bool MrtsiftP_Run(Mrtsiftstate &main, char **names, int nnames, unsigned jobs, char **paths) {
    Pipeline p(main, names, paths, nnames, jobs);
    return p.Run();
}

void MrtsiftP_Abandon(Mrtsiftstate &S) {
    if (S.fault->kind == Fault::NONE) S.fault->kind = Fault::EXIT;
    throw Abandoned{};
}
