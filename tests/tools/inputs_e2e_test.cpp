// Inputs that cannot be read, through both programs: each is reported with
// its name and the reason, the run goes on with the next input, and the
// exit status is 1. What was read before a fault stays printed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "compress.h"
#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// dump() and both expected lines rest on this one peer, so a change here has to be carried into
// peerLine and ribLine. 65551 is above 65535, so its AS number needs four octets.
const std::vector<fx::PeerSpec> peers = {{"192.0.2.1", 65551, true}};
const std::string peerLine = "192.0.2.1 65551|1\n";
// No next hop attribute, originated at time 0.
const std::string ribLine = "=|10.0.0.0/8|64500||i||||192.0.2.1 65551|0|1\n";

// A table and one RIB entry: one line from each program.
Bytes dump() {
    // The peer index table has to come before the RIB entry: the entry names its peer only by
    // position, 0 here, and mrtsift prints the address and AS number found there.
    return fx::concat(
        {fx::peerIndexTable(peers),
         fx::ribRecord(2, "10.0.0.0/8",
                       {fx::ribEntry({0, 0, std::nullopt,
                                      fx::concat({fx::origin(0), fx::asPath4({64500})})})})});
}

struct Program {
    const char *name;
    const char *bin;
    std::string line; // what it prints of dump()
};

// Tests that loop over this table hold both programs to the same diagnostics and exit status; only
// the line printed for dump() differs. The name is also what each expected message starts with.
const Program programs[] = {{"mrtsift", MRTSIFT_BIN, ribLine}, {"nbrdump", NBRDUMP_BIN, peerLine}};

std::string put(const std::string &dir, const std::string &name, const Bytes &data) {
    fx::writeFile(dir + "/" + name, data);
    return dir + "/" + name;
}

TEST(Inputs, UnreadableInputsAreSkippedWithTheSystemsReason) {
    std::string dir = fx::tempDir();
    std::string good = put(dir, "good.mrt", dump());
    std::string sub = dir + "/sub.d";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (const auto &p : programs) {
        SCOPED_TRACE(p.name);
        // The good file stands at both ends, so its line must appear twice: two failures in a row
        // neither stop the run nor spoil what is read later. The directory and the missing file
        // fail on opening, so the .gz ending plays no part.
        auto r = fx::run(p.bin, {good, sub, dir + "/missing.gz", good}, "", "", p.name);
        EXPECT_EQ(r.out, p.line + p.line);
        EXPECT_EQ(r.err, std::string(p.name) + ": " + sub + ": Can't open file: Is a directory\n" +
                             p.name + ": " + dir +
                             "/missing.gz: Can't open file: No such file or directory\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(Inputs, FileWithoutReadPermissionIsSkipped) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    std::string dir = fx::tempDir();
    std::string good = put(dir, "good.mrt", dump());
    std::string locked = put(dir, "locked.mrt", dump());
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    for (const auto &p : programs) {
        // With the locked input in front, the one line of output can only come from the file after
        // it.
        auto r = fx::run(p.bin, {locked, good}, "", "", p.name);
        EXPECT_EQ(r.out, p.line);
        EXPECT_EQ(r.err,
                  std::string(p.name) + ": " + locked + ": Can't open file: Permission denied\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(Inputs, EmptyCompressedFileIsTruncatedButEmptyPlainFileIsAnEmptyDump) {
    std::string dir = fx::tempDir();
    std::string good = put(dir, "good.mrt", dump());
    // With no bytes to look at, the extension alone marks these as compressed. A compressed stream
    // cannot be zero bytes long, so the data counts as cut off at byte 0; the plain file below
    // simply holds no records and leaves the status at 0.
    for (const char *name : {"e.gz", "e.Z", "e.bz2", "e.xz"}) {
        std::string empty = put(dir, name, {});
        for (const auto &p : programs) {
            SCOPED_TRACE(std::string(p.name) + " " + name);
            auto r = fx::run(p.bin, {empty, good}, "", "", p.name);
            EXPECT_EQ(r.out, p.line);
            EXPECT_EQ(r.err, std::string(p.name) + ": " + empty +
                                 ": I/O error while reading MRT dump at byte 0: Unexpected end of "
                                 "compressed data\n");
            EXPECT_EQ(r.status, 1);
        }
    }
    std::string plain = put(dir, "empty.mrt", {});
    for (const auto &p : programs) {
        auto r = fx::run(p.bin, {plain, good}, "", "", p.name);
        EXPECT_EQ(r.out, p.line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// A sound first stream, then a second one whose header is damaged: what
// the first holds is printed, and the fault is placed right after it.
TEST(Inputs, DamageAfterTheFirstStreamNamesOffsetAndDecompressorsReason) {
    std::string dir = fx::tempDir();
    const Bytes data = dump();
    struct Case {
        const char *name;
        Bytes second;
        // Index of the byte to overwrite in the second stream. For gzip, 2 leaves the magic bytes
        // 1F 8B whole and hits the method; for bzip2, 3 is the digit after "BZh"; for xz, 0 breaks
        // the magic itself.
        size_t damagedAt;
        const char *reason;
    } cases[] = {
        {"two.gz", fx::gzip(data), 2, "unknown compression method"},     // deflate is method 8
        {"two.bz2", fx::bzip2(data), 3, "Stream magic number mismatch"}, // block size '1'..'9'
        {"two.xz", fx::xz(data), 0, "Data is corrupt"},
    };
    for (const auto &c : cases) {
        // Wrapping one side in std::string compares the text; two const char pointers would
        // compare addresses.
        Bytes first = c.name == std::string("two.gz")    ? fx::gzip(data)
                      : c.name == std::string("two.bz2") ? fx::bzip2(data)
                                                         : fx::xz(data);
        Bytes second = c.second;
        second[c.damagedAt] = 'X';
        std::string path = put(dir, c.name, fx::concat({first, second}));
        for (const auto &p : programs) {
            SCOPED_TRACE(std::string(p.name) + " " + c.name);
            auto r = fx::run(p.bin, {path}, "", "", p.name);
            // Whether nbrdump prints a table read before damage is its own rule.
            if (p.name == std::string("mrtsift")) {
                EXPECT_EQ(r.out, p.line);
            }
            // The offset counts decompressed bytes, not the position in the file: the first stream
            // yields data.size() bytes and the second none.
            EXPECT_EQ(r.err, std::string(p.name) + ": " + path +
                                 ": I/O error while reading MRT dump at byte " +
                                 std::to_string(data.size()) + ": " + c.reason + "\n");
            EXPECT_EQ(r.status, 1);
        }
    }
}

TEST(Inputs, DataEndingInsideARecordSaysWhereTheDataEnds) {
    std::string dir = fx::tempDir();
    Bytes data = dump();
    // Dropping 5 bytes cuts into the RIB record, the last one. Compression comes after the cut, so
    // the gzip and bzip2 streams are complete and the message speaks of the end of data, not of
    // compressed data.
    data.resize(data.size() - 5);
    // The first element spells out std::pair because the list's element type is deduced from it;
    // bare braces could not supply one.
    for (const auto &[name, bytes] :
         {std::pair{"cut.mrt", data}, {"cut.gz", fx::gzip(data)}, {"cut.bz2", fx::bzip2(data)}}) {
        std::string path = put(dir, name, bytes);
        auto r = fx::run(MRTSIFT_BIN, {path}, "", "", "mrtsift");
        EXPECT_EQ(r.err, "mrtsift: " + path + ": I/O error while reading MRT dump at byte " +
                             std::to_string(data.size()) + ": Unexpected end of data\n")
            << name;
        EXPECT_EQ(r.status, 1);
    }
}

struct Packer {
    const char *name;
    Bytes (*pack)(const Bytes &);
};
const Packer packers[] = {
    {"gzip", fx::gzip}, {"bzip2", fx::bzip2}, {"xz", fx::xz}, {"zstd", fx::zstd}};

TEST(Inputs, CompressionIsRecognisedByContentWithoutAKnownExtension) {
    std::string dir = fx::tempDir();
    for (const auto &k : packers) {
        Bytes packed = k.pack(dump());
        // None of these ends in an extension that names a format: "rib.bz2.part" has .bz2 only in
        // the middle. The packer's name in front keeps files of different formats apart.
        for (const char *name : {"noext", "rib.mrt", "rib.bz2.part"}) {
            std::string path = put(dir, std::string(k.name) + "-" + name, packed);
            for (const auto &p : programs) {
                SCOPED_TRACE(std::string(p.name) + " " + k.name + " " + name);
                auto r = fx::run(p.bin, {path}, "", "", p.name);
                EXPECT_EQ(r.out, p.line);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
            }
        }
        // A pipe, twice in one run: nothing peeked is lost.
        auto r =
            fx::run(MRTSIFT_BIN, {"-"}, std::string(packed.begin(), packed.end()), "", "mrtsift");
        EXPECT_EQ(r.out, ribLine) << k.name;
        EXPECT_EQ(r.status, 0);
    }
}

// Each file's name and content disagree, and the expected reason is that of the decompressor the
// name calls for. Gzip data named .bz2 fails as bzip2, although the same content is recognised
// under an unknown extension.
TEST(Inputs, KnownExtensionStillDecides) {
    std::string dir = fx::tempDir();
    struct Case {
        const char *name;
        Bytes bytes;
        const char *reason;
    } cases[] = {
        {"gzip.bz2", fx::gzip(dump()), "Stream magic number mismatch"},
        {"zstd.gz", fx::zstd(dump()), "incorrect header check"},
        {"plain.zst", dump(), "Unknown frame descriptor"},
        {"bzip2.xz", fx::bzip2(dump()), "Unrecognized file format"},
    };
    for (const auto &c : cases) {
        std::string path = put(dir, c.name, c.bytes);
        auto r = fx::run(MRTSIFT_BIN, {path}, "", "", "mrtsift");
        EXPECT_EQ(r.err, "mrtsift: " + path +
                             ": I/O error while reading MRT dump at byte 0: " + c.reason + "\n");
        EXPECT_EQ(r.status, 1);
    }
}

// Plain records whose timestamps are the magic numbers: 1986 (gzip, with
// flag bytes 00 and 08), April 2005 ("BZh9"), 2104 (xz), 1991 (zstd) and
// 2012 (a zstd skippable frame); their next bytes are an MRT header, not
// the rest of a compressed one.
TEST(Inputs, PlainRecordsWithMagicTimestampsStayPlain) {
    fx::Bgp4mpSpec state;
    state.subtype = 5;
    for (uint32_t ts :
         {0x1F8B0800u, 0x1F8B0808u, 0x425A6839u, 0xFD377A58u, 0x28B52FFDu, 0x502A4D18u}) {
        // The timestamp is the first field of an MRT record, in network byte order, so 0x1F8B0800
        // makes the input begin with the bytes 1F 8B 08 00. The second record shows that reading
        // goes on past the first.
        Bytes d = fx::concat({fx::bgp4mpRecord(state, fx::stateChange(3, 6), ts),
                              fx::bgp4mpRecord(state, fx::stateChange(6, 1), ts)});
        std::string t = std::to_string(ts);
        auto r = fx::run(MRTSIFT_BIN, {}, std::string(d.begin(), d.end()), "", "mrtsift");
        EXPECT_EQ(r.out, "#|3-6|||||||192.0.2.1 64500|" + t + "|1\n#|6-1|||||||192.0.2.1 64500|" +
                             t + "|1\n");
        EXPECT_EQ(r.err, "") << ts;
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
