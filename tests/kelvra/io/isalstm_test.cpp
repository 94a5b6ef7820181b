// The ISA-L gzip reader against the zlib reader: the same bytes on sound
// data, in whatever pieces the input comes; on damaged data both fail, the
// ISA-L reader never delivers a byte zlib would not, and where the damage
// is in the gzip wrapper it fails with zlib's words after the same bytes.
#include "kelvra/io/isalstm.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "codec_cases.h"
#include "kelvra/io/zlibstm.h"
#include "run.h"

using codec::Bytes;
using codec::Codec;

namespace fs = std::filesystem;

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CodecTest);

namespace {

const Codec isalCodec{
    "isal",
    [](void *s, const StmOps *ops) { return Isal_InflateOpen(s, ops, 0); },
    nullptr,
    Isal_StmOps,
    [] { return Isal_GetErrStat(); },
    -2,
    -1,
};
const Codec zlibCodec{
    "zlib",
    [](void *s, const StmOps *ops) { return Zlib_InflateOpen(s, ops, nullptr); },
    nullptr,
    Zlib_StmOps,
    [] { return Zlib_GetErrStat(); },
    -2,
    -1,
};

struct Outcome {
    Bytes out;
    int64_t last;
    std::string why; // the reason a fault is worded with
};

Outcome readWith(const Codec &c, const Bytes &z, size_t ask, size_t chunk) {
    codec::Source src;
    src.data = &z;
    src.chunk = chunk;
    void *r = c.openReader(&src, &codec::sourceOps);
    EXPECT_NE(r, nullptr);
    Outcome o;
    Bytes buf(ask);
    while ((o.last = c.ops->Read(r, buf.data(), ask)) > 0)
        o.out.insert(o.out.end(), buf.begin(), buf.begin() + o.last);
    if (o.last < 0) {
        int64_t code = c.status();
        const char *msg = &c == &isalCodec ? Isal_Message(r) : Zlib_Message(r);
        o.why = code == -5 ? "truncated" : msg ? msg : "code " + std::to_string(code);
    }
    c.ops->Close(r);
    return o;
}

// Faults of a gzip header: met before any byte of its member's body, so
// both readers reach them alike.
const std::set<std::string> headerFaults{"incorrect header check", "unknown compression method",
                                         "unknown header flags set", "header crc mismatch"};

// Reads `z` with both readers in the given pieces and checks that they
// agree as far as they can: returns zlib's outcome.
Outcome agree(const Bytes &z, size_t ask, size_t chunk) {
    Outcome ref = readWith(zlibCodec, z, ask, chunk);
    Outcome got = readWith(isalCodec, z, ask, chunk);
    if (ref.last == 0) {
        EXPECT_EQ(got.last, 0) << got.why;
        EXPECT_TRUE(got.out == ref.out);
        return ref;
    }
    EXPECT_EQ(got.last, -1);
    EXPECT_TRUE(got.out.size() <= ref.out.size() &&
                std::equal(got.out.begin(), got.out.end(), ref.out.begin()))
        << got.out.size() << " bytes against zlib's " << ref.out.size();
    // A fault in a deflate body may be found sooner by one than the other,
    // or only as a wrong CRC; one in a header is the same fault.
    if (headerFaults.count(ref.why) || headerFaults.count(got.why)) {
        EXPECT_EQ(got.why, ref.why);
        EXPECT_TRUE(got.out == ref.out);
    }
    return ref;
}

// The damaged forms of a gzip file: cut, flipped in header, body and
// trailer, doubled and followed by garbage.
std::vector<std::pair<std::string, Bytes>> variants(const Bytes &z) {
    std::vector<std::pair<std::string, Bytes>> v;
    auto cut = [&](size_t n) {
        v.emplace_back("cut at " + std::to_string(n),
                       Bytes(z.begin(), z.begin() + std::min(n, z.size())));
    };
    for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(10), z.size() / 3, z.size() - 8,
                     z.size() - 5, z.size() - 1})
        cut(n);
    auto flip = [&](size_t at, uint8_t mask) {
        Bytes b = z;
        b.at(at) ^= mask;
        v.emplace_back("flip " + std::to_string(at), b);
    };
    for (size_t at : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(8)}) flip(at, 0x01);
    flip(3, 0x20); // a reserved flag
    for (size_t at : {size_t(12), z.size() / 2, z.size() - 20}) flip(at, 0x10);
    for (size_t at : {z.size() - 8, z.size() - 5, z.size() - 4, z.size() - 1}) flip(at, 0x04);
    v.emplace_back("two members", fx::concat({z, z}));
    for (auto [name, tail] : {std::pair{"one zero byte", Bytes{0}},
                              {"zero bytes", Bytes(8, 0)},
                              {"junk", Bytes{'j', 'u', 'n', 'k'}},
                              {"a gzip magic", Bytes{0x1f, 0x8b}},
                              {"a cut member", Bytes(z.begin(), z.begin() + 12)}})
        v.emplace_back(std::string("trailing ") + name, fx::concat({z, tail}));
    return v;
}

// The reads a dump sees: the buffered reader's 8 KiB over big refills,
// and small uneven pieces of both.
constexpr std::pair<size_t, size_t> pieces[] = {{8192, SIZE_MAX}, {4093, 1}, {100000, 7}};

TEST(Isal, AgreesWithZlibOnEveryRealDumpAndItsDamagedForms) {
    std::string dir = fx::dataDir();
    if (dir.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".gz") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto &path : files) {
        SCOPED_TRACE(path);
        std::string s = fx::readFile(path);
        Bytes z(s.begin(), s.end());
        for (auto [ask, chunk] : pieces) EXPECT_EQ(agree(z, ask, chunk).last, 0);
        // Damage costs a whole decode per form: the small pieces only on
        // the small files.
        for (const auto &[name, b] : variants(z)) {
            SCOPED_TRACE(name);
            agree(b, 8192, SIZE_MAX);
            if (z.size() < 100000) agree(b, 4093, 7);
        }
    }
}

// A member with every optional header field, as gzip -N or other writers
// make them, from raw deflate data.
Bytes member(const Bytes &data, uint8_t flags, bool goodHcrc = true) {
    codec::Sink sink;
    ZlibDeflateOpts o{6, 15, ZFMT_DEFLATE, 0};
    void *w = Zlib_DeflateOpen(&sink, &codec::sinkOps, &o);
    EXPECT_EQ(Zlib_Write(w, data.data(), data.size()), int64_t(data.size()));
    EXPECT_EQ(Zlib_Finish(w), 0);
    Zlib_Close(w);
    Bytes h{0x1f, 0x8b, 8, flags, 1, 2, 3, 4, 0, 3};
    if (flags & 4) h = fx::concat({h, Bytes{3, 0, 'a', 'b', 'c'}});
    if (flags & 8) h = fx::concat({h, Bytes{'n', 'a', 'm', 'e', 0}});
    if (flags & 16) h = fx::concat({h, Bytes{'t', 'e', 'x', 't', 0}});
    if (flags & 2) {
        uint32_t c = uint32_t(crc32(0, h.data(), uInt(h.size()))) ^ (goodHcrc ? 0 : 1);
        h = fx::concat({h, Bytes{uint8_t(c), uint8_t(c >> 8)}});
    }
    uint32_t crc = uint32_t(crc32(0, data.data(), uInt(data.size())));
    auto n = uint32_t(data.size());
    Bytes t{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24),
            uint8_t(n),   uint8_t(n >> 8),   uint8_t(n >> 16),   uint8_t(n >> 24)};
    return fx::concat({h, sink.out, t});
}

TEST(Isal, OptionalHeaderFieldsAndTheirDamage) {
    const Bytes data = codec::payload(70000);
    const Bytes empty;
    const Bytes named = member(data, 8);
    struct {
        const char *name;
        Bytes z;
        Bytes out;
        const char *why; // "" when sound
    } cases[] = {
        {"every field", member(data, 2 | 4 | 8 | 16), data, ""},
        {"extra and name", member(data, 4 | 8), data, ""},
        {"comment only", member(data, 16), data, ""},
        {"empty member, then one", fx::concat({member(empty, 0), named}), data, ""},
        {"bad header crc", fx::concat({named, member(data, 2 | 8, false)}), data,
         "header crc mismatch"},
        {"cut in the name", Bytes(named.begin(), named.begin() + 12), empty, "truncated"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [ask, chunk] : pieces) {
            Outcome ref = agree(c.z, ask, chunk);
            Outcome got = readWith(isalCodec, c.z, ask, chunk);
            EXPECT_EQ(ref.why, c.why);
            EXPECT_EQ(got.why, c.why);
            EXPECT_TRUE(got.out == c.out);
        }
    }
}

TEST(Isal, UnderlyingFailureAndSizes) {
    const Bytes data = codec::payload(200000);
    const Bytes z = member(data, 0);
    // A failing underlying read comes after the decoded bytes and sticks.
    codec::Source src;
    src.data = &z;
    src.chunk = 1000;
    src.failAt = 5000;
    codec::Drain d = codec::drain(isalCodec, src);
    EXPECT_EQ(d.last, -1);
    EXPECT_EQ(d.status, -1);
    EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), data.begin()));
    // Refills are as large as the buffer, and reading asks no more.
    codec::Source big;
    big.data = &z;
    d = codec::drain(isalCodec, big, 1 << 20);
    EXPECT_TRUE(d.out == data);
    EXPECT_EQ(big.largestAsk, ISAL_DEFAULT_BUFSIZ);
    EXPECT_EQ(d.tell, int64_t(z.size()));
    EXPECT_EQ(Isal_InflateOpen(&big, &codec::sinkOps, 0), nullptr);
    EXPECT_EQ(Isal_GetErrStat(), -2);
}

} // namespace
