// The AS path matcher of the filter VM.
//
// The expression is compiled (shunting-yard, with an operator stack and a
// stack of fragments) into a Thompson automaton of nodes in the permanent
// region, and matched by simulating every alternative in lock step over the
// effective AS path: one list of threads for the current position and one
// for the next, at most one thread per node in each, so the work per AS
// number is bounded by the number of nodes and nothing ever backtracks.
//
// A thread carries the positions where its whole match and each group
// started and ended. The search is unanchored: until a match is found, a
// fresh thread starts at every position; once one exists no new thread
// starts, so the leftmost match wins, and among those the longest.
//
// Threads carry only as many capture words as the expression has groups.
// Most long paths do not match, and captures only matter when one does:
// so once 16 AS numbers have gone by without a match (in programs of up to
// 64 nodes) the matcher hands over to a sifter that follows just the set
// of nodes the threads occupy, as bits. It works out the closure of each
// queued node once per message and reuses a step that repeats the one
// before (the same set meeting the same AS number, as in prepending). The
// set is exactly where the threads would be until a match is found, so a
// path the sifter rejects is one the matcher rejects; when it sees a
// possible match the matcher runs again from the start, and its order and
// its one-thread-per-node rule alone decide the captures. On that second
// run a step that repeats (same threads, same AS number) is replayed from a
// recipe of where each capture comes from, and a run of one AS number whose
// recipe leads back to itself is taken in whole (see AsReplay).
#include "kelvra/bgp/vm_asmtch.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/endian.h"
#include "kelvra/sys/err.h"

using namespace vmcore;

namespace {

// Operators, numbered by precedence (lowest first).
enum : uint8_t {
    ASOP_BOTTOM,
    ASOP_EOI,
    ASOP_GRPCLOSE,
    ASOP_GRPOPEN,
    ASOP_ALT,
    ASOP_CAT,
    ASOP_STAR,
    ASOP_PLUS,
    ASOP_QUEST,
};

constexpr unsigned ASMTCH_STACKSIZ = 32;
constexpr unsigned ASMTCH_NODES_PER_TOKEN = 6;

class AsCompiler {
public:
    AsCompiler(Asmatchnode *nodes, size_t cap) : nodes_(nodes), cap_(cap) {
        ops_[nops_++] = {ASOP_BOTTOM, 0};
    }

    // The program's first node, or null when the expression is malformed.
    Asmatchnode *compile(const uint64_t *tokens, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (!token(tokens[i])) return nullptr;
        if (!reduce(ASOP_EOI) || top().op == ASOP_GRPOPEN || depth_ != 0) return nullptr;
        if (operand_ && !pushOp(ASOP_CAT)) return nullptr;
        if (!pushNode(ASMTCH_NODE_MATCH) || !reduce(ASOP_EOI) || nfrags_ != 1) return nullptr;
        removePasses();
        return layOut(frags_[0].first);
    }

    // Nodes the program keeps.
    size_t used() const { return used_; }

private:
    struct Op {
        uint8_t op;
        uint8_t group;
    };
    struct Frag {
        Asmatchnode *first = nullptr, *last = nullptr; // last->next still open
    };

    const Op &top() const { return ops_[nops_ - 1]; }

    Asmatchnode *newNode(uint32_t kind) {
        if (used_ == cap_) return nullptr;
        Asmatchnode *node = &nodes_[used_++];
        *node = Asmatchnode{};
        node->kind = kind;
        return node;
    }

    bool pushFrag(Asmatchnode *first, Asmatchnode *last) {
        if (nfrags_ == ASMTCH_STACKSIZ) return false;
        frags_[nfrags_++] = {first, last};
        return true;
    }

    bool pushNode(uint32_t kind) {
        Asmatchnode *node = newNode(kind);
        return node && pushFrag(node, node);
    }

    bool popFrag(Frag *f) {
        if (nfrags_ == 0) return false;
        *f = frags_[--nfrags_];
        return true;
    }

    bool apply(const Op &op) {
        Frag a, b;
        if (op.op == ASOP_CAT || op.op == ASOP_ALT) {
            if (!popFrag(&b)) return false;
        }
        if (!popFrag(&a)) return false;

        switch (op.op) {
        case ASOP_CAT:
            a.last->next = b.first;
            return pushFrag(a.first, b.last);
        case ASOP_STAR:
        case ASOP_PLUS: {
            Asmatchnode *split = newNode(ASMTCH_NODE_SPLIT);
            if (!split) return false;
            split->alt = a.first;
            a.last->next = split;
            return pushFrag(op.op == ASOP_STAR ? split : a.first, split);
        }
        case ASOP_QUEST: {
            Asmatchnode *split = newNode(ASMTCH_NODE_SPLIT);
            Asmatchnode *pass = newNode(ASMTCH_NODE_PASS);
            if (!split || !pass) return false;
            split->alt = a.first;
            split->next = pass;
            a.last->next = pass;
            return pushFrag(split, pass);
        }
        case ASOP_ALT: {
            Asmatchnode *pass = newNode(ASMTCH_NODE_PASS);
            Asmatchnode *split = newNode(ASMTCH_NODE_SPLIT);
            if (!split || !pass) return false;
            a.last->next = pass;
            b.last->next = pass;
            split->next = b.first;
            split->alt = a.first;
            return pushFrag(split, pass);
        }
        case ASOP_GRPOPEN: {
            Asmatchnode *start = newNode(ASMTCH_NODE_GRPSTART);
            Asmatchnode *end = newNode(ASMTCH_NODE_GRPEND);
            if (!start || !end) return false;
            start->group = op.group;
            end->group = op.group;
            start->next = a.first;
            a.last->next = end;
            return pushFrag(start, end);
        }
        default:
            return false;
        }
    }

    // Applies every stacked operator of precedence `prec` or higher, down to
    // (not including) the nearest group open.
    bool reduce(uint8_t prec) {
        while (top().op != ASOP_BOTTOM && top().op != ASOP_GRPOPEN && top().op >= prec)
            if (!apply(ops_[--nops_])) return false;
        return true;
    }

    bool pushOp(uint8_t op, uint8_t group = 0) {
        if (op != ASOP_GRPOPEN && !reduce(op)) return false;
        if (nops_ == ASMTCH_STACKSIZ) return false;
        ops_[nops_++] = {op, group};
        return true;
    }

    bool token(uint64_t tok) {
        const uint32_t code = uint32_t(tok >> 32);
        const bool isOp = uint32_t(tok) == 0 && code >= 1 && code <= 9;
        if (!isOp) {
            if (operand_ && !pushOp(ASOP_CAT)) return false;
            const bool negated = (tok & BGP_ASMTCH_NOT) != 0;
            Asmatchnode *node = newNode(negated ? ASMTCH_NODE_NOTASN : ASMTCH_NODE_ASN);
            if (!node) return false;
            node->asn = Ntoh32(Bgp_AsnNumber(tok & ~BGP_ASMTCH_NOT));
            operand_ = true;
            return pushFrag(node, node);
        }
        switch (tok) {
        case BGP_ASMTCH_START:
        case BGP_ASMTCH_END:
        case BGP_ASMTCH_ANY: {
            if (operand_ && !pushOp(ASOP_CAT)) return false;
            operand_ = true;
            return pushNode(tok == BGP_ASMTCH_START ? ASMTCH_NODE_START
                            : tok == BGP_ASMTCH_END ? ASMTCH_NODE_END
                                                    : ASMTCH_NODE_ANY);
        }
        case BGP_ASMTCH_STAR:
            operand_ = true;
            return pushOp(ASOP_STAR);
        case BGP_ASMTCH_PLUS:
            operand_ = true;
            return pushOp(ASOP_PLUS);
        case BGP_ASMTCH_QUEST:
            operand_ = true;
            return pushOp(ASOP_QUEST);
        case BGP_ASMTCH_NEWGRP:
            if (++ngroups_ >= BGP_ASMTCH_MAXGROUPS) return false;
            depth_++;
            if (operand_ && !pushOp(ASOP_CAT)) return false;
            operand_ = false;
            return pushOp(ASOP_GRPOPEN, uint8_t(ngroups_));
        case BGP_ASMTCH_ALT:
            operand_ = false;
            return pushOp(ASOP_ALT);
        case BGP_ASMTCH_ENDGRP:
            if (depth_ == 0) return false;
            depth_--;
            if (!reduce(ASOP_GRPCLOSE) || top().op != ASOP_GRPOPEN) return false;
            operand_ = true;
            return apply(ops_[--nops_]);
        default:
            return false;
        }
    }

    // Pass nodes only join paths while building; skip them for good.
    void removePasses() {
        auto skip = [](Asmatchnode *n) {
            while (n && n->kind == ASMTCH_NODE_PASS) n = n->next;
            return n;
        };
        for (size_t i = 0; i < used_; i++) {
            Asmatchnode *node = &nodes_[i];
            node->next = skip(node->next);
            if (node->kind == ASMTCH_NODE_SPLIT) node->alt = skip(node->alt);
        }
    }

    // Drops the pass nodes and brings the first node to the front, so that
    // the program is one array of `used_` nodes and a node's index in it is
    // its distance from the first. The node count lives in the first node.
    Asmatchnode *layOut(Asmatchnode *first) {
        constexpr uint16_t DROPPED = 0xFFFF;
        if (used_ >= DROPPED) {
            first->ngroups = uint16_t(ngroups_);
            return first; // too many to count: the matcher does without
        }
        // The new index of every node, kept in nnodes meanwhile.
        uint16_t kept = 1;
        for (size_t i = 0; i < used_; i++) {
            Asmatchnode &node = nodes_[i];
            node.nnodes = node.kind == ASMTCH_NODE_PASS ? DROPPED : &node == first ? 0 : kept++;
        }
        auto moved = [this](Asmatchnode *n) { return n ? &nodes_[n->nnodes] : nullptr; };
        for (size_t i = 0; i < used_; i++) {
            Asmatchnode &node = nodes_[i];
            if (node.nnodes == DROPPED) continue;
            node.next = moved(node.next);
            if (node.kind == ASMTCH_NODE_SPLIT) node.alt = moved(node.alt);
        }
        // Every swap puts one node where it belongs.
        for (size_t i = 0; i < used_; i++)
            while (nodes_[i].nnodes != DROPPED && nodes_[i].nnodes != i)
                std::swap(nodes_[i], nodes_[nodes_[i].nnodes]);

        used_ = kept;
        for (size_t i = 0; i < used_; i++) nodes_[i].nnodes = 0;
        nodes_[0].nnodes = kept;
        nodes_[0].ngroups = uint16_t(ngroups_);
        return &nodes_[0];
    }

    Asmatchnode *nodes_;
    size_t cap_;
    size_t used_ = 0;
    Op ops_[ASMTCH_STACKSIZ];
    unsigned nops_ = 0;
    Frag frags_[ASMTCH_STACKSIZ];
    unsigned nfrags_ = 0;
    unsigned ngroups_ = 0;
    unsigned depth_ = 0;
    bool operand_ = false; // the previous item ended an operand
};

constexpr uint16_t NOPOS = 0xFFFF;

// --- Sifting: which nodes are alive, without captures ---------------------

constexpr unsigned SIFT_MAXNODES = 64;

constexpr uint64_t Bit(size_t i) {
    return uint64_t(1) << i;
}

// What the threads queued at some nodes reach before consuming: the
// consuming nodes, and whether one of them reaches the match.
struct AsClosure {
    uint64_t consumers;
    bool match;
};

AsClosure Close(const Asmatchnode *prog, uint64_t seeds, bool atStart, bool atEnd) {
    AsClosure c{0, false};
    uint64_t seen = 0;
    while (seeds) {
        const Asmatchnode *node = prog + std::countr_zero(seeds);
        seeds &= seeds - 1;
        while (node) {
            const uint64_t bit = Bit(size_t(node - prog));
            if (seen & bit) break;
            seen |= bit;
            switch (node->kind) {
            case ASMTCH_NODE_SPLIT:
                seeds |= Bit(size_t(node->alt - prog));
                node = node->next;
                break;
            case ASMTCH_NODE_GRPSTART:
            case ASMTCH_NODE_GRPEND:
                node = node->next;
                break;
            case ASMTCH_NODE_START:
                node = atStart ? node->next : nullptr;
                break;
            case ASMTCH_NODE_END:
                node = atEnd ? node->next : nullptr;
                break;
            case ASMTCH_NODE_MATCH:
                c.match = true;
                node = nullptr;
                break;
            case ASMTCH_NODE_ASN:
            case ASMTCH_NODE_NOTASN:
            case ASMTCH_NODE_ANY:
                c.consumers |= bit;
                node = nullptr;
                break;
            default:
                node = nullptr; // not a node of a compiled program
                break;
            }
        }
    }
    return c;
}

// Goes on from the nodes `alive` at the next AS number of `it` (none
// matched yet, the start of the path behind): true when the program
// certainly does not match, false when it may and the matcher must run.
// The nodes alive at a position are the set the matcher's threads occupy
// until it finds a match, so this agrees with it on every path that does
// not match; a program this small never fills the matcher's large lists,
// so no overflow is missed either.
bool SiftRest(const Asmatchnode *prog, Aspathiter *it, uint64_t alive) {
    // Closures between the ends of the path, per queued node, made when
    // first needed; and the last step in the middle of the path, which a
    // run of the same AS number repeats.
    AsClosure memo[SIFT_MAXNODES];
    uint64_t known = 0;
    uint64_t lastAlive = 0, lastNext = 0;
    uint32_t lastNumber = 0;
    bool haveLast = false;

    for (;;) {
        const uint64_t queued = alive | Bit(0); // a fresh thread at the first node
        const Asn asn = Bgp_NextAsPath(it);
        if (asn == ASN_NONE) {
            if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) return false;
            return !Close(prog, queued, false, true).match;
        }
        const uint32_t number = Bgp_AsnNumber(asn);
        if (haveLast && alive == lastAlive && number == lastNumber) {
            alive = lastNext;
            continue;
        }

        uint64_t consumers = 0;
        for (uint64_t q = queued; q; q &= q - 1) {
            const unsigned i = unsigned(std::countr_zero(q));
            if (!(known & Bit(i))) {
                memo[i] = Close(prog, Bit(i), false, false);
                known |= Bit(i);
            }
            if (memo[i].match) return false;
            consumers |= memo[i].consumers;
        }
        uint64_t next = 0;
        for (uint64_t q = consumers; q; q &= q - 1) {
            const Asmatchnode *node = prog + std::countr_zero(q);
            const bool accepts = node->kind == ASMTCH_NODE_ANY ||
                                 (number == Ntoh32(node->asn)) == (node->kind == ASMTCH_NODE_ASN);
            if (accepts) next |= Bit(size_t(node->next - prog));
        }
        lastAlive = alive;
        lastNumber = number;
        lastNext = next;
        haveLast = true;
        alive = next;
    }
}

// --- Matching with captures -------------------------------------------------

// A thread's captures: start and end position of the whole match (slot 0)
// and of each group, in as many 64-bit words as the expression needs, so
// that most threads carry a word or two and move them as such.
constexpr unsigned SLOTS_PER_WORD = 2;
constexpr unsigned CAPS_PER_WORD = 2 * SLOTS_PER_WORD;
constexpr unsigned ASMTCH_MAXWORDS = BGP_ASMTCH_MAXGROUPS / SLOTS_PER_WORD;

void CopyCaps(uint16_t *dst, const uint16_t *src, unsigned words) {
    for (unsigned w = 0; w < words; w++)
        std::memcpy(dst + w * CAPS_PER_WORD, src + w * CAPS_PER_WORD, 8);
}

struct AsThreadList {
    const Asmatchnode **node;
    uint16_t *caps; // `words` words per thread
    unsigned n;
    unsigned cap;
    unsigned words;

    uint16_t *capsOf(unsigned i) const { return caps + i * words * CAPS_PER_WORD; }

    // Keeps one thread per node, preferring the one that started earlier.
    bool add(const Asmatchnode *at, const uint16_t *th) {
        for (unsigned i = 0; i < n; i++) {
            if (node[i] == at) {
                if (th[0] < capsOf(i)[0]) CopyCaps(capsOf(i), th, words);
                return true;
            }
        }
        if (n == cap) return false;
        node[n] = at;
        CopyCaps(capsOf(n), th, words);
        n++;
        return true;
    }
};

// Room for two lists of `cap` threads of up to `words` capture words.
constexpr size_t ListBytes(unsigned cap, unsigned words) {
    return size_t(cap) * (sizeof(Asmatchnode *) + words * 8);
}

struct AsMatchResult {
    bool found;
    unsigned slots;
    alignas(8) uint16_t best[ASMTCH_MAXWORDS * CAPS_PER_WORD];
};

constexpr int ASMTCH_SAWMATCH = 2; // a traced step reached the match node

// One step of the threads in `cur` over the AS number at `pos` into
// `next`. A traced step carries tags in place of captures (see below) and
// gives up at the match node, which compares and keeps real positions.
template <bool Traced>
[[gnu::always_inline]] inline int Step(AsThreadList &cur, AsThreadList &next, uint16_t pos,
                                       uint32_t number, bool atStart, bool atEnd,
                                       AsMatchResult *res) {
    const unsigned slots = res->slots, words = cur.words;
    alignas(8) uint16_t th[ASMTCH_MAXWORDS * CAPS_PER_WORD];
    next.n = 0;
    for (unsigned i = 0; i < cur.n; i++) {
        CopyCaps(th, cur.capsOf(i), words);
        const Asmatchnode *node = cur.node[i];
        while (node) {
            switch (node->kind) {
            case ASMTCH_NODE_SPLIT:
                if (!cur.add(node->alt, th)) return BGP_EVMASMTCHESIZE;
                node = node->next;
                break;
            case ASMTCH_NODE_GRPSTART:
            case ASMTCH_NODE_GRPEND: {
                const unsigned g = node->group % BGP_ASMTCH_MAXGROUPS;
                if (g < slots) {
                    if (node->kind == ASMTCH_NODE_GRPSTART) th[2 * g] = pos;
                    th[2 * g + 1] = node->kind == ASMTCH_NODE_GRPSTART ? NOPOS : pos;
                }
                node = node->next;
                break;
            }
            case ASMTCH_NODE_START:
                node = atStart ? node->next : nullptr;
                break;
            case ASMTCH_NODE_END:
                node = atEnd ? node->next : nullptr;
                break;
            case ASMTCH_NODE_MATCH:
                if constexpr (Traced) return ASMTCH_SAWMATCH;
                th[1] = pos;
                if (!res->found || th[0] < res->best[0] ||
                    (th[0] == res->best[0] && th[1] > res->best[1]))
                    CopyCaps(res->best, th, words);
                res->found = true;
                node = nullptr;
                break;
            default: {
                bool consumes = false;
                switch (node->kind) {
                case ASMTCH_NODE_ASN:
                    consumes = !atEnd && number == Ntoh32(node->asn);
                    break;
                case ASMTCH_NODE_NOTASN:
                    consumes = !atEnd && number != Ntoh32(node->asn);
                    break;
                case ASMTCH_NODE_ANY:
                    consumes = !atEnd;
                    break;
                default:
                    break; // not a node of a compiled program
                }
                if (consumes && !next.add(node->next, th)) return BGP_EVMASMTCHESIZE;
                node = nullptr;
                break;
            }
            }
        }
    }
    return 0;
}

// --- Replaying a step -------------------------------------------------------
//
// In the middle of the path and before any match, what a step does depends
// only on the nodes of the threads in order, the AS number, and how the
// threads' start positions compare (the one thing that picks between two
// threads meeting at a node). Captures are only ever copied or set to the
// position or to none. So a step run once with every capture but the start
// replaced by a tag naming where it came from yields, in its output, a
// recipe: each output capture is a copy of a named input capture, the
// position, or none. Any later step with the same nodes, the same AS number
// and start positions that compare alike (the same values, but for the one
// fresh thread which starts at the position) follows the same recipe; a run
// of one AS number (prepending) then costs a copy per capture per step.

constexpr uint16_t ASMTCH_TAG = 0x8000; // positions stay below it
constexpr unsigned ASMTCH_SMALL = 10;   // threads in the first attempt's lists

struct AsReplay {
    bool valid = false;
    bool closed = false; // see closes()
    uint16_t pos = 0;    // of the traced step
    uint32_t number = 0;
    unsigned nIn = 0, nOut = 0;
    const Asmatchnode *in[ASMTCH_SMALL];
    uint16_t inStart[ASMTCH_SMALL];
    const Asmatchnode *out[ASMTCH_SMALL];
    alignas(8) uint16_t outCaps[ASMTCH_SMALL * ASMTCH_MAXWORDS * CAPS_PER_WORD];
    // The tagged input of a traced step.
    const Asmatchnode *tagNodes[ASMTCH_SMALL];
    alignas(8) uint16_t tagCaps[ASMTCH_SMALL * ASMTCH_MAXWORDS * CAPS_PER_WORD];

    bool fits(const AsThreadList &cur, uint16_t at, uint32_t num) const {
        if (!valid || num != number || cur.n != nIn) return false;
        for (unsigned i = 0; i < nIn; i++) {
            const uint16_t s = cur.capsOf(i)[0];
            if (cur.node[i] != in[i] || (s != inStart[i] && (s != at || inStart[i] != pos)))
                return false;
        }
        return true;
    }

    void apply(const AsThreadList &cur, AsThreadList &next, uint16_t at) const {
        const unsigned w = cur.words * CAPS_PER_WORD;
        for (unsigned j = 0; j < nOut; j++) {
            next.node[j] = out[j];
            const uint16_t *r = outCaps + j * w;
            uint16_t *o = next.capsOf(j);
            o[0] = r[0] == pos ? at : r[0];
            for (unsigned k = 1; k < w; k++) {
                const uint16_t x = r[k];
                o[k] = x == NOPOS ? NOPOS : x == pos ? at : cur.caps[x - ASMTCH_TAG];
            }
        }
        next.n = nOut;
    }

    // Whether the recipe leads back to its own input: the same nodes once
    // the fresh thread joins, and start positions that stay as they are.
    // Then every further step over the same AS number replays it too.
    bool closes(const Asmatchnode *prog, unsigned w) const {
        bool freshKept = false;
        for (unsigned j = 0; j < nOut; j++) {
            const uint16_t start = outCaps[j * w];
            if (j >= nIn || out[j] != in[j] || start == pos || start != inStart[j]) return false;
            freshKept |= out[j] == prog;
        }
        return freshKept ? nIn == nOut : nIn == nOut + 1 && in[nOut] == prog;
    }

    // The outcome of `m` steps of a recipe that closes, the last at `at`,
    // from the input of the first. A capture of an output thread is found
    // by following its copies back, step by step, to where it was set (to
    // the position of that step, or none), or to the first input. A chain
    // of copies longer than the threads goes round a cycle, skipped whole.
    void advance(const AsThreadList &cur, AsThreadList &next, unsigned at, unsigned m) const {
        const unsigned w = cur.words * CAPS_PER_WORD;
        for (unsigned j = 0; j < nOut; j++) {
            next.node[j] = out[j];
            uint16_t *o = next.capsOf(j);
            o[0] = outCaps[j * w];
            for (unsigned k = 1; k < w; k++) {
                auto from = [&](unsigned i) {
                    return unsigned(outCaps[i * w + k] - ASMTCH_TAG) / w;
                };
                unsigned x = j;
                bool set = false;
                uint16_t value = NOPOS;
                for (unsigned t = 0; t < m; t++) {
                    const uint16_t y = outCaps[x * w + k];
                    if (y == NOPOS || y == pos) {
                        value = y == pos ? uint16_t(at - t) : NOPOS;
                        set = true;
                        break;
                    }
                    if (from(x) >= nOut) { // the fresh thread: nothing captured yet
                        set = true;
                        break;
                    }
                    x = from(x);
                    if (t == nOut && t + 1 < m) {
                        // Only copies for more steps than there are
                        // threads: x is on a cycle.
                        unsigned len = 1;
                        for (unsigned z = from(x); z != x; z = from(z)) len++;
                        for (unsigned r = (m - t - 1) % len; r > 0; r--) x = from(x);
                        break;
                    }
                }
                o[k] = set ? value : cur.capsOf(x)[k];
            }
        }
        next.n = nOut;
    }

    // Runs the step traced and keeps its recipe; false when the step meets
    // the match node (nothing kept) or fails (`*err` set).
    bool trace(const Asmatchnode *prog, const AsThreadList &cur, AsThreadList &next, uint16_t at,
               uint32_t num, AsMatchResult *res, int *err) {
        valid = false;
        const unsigned w = cur.words * CAPS_PER_WORD;
        AsThreadList tagged{tagNodes, tagCaps, cur.n, cur.cap, cur.words};
        for (unsigned i = 0; i < cur.n; i++) {
            tagNodes[i] = cur.node[i];
            const uint16_t *src = cur.capsOf(i);
            uint16_t *dst = tagged.capsOf(i);
            dst[0] = src[0];
            for (unsigned k = 1; k < w; k++) dst[k] = uint16_t(ASMTCH_TAG + i * w + k);
        }
        const int r = Step<true>(tagged, next, at, num, false, false, res);
        if (r != 0) {
            *err = r == ASMTCH_SAWMATCH ? 0 : r;
            return false;
        }
        nIn = cur.n;
        for (unsigned i = 0; i < nIn; i++) {
            in[i] = cur.node[i];
            inStart[i] = cur.capsOf(i)[0];
        }
        nOut = next.n;
        std::copy_n(next.node, nOut, out);
        std::copy_n(next.caps, nOut * w, outCaps);
        pos = at;
        number = num;
        valid = true;
        closed = closes(prog, w);
        return true;
    }
};

// Threads past this many AS numbers without a match hand over to the
// sifter: short paths are cheaper to match at once.
constexpr uint16_t ASMTCH_SIFTFROM = 16;
constexpr int ASMTCH_RERUN = 1; // the sifter saw a possible match

// `sift`: hand over to the sifter; `Replay` (lists of at most ASMTCH_SMALL
// threads): replay the steps of a run of one AS number.
template <bool Replay>
int RunAsMatcherOnce(Bgpvm *vm, const Asmatchnode *prog, void *buf, unsigned cap, unsigned words,
                     bool sift, AsReplay *replay, AsMatchResult *res) {
    Aspathiter it;
    if (Bgp_StartMsgRealAsPath(&it, vm->msg) != 0) return BGP_EVMMSGERR;

    auto list = [&](unsigned k) {
        auto *base = static_cast<uint8_t *>(buf) + k * ListBytes(cap, words);
        return AsThreadList{reinterpret_cast<const Asmatchnode **>(base),
                            reinterpret_cast<uint16_t *>(base + cap * sizeof(Asmatchnode *)), 0,
                            cap, words};
    };
    AsThreadList cur = list(0), next = list(1);
    res->found = false;
    alignas(8) uint16_t th[ASMTCH_MAXWORDS * CAPS_PER_WORD];
    bool atStart = true, atEnd = false;
    uint32_t lastNumber = 0;
    Asn pending = ASN_NONE;
    bool havePending = false;
    for (uint16_t pos = 0;; pos++) {
        if (sift && pos == ASMTCH_SIFTFROM && !res->found) {
            uint64_t alive = 0;
            for (unsigned i = 0; i < cur.n; i++) alive |= Bit(size_t(cur.node[i] - prog));
            return SiftRest(prog, &it, alive) ? 0 : ASMTCH_RERUN;
        }
        if (!res->found) {
            std::fill_n(th, words * CAPS_PER_WORD, NOPOS);
            th[0] = pos;
            if (!cur.add(prog, th)) return BGP_EVMASMTCHESIZE;
        }

        Asn asn;
        if (Replay && havePending) {
            asn = pending;
            havePending = false;
        } else {
            asn = Bgp_NextAsPath(&it);
        }
        if (asn == ASN_NONE) {
            if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) return BGP_EVMMSGERR;
            atEnd = true;
        }
        const uint32_t number = atEnd ? 0 : Bgp_AsnNumber(asn);

        if constexpr (!Replay) {
            const int r = Step<false>(cur, next, pos, number, atStart, atEnd, res);
            if (r != 0) return r;
        } else {
            AsReplay &rec = *replay;
            const bool middle = !atStart && !atEnd && !res->found && pos < ASMTCH_TAG;
            bool done = false;
            if (middle && rec.fits(cur, pos, number)) {
                done = true;
            } else if (middle && number == lastNumber) { // a run: worth tracing
                int err = 0;
                done = rec.trace(prog, cur, next, pos, number, res, &err);
                if (!done && err != 0) return err;
            }
            if (done && rec.closed) {
                // Take in the rest of the run at once; the AS number that
                // ends it waits for the next round.
                unsigned m = 1;
                while (pos + m < ASMTCH_TAG) {
                    pending = Bgp_NextAsPath(&it);
                    if (pending == ASN_NONE || Bgp_AsnNumber(pending) != number) {
                        havePending = true;
                        break;
                    }
                    m++;
                }
                rec.advance(cur, next, pos + m - 1, m);
                pos = uint16_t(pos + m - 1);
            } else if (done) {
                rec.apply(cur, next, pos);
            } else {
                const int r = Step<false>(cur, next, pos, number, atStart, atEnd, res);
                if (r != 0) return r;
            }
        }
        lastNumber = number;
        if (atEnd) break;
        std::swap(cur, next);
        atStart = false;
        // Once matched, no thread starts again: with none left nothing can
        // improve the match.
        if (res->found && cur.n == 0) break;
    }
    return 0;
}

// Runs the automaton with two lists of `cap` threads laid out in `buf`
// (ListBytes(cap, words) bytes each); 0 or the fault.
int RunAsMatcher(Bgpvm *vm, const Asmatchnode *prog, void *buf, unsigned cap, unsigned words,
                 AsMatchResult *res) {
    const bool sift = prog->nnodes != 0 && prog->nnodes <= SIFT_MAXNODES;
    const int err = RunAsMatcherOnce<false>(vm, prog, buf, cap, words, sift, nullptr, res);
    if (err != ASMTCH_RERUN) return err;
    if (cap > ASMTCH_SMALL)
        return RunAsMatcherOnce<false>(vm, prog, buf, cap, words, false, nullptr, res);
    AsReplay replay;
    return RunAsMatcherOnce<true>(vm, prog, buf, cap, words, false, &replay, res);
}

// Copies the captures of the best match into the temporary region: the
// whole match, then the groups in order up to the first that did not match.
Asmatchcapture *StoreCaptures(Bgpvm *vm, const AsMatchResult &res) {
    Asmatchcapture *head = nullptr, **tail = &head;
    unsigned ncaps = 0;
    while (ncaps < res.slots && res.best[2 * ncaps] != NOPOS && res.best[2 * ncaps + 1] != NOPOS)
        ncaps++;
    uint16_t lastStart = 0;
    for (unsigned g = 0; g < ncaps; g++) {
        auto *cap = static_cast<Asmatchcapture *>(Bgp_VmTempAlloc(vm, sizeof(Asmatchcapture)));
        if (!cap) return nullptr;
        *cap = Asmatchcapture{};
        cap->group = uint16_t(g);
        cap->startPos = res.best[2 * g];
        cap->endPos = res.best[2 * g + 1];
        lastStart = std::max(lastStart, cap->startPos);
        *tail = cap;
        tail = &cap->next;
    }

    // Walk the path once more to take the iterator state where each
    // capture begins.
    Aspathiter it;
    if (Bgp_StartMsgRealAsPath(&it, vm->msg) != 0) return nullptr;
    for (uint16_t pos = 0; pos <= lastStart; pos++) {
        for (Asmatchcapture *cap = head; cap; cap = cap->next)
            if (cap->startPos == pos) cap->start = it;
        if (Bgp_NextAsPath(&it) == ASN_NONE) break;
    }
    return head;
}

constexpr unsigned ASMTCH_LARGE = 320;

// Each attempt has its lists in a frame of its own, so that only
// expressions that need the large one pay for its stack.
[[gnu::noinline]] int RunSmallAsMatcher(Bgpvm *vm, const Asmatchnode *prog, unsigned words,
                                        AsMatchResult *res) {
    alignas(8) uint8_t lists[2 * ListBytes(ASMTCH_SMALL, ASMTCH_MAXWORDS)];
    return RunAsMatcher(vm, prog, lists, ASMTCH_SMALL, words, res);
}

[[gnu::noinline]] int RunLargeAsMatcherOnStack(Bgpvm *vm, const Asmatchnode *prog, unsigned words,
                                               AsMatchResult *res) {
    alignas(8) uint8_t lists[2 * ListBytes(ASMTCH_LARGE, ASMTCH_MAXWORDS)];
    return RunAsMatcher(vm, prog, lists, ASMTCH_LARGE, words, res);
}

} // namespace

Asmatchnode *Bgp_VmCompileAsMatch(Bgpvm *vm, const uint64_t *tokens, size_t n) {
    // The match node needs room even in an empty expression.
    const size_t cap = ASMTCH_NODES_PER_TOKEN * std::max<size_t>(n, 1);
    if (cap / ASMTCH_NODES_PER_TOKEN != std::max<size_t>(n, 1) ||
        cap > SIZE_MAX / sizeof(Asmatchnode)) [[unlikely]] {
        Bgp_VmPermAlloc(vm, SIZE_MAX); // reports BGP_EVMOOM and breaks the VM
        return nullptr;
    }
    const uint32_t mark = vm->hLowMark;
    auto *nodes = static_cast<Asmatchnode *>(Bgp_VmPermAlloc(vm, cap * sizeof(Asmatchnode)));
    if (!nodes) return nullptr;

    AsCompiler compiler(nodes, cap);
    Asmatchnode *prog = compiler.compile(tokens, n);
    if (!prog) {
        vm->hLowMark = mark;
        vm->errCode = BGP_EVMBADASMTCH;
        return nullptr;
    }
    vm->hLowMark = mark + uint32_t(RoundUp(compiler.used() * sizeof(Asmatchnode)));
    return prog;
}

void Bgp_VmDoAsmtch(Bgpvm *vm) {
    if (!NeedCells(vm, 1)) return;
    const auto *prog = Bgp_VmCellPtr<const Asmatchnode>(Pop(vm));
    if (!prog) [[unlikely]] {
        vm->errCode = BGP_EVMBADASMTCH;
        return;
    }
    if (!IsUpdate(vm)) {
        PushNotUpdate(vm);
        return;
    }

    AsMatchResult res;
    res.found = false;
    res.slots = unsigned(prog->ngroups % BGP_ASMTCH_MAXGROUPS) + 1;
    const unsigned words = (res.slots + SLOTS_PER_WORD - 1) / SLOTS_PER_WORD;
    int err = RunSmallAsMatcher(vm, prog, words, &res);
    if (err == BGP_EVMASMTCHESIZE) {
        const size_t size = 2 * ListBytes(ASMTCH_LARGE, words);
        if (void *large = Bgp_VmTempAlloc(vm, size)) {
            err = RunAsMatcher(vm, prog, large, ASMTCH_LARGE, words, &res);
            Bgp_VmTempFree(vm, size);
        } else {
            // A small heap (the filter tool's) cannot hold them: an
            // ordinary alternation of a dozen ASNs must not fail for that.
            vm->errCode = BGP_ENOERR;
            err = RunLargeAsMatcherOnStack(vm, prog, words, &res);
        }
    }
    if (err != 0) {
        vm->errCode = int8_t(err);
        return;
    }

    const uint8_t *section = MsgAttributes(vm);
    if (!section) return;
    PushUnchecked(vm, res.found);
    Bgpvmmatch *m =
        MakeMatch(vm, section + 2, section + 2 + Ld16be(section), nullptr, res.found, false);
    if (m && res.found) m->pos = StoreCaptures(vm, res);
}
