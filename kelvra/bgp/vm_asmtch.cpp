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
#include "kelvra/bgp/vm_asmtch.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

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
        return frags_[0].first;
    }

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

struct AsThread {
    const Asmatchnode *node;
    uint16_t start[BGP_ASMTCH_MAXGROUPS];
    uint16_t end[BGP_ASMTCH_MAXGROUPS];
};

struct AsThreadList {
    AsThread *t;
    unsigned n;
    unsigned cap;

    // Keeps one thread per node, preferring the one that started earlier.
    bool add(const Asmatchnode *node, const AsThread &th) {
        for (unsigned i = 0; i < n; i++) {
            if (t[i].node == node) {
                if (th.start[0] < t[i].start[0]) {
                    t[i] = th;
                    t[i].node = node;
                }
                return true;
            }
        }
        if (n == cap) return false;
        t[n] = th;
        t[n].node = node;
        n++;
        return true;
    }
};

struct AsMatchResult {
    bool found;
    AsThread best;
};

// Runs the automaton with two lists of `cap` threads; 0 or the fault.
int RunAsMatcher(Bgpvm *vm, const Asmatchnode *prog, AsThread *buf0, AsThread *buf1, unsigned cap,
                 AsMatchResult *res) {
    Aspathiter it;
    if (Bgp_StartMsgRealAsPath(&it, vm->msg) != 0) return BGP_EVMMSGERR;

    AsThreadList cur{buf0, 0, cap}, next{buf1, 0, cap};
    res->found = false;
    bool atStart = true, atEnd = false;
    for (uint16_t pos = 0;; pos++) {
        if (!res->found) {
            AsThread fresh;
            std::fill(std::begin(fresh.start), std::end(fresh.start), NOPOS);
            std::fill(std::begin(fresh.end), std::end(fresh.end), NOPOS);
            fresh.start[0] = pos;
            if (!cur.add(prog, fresh)) return BGP_EVMASMTCHESIZE;
        }

        const Asn asn = Bgp_NextAsPath(&it);
        if (asn == ASN_NONE) {
            if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) return BGP_EVMMSGERR;
            atEnd = true;
        }
        const uint32_t number = atEnd ? 0 : Bgp_AsnNumber(asn);

        next.n = 0;
        for (unsigned i = 0; i < cur.n; i++) {
            AsThread th = cur.t[i];
            const Asmatchnode *node = th.node;
            bool consumes = false;
            while (node) {
                if (node->kind == ASMTCH_NODE_SPLIT) {
                    if (!cur.add(node->alt, th)) return BGP_EVMASMTCHESIZE;
                    node = node->next;
                } else if (node->kind == ASMTCH_NODE_GRPSTART) {
                    th.start[node->group % BGP_ASMTCH_MAXGROUPS] = pos;
                    th.end[node->group % BGP_ASMTCH_MAXGROUPS] = NOPOS;
                    node = node->next;
                } else if (node->kind == ASMTCH_NODE_GRPEND) {
                    th.end[node->group % BGP_ASMTCH_MAXGROUPS] = pos;
                    node = node->next;
                } else if (node->kind == ASMTCH_NODE_START) {
                    node = atStart ? node->next : nullptr;
                } else if (node->kind == ASMTCH_NODE_END) {
                    node = atEnd ? node->next : nullptr;
                } else if (node->kind == ASMTCH_NODE_MATCH) {
                    th.end[0] = pos;
                    const AsThread &kept = res->best;
                    if (!res->found || th.start[0] < kept.start[0] ||
                        (th.start[0] == kept.start[0] && th.end[0] > kept.end[0]))
                        res->best = th;
                    res->found = true;
                    node = nullptr;
                } else {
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
                }
            }
        }
        if (atEnd) break;
        std::swap(cur, next);
        atStart = false;
        // Once matched, no thread starts again: with none left nothing can
        // improve the match.
        if (res->found && cur.n == 0) break;
    }
    return 0;
}

// Copies the captures of the best match into the temporary region: the
// whole match, then the groups in order up to the first that did not match.
Asmatchcapture *StoreCaptures(Bgpvm *vm, const AsThread &best) {
    Asmatchcapture *head = nullptr, **tail = &head;
    unsigned ncaps = 0;
    while (ncaps < BGP_ASMTCH_MAXGROUPS && best.start[ncaps] != NOPOS && best.end[ncaps] != NOPOS)
        ncaps++;
    uint16_t lastStart = 0;
    for (unsigned g = 0; g < ncaps; g++) {
        auto *cap = static_cast<Asmatchcapture *>(Bgp_VmTempAlloc(vm, sizeof(Asmatchcapture)));
        if (!cap) return nullptr;
        *cap = Asmatchcapture{};
        cap->group = uint16_t(g);
        cap->startPos = best.start[g];
        cap->endPos = best.end[g];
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

// The large retry with its lists in a frame of its own, so that only
// expressions that need it pay for the stack.
[[gnu::noinline]] int RunAsMatcherOnStack(Bgpvm *vm, const Asmatchnode *prog, AsMatchResult *res) {
    AsThread large0[ASMTCH_LARGE], large1[ASMTCH_LARGE];
    return RunAsMatcher(vm, prog, large0, large1, ASMTCH_LARGE, res);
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

    constexpr unsigned SMALL = 10;
    AsMatchResult res;
    int err;
    {
        AsThread small0[SMALL], small1[SMALL];
        err = RunAsMatcher(vm, prog, small0, small1, SMALL, &res);
    }
    if (err == BGP_EVMASMTCHESIZE) {
        constexpr size_t LISTSIZ = ASMTCH_LARGE * sizeof(AsThread);
        if (auto *large = static_cast<AsThread *>(Bgp_VmTempAlloc(vm, 2 * LISTSIZ))) {
            err = RunAsMatcher(vm, prog, large, large + ASMTCH_LARGE, ASMTCH_LARGE, &res);
            Bgp_VmTempFree(vm, 2 * LISTSIZ);
        } else {
            // A small heap (the filter tool's) cannot hold them: an
            // ordinary alternation of a dozen ASNs must not fail for that.
            vm->errCode = BGP_ENOERR;
            err = RunAsMatcherOnStack(vm, prog, &res);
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
    if (m && res.found) m->pos = StoreCaptures(vm, res.best);
}
