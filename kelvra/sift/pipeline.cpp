#include "kelvra/sift/pipeline.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kelvra/base/endian.h"
#include "kelvra/base/mem.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/sift/context.h"
#include "kelvra/sys/addrspace.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/filemap.h"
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
// A plain file at least this large is mapped rather than read: its batches
// are cut out of the page cache without a copy. The pages are faulted in
// this much at a time, ahead of the cutting.
constexpr uint64_t MAP_MIN_BYTES = 4 * BATCH_BYTES;
constexpr size_t MAP_WINDOW = 8 * BATCH_BYTES;

// Test knob, read once: MRTSIFT_BATCH_RECORDS=N also ends a batch after N
// records, so that small inputs cross every kind of batch boundary.
size_t BatchRecords() {
    const char *v = std::getenv("MRTSIFT_BATCH_RECORDS");
    if (!v || !*v) return SIZE_MAX;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? size_t(n) : SIZE_MAX;
}

// Test knob, read once: MRTSIFT_MAP_BYTES=N maps plain files of N bytes
// or more, so that small inputs take the mapped way too.
uint64_t MapMinBytes() {
    const char *v = std::getenv("MRTSIFT_MAP_BYTES");
    if (!v || !*v) return MAP_MIN_BYTES;
    return std::strtoull(v, nullptr, 10);
}

// Bytes that a resize leaves as they are: the reader's buffers are read
// into, never need zeroing.
template <class T> struct NoInitAllocator : std::allocator<T> {
    template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <class U, class... A> void construct(U *p, A &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
    }
};
using Rawbytes = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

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

struct Batch {
    // From the reader.
    int input = 0;
    const char *fileName = nullptr;
    Rawbytes records; // whole MRT records, back to back
    size_t nrecords = 0;
    // Or the records lie in the input's mapping: `len` bytes from `mapped`.
    std::shared_ptr<Filemap> map;
    const uint8_t *mapped = nullptr;
    size_t len = 0;
    std::shared_ptr<PeerTable> peers; // in force at the first record
    std::string readDiag;             // reported by the reader after the records
    int readErrors = 0;
    Fault readFault;
    bool endsInput = false;
    // From the worker: its prints back to back, the size of each, and where
    // diagnostics came between them (the print before which they came, and
    // the end of the diagnostics then).
    std::string out;
    std::vector<uint32_t> prints;
    std::vector<std::pair<size_t, size_t>> diagAt;
    std::string diag;
    int errors = 0;
    uint32_t addPathGuesses = 0;
    uint32_t shortEtRecords = 0; // from the reader
    Fault fault;
    bool dropsInput = false;
    bool done = false; // under the pipeline's lock

    void Reset() {
        records.clear();
        nrecords = 0;
        // Batches are let go in input order: what lies before the end of
        // this one is done with.
        if (map) map->ReleaseTo(size_t(mapped + len - map->data()));
        map.reset();
        mapped = nullptr;
        len = 0;
        peers.reset();
        readDiag.clear();
        readErrors = 0;
        readFault = Fault{};
        endsInput = false;
        out.clear();
        prints.clear();
        diagAt.clear();
        diag.clear();
        errors = 0;
        addPathGuesses = 0;
        shortEtRecords = 0;
        fault = Fault{};
        dropsInput = false;
        done = false;
    }
};

// Where a worker prints: the batch at hand.
struct Batchsink {
    const Mrtsiftstate *state;
    Batch *batch;
};

// What a worker prints goes to its batch, unless a drop is pending (the
// gate of the one-thread output).
int64_t BatchWrite(void *streamp, const void *buf, size_t n) {
    const auto *sink = static_cast<const Batchsink *>(streamp);
    if (Mrtsift_Dropping(*sink->state)) return int64_t(n);
    Batch *b = sink->batch;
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

class Pipeline {
public:
    // `main` is the context of the calling thread, which writes: it counts
    // the errors of the run.
    Pipeline(Mrtsiftstate &main, char **names, char **paths, int nnames, unsigned jobs)
        : main_(main), names_(names), paths_(paths), nnames_(nnames), jobs_(jobs),
          batchRecords_(BatchRecords()), mapMinBytes_(MapMinBytes()) {
        // Enough to keep every worker busy while the writer waits for the
        // oldest batch; past 32 workers the memory is not worth it.
        batches_.resize(2 * size_t(jobs < 32 ? jobs : 32) + 2);
        for (auto &b : batches_) free_.push_back(&b);
    }

    bool Run();

private:
    // A worker's own: its context, built from the run's settings, and where
    // it prints.
    struct Worker {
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
    void Work(Worker *w, Batch *b);
    void ReaderMain();
    void ReadInput(int i);
    void CutRecords(int i, Stmrdbuf *rb);
    void CutMapped(int i, const std::shared_ptr<Filemap> &map, Dumpinput *in);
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
    uint64_t mapMinBytes_;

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
    Rawbytes stage_; // what CutRecords read and has not cut yet
};

// --- Workers -----------------------------------------------------------------

void Pipeline::WorkerMain(Worker *w) {
    Mrtsiftstate &S = w->state;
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
    for (;;) {
        Batch *b;
        {
            std::unique_lock lock(mu_);
            workCv_.wait(lock, [&] { return !work_.empty() || closing_; });
            if (work_.empty()) break;
            b = work_.front();
            work_.pop_front();
        }
        Work(w, b);
        {
            std::lock_guard lock(mu_);
            b->done = true;
        }
        doneCv_.notify_one();
    }
    Com_SetDiagSink(nullptr);
}

void Pipeline::Work(Worker *w, Batch *b) {
    Mrtsiftstate &S = w->state;
    Com_SetDiagSink(&b->diag);
    S.fault = &b->fault;
    w->sink.batch = b;
    S.fileName = b->fileName;
    S.peers = b->peers ? &b->peers->rec : nullptr;
    S.nerrors = 0;
    try {
        if (!S.shortcut) throw std::bad_alloc();
        const uint8_t *p = b->map ? b->mapped : b->records.data();
        const uint8_t *const end = p + (b->map ? b->len : b->records.size());
        while (p < end) {
            const size_t n = MRT_HDRSIZ + Ld32be(p + 8);
            Bgp_MrtFromBuf(&S.rec, p, n);
            p += n;
            if (!Mrtsift_DispatchRecord(S)) {
                b->dropsInput = true;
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
        if (b->fault.kind == Fault::NONE) b->fault = OutOfMemory(b->fileName);
        S.inOutput = false;
        if (S.msg.buf || S.msg.flags) Bgp_ClearMsg(&S.msg);
        Bgp_ClearMrt(&S.rec);
    }
    S.drop = MrtsiftDrop::NONE;
    b->errors = S.nerrors;
    b->addPathGuesses = S.addPathGuesses;
    S.addPathGuesses = 0;
    S.peers = nullptr;
}

// --- Reader ------------------------------------------------------------------

Batch *Pipeline::NewBatch(int input) {
    Batch *b;
    {
        std::unique_lock lock(mu_);
        freeCv_.wait(lock, [&] { return !free_.empty() || stopping_; });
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
    {
        std::lock_guard lock(mu_);
        order_.push_back(b);
        work_.push_back(b);
    }
    workCv_.notify_one();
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

// Reads the stream in large pieces and cuts the whole records out of them
// in runs, instead of a copy and a call per record. Anything unusual (the
// end of the stream inside a record, a record too short for its type or
// too long for the stage) hands the rest to the record loop, which reports
// it exactly as the one-thread run.
void Pipeline::CutRecords(int i, Stmrdbuf *rb) {
    void *const streamp = rb->streamp;
    const StmOps *const ops = rb->ops;
    uint64_t read = 0; // bytes read from the stream
    stage_.resize(STAGE_BYTES);
    uint8_t *stage = stage_.data();
    size_t have = 0, pos = 0;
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
                const uint8_t *rec = stage + p;
                const size_t len = Ld32be(rec + 8);
                if (len < 4 || len > STAGE_BYTES - MRT_HDRSIZ || IsPeerIndexTable(rec)) break;
                if (have - p - MRT_HDRSIZ < len) break;
                if (Ld16be(rec + 4) == MRT_BGP4MP_ET && Bgp_MrtUncountedBytes(rec) != 0) break;
                p += MRT_HDRSIZ + len;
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
            // is, and its old buffer becomes the stage.
            cur_->records.swap(stage_);
            stage_.resize(STAGE_BYTES);
            stage = stage_.data();
            std::memcpy(stage, cur_->records.data() + pos, have - pos);
            cur_->records.resize(pos);
            have -= pos;
            pos = run = 0;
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

// CutRecords over a mapped file: each batch is a stretch of the mapping.
// What is unusual, and the end of the data inside a record, go to the
// record loop as there.
void Pipeline::CutMapped(int i, const std::shared_ptr<Filemap> &map, Dumpinput *in) {
    const uint8_t *const base = map->data();
    size_t size = map->size();
    size_t pos = 0, run = 0, ready = 0;
    // The records [run, pos) join the batch, which they continue.
    auto flushRun = [&] {
        if (pos == run) return;
        if (!cur_->map) {
            cur_->map = map;
            cur_->mapped = base + run;
        }
        cur_->len = size_t(base + pos - cur_->mapped);
        run = pos;
    };
    while (size - pos >= MRT_HDRSIZ) {
        if (pos + MRT_HDRSIZ > ready) {
            ready = map->Populate(ready, pos + MAP_WINDOW);
            if (pos + MRT_HDRSIZ > ready) {
                size = ready; // the file has shrunk: its end is here now
                break;
            }
        }
        const uint8_t *rec = base + pos;
        const size_t len = Ld32be(rec + 8);
        if ((len < 4 && Bgp_IsMrtEtType(Ld16be(rec + 4))) || len > MRT_MAXRECLEN) break;
        const size_t n = MRT_HDRSIZ + len;
        if (size - pos < n) break;
        if (pos + n > ready) {
            ready = map->Populate(ready, std::max(pos + n, pos + MAP_WINDOW));
            if (pos + n > ready) {
                size = ready;
                break;
            }
        }
        // A record longer than it says: the record loop reads it whole.
        if (Ld16be(rec + 4) == MRT_BGP4MP_ET && Bgp_MrtUncountedBytes(rec) != 0) break;
        if (IsPeerIndexTable(rec)) {
            flushRun();
            bool cut = false;
            TakePeerTable(rec, n, &cut);
            pos += n;
            run = pos;
            // A batch is one stretch: a table left out ends it.
            if (cur_->len > 0) cut = true;
            if (!EndRecord(i, cut)) return;
            continue;
        }
        pos += n;
        const size_t start = cur_->map ? size_t(cur_->mapped - base) : run;
        if (++cur_->nrecords >= batchRecords_ || pos - start >= BATCH_BYTES) {
            flushRun();
            if (!EndRecord(i, true)) return;
        }
    }
    flushRun();
    if (hiddenInput_.load(std::memory_order_relaxed) == i) return;
    if (cur_->nrecords > 0 && !EndRecord(i, true)) return;
    size = std::max(pos, map->Populate(pos, size));
    auto *rb = static_cast<Stmrdbuf *>(in->streamp);
    Dumpinput_Delivered(in, size);
    Replay rest{base + pos, size - pos, true, 0, nullptr, nullptr, rb};
    rb->avail = rb->pos = 0;
    rb->total = pos;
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
    std::shared_ptr<Filemap> map;
    if (Dumpinput_PlainFile(&in, &fd, &offset, &size) && size >= mapMinBytes_ && size <= SIZE_MAX) {
        map = std::make_shared<Filemap>(fd, offset, size_t(size));
        if (!map->ok()) map.reset();
    }
    if (map) {
        CutMapped(i, map, &in);
        map.reset();
    } else if (in.ops == Stm_RdBufOps || in.ops == Stm_NcRdBufOps) {
        auto *rb = static_cast<Stmrdbuf *>(in.streamp);
        CutRecords(i, rb);
    } else {
        ReadRecords(i, in.streamp, in.ops);
    }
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
const char *WritePrints(const Batch *b, const char *out, size_t from, size_t to) {
    return Mrtsift_WritePrints(out, b->prints.data() + from, to - from);
}

void Pipeline::Sequence() {
    bool hiding = false; // a worker dropped the rest of the current input
    uint32_t addPathGuesses = 0, shortEtRecords = 0; // of the current input
    for (;;) {
        Batch *b;
        {
            std::unique_lock lock(mu_);
            doneCv_.wait(lock, [&] {
                return (!order_.empty() && order_.front()->done) || (order_.empty() && readerDone_);
            });
            if (order_.empty()) break;
            b = order_.front();
            order_.pop_front();
        }
        writing_ = b->fileName;
        Mrtsift_CheckCancel();
        if (!hiding) {
            // Prints and diagnostics as they came, through the output path
            // of the one-thread run: on a terminal, or with both outputs in
            // one file, the lines are where that run puts them.
            const char *out = b->out.data();
            size_t print = 0, diag = 0;
            for (const auto &[before, end] : b->diagAt) {
                out = WritePrints(b, out, print, before);
                print = before;
                Com_PutDiagLines(b->diag.data() + diag, end - diag);
                diag = end;
            }
            WritePrints(b, out, print, b->prints.size());
            // The one-thread run writes out what it holds before a fatal
            // diagnostic.
            if (b->fault.kind != Fault::NONE) Mrtsift_FlushOutput();
            Com_PutDiagLines(b->diag.data() + diag, b->diag.size() - diag);
            main_.nerrors += b->errors;
            addPathGuesses += b->addPathGuesses;
            shortEtRecords += b->shortEtRecords;
            if (b->fault.kind != Fault::NONE) End(b->fault);
            if (b->dropsInput) {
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
        b->Reset();
        {
            std::lock_guard lock(mu_);
            free_.push_back(b);
        }
        freeCv_.notify_one();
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
