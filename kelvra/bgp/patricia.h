// Patricia trie of network prefixes of one address family, for the prefix
// filter terms: exact, covering (subnet), covered (supernet) and related
// lookups. Keys are RawPrefix values. The head is a plain record owned by its
// user; nodes are carved from pooled blocks owned by the head and released
// all at once by Pat_Clear.
#pragma once

#include <cstdint>

#include "kelvra/bgp/prefix.h"

// Node size classes: PfxLen(width) / 4, so widths 0-24, 25-56, 57-88,
// 89-120 and 121-128.
inline constexpr unsigned PAT_NCLASSES = 5;
// Bytes of nodes in one pool block.
inline constexpr unsigned PAT_BLOCKSIZE = 2048;

struct Patnode {
    // Parent node, null at the root; the lowest bit is the glue mark (a glue
    // node holds no prefix, it only joins two subtrees at its bit).
    Patnode *parent;
    Patnode *children[2];
    // Bit index, and the prefix of a real node; only PfxLen(width) address
    // bytes are allocated.
    RawPrefix pfx;
};

struct Patblock;

struct Pat {
    Afi afi; // wire order; fixes the maximum bit index (128 for AFI_IP6, else 32)
    uint32_t nprefixes;
    Patnode *root;
    Patblock *blocks;
    Patnode *freeNodes[PAT_NCLASSES];
};

// A zeroed head with `afi` set is an empty trie.

// Stored prefix (the existing one if already present), or null when memory
// ran out (the trie must then not be used further).
RawPrefix *Pat_Insert(Pat *trie, const RawPrefix *key);
RawPrefix *Pat_SearchExact(const Pat *trie, const RawPrefix *key);
// 1 when the trie holds the key or a shorter prefix covering it.
int Pat_IsSubnetOf(const Pat *trie, const RawPrefix *key);
// 1 when the trie holds the key or a longer prefix inside it.
int Pat_IsSupernetOf(const Pat *trie, const RawPrefix *key);
int Pat_IsRelatedOf(const Pat *trie, const RawPrefix *key);
// 1 when found and removed.
int Pat_Remove(Pat *trie, const RawPrefix *key);
// Frees every block and zeroes the head, `afi` included.
void Pat_Clear(Pat *trie);
