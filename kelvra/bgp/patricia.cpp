// Patricia trie of prefixes.
//
// Structure: a binary trie whose nodes carry a bit index (`width`); a node's
// children are chosen by the key's bit at that index (bit 0 is the top bit of
// the first address byte). Only indexes where keys actually diverge get a
// node, so the depth is bounded by the number of distinct prefix lengths on a
// path, not by the address size.
//
// Invariants:
//  - bit indexes strictly grow from a node to its children;
//  - every key below a node agrees with it on its first `width` bits, so a
//    real node's prefix starts with the prefix of each real ancestor;
//  - a glue node (lowest bit of `parent` set) holds no prefix and always has
//    two children. Here glue nodes also keep the first `width` address bits
//    their subtree shares, so any node's own bit below its width is defined.
//
// Lookups therefore descend by the key's bits and test a node's prefix only
// where the answer depends on it: a real node above the key's width decides
// a subnet question, and the first real node at or below it decides a
// supernet question, since every key under that point shares those bits.
//
// Memory: nodes hold only PfxLen(width) address bytes, in five size classes,
// carved from 2048-byte blocks chained on the head; removed nodes go to the
// free list of their class and blocks are freed only by Pat_Clear.
#include "kelvra/bgp/patricia.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "kelvra/sys/err.h"

struct Patblock {
    Patblock *next;
    size_t used; // bytes of `mem` handed out
    alignas(Patnode) unsigned char mem[PAT_BLOCKSIZE];
};

namespace {

constexpr unsigned sizeClass(unsigned width) {
    return unsigned(PfxLen(width) / 4);
}

constexpr size_t nodeSize(unsigned cls) {
    const size_t addrBytes = std::min<size_t>(4 * cls + 3, 16);
    const size_t raw = offsetof(Patnode, pfx) + offsetof(RawPrefix, bytes) + addrBytes;
    return (raw + alignof(Patnode) - 1) / alignof(Patnode) * alignof(Patnode);
}

static_assert(nodeSize(PAT_NCLASSES - 1) == sizeof(Patnode));

bool isGlue(const Patnode *n) {
    return reinterpret_cast<uintptr_t>(n->parent) & 1;
}

Patnode *parentOf(const Patnode *n) {
    return reinterpret_cast<Patnode *>(reinterpret_cast<uintptr_t>(n->parent) & ~uintptr_t(1));
}

void setParent(Patnode *n, Patnode *parent, bool glue) {
    n->parent = reinterpret_cast<Patnode *>(reinterpret_cast<uintptr_t>(parent) | (glue ? 1 : 0));
}

// Re-parents n, keeping its own glue mark.
void moveUnder(Patnode *n, Patnode *parent) {
    setParent(n, parent, isGlue(n));
}

// Bit i of an address of `width` bits; bits at or beyond the width read 0.
unsigned bitAt(const RawPrefix *p, unsigned i) {
    if (i >= p->width) return 0;
    return (p->bytes[i / 8] >> (7 - i % 8)) & 1;
}

// Whether the first m bits of a and b agree.
bool matchBits(const uint8_t *a, const uint8_t *b, unsigned m) {
    // A few bytes at most: a loop beats a library call.
    for (unsigned i = 0; i < m / 8; i++)
        if (a[i] != b[i]) return false;
    if (m % 8 == 0) return true;
    return ((a[m / 8] ^ b[m / 8]) >> (8 - m % 8)) == 0;
}

bool matches(const Patnode *n, const RawPrefix *key, unsigned m) {
    return matchBits(n->pfx.bytes, key->bytes, m);
}

// First bit below c where a and b differ, or c.
unsigned firstDiff(const uint8_t *a, const uint8_t *b, unsigned c) {
    for (unsigned i = 0; i * 8 < c; i++) {
        const uint8_t x = a[i] ^ b[i];
        if (x != 0) return std::min(c, i * 8 + unsigned(std::countl_zero(x)));
    }
    return c;
}

// Where the pointer to n is kept: its parent's child slot or the root.
Patnode **slotOf(Pat *trie, Patnode *n) {
    Patnode *p = parentOf(n);
    if (!p) return &trie->root;
    return &p->children[p->children[1] == n ? 1 : 0];
}

void freeNode(Pat *trie, Patnode *n) {
    const unsigned cls = sizeClass(n->pfx.width);
    n->parent = trie->freeNodes[cls];
    trie->freeNodes[cls] = n;
}

} // namespace

// Outside the anonymous namespace so that out-of-memory reports carry its
// plain name.
static Patnode *Pat_AllocNode(Pat *trie, unsigned width) {
    const unsigned cls = sizeClass(width);
    Patnode *n = trie->freeNodes[cls];
    if (n) {
        trie->freeNodes[cls] = n->parent;
    } else {
        const size_t size = nodeSize(cls);
        Patblock *blk = trie->blocks;
        if (!blk || PAT_BLOCKSIZE - blk->used < size) {
            blk = static_cast<Patblock *>(std::malloc(sizeof(Patblock)));
            if (!blk) [[unlikely]] {
                Sys_OutOfMemory();
                return nullptr;
            }
            blk->next = trie->blocks;
            blk->used = 0;
            trie->blocks = blk;
        }
        n = reinterpret_cast<Patnode *>(blk->mem + blk->used);
        blk->used += size;
    }
    n->parent = nullptr;
    n->children[0] = n->children[1] = nullptr;
    n->pfx.width = static_cast<uint8_t>(width);
    return n;
}

namespace {

Patnode *newKeyNode(Pat *trie, const RawPrefix *key, unsigned width) {
    Patnode *n = Pat_AllocNode(trie, width);
    if (n) std::memcpy(n->pfx.bytes, key->bytes, PfxLen(width));
    return n;
}

// Descends by the key's bits to the first node of width at least n, or null.
const Patnode *descend(const Pat *trie, const RawPrefix *key) {
    const Patnode *n = trie->root;
    while (n && n->pfx.width < key->width) n = n->children[bitAt(key, n->pfx.width)];
    return n;
}

// Whether the first real node of the subtree at n, all of whose keys share
// their first key->width bits, matches the key.
bool subtreeMatches(const Patnode *n, const RawPrefix *key) {
    // A glue node always has two children, so the leftmost descent reaches a
    // real node without backtracking.
    while (isGlue(n)) n = n->children[0] ? n->children[0] : n->children[1];
    return matches(n, key, key->width);
}

// Subnet-style descent: the first real node above the key's width decides.
// Returns the first node of width >= n when no such node decided.
const Patnode *descendCovering(const Pat *trie, const RawPrefix *key, int *answer) {
    const unsigned width = key->width;
    const Patnode *n = trie->root;
    while (n && n->pfx.width < width) {
        if (!isGlue(n)) {
            *answer = matches(n, key, n->pfx.width) ? 1 : 0;
            return nullptr;
        }
        n = n->children[bitAt(key, n->pfx.width)];
    }
    *answer = 0;
    return n;
}

} // namespace

RawPrefix *Pat_Insert(Pat *trie, const RawPrefix *key) {
    const unsigned n = key->width;

    if (!trie->root) {
        Patnode *node = newKeyNode(trie, key, n);
        if (!node) return nullptr;
        trie->root = node;
        trie->nprefixes++;
        return &node->pfx;
    }

    Patnode *node = trie->root;
    while (node->pfx.width < n || isGlue(node)) {
        Patnode *next = node->children[bitAt(key, node->pfx.width)];
        if (!next) break;
        node = next;
    }

    const unsigned d =
        firstDiff(key->bytes, node->pfx.bytes, std::min<unsigned>(n, node->pfx.width));
    for (Patnode *p; (p = parentOf(node)) && p->pfx.width >= d;) node = p;

    if (d == n && d == node->pfx.width) {
        if (isGlue(node)) {
            std::memcpy(node->pfx.bytes, key->bytes, PfxLen(n));
            setParent(node, parentOf(node), false);
            trie->nprefixes++;
        }
        return &node->pfx;
    }

    // Both nodes are allocated before anything is linked, so running out of
    // memory leaves the trie as it was.
    const bool needGlue = node->pfx.width != d && n != d;
    Patnode *glue = needGlue ? newKeyNode(trie, key, d) : nullptr;
    if (needGlue && !glue) return nullptr;
    Patnode *fresh = newKeyNode(trie, key, n);
    if (!fresh) {
        if (glue) freeNode(trie, glue);
        return nullptr;
    }
    trie->nprefixes++;

    if (node->pfx.width == d) {
        node->children[bitAt(key, d)] = fresh;
        setParent(fresh, node, false);
    } else if (n == d) {
        *slotOf(trie, node) = fresh;
        setParent(fresh, parentOf(node), false);
        fresh->children[bitAt(&node->pfx, d)] = node;
        moveUnder(node, fresh);
    } else {
        *slotOf(trie, node) = glue;
        setParent(glue, parentOf(node), true);
        glue->children[bitAt(&node->pfx, d)] = node;
        glue->children[bitAt(key, d)] = fresh;
        moveUnder(node, glue);
        setParent(fresh, glue, false);
    }
    return &fresh->pfx;
}

RawPrefix *Pat_SearchExact(const Pat *trie, const RawPrefix *key) {
    const Patnode *n = descend(trie, key);
    if (!n || n->pfx.width != key->width || isGlue(n) || !matches(n, key, key->width))
        return nullptr;
    return const_cast<RawPrefix *>(&n->pfx);
}

int Pat_IsSubnetOf(const Pat *trie, const RawPrefix *key) {
    int answer;
    const Patnode *n = descendCovering(trie, key, &answer);
    if (!n) return answer;
    return n->pfx.width == key->width && !isGlue(n) && matches(n, key, key->width);
}

int Pat_IsSupernetOf(const Pat *trie, const RawPrefix *key) {
    const Patnode *n = descend(trie, key);
    return n && subtreeMatches(n, key);
}

int Pat_IsRelatedOf(const Pat *trie, const RawPrefix *key) {
    // A real node above the key's width that does not match excludes its
    // whole subtree, so its "no" is final here too.
    int answer;
    const Patnode *n = descendCovering(trie, key, &answer);
    if (!n) return answer;
    return subtreeMatches(n, key);
}

int Pat_Remove(Pat *trie, const RawPrefix *key) {
    auto *node = const_cast<Patnode *>(descend(trie, key));
    if (!node || node->pfx.width != key->width || isGlue(node) || !matches(node, key, key->width))
        return 0;
    trie->nprefixes--;

    Patnode *c0 = node->children[0], *c1 = node->children[1];
    if (c0 && c1) {
        setParent(node, parentOf(node), true);
        return 1;
    }

    Patnode *parent = parentOf(node);
    if (c0 || c1) {
        Patnode *child = c0 ? c0 : c1;
        *slotOf(trie, node) = child;
        moveUnder(child, parent);
        freeNode(trie, node);
        return 1;
    }

    *slotOf(trie, node) = nullptr;
    freeNode(trie, node);
    if (parent && isGlue(parent)) {
        Patnode *other = parent->children[0] ? parent->children[0] : parent->children[1];
        *slotOf(trie, parent) = other;
        moveUnder(other, parentOf(parent));
        freeNode(trie, parent);
    }
    return 1;
}

void Pat_Clear(Pat *trie) {
    for (Patblock *b = trie->blocks; b;) {
        Patblock *next = b->next;
        std::free(b);
        b = next;
    }
    *trie = Pat{};
}
