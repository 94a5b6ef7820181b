/*
 * Exercises a binary trie of IP prefixes through insert, exact search, subnet and supernet
 * queries, removal and clearing. Small cases build a trie from text prefixes and look at its nodes
 * directly, while checkShape walks a finished trie and tests the links and bit order that the
 * queries depend on. Randomised runs put the trie beside a plain list that answers the same
 * questions by linear scan, and the last test repeats the cycle with prefixes read from compressed
 * routing table dumps. Nodes are either real, holding a stored prefix, or glue, present just to
 * branch, and much of the checking concerns how one kind turns into the other.
 */
#include "kelvra/bgp/patricia.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelvra/bgp/mrt.h"
#include "kelvra/io/bzip2stm.h"
#include "kelvra/io/stm.h"
#include "kelvra/io/zlibstm.h"
#include "kelvra/sys/fs_unix.h"
#include "run.h"

namespace {

RawPrefix key(const char *text) {
    Prefix p;
    EXPECT_EQ(Bgp_StringToPrefix(text, &p), 0) << text;
    RawPrefix r{};
    r.width = p.width;
    std::memcpy(r.bytes, p.bytes, PfxLen(p.width));
    return r;
}

std::string text(Afi afi, const RawPrefix *p) {
    char buf[PFX_STRLEN];
    Bgp_PrefixToString(afi, p, buf);
    return buf;
}

// The lowest bit of the parent pointer is a tag, free for use because nodes hold pointers and so
// sit at even addresses. When set, the node just branches and stands for no stored prefix.
bool glue(const Patnode *n) {
    return reinterpret_cast<uintptr_t>(n->parent) & 1;
}
// The tag has to be masked off before the parent link is compared or followed, because a glue
// node's raw pointer is odd.
const Patnode *up(const Patnode *n) {
    return reinterpret_cast<const Patnode *>(reinterpret_cast<uintptr_t>(n->parent) &
                                             ~uintptr_t(1));
}

// Owns a trie for one test.
struct Trie {
    Pat t{};
    explicit Trie(Afi afi) { t.afi = afi; }
    ~Trie() { Pat_Clear(&t); }
    // The result points at the prefix inside the trie's node, not at the local key, so tests can
    // compare addresses to tell whether two inserts reached the same node.
    RawPrefix *insert(const char *s) {
        RawPrefix k = key(s);
        return Pat_Insert(&t, &k);
    }
    // Gives 1 when a stored prefix was taken out and 0 when there was none, which includes a key
    // that matches just a glue node.
    int remove(const char *s) {
        RawPrefix k = key(s);
        return Pat_Remove(&t, &k);
    }
    bool has(const char *s) {
        RawPrefix k = key(s);
        return Pat_SearchExact(&t, &k) != nullptr;
    }
    // Node holding exactly this bit index and prefix bits, real or glue.
    std::string show(const Patnode *n) const {
        // Glue is printed by its bit index alone, so an expected string such as glue/7 cannot be
        // mistaken for a real /7 prefix.
        return (glue(n) ? "glue/" + std::to_string(n->pfx.width) : text(t.afi, &n->pfx));
    }
};

// Walks the whole trie checking the structural invariants; returns the
// number of real nodes.
unsigned checkShape(const Pat &t) {
    const unsigned max = t.afi == AFI_IP6 ? 128 : 32;
    unsigned real = 0;
    std::vector<const Patnode *> stack;
    if (t.root) {
        // The root may itself be glue, so its raw parent field can be nonzero; the null test has
        // to go through up().
        EXPECT_EQ(up(t.root), nullptr);
        stack.push_back(t.root);
    }
    while (!stack.empty()) {
        const Patnode *n = stack.back();
        stack.pop_back();
        EXPECT_LE(n->pfx.width, max);
        if (glue(n)) {
            // Glue is justified only by a fork. With a single child it could be replaced by that
            // child, so removal must never leave one behind.
            EXPECT_TRUE(n->children[0] && n->children[1]) << "glue node with one child";
        } else {
            real++;
        }
        for (int side = 0; side < 2; side++) {
            const Patnode *c = n->children[side];
            if (!c) continue;
            EXPECT_EQ(up(c), n) << "parent link";
            // Strict growth means that a node with a child has an index below the maximum width,
            // so the reads of byte w / 8 below stay within the address.
            EXPECT_GT(c->pfx.width, n->pfx.width) << "bit index must grow";
            // The child shares the node's bits and sits on the side of its own
            // bit at the node's index.
            unsigned w = n->pfx.width;
            EXPECT_EQ(std::memcmp(c->pfx.bytes, n->pfx.bytes, w / 8), 0);
            if (w % 8) {
                // The shift drops the bits past the index. For w = 12 the second bytes are XORed
                // and shifted right by 4, leaving just the top four bits to compare.
                EXPECT_EQ((c->pfx.bytes[w / 8] ^ n->pfx.bytes[w / 8]) >> (8 - w % 8), 0);
            }
            // Bits count from the most significant end. With w = 7 the shift is 0 and the lowest
            // bit of the first byte decides: 10 goes to side 0 and 11 to side 1.
            EXPECT_EQ((c->pfx.bytes[w / 8] >> (7 - w % 8)) & 1, unsigned(side));
            stack.push_back(c);
        }
    }
    // The trie's own counter must leave glue out, so it is compared with the real nodes met on the
    // walk.
    EXPECT_EQ(real, t.nprefixes);
    return real;
}

TEST(PatInsert, DuplicatesAndHostBits) {
    Trie tr(AFI_IP);
    RawPrefix *a = tr.insert("10.0.0.0/8");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(tr.insert("10.0.0.0/8"), a);
    EXPECT_EQ(tr.insert("10.1.2.3/8"), a); // bits past the width do not matter
    EXPECT_EQ(tr.t.nprefixes, 1u);
    EXPECT_EQ(text(AFI_IP, a), "10.0.0.0/8");
    EXPECT_TRUE(tr.has("10.255.255.255/8"));
    // An exact match needs the same width as well as the same bits, so neither the longer nor the
    // shorter neighbour of the stored /8 is found.
    EXPECT_FALSE(tr.has("10.0.0.0/9"));
    EXPECT_FALSE(tr.has("10.0.0.0/7"));
    checkShape(tr.t);
}

// The /16 is the root at first. The /8 covers it, so the later insert has to put its node above
// the existing one and hang the /16 below it.
TEST(PatInsert, ShorterPrefixTakesThePlaceAbove) {
    Trie tr(AFI_IP);
    tr.insert("10.1.0.0/16");
    tr.insert("10.0.0.0/8");
    ASSERT_NE(tr.t.root, nullptr);
    EXPECT_EQ(tr.show(tr.t.root), "10.0.0.0/8");
    ASSERT_NE(tr.t.root->children[0], nullptr); // bit 8 of 10.1 is 0
    EXPECT_EQ(tr.show(tr.t.root->children[0]), "10.1.0.0/16");
    checkShape(tr.t);
}

TEST(PatInsert, MiddlePrefixIsLinkedBetween) {
    Trie tr(AFI_IP);
    tr.insert("10.0.0.0/8");
    tr.insert("10.1.2.0/24");
    // Both ends of the chain exist already, so this node must take over the /8's child link and
    // adopt the /24 as its own child.
    tr.insert("10.1.0.0/16");
    const Patnode *r = tr.t.root;
    ASSERT_TRUE(r && r->children[0] && r->children[0]->children[0]);
    EXPECT_EQ(tr.show(r), "10.0.0.0/8");
    EXPECT_EQ(tr.show(r->children[0]), "10.1.0.0/16");
    EXPECT_EQ(tr.show(r->children[0]->children[0]), "10.1.2.0/24");

    // 10 is 00001010 and 11 is 00001011, so the two first differ at bit 7. Neither covers the
    // other, which calls for a glue node of width 7 above both.
    tr.insert("11.0.0.0/8");
    r = tr.t.root;
    EXPECT_EQ(tr.show(r), "glue/7");
    EXPECT_EQ(tr.show(r->children[0]), "10.0.0.0/8");
    EXPECT_EQ(tr.show(r->children[1]), "11.0.0.0/8");
    for (const char *p : {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "11.0.0.0/8"})
        EXPECT_TRUE(tr.has(p)) << p;
    EXPECT_FALSE(tr.has("10.0.0.0/7")); // the glue node is no prefix
    EXPECT_EQ(checkShape(tr.t), 4u);
}

TEST(PatInsert, GlueNodeBecomesRealInPlace) {
    Trie tr(AFI_IP);
    tr.insert("10.0.0.0/8");
    tr.insert("11.0.0.0/8");
    const Patnode *g = tr.t.root;
    ASSERT_TRUE(glue(g));
    // The glue node already has the right index and bits, so the insert only has to make it real.
    // Its address, its children and its place as root stay the same, and g remains valid for the
    // checks below.
    RawPrefix *p = tr.insert("10.0.0.0/7");
    EXPECT_EQ(p, &g->pfx);
    EXPECT_EQ(tr.t.root, g);
    EXPECT_FALSE(glue(g));
    EXPECT_EQ(text(AFI_IP, p), "10.0.0.0/7");
    EXPECT_EQ(checkShape(tr.t), 3u);
}

// The expected results of the four queries for one key. subnet means that a stored prefix covers
// the key, supernet that the key covers a stored prefix, and related that at least one of these
// holds. An equal prefix counts for both directions.
struct Answers {
    int exact, subnet, supernet, related;
};

Answers ask(const Pat &t, const char *k) {
    RawPrefix r = key(k);
    return {Pat_SearchExact(&t, &r) != nullptr, Pat_IsSubnetOf(&t, &r), Pat_IsSupernetOf(&t, &r),
            Pat_IsRelatedOf(&t, &r)};
}

TEST(PatQueries, Table) {
    const struct {
        Afi afi;
        std::vector<const char *> trie;
        const char *key;
        Answers want;
    } cases[] = {
        {AFI_IP, {}, "10.0.0.0/8", {0, 0, 0, 0}},
        {AFI_IP, {}, "0.0.0.0/0", {0, 0, 0, 0}},
        {AFI_IP, {"10.0.0.0/8"}, "10.0.0.0/8", {1, 1, 1, 1}},
        {AFI_IP, {"10.0.0.0/8"}, "10.1.0.0/16", {0, 1, 0, 1}},
        {AFI_IP, {"10.0.0.0/8"}, "0.0.0.0/0", {0, 0, 1, 1}},
        {AFI_IP, {"10.0.0.0/8"}, "11.0.0.0/8", {0, 0, 0, 0}},
        {AFI_IP, {"10.0.0.0/8"}, "10.0.0.0/7", {0, 0, 1, 1}},
        {AFI_IP, {"10.0.0.0/8"}, "11.0.0.0/7", {0, 0, 1, 1}}, // 11/7 is 10/7 with host bits
        {AFI_IP, {"10.0.0.0/8"}, "12.0.0.0/7", {0, 0, 0, 0}},
        {AFI_IP, {"0.0.0.0/0"}, "203.0.113.7/32", {0, 1, 0, 1}},
        {AFI_IP, {"0.0.0.0/0"}, "0.0.0.0/0", {1, 1, 1, 1}},
        {AFI_IP, {"192.0.2.1/32"}, "0.0.0.0/0", {0, 0, 1, 1}},
        {AFI_IP, {"192.0.2.1/32"}, "192.0.2.0/31", {0, 0, 1, 1}},
        {AFI_IP, {"192.0.2.1/32"}, "192.0.2.2/31", {0, 0, 0, 0}},
        // Only glue above the key: not a subnet of anything.
        {AFI_IP, {"10.0.0.0/8", "11.0.0.0/8"}, "10.0.0.0/7", {0, 0, 1, 1}},
        {AFI_IP, {"10.0.0.0/8", "11.0.0.0/8"}, "11.5.0.0/16", {0, 1, 0, 1}},
        {AFI_IP, {"10.0.0.0/8", "11.0.0.0/8"}, "12.0.0.0/8", {0, 0, 0, 0}},
        // A non-matching real node on the path excludes its subtree.
        {AFI_IP, {"10.0.0.0/16", "10.0.128.0/17"}, "10.1.0.0/24", {0, 0, 0, 0}},
        {AFI_IP, {"10.0.0.0/16", "10.0.128.0/17"}, "10.0.200.0/24", {0, 1, 0, 1}},
        {AFI_IP, {"10.0.64.0/18", "10.0.128.0/18"}, "10.0.0.0/16", {0, 0, 1, 1}},
        {AFI_IP, {"10.0.64.0/18", "10.0.128.0/18"}, "10.0.0.0/17", {0, 0, 1, 1}},
        {AFI_IP, {"10.0.64.0/18", "10.0.128.0/18"}, "10.0.0.0/18", {0, 0, 0, 0}},
        {AFI_IP6, {"2001:db8::/32"}, "2001:db8:1::/48", {0, 1, 0, 1}},
        {AFI_IP6, {"2001:db8::/32"}, "2001::/16", {0, 0, 1, 1}},
        {AFI_IP6, {"2001:db8::/32", "2001:db8::1/128"}, "2001:db8::1/128", {1, 1, 1, 1}},
        {AFI_IP6, {"2001:db8::1/128"}, "2001:db8::/127", {0, 0, 1, 1}},
        {AFI_IP6, {"2001:db8::1/128"}, "2001:db8::/128", {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        Trie tr(c.afi);
        std::string name = c.key;
        for (const char *p : c.trie) {
            tr.insert(p);
            // The label gathers the key and the trie's contents, so a failed row can be identified
            // without counting through the table.
            name += std::string(" in ") + p;
        }
        Answers a = ask(tr.t, c.key);
        EXPECT_EQ(a.exact, c.want.exact) << name;
        EXPECT_EQ(a.subnet, c.want.subnet) << name;
        EXPECT_EQ(a.supernet, c.want.supernet) << name;
        EXPECT_EQ(a.related, c.want.related) << name;
    }
}

TEST(PatRemove, GlueAndSplicing) {
    Trie tr(AFI_IP);
    EXPECT_EQ(tr.remove("10.0.0.0/8"), 0); // empty trie

    tr.insert("10.0.0.0/7");
    tr.insert("10.0.0.0/8");
    tr.insert("11.0.0.0/8");
    // This pointer is kept across the removal below to show that the node is changed in place and
    // not replaced by a new one.
    const Patnode *mid = tr.t.root;
    ASSERT_FALSE(glue(mid));

    EXPECT_EQ(tr.remove("10.0.0.0/7"), 1); // two children: stays as glue
    EXPECT_EQ(tr.t.root, mid);
    EXPECT_TRUE(glue(mid));
    EXPECT_EQ(tr.remove("10.0.0.0/7"), 0); // glue is no prefix
    EXPECT_EQ(checkShape(tr.t), 2u);

    EXPECT_EQ(tr.remove("11.0.0.0/8"), 1); // leaf under glue: glue goes too
    ASSERT_NE(tr.t.root, nullptr);
    EXPECT_EQ(tr.show(tr.t.root), "10.0.0.0/8");
    EXPECT_EQ(checkShape(tr.t), 1u);

    // The key lies under the stored /8 but was never inserted, so being covered is not enough for
    // a removal to succeed.
    EXPECT_EQ(tr.remove("10.0.0.0/9"), 0);
    EXPECT_EQ(tr.remove("10.0.0.0/8"), 1);
    EXPECT_EQ(tr.t.root, nullptr);
    EXPECT_EQ(tr.t.nprefixes, 0u);
    EXPECT_EQ(ask(tr.t, "10.0.0.0/8").related, 0);
}

TEST(PatRemove, OneChildMovesUp) {
    Trie tr(AFI_IP);
    tr.insert("10.0.0.0/8");
    tr.insert("10.1.0.0/16");
    tr.insert("10.1.2.0/24");
    // The /16 has one child and needs no glue in its stead: the /24 is linked straight into the
    // slot the /16 held under the /8.
    EXPECT_EQ(tr.remove("10.1.0.0/16"), 1);
    EXPECT_EQ(tr.show(tr.t.root->children[0]), "10.1.2.0/24");
    EXPECT_TRUE(tr.has("10.1.2.0/24"));
    // The same splice at the top has no parent slot to fill, so the remaining /24 must become the
    // root.
    EXPECT_EQ(tr.remove("10.0.0.0/8"), 1);
    EXPECT_EQ(tr.show(tr.t.root), "10.1.2.0/24");
    EXPECT_EQ(checkShape(tr.t), 1u);
}

TEST(PatPool, RemovedNodesAreReusedPerSizeClass) {
    Trie tr(AFI_IP6);
    RawPrefix *longNode = tr.insert("2001:db8::1/128"); // class 4
    RawPrefix *shortNode = tr.insert("2001:db8::/32");  // class 1
    ASSERT_TRUE(longNode && shortNode);
    EXPECT_EQ(tr.remove("2001:db8::1/128"), 1);
    // A removed node goes on the free list of its own size class instead of being released, and
    // the other class's list stays empty.
    EXPECT_NE(tr.t.freeNodes[4], nullptr);
    EXPECT_EQ(tr.t.freeNodes[1], nullptr);

    // A /48 (class 1) must not take the freed /128 node, a /121 must.
    RawPrefix *mid = tr.insert("2001:db8:1::/48");
    EXPECT_NE(mid, longNode);
    EXPECT_NE(tr.t.freeNodes[4], nullptr);
    // The third address groups, 0 here and 1 in the /48, differ at bit 47, so this insert needs a
    // glue node of width 47 as well. The returned address shows that the freed node went to the
    // /121 itself and not to the glue.
    EXPECT_EQ(tr.insert("2001:db8::80/121"), longNode);
    EXPECT_EQ(tr.t.freeNodes[4], nullptr);
    checkShape(tr.t);
}

TEST(PatPool, ClearFreesBlocksAndZeroesTheHead) {
    // A bare Pat is used because the test has to look at the head after its own call to Pat_Clear.
    Pat t{};
    t.afi = AFI_IP;
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) { // spans many blocks
        RawPrefix k{};
        k.width = 24;
        uint32_t v = rng();
        // Three bytes fill exactly the 24 bits of the width. Random values may repeat, which does
        // no harm here since a duplicate insert also returns a non-null pointer.
        std::memcpy(k.bytes, &v, 3);
        ASSERT_NE(Pat_Insert(&t, &k), nullptr);
    }
    EXPECT_NE(t.blocks, nullptr);
    Pat_Clear(&t);
    const Pat zero{};
    // The whole head is compared, including afi, so clearing forgets the address family too. It
    // must be set again before the trie is used for another round.
    EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0);
}

// Brute-force answers over a list of prefixes.
struct Model {
    std::vector<RawPrefix> v;
    // True when p is no longer than q and their first p.width bits agree. For a /12 that means one
    // whole byte plus the top four bits of the next.
    static bool covers(const RawPrefix &p, const RawPrefix &q) {
        if (p.width > q.width) return false;
        unsigned w = p.width;
        if (std::memcmp(p.bytes, q.bytes, w / 8) != 0) return false;
        // The test for a whole number of bytes comes first so that a width of 128 never reads
        // bytes[16], one past the end of the address.
        return w % 8 == 0 || ((p.bytes[w / 8] ^ q.bytes[w / 8]) >> (8 - w % 8)) == 0;
    }
    Answers ask(const RawPrefix &k) const {
        Answers a{0, 0, 0, 0};
        for (const auto &p : v) {
            // Covering in both directions forces equal widths and equal leading bits, which is
            // equality with the host bits ignored.
            if (covers(p, k) && covers(k, p)) a.exact = 1;
            if (covers(p, k)) a.subnet = 1;
            if (covers(k, p)) a.supernet = 1;
        }
        a.related = a.subnet | a.supernet;
        return a;
    }
    // Stops after the first match. That is enough because compareWithModel adds a prefix to the
    // list only when no equal one is there.
    bool erase(const RawPrefix &k) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (covers(*it, k) && covers(k, *it)) {
                v.erase(it);
                return true;
            }
        return false;
    }
};

// Prefixes clustered in a small address space so that they nest and collide.
RawPrefix randomKey(std::mt19937 &rng, unsigned maxWidth) {
    RawPrefix k{};
    // The widths sit on and beside byte boundaries and at both extremes, where shift and mask
    // mistakes would show. Both tables need 13 entries to match the modulus below.
    const unsigned widths4[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32};
    const unsigned widths6[] = {0, 3, 16, 32, 33, 48, 64, 65, 96, 120, 121, 127, 128};
    k.width = uint8_t(maxWidth == 32 ? widths4[rng() % 13] : widths6[rng() % 13]);
    // A byte can only be 0x00, 0x41, 0x82 or 0xc3, so random keys often share leading bits. Bytes
    // past the width are filled too, which makes the trie cope with stray host bits.
    for (unsigned i = 0; i < maxWidth / 8; i++) k.bytes[i] = uint8_t(rng() % 4 * 0x41);
    return k;
}

// Applies the same random inserts and removals to the trie and to the list, and compares their
// answers after each phase. The fixed seed makes a failure repeatable.
void compareWithModel(Afi afi, unsigned seed) {
    const unsigned maxWidth = afi == AFI_IP6 ? 128 : 32;
    std::mt19937 rng(seed);
    Trie tr(afi);
    Model m;
    for (int i = 0; i < 400; i++) {
        RawPrefix k = randomKey(rng, maxWidth);
        // Has to be asked before the insert is recorded, so that a repeated key enters the list
        // only once.
        const bool had = m.ask(k).exact;
        RawPrefix *got = Pat_Insert(&tr.t, &k);
        ASSERT_NE(got, nullptr);
        // The stored bytes may differ from k when an equal prefix came earlier with other host
        // bits, so only the width and the significant bits are compared.
        EXPECT_TRUE(Model::covers(*got, k) && got->width == k.width);
        if (!had) m.v.push_back(k);
    }
    checkShape(tr.t);

    // Draws from the same generator as the rest of the run, so the second call tests fresh keys
    // against the thinned trie.
    auto compareAll = [&] {
        for (int i = 0; i < 2000; i++) {
            RawPrefix k = randomKey(rng, maxWidth);
            Answers want = m.ask(k);
            std::string name = text(afi, &k);
            EXPECT_EQ(Pat_SearchExact(&tr.t, &k) != nullptr, want.exact != 0) << name;
            EXPECT_EQ(Pat_IsSubnetOf(&tr.t, &k), want.subnet) << name;
            EXPECT_EQ(Pat_IsSupernetOf(&tr.t, &k), want.supernet) << name;
            EXPECT_EQ(Pat_IsRelatedOf(&tr.t, &k), want.related) << name;
        }
    };
    compareAll();

    for (int i = 0; i < 600; i++) {
        RawPrefix k = randomKey(rng, maxWidth);
        // Many random keys are not stored. The trie must then report 0, exactly when the list
        // finds nothing to erase.
        EXPECT_EQ(Pat_Remove(&tr.t, &k), m.erase(k) ? 1 : 0);
    }
    checkShape(tr.t);
    compareAll();
}

TEST(PatModel, AgreesWithBruteForceV4) {
    compareWithModel(AFI_IP, 1);
}
TEST(PatModel, AgreesWithBruteForceV6) {
    compareWithModel(AFI_IP6, 2);
}

// Prefixes of the RIB records of a real dump, host bits cleared. Reading
// stops at the end of the data or at the first damaged record.
std::vector<RawPrefix> ribPrefixes(const std::filesystem::path &path, bool bzip2) {
    std::vector<RawPrefix> out;
    Fildes fd = Sys_Fopen(path.c_str(), FM_READ);
    EXPECT_NE(fd, -1) << path;
    if (fd == -1) return out;
    void *stm = bzip2 ? Bzip2_OpenDecompress(Stm_FildesHandle(fd), Stm_FildesOps, nullptr)
                      : Zlib_InflateOpen(Stm_FildesHandle(fd), Stm_FildesOps, nullptr);
    // The operations table must belong to the same decompressor that made stm, so both choices
    // hang on the same flag.
    const StmOps *ops = bzip2 ? Bzip2_StmOps : Zlib_StmOps;
    // The prefix of a RIB record, width 255 for any other record.
    auto ribPrefix = [](Mrtrecord *rec) {
        const Mrthdr *h = Bgp_GetMrtHdr(rec);
        RawPrefix k{};
        // 255 exceeds the largest accepted width, 128, so it can mark a record to skip without
        // clashing with a real prefix.
        k.width = 255;
        if (h->type() == MRT_TABLE_DUMP && h->subtype() == 1) {
            const Mrtribent *e = Bgp_GetMrtRibHdr(rec);
            if (e && e->width(false) <= 32) {
                k.width = uint8_t(e->width(false));
                std::memcpy(k.bytes, e->prefix(), 4);
            }
        } else if (h->type() == MRT_TABLE_DUMPV2 && Bgp_IsRibv2Subtype(h->subtype()) &&
                   !Bgp_IsRibv2Generic(h->subtype())) {
            size_t n;
            const Mrtribhdrv2 *r = Bgp_GetMrtRibHdrv2(rec, &n);
            if (r && r->width(false) <= 128) {
                k.width = uint8_t(r->width(false));
                std::memcpy(k.bytes, r->prefixBytes(false), PfxLen(k.width));
            }
        }
        return k;
    };
    Mrtrecord rec{};
    while (Bgp_ReadMrt(&rec, stm, ops) == 0) {
        RawPrefix k = ribPrefix(&rec);
        // The prefix has already been copied into k by value, so it outlives the record's buffer.
        Bgp_ClearMrt(&rec); // each record owns its buffer
        if (k.width == 255) continue;
        // Keeps the significant bits of a partly used byte. For a width of 12, 0xff00 >> 4 is
        // 0x0ff0, which narrows to the mask 0xf0.
        if (k.width % 8) k.bytes[k.width / 8] &= uint8_t(0xff00 >> (k.width % 8));
        // Zeroing the tail makes equal prefixes equal byte for byte, which the caller needs when
        // it counts distinct ones by raw content.
        std::memset(k.bytes + PfxLen(k.width), 0, 16 - PfxLen(k.width));
        out.push_back(k);
    }
    // The read that ended the loop never reached the clear inside it, so the record is cleared
    // once more before the stream is closed.
    Bgp_ClearMrt(&rec);
    ops->Close(stm);
    return out;
}

TEST(PatRealData, FullTablesInsertFindAndRemove) {
    const std::filesystem::path dir = KELVRA_TEST_DATA_DIR;
    if (!std::filesystem::is_directory(dir)) FX_MISSING_DATA(dir);
    const struct {
        const char *file;
        bool bzip2;
        Afi afi;
    } dumps[] = {
        {"bview.20020722.2337.gz", false, AFI_IP},
        {"rib6.20151101.0600_firstMB.bz2", true, AFI_IP6},
    };
    for (const auto &d : dumps) {
        std::vector<RawPrefix> all = ribPrefixes(dir / d.file, d.bzip2);
        // ribPrefixes stops quietly at a damaged record, so this lower bound keeps a dump that
        // broke off early from passing with hardly any data.
        ASSERT_GT(all.size(), 1000u) << d.file;
        std::set<std::string> distinct;
        Trie tr(d.afi);
        for (const auto &k : all) {
            // The raw bytes serve as the set's key, which works because ribPrefixes cleared
            // everything past the width.
            distinct.insert(std::string(reinterpret_cast<const char *>(&k), sizeof k));
            ASSERT_NE(Pat_Insert(&tr.t, &k), nullptr);
        }
        EXPECT_EQ(tr.t.nprefixes, distinct.size()) << d.file;
        checkShape(tr.t);

        for (const auto &s : distinct) {
            const auto *k = reinterpret_cast<const RawPrefix *>(s.data());
            RawPrefix *found = Pat_SearchExact(&tr.t, k);
            ASSERT_NE(found, nullptr) << text(d.afi, k);
            EXPECT_EQ(found->width, k->width);
            // A stored prefix covers itself, so both directions must answer 1 even if nothing else
            // in the table is related to it.
            EXPECT_EQ(Pat_IsSubnetOf(&tr.t, k), 1);
            EXPECT_EQ(Pat_IsSupernetOf(&tr.t, k), 1);

            // Text round trip of real prefixes.
            Prefix back;
            ASSERT_EQ(Bgp_StringToPrefix(text(d.afi, k).c_str(), &back), 0) << text(d.afi, k);
            EXPECT_EQ(Afi(back.afi), d.afi);
            EXPECT_EQ(back.width, k->width);
            EXPECT_EQ(std::memcmp(back.bytes, k->bytes, PfxLen(k->width)), 0);
        }

        size_t left = distinct.size();
        // The width is the first byte of the key, so the set's order removes shorter prefixes
        // before longer ones. Covering nodes therefore go while their subtrees are still in place,
        // which forces splices and conversions to glue.
        for (const auto &s : distinct) {
            ASSERT_EQ(Pat_Remove(&tr.t, reinterpret_cast<const RawPrefix *>(s.data())), 1);
            // A shape check walks the whole trie, too slow to run after each removal. It runs when
            // the remaining count is a multiple of 16384, and that includes zero, the empty trie.
            if (--left % 16384 == 0) checkShape(tr.t);
        }
        EXPECT_EQ(tr.t.root, nullptr) << d.file;
        EXPECT_EQ(tr.t.nprefixes, 0u);
    }
}

} // namespace
