// The AS path matcher of the filter VM.
//
// The expression is compiled (shunting-yard, with an operator stack and a
// stack of fragments) into a Thompson automaton of nodes in the permanent
// region, laid out as one array, and matched by simulating every
// alternative in lock step over the effective AS path: one list of threads
// for the current position and one for the next, at most one thread per
// node in each, and nothing ever backtracks.
//
// The search is unanchored: until a match is found, a fresh thread starts
// at every position; once one exists no new thread starts, so the leftmost
// match wins, and among those the longest. Whether there is a match is
// decided first on the set of live nodes alone, which costs each node at
// most once per AS number; only a path that matches is walked again with
// the threads' captures (where the whole match and each group began and
// ended).
#include "kelvra/bgp/vm_asmtch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "kelvra/base/endian.h"
#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/vm.h"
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
        ops_[nops_++] = {ASOP_BOTTOM, 0, 0};
    }

    // The program's first node, or null when the expression is malformed.
    Asmatchnode *compile(const uint64_t *tokens, size_t n) {
        for (at_ = 0; at_ < n; at_++)
            if (!token(tokens[at_])) return nullptr;
        if (!operand_ && top().op == ASOP_ALT) {
            fail(top().at, NOTHING_AFTER_ALT);
            return nullptr;
        }
        if (!reduce(ASOP_EOI) || top().op == ASOP_GRPOPEN || depth_ != 0) return nullptr;
        if (operand_ && !pushOp(ASOP_CAT)) return nullptr;
        if (!pushNode(ASMTCH_NODE_MATCH) || !reduce(ASOP_EOI) || nfrags_ != 1) return nullptr;
        removePasses();
        return layOut(frags_[0].first);
    }

    // Nodes the program keeps.
    size_t used() const { return used_; }

    // Where and why compile() failed; a failure no check names is put at
    // the token being read.
    Asmatchfault fault() const {
        return why_ ? Asmatchfault{faultAt_, why_} : Asmatchfault{at_, "malformed expression"};
    }

private:
    struct Op {
        uint8_t op;
        uint8_t group;
        size_t at; // the operator's token
    };

    static constexpr const char *NOTHING_AFTER_ALT = "'|' with nothing after it";
    static constexpr const char *NESTED_TOO_DEEPLY = "groups and operators nested too deeply";

    bool fail(size_t at, const char *why) {
        faultAt_ = at;
        why_ = why;
        return false;
    }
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
        if (nfrags_ == ASMTCH_STACKSIZ) return fail(at_, NESTED_TOO_DEEPLY);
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
        if (nops_ == ASMTCH_STACKSIZ) return fail(at_, NESTED_TOO_DEEPLY);
        ops_[nops_++] = {op, group, at_};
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
            if (++ngroups_ >= BGP_ASMTCH_MAXGROUPS) return fail(at_, "more than 31 groups");
            depth_++;
            if (operand_ && !pushOp(ASOP_CAT)) return false;
            operand_ = false;
            return pushOp(ASOP_GRPOPEN, uint8_t(ngroups_));
        case BGP_ASMTCH_ALT:
            if (!operand_) return fail(at_, "'|' with nothing before it");
            operand_ = false;
            return pushOp(ASOP_ALT);
        case BGP_ASMTCH_ENDGRP:
            if (depth_ == 0) return false;
            if (!operand_)
                return top().op == ASOP_ALT ? fail(top().at, NOTHING_AFTER_ALT)
                                            : fail(top().at, "empty group");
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
    // the program is one array of nodes and a node's index in it is its
    // distance from the first. The node count lives in the first node.
    Asmatchnode *layOut(Asmatchnode *first) {
        constexpr uint32_t DROPPED = MAXNODES;
        if (used_ >= MAXNODES) return nullptr;
        // The new index of every node, kept in nnodes meanwhile; the match
        // node goes last (the count leaves room for it).
        uint32_t total = 0;
        for (size_t i = 0; i < used_; i++) total += nodes_[i].kind != ASMTCH_NODE_PASS;
        uint32_t kept = 1;
        for (size_t i = 0; i < used_; i++) {
            Asmatchnode &node = nodes_[i];
            node.nnodes = node.kind == ASMTCH_NODE_PASS    ? DROPPED
                          : &node == first                 ? 0
                          : node.kind == ASMTCH_NODE_MATCH ? total - 1
                                                           : kept++;
        }
        if (first->kind != ASMTCH_NODE_MATCH) kept++;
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
        nodes_[0].ngroups = ngroups_;
        nodes_[used_ - 1].serial = ++serial;
        return &nodes_[0];
    }

    // Node indices must fit the count field of the first node.
    static constexpr uint32_t MAXNODES = (uint32_t(1) << 24) - 1;

    // Compiled programs so far, in every VM: a program's number tells the
    // matcher's caches whether they hold what they learnt of it.
    static inline std::atomic<uint64_t> serial{0};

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
    size_t at_ = 0;        // the token being read
    size_t faultAt_ = 0;
    const char *why_ = nullptr;
};

constexpr uint16_t NOPOS = 0xFFFF;

uint32_t IndexOf(const Asmatchnode *prog, const Asmatchnode *node) {
    return uint32_t(node - prog);
}

// --- Deciding: which nodes are alive, without captures ----------------------
//
// Whether a path matches depends only on the set of nodes the threads
// occupy, never on their captures: the set is simulated alone, each node
// taken at most once per AS number, and only a path that matches is walked
// again for its captures. Both walks read the path up to the same place (to
// its end, or until a match exists and no thread is left), so they meet a
// damaged AS path alike.
//
// The sets met are few on real paths, so each step of a set is kept, per
// class of AS number (each number the program names is a class, all others
// one more): a step already taken costs one look-up. The steps live in a
// fixed area per thread, for the last eight programs run; when one fills up,
// it starts afresh.

constexpr uint64_t Bit(size_t i) {
    return uint64_t(1) << i;
}

bool Test(const uint64_t *set, uint32_t i) {
    return (set[i / 64] & Bit(i % 64)) != 0;
}

void Set(uint64_t *set, uint32_t i) {
    set[i / 64] |= Bit(i % 64);
}

// One step of the set `alive` (of `words` words), with a fresh thread at
// the first node unless a match exists, over the AS number a consuming node
// takes when `accepts` says so (nothing at the end) into `next`; true when
// the match node is reached. `seen` and `stack` are scratch.
template <class Accepts>
bool SetStep(const Asmatchnode *prog, size_t words, const uint64_t *alive, bool fresh, bool atStart,
             bool atEnd, Accepts accepts, uint64_t *next, uint64_t *seen, uint32_t *stack) {
    std::fill_n(seen, words, 0);
    std::fill_n(next, words, 0);
    size_t top = 0;
    auto push = [&](const Asmatchnode *node) {
        if (!node) return; // only the match node ends a compiled program
        const uint32_t i = IndexOf(prog, node);
        if (!Test(seen, i)) {
            Set(seen, i);
            stack[top++] = i;
        }
    };
    if (fresh) push(prog);
    for (size_t w = 0; w < words; w++)
        for (uint64_t q = alive[w]; q; q &= q - 1) push(prog + w * 64 + std::countr_zero(q));
    bool match = false;
    while (top > 0) {
        const Asmatchnode *node = prog + stack[--top];
        switch (node->kind) {
        case ASMTCH_NODE_SPLIT:
            push(node->alt);
            push(node->next);
            break;
        case ASMTCH_NODE_GRPSTART:
        case ASMTCH_NODE_GRPEND:
            push(node->next);
            break;
        case ASMTCH_NODE_START:
            if (atStart) push(node->next);
            break;
        case ASMTCH_NODE_END:
            if (atEnd) push(node->next);
            break;
        case ASMTCH_NODE_MATCH:
            match = true;
            break;
        case ASMTCH_NODE_ASN:
        case ASMTCH_NODE_NOTASN:
        case ASMTCH_NODE_ANY:
            if (!atEnd && accepts(node)) Set(next, IndexOf(prog, node->next));
            break;
        default:
            break; // not a node of a compiled program
        }
    }
    return match;
}

bool IsEmpty(const uint64_t *set, size_t words) {
    for (size_t w = 0; w < words; w++)
        if (set[w]) return false;
    return true;
}

bool AcceptsNumber(const Asmatchnode *node, uint32_t number) {
    switch (node->kind) {
    case ASMTCH_NODE_ASN:
        return number == Ntoh32(node->asn);
    case ASMTCH_NODE_NOTASN:
        return number != Ntoh32(node->asn);
    case ASMTCH_NODE_ANY:
        return true;
    default:
        return false;
    }
}

uint64_t SerialOf(const Asmatchnode *prog) {
    return prog[prog->nnodes - 1].serial;
}

constexpr size_t ASMTCH_DFABYTES = 16384;
constexpr uint32_t ASMTCH_DFAMAXSTATES = 1024;

// The steps learnt of one program. A state is a set with two flags (a
// match exists; the start of the path), its steps per class (-1: not taken
// yet) and, once known, whether the path may end there.
class AsSetCache {
public:
    bool holds(const Asmatchnode *prog) const { return prog_ == prog && serial_ == SerialOf(prog); }

    // False when the program is too large for the area.
    bool init(const Asmatchnode *prog) {
        prog_ = nullptr;
        nnodes_ = prog->nnodes;
        words_ = (nnodes_ + 63) / 64;
        uint32_t nasns = 0;
        auto *asns = reinterpret_cast<uint32_t *>(area_);
        const size_t maxAsns = sizeof(area_) / sizeof(uint32_t);
        for (uint32_t i = 0; i < nnodes_; i++) {
            const Asmatchnode &node = prog[i];
            if (node.kind != ASMTCH_NODE_ASN && node.kind != ASMTCH_NODE_NOTASN) continue;
            if (nasns == maxAsns) return false;
            asns[nasns++] = Ntoh32(node.asn);
        }
        std::sort(asns, asns + nasns);
        nasns_ = uint32_t(std::unique(asns, asns + nasns) - asns);
        nclasses_ = nasns_ + 1;
        stride_ = nclasses_ + 1;

        size_t at = RoundUp8(nasns_ * sizeof(uint32_t));
        seen_ = at;
        at += words_ * 8;
        next_ = at;
        at += words_ * 8;
        stack_ = at;
        at += RoundUp8(size_t(nnodes_) * sizeof(uint32_t));
        if (at >= sizeof(area_)) return false;
        stateBytes_ = words_ * 8 + 8;
        size_t cap = (sizeof(area_) - at) / (stateBytes_ + stride_ * sizeof(int32_t) + 16);
        cap = std::min<size_t>(cap, ASMTCH_DFAMAXSTATES);
        if (cap < 2) return false;
        hashSize_ = 1;
        while (hashSize_ < 2 * cap) hashSize_ *= 2;
        hash_ = at;
        steps_ = at + hashSize_ * sizeof(int32_t);
        states_ = RoundUp8(steps_ + cap * stride_ * sizeof(int32_t));
        cap_ = uint32_t(cap);
        prog_ = prog;
        serial_ = SerialOf(prog);
        flush();
        return true;
    }

    // 1 when the path of `it` matches, 0 when not, or the fault.
    int decide(Aspathiter *it) {
        const int32_t *const steps = reinterpret_cast<const int32_t *>(area_ + steps_);
        uint32_t row = 0; // of the current state in the step table
        for (;;) {
            // The four-octet numbers of a segment of a path with nothing to
            // combine are read here in a row, as the walk would yield them.
            if (it->asn32 && it->maxCount == 0xFFFF) {
                const uint8_t *p = it->asp;
                while (it->segLim - p >= 4) {
                    const uint32_t c = classOf(Ld32be(p));
                    p += 4;
                    int32_t t = steps[row + c];
                    if (t < 0) [[unlikely]]
                        t = learn(row / stride_, c);
                    if (t & 1) return 1;
                    row = uint32_t(t) >> 1;
                }
                it->asIdx = uint16_t(it->asIdx + (p - it->asp) / 4);
                it->asp = p;
            }
            const Asn asn = Bgp_NextAsPath(it);
            if (asn == ASN_NONE) {
                if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) return BGP_EVMMSGERR;
                return ends(row);
            }
            const uint32_t c = classOf(Bgp_AsnNumber(asn));
            int32_t t = steps[row + c];
            if (t < 0) [[unlikely]]
                t = learn(row / stride_, c);
            if (t & 1) return 1;
            row = uint32_t(t) >> 1;
        }
    }

    // The same over the numbers of `width` octets in the segments from `p`
    // to `end`, which are known to fit: a path the walk would yield whole.
    int decidePlain(const uint8_t *p, const uint8_t *const end, size_t width) {
        const int32_t *const steps = reinterpret_cast<const int32_t *>(area_ + steps_);
        uint32_t row = 0;
        while (p != end) {
            const uint8_t *asn = p + 2, *const segEnd = asn + p[1] * width;
            for (; asn != segEnd; asn += width) {
                const uint32_t c = classOf(width == 4 ? Ld32be(asn) : uint32_t(Ld16be(asn)));
                int32_t t = steps[row + c];
                if (t < 0) [[unlikely]]
                    t = learn(row / stride_, c);
                if (t & 1) return 1;
                row = uint32_t(t) >> 1;
            }
            p = segEnd;
        }
        return ends(row);
    }

private:
    static constexpr size_t RoundUp8(size_t n) { return (n + 7) & ~size_t(7); }

    struct Meta {
        uint8_t found;
        uint8_t start;
        uint8_t done; // found, and no thread left
        uint8_t pad1;
        uint32_t pad;
    };

    uint64_t *bits(int32_t s) {
        return reinterpret_cast<uint64_t *>(area_ + states_ + size_t(s) * stateBytes_);
    }
    Meta &meta(int32_t s) { return *reinterpret_cast<Meta *>(bits(s) + words_); }
    // Where each class leads from `s`: the row of the next state times two,
    // plus one when the match is found and no thread is left; -1 while not
    // taken. The row ends with whether a path may end there.
    int32_t *steps(int32_t s) {
        return reinterpret_cast<int32_t *>(area_ + steps_) + size_t(s) * stride_;
    }
    int32_t *hash() { return reinterpret_cast<int32_t *>(area_ + hash_); }
    uint64_t *scratch(size_t off) { return reinterpret_cast<uint64_t *>(area_ + off); }

    uint32_t classOf(uint32_t number) const {
        const auto *asns = reinterpret_cast<const uint32_t *>(area_);
        if (nasns_ <= 4) {
            uint32_t c = 0;
            while (c < nasns_ && asns[c] != number) c++;
            return c;
        }
        const uint32_t *p = std::lower_bound(asns, asns + nasns_, number);
        return p != asns + nasns_ && *p == number ? uint32_t(p - asns) : nasns_;
    }

    // Forgets every state but the first: the empty set at the start.
    void flush() {
        std::fill_n(hash(), hashSize_, -1);
        nstates_ = 0;
        std::fill_n(scratch(seen_), words_, 0);
        add(scratch(seen_), false, true);
    }

    size_t slotOf(const uint64_t *set, bool found, bool start) {
        uint64_t h = 0x9E3779B97F4A7C15u * (1 + found + 2 * start);
        for (uint32_t w = 0; w < words_; w++) h = (h ^ set[w]) * 0xFF51AFD7ED558CCDu;
        return size_t(h ^ (h >> 29)) & (hashSize_ - 1);
    }

    // The state of a set, added when new; -1 when the area is full.
    int32_t add(const uint64_t *set, bool found, bool start) {
        int32_t *h = hash();
        size_t slot = slotOf(set, found, start);
        for (;; slot = (slot + 1) & (hashSize_ - 1)) {
            const int32_t s = h[slot];
            if (s < 0) break;
            if (meta(s).found == found && meta(s).start == start &&
                std::equal(set, set + words_, bits(s)))
                return s;
        }
        if (nstates_ == cap_) return -1;
        const auto s = int32_t(nstates_++);
        std::copy_n(set, words_, bits(s));
        meta(s) = Meta{found, start, uint8_t(found && IsEmpty(set, words_)), 0, 0};
        std::fill_n(steps(s), stride_, -1);
        h[slot] = s;
        return s;
    }

    template <class Accepts> bool walk(int32_t s, bool atEnd, Accepts accepts) {
        return SetStep(prog_, words_, bits(s), !meta(s).found, meta(s).start, atEnd, accepts,
                       scratch(next_), scratch(seen_),
                       reinterpret_cast<uint32_t *>(area_ + stack_));
    }

    int32_t encode(int32_t t) { return int32_t(2 * uint32_t(t) * stride_) + meta(t).done; }

    int32_t learn(uint32_t state, uint32_t c) {
        const auto s = int32_t(state);
        const auto *asns = reinterpret_cast<const uint32_t *>(area_);
        auto accepts = [&](const Asmatchnode *node) {
            if (node->kind == ASMTCH_NODE_ANY) return true;
            const uint32_t number = Ntoh32(node->asn);
            const bool same = c < nasns_ && asns[c] == number;
            return same == (node->kind == ASMTCH_NODE_ASN);
        };
        const bool found = walk(s, false, accepts) || meta(s).found;
        int32_t t = add(scratch(next_), found, false);
        if (t < 0) {
            // The set in next_ survives the flush: it is not among the states.
            flush();
            t = add(scratch(next_), found, false);
            return encode(t);
        }
        steps(s)[c] = encode(t);
        return steps(s)[c];
    }

    // Whether the path may end in the state at `row`; the column after the
    // classes keeps it.
    int ends(uint32_t row) {
        int32_t &known = reinterpret_cast<int32_t *>(area_ + steps_)[row + nclasses_];
        if (known < 0) {
            const auto s = int32_t(row / stride_);
            known = meta(s).found || walk(s, true, [](const Asmatchnode *) { return false; });
        }
        return known;
    }

    const Asmatchnode *prog_;
    uint64_t serial_;
    uint32_t nnodes_, words_, nasns_, nclasses_, stride_;
    uint32_t cap_, nstates_;
    size_t hashSize_, stateBytes_;
    size_t seen_, next_, stack_, hash_, steps_, states_; // offsets in area_
    alignas(8) uint8_t area_[ASMTCH_DFABYTES];
};

constexpr unsigned ASMTCH_CACHES = 8; // so many -aspath terms in one filter
// On the heap at first use: in static thread storage every thread of the
// process would clear them when it starts.
thread_local std::unique_ptr<AsSetCache[]> setCaches;
thread_local unsigned lastCache, nextCache;
thread_local const Asmatchnode *tooLarge;
thread_local uint64_t tooLargeSerial;

AsSetCache *CacheFor(const Asmatchnode *prog) {
    if (!setCaches) [[unlikely]] {
        // Without them the programs are stepped uncached.
        setCaches.reset(new (std::nothrow) AsSetCache[ASMTCH_CACHES]());
        if (!setCaches) return nullptr;
    }
    if (setCaches[lastCache].holds(prog)) [[likely]]
        return &setCaches[lastCache];
    for (unsigned i = 0; i < ASMTCH_CACHES; i++) {
        if (setCaches[i].holds(prog)) {
            lastCache = i;
            return &setCaches[i];
        }
    }
    // A program found too large is not measured again at every message.
    if (prog == tooLarge && SerialOf(prog) == tooLargeSerial) return nullptr;
    // Areas are taken in turn, so that up to as many programs never evict
    // each other.
    const unsigned i = nextCache;
    nextCache = (nextCache + 1) % ASMTCH_CACHES;
    if (!setCaches[i].init(prog)) {
        tooLarge = prog;
        tooLargeSerial = SerialOf(prog);
        return nullptr;
    }
    lastCache = i;
    return &setCaches[i];
}

// Programs too large for the cache: the set stepped afresh at each AS
// number, in `ws` (three sets and a stack of a node per node).
int DecideUncached(const Asmatchnode *prog, Aspathiter *it, uint64_t *ws) {
    const uint32_t n = prog->nnodes;
    const size_t words = (n + 63) / 64;
    uint64_t *alive = ws, *next = ws + words, *seen = ws + 2 * words;
    auto *stack = reinterpret_cast<uint32_t *>(ws + 3 * words);
    std::fill_n(alive, words, 0);
    bool found = false;
    for (unsigned pos = 0;; pos++) {
        const Asn asn = Bgp_NextAsPath(it);
        const bool atEnd = asn == ASN_NONE;
        if (atEnd && Bgp_GetErrStat(nullptr) != BGP_ENOERR) return BGP_EVMMSGERR;
        const uint32_t number = atEnd ? 0 : Bgp_AsnNumber(asn);
        auto accepts = [number](const Asmatchnode *node) { return AcceptsNumber(node, number); };
        found |= SetStep(prog, words, alive, !found, pos == 0, atEnd, accepts, next, seen, stack);
        if (atEnd) return found;
        std::swap(alive, next);
        if (found && IsEmpty(alive, words)) return 1;
    }
}

// --- Matching with captures -------------------------------------------------
//
// A thread's captures: start and end position of the whole match (slot 0)
// and of each group, in as many 64-bit words as the expression needs, so
// that most threads carry a word or two and move them as such.
//
// The threads of a list are run in order, a split queueing a copy at its
// alternative at the end of the current list; a list keeps one thread per
// node, the one that started earliest (the first to come among equals).
// Each node is walked once per step: a thread that reaches a node which a
// thread started no later has walked in this step can change nothing from
// there on, as the other one came first everywhere below and keeps each
// place it took. Only one that started earlier walks on from it again, and
// only down to where a thread no later than it has been.
constexpr unsigned SLOTS_PER_WORD = 2;
constexpr unsigned CAPS_PER_WORD = 2 * SLOTS_PER_WORD;
constexpr unsigned ASMTCH_MAXWORDS = BGP_ASMTCH_MAXGROUPS / SLOTS_PER_WORD;

void CopyCaps(uint16_t *dst, const uint16_t *src, unsigned words) {
    for (unsigned w = 0; w < words; w++)
        std::memcpy(dst + w * CAPS_PER_WORD, src + w * CAPS_PER_WORD, 8);
}

struct AsMatchResult {
    bool found;
    unsigned slots;
    alignas(8) uint16_t best[ASMTCH_MAXWORDS * CAPS_PER_WORD];
};

// Where a node is in each of the two lists and when a thread walked it
// last: marks are compared with generations, so nothing is cleared per step.
struct AsNodeMarks {
    uint32_t listGen[2];
    uint32_t listIdx[2];
    uint32_t walkGen;
    uint16_t walkStart; // earliest start among the threads that walked it
};

struct AsThreadList {
    uint32_t *node;
    uint16_t *caps;
    unsigned n;
    unsigned id; // 0 or 1, its marks in AsNodeMarks
    uint32_t gen;
};

constexpr size_t CaptureBytes(uint32_t n, unsigned words) {
    return size_t(n) * (sizeof(AsNodeMarks) + 2 * (sizeof(uint32_t) + words * 8));
}

class AsCapturer {
public:
    AsCapturer(const Asmatchnode *prog, uint32_t n, unsigned words, void *ws, AsMatchResult *res)
        : prog_(prog), words_(words), res_(res) {
        auto *p = static_cast<uint8_t *>(ws);
        for (unsigned k = 0; k < 2; k++) {
            lists_[k].caps = reinterpret_cast<uint16_t *>(p);
            p += size_t(n) * words * 8;
        }
        marks_ = reinterpret_cast<AsNodeMarks *>(p);
        std::memset(static_cast<void *>(marks_), 0, n * sizeof(AsNodeMarks));
        p += n * sizeof(AsNodeMarks);
        for (unsigned k = 0; k < 2; k++) {
            lists_[k].node = reinterpret_cast<uint32_t *>(p);
            lists_[k].id = k;
            p += n * sizeof(uint32_t);
        }
    }

    int run(Bgpvm *vm) {
        Aspathiter it;
        if (Bgp_StartMsgRealAsPath(&it, vm->msg) != 0) return BGP_EVMMSGERR;
        AsThreadList *cur = &lists_[0], *next = &lists_[1];
        clear(*cur);
        res_->found = false;
        alignas(8) uint16_t th[ASMTCH_MAXWORDS * CAPS_PER_WORD];
        bool atStart = true;
        for (uint16_t pos = 0;; pos++) {
            if (!res_->found) {
                std::fill_n(th, words_ * CAPS_PER_WORD, NOPOS);
                th[0] = pos;
                add(*cur, 0, th);
            }
            const Asn asn = Bgp_NextAsPath(&it);
            const bool atEnd = asn == ASN_NONE;
            if (atEnd && Bgp_GetErrStat(nullptr) != BGP_ENOERR) return BGP_EVMMSGERR;
            step(*cur, *next, pos, atEnd ? 0 : Bgp_AsnNumber(asn), atStart, atEnd);
            if (atEnd) break;
            std::swap(cur, next);
            atStart = false;
            // Once matched, no thread starts again: with none left nothing
            // can improve the match.
            if (res_->found && cur->n == 0) break;
        }
        return 0;
    }

private:
    uint16_t *capsOf(const AsThreadList &l, unsigned i) const {
        return l.caps + i * words_ * CAPS_PER_WORD;
    }

    void clear(AsThreadList &l) {
        l.n = 0;
        l.gen = ++gen_;
    }

    void add(AsThreadList &l, uint32_t at, const uint16_t *th) {
        AsNodeMarks &m = marks_[at];
        if (m.listGen[l.id] == l.gen) {
            uint16_t *caps = capsOf(l, m.listIdx[l.id]);
            if (th[0] < caps[0]) CopyCaps(caps, th, words_);
            return;
        }
        m.listGen[l.id] = l.gen;
        m.listIdx[l.id] = l.n;
        l.node[l.n] = at;
        CopyCaps(capsOf(l, l.n), th, words_);
        l.n++;
    }

    void step(AsThreadList &cur, AsThreadList &next, uint16_t pos, uint32_t number, bool atStart,
              bool atEnd) {
        const unsigned slots = res_->slots;
        const uint32_t walk = ++gen_;
        alignas(8) uint16_t th[ASMTCH_MAXWORDS * CAPS_PER_WORD];
        clear(next);
        for (unsigned i = 0; i < cur.n; i++) {
            CopyCaps(th, capsOf(cur, i), words_);
            const Asmatchnode *node = prog_ + cur.node[i];
            while (node) {
                AsNodeMarks &m = marks_[IndexOf(prog_, node)];
                if (m.walkGen == walk && th[0] >= m.walkStart) break;
                m.walkGen = walk;
                m.walkStart = th[0];
                switch (node->kind) {
                case ASMTCH_NODE_SPLIT:
                    add(cur, IndexOf(prog_, node->alt), th);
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
                    th[1] = pos;
                    if (!res_->found || th[0] < res_->best[0] ||
                        (th[0] == res_->best[0] && th[1] > res_->best[1]))
                        CopyCaps(res_->best, th, words_);
                    res_->found = true;
                    node = nullptr;
                    break;
                default:
                    if (!atEnd && AcceptsNumber(node, number))
                        add(next, IndexOf(prog_, node->next), th);
                    node = nullptr;
                    break;
                }
            }
        }
    }

    const Asmatchnode *prog_;
    unsigned words_;
    AsMatchResult *res_;
    AsThreadList lists_[2];
    AsNodeMarks *marks_;
    uint32_t gen_ = 0;
};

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

constexpr size_t ASMTCH_STACKBYTES = 16384;

constexpr size_t DecideBytes(uint32_t n) {
    return 3 * 8 * size_t((n + 63) / 64) + 4 * size_t(n);
}

// The matcher's working memory: on the machine stack when it fits, else
// from the temporary region; an automaton too large for both is too
// complex to match.
template <class Fn> [[gnu::noinline]] int WithWorkspace(Bgpvm *vm, size_t bytes, Fn fn) {
    alignas(8) uint8_t local[ASMTCH_STACKBYTES];
    if (bytes <= sizeof(local)) return fn(static_cast<void *>(local));
    void *ws = Bgp_VmTempAlloc(vm, bytes);
    if (!ws) {
        vm->errCode = BGP_ENOERR;
        return BGP_EVMASMTCHESIZE;
    }
    const int r = fn(ws);
    Bgp_VmTempFree(vm, bytes);
    return r;
}

// The common UPDATE, whose effective path is every AS number of its
// AS_PATH in order: an offset table that knows the attributes the path
// depends on, no AS4_PATH to merge, no pair of aggregators to weigh, and
// segments that all fit. Sets [*p, *end) to the segments (empty without
// AS_PATH); false for any other message, which the iterator walks.
bool PlainPath(const Bgpmsg *msg, const uint8_t *section, const uint8_t **p, const uint8_t **end) {
    auto slot = [msg](uint8_t code) { return msg->attrOffs[bgp_attrTabIdx[code]]; };
    const uint16_t asPath = slot(BGP_ATTR_AS_PATH), as4Path = slot(BGP_ATTR_AS4_PATH);
    const uint16_t aggr = slot(BGP_ATTR_AGGREGATOR), aggr4 = slot(BGP_ATTR_AS4_AGGREGATOR);
    for (const uint16_t v : {asPath, as4Path, aggr, aggr4})
        if (v == BGP_ATTROFF_UNKNOWN) return false;
    if (as4Path != BGP_ATTROFF_ABSENT) return false;
    if (aggr != BGP_ATTROFF_ABSENT && aggr4 != BGP_ATTROFF_ABSENT) return false;
    if (asPath == BGP_ATTROFF_ABSENT) {
        *p = *end = section;
        return true;
    }
    const auto *attr = reinterpret_cast<const Bgpattr *>(section + 2 + asPath);
    *p = Bgp_AttrData(attr);
    *end = *p + Bgp_AttrLen(attr);
    const size_t width = (msg->flags & BGPF_AS4) ? 4 : 2;
    for (const uint8_t *q = *p; q != *end;) {
        const size_t avail = size_t(*end - q);
        if (avail < 2 || avail - 2 < q[1] * width) return false;
        q += 2 + q[1] * width;
    }
    return true;
}

// 1 when the program matches the path of the message with the attribute
// list `section`, 0 when not, or the fault.
int Decide(Bgpvm *vm, const Asmatchnode *prog, const uint8_t *section) {
    AsSetCache *cache = CacheFor(prog);
    if (const uint8_t * p, *end; cache && PlainPath(vm->msg, section, &p, &end))
        return cache->decidePlain(p, end, (vm->msg->flags & BGPF_AS4) ? 4 : 2);
    Aspathiter it;
    if (Bgp_StartRealAsPath(&it, section, (vm->msg->flags & BGPF_AS4) != 0, vm->msg->attrOffs) != 0)
        return BGP_EVMMSGERR;
    if (cache) return cache->decide(&it);
    return WithWorkspace(vm, DecideBytes(prog->nnodes), [&](void *ws) {
        return DecideUncached(prog, &it, static_cast<uint64_t *>(ws));
    });
}

} // namespace

Asmatchnode *Bgp_VmCompileAsMatch(Bgpvm *vm, const uint64_t *tokens, size_t n, bool captures,
                                  Asmatchfault *fault) {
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
        if (fault) *fault = compiler.fault();
        vm->hLowMark = mark;
        vm->errCode = BGP_EVMBADASMTCH;
        return nullptr;
    }
    vm->hLowMark = mark + uint32_t(RoundUp(compiler.used() * sizeof(Asmatchnode)));
    prog->bare = !captures;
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
    // The attribute list is found once, for the path and the match record,
    // as the path's own start would find it (and report why it cannot).
    const uint8_t *section;
    if (Bgpupdatefields f; Bgp_LocateUpdateFields(vm->msg->buf, &f) && f.attrsFit) [[likely]] {
        section = f.attrs;
        Bgp_SetErrStat(BGP_ENOERR);
    } else {
        const uint8_t *update = Bgp_GetMsgUpdate(vm->msg);
        section = update ? Bgp_GetAttributesFromMemory(update + BGP_HDRSIZ,
                                                       Ld16be(update + BGP_MARKERSIZ) - BGP_HDRSIZ)
                         : nullptr;
    }
    if (!section) {
        vm->errCode = BGP_EVMMSGERR;
        return;
    }
    int err = Decide(vm, prog, section);
    const bool matched = err == 1;
    if (matched && !prog->bare) {
        const unsigned words = (res.slots + SLOTS_PER_WORD - 1) / SLOTS_PER_WORD;
        err = WithWorkspace(vm, CaptureBytes(prog->nnodes, words), [&](void *ws) {
            return AsCapturer(prog, prog->nnodes, words, ws, &res).run(vm);
        });
    }
    if (err < 0) {
        vm->errCode = int8_t(err);
        return;
    }

    PushUnchecked(vm, matched);
    Bgpvmmatch *m =
        MakeMatch(vm, section + 2, section + 2 + Ld16be(section), nullptr, matched, false);
    if (m && matched && !prog->bare) m->pos = StoreCaptures(vm, res);
}
