// End-to-end tests of the mrtsift command line: help, options, inputs,
// compression by extension, damaged input and the exit status.
#include <gtest/gtest.h>

#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

#include "compress.h"
#include "fixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// Compared byte for byte against the start of the help output, tabs included, so a change to an
// option's text has to be made here as well. The filter notes printed after it are left to
// HelpForEveryHelpOption, which checks their start, one term and their last line.
const std::string kHelp =
    "Usage: mrtsift [OPTIONS...] [FILES...]\n"
    "Filter and print BGP data within MRT dumps\n"
    "\n"
    "Reads MRT dumps in various formats, applying filtering rules\n"
    "to each BGP message therein, then outputs every passing message\n"
    "to stdout (or any custom output file defined by OPTIONS).\n"
    "If - is found inside FILES, then input is read from stdin.\n"
    "If no FILES arguments are provided, then input\n"
    "is implicitly expected from stdin.\n"
    "Dumps may be plain or gzip, bzip2, xz or zstd compressed,\n"
    "known by their extension, or else by their content.\n"
    "Inputs may also be http:// or https:// URLs, and --collector\n"
    "with --from and --until reads the files of the RIS and\n"
    "RouteViews archives for a time window.\n"
    "Any diagnostic message is logged to stderr.\n"
    "\n"
    "      --no-color\tDisable color output\n"
    "      --dump-bytecode\tDump BGP VM bytecode to stderr (debug)\n"
    "  -o <file>\tWrite output to file\n"
    "      --format=name\tOutput format: tessel (default), bgpdump or json\n"
    "      --source\tEnd every line with the name of its input\n"
    "      --progress\tShow a progress meter on stderr when it is a terminal\n"
    "      --version\tPrint the program name and version\n"
    "  -j, --jobs=N\tUse N threads (default: what the input pays for, at most the usable cores and "
    "8)\n"
    "      --collector=NAMES\tRead the archive files of these collectors (rrc00,route-views2)\n"
    "      --from=TIME\tStart of the time window (any -timestamp form)\n"
    "      --until=TIME\tEnd of the time window (excluded)\n"
    "      --ribs\tOnly the RIB snapshots of the window\n"
    "      --updates\tOnly the update files of the window\n"
    "      --list\tPrint the chosen files' URLs instead of reading them\n"
    "      --archive-url=NAME=URL\tBase URL (or folder) of the ris or routeviews archive\n"
    "      --cache=DIR\tKeep downloaded files in DIR and reuse them\n"
    "      --cacert=FILE\tAlso trust the CA certificates in FILE\n"
    "      --connect-timeout=SECS\tGive up connecting after SECS (default 30)\n"
    "      --stall-timeout=SECS\tA transfer without a byte for SECS is broken (default 60)\n"
    "      --retries=N\tResume a broken transfer up to N times (default 5)\n"
    "      --max-download=BYTES\tRefuse a body longer than BYTES (default 64 GiB)\n"
    "  -h, --help\tPrint this help message\n"
    "  -?\tEquivalent to -h\n";

// Passes "mrtsift" as argv[0], and the program puts that name in front of its diagnostics, which
// is why the expected texts below start with "mrtsift: ". Tests about the program name itself call
// fx::run directly with another argv[0].
fx::RunResult sift(const std::vector<std::string> &args, const std::string &input = "",
                   const std::string &cwd = "") {
    return fx::run(MRTSIFT_BIN, args, input, cwd, "mrtsift");
}

// Records of an MRT type that mrtsift skips without a word (11, OSPFv2):
// they let the reading loop be tested apart from printing.
Bytes ospf(uint32_t ts, size_t bodyLen) {
    // The body is filler, as the record is skipped by its type. What counts is its length: with
    // the 12-byte MRT header, a record takes 12 + bodyLen bytes.
    return fx::mrtRecord(ts, 11, 0, Bytes(bodyLen, 0xab));
}

// The records take 22, 12 and 312 bytes, so the dump is 346 bytes long with record boundaries at
// 22 and 34. Several tests below depend on these sizes for their cut points and expected byte
// positions. The second record covers a body of length zero.
Bytes sound() {
    return fx::concat({ospf(1, 10), ospf(2, 0), ospf(3, 300)});
}

// Returns the full path, so that a call can stand directly in an argument list and the same string
// can be searched for in diagnostics.
std::string put(const std::string &dir, const std::string &name, const Bytes &data) {
    fx::writeFile(dir + "/" + name, data);
    return dir + "/" + name;
}

// Built from the iterator range because MRT data holds zero bytes (the high bytes of a small
// timestamp, for instance), at which a conversion from a C string would stop.
std::string asString(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// The options, then the compact list of filter terms and where to read on.
TEST(MrtsiftCli, HelpForEveryHelpOption) {
    for (const char *opt : {"-h", "--help", "-?"}) {
        auto r = sift({opt});
        EXPECT_EQ(r.out.substr(0, kHelp.size()), kHelp) << opt;
        // substr throws when the start lies past the end. With the min, help output that is too
        // short leaves `notes` empty and shows up as failed expectations instead of an exception.
        std::string notes = r.out.substr(std::min(kHelp.size(), r.out.size()));
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(notes.rfind("\nFilter terms, after the input names", 0), 0u) << opt;
        EXPECT_NE(notes.find("\n  -timestamp [OP]TIME"), std::string::npos) << opt;
        EXPECT_TRUE(notes.ends_with("\nThe filter language and the output formats: man mrtsift\n"));
        EXPECT_EQ(r.err, "") << opt;
        EXPECT_EQ(r.status, 0) << opt;
    }
}

// The second argument list also names an input that does not exist. Empty stderr and status 0 show
// that --version ends the run before inputs are opened. The directory in argv[0] must not show up
// in the printed name.
TEST(MrtsiftCli, VersionIsTheProgramNameAndTheProjectVersion) {
    for (const auto &args : {std::vector<std::string>{"--version"},
                             std::vector<std::string>{"--no-color", "--version", "missing.mrt"}}) {
        auto r = fx::run(MRTSIFT_BIN, args, "", "", "/usr/bin/mrtsift");
        EXPECT_EQ(r.out, std::string("mrtsift ") + KELVRA_VERSION + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Both the leading directories and the ".exe" suffix have to go: "/opt/tools/bin/mrtsift.exe"
// prints as "mrtsift". The first line of the help is enough to see it.
TEST(MrtsiftCli, ProgramNameComesFromArgv0WithoutDirectoryOrExtension) {
    auto r = fx::run(MRTSIFT_BIN, {"--help"}, "", "", "/opt/tools/bin/mrtsift.exe");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Usage: mrtsift [OPTIONS...] [FILES...]");
}

// Option parsing stops at the first error, so a case expects one diagnostic, plus a hint where
// there is one. The -j cases sit just outside the range 1 to 256 (0 and 257) or are not whole
// numbers ("2x" and an empty value). The refused text is repeated at the end of the message, which
// leaves a trailing space for the empty value.
TEST(MrtsiftCli, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-peer", "192.0.2.1"},
         "mrtsift: Unrecognized option: -p\nmrtsift: hint: '-peer' is a filter term, and filter "
         "terms go after the input files: mrtsift - -peer 192.0.2.1\n"},
        {{"--colour"}, "mrtsift: Unrecognized option: --colour\n"},
        {{"-o"}, "mrtsift: Option -o requires mandatory argument <file>: -o\n"},
        {{"--no-color=yes"}, "mrtsift: Option --no-color takes no argument: --no-color=yes\n"},
        {{"-j", "0"}, "mrtsift: Option -j/--jobs takes a number of threads from 1 to 256: 0\n"},
        {{"--jobs=257"},
         "mrtsift: Option -j/--jobs takes a number of threads from 1 to 256: 257\n"},
        {{"-j", "2x"}, "mrtsift: Option -j/--jobs takes a number of threads from 1 to 256: 2x\n"},
        {{"--jobs="}, "mrtsift: Option -j/--jobs takes a number of threads from 1 to 256: \n"},
    };
    // Option errors go to stderr alone and give status 1; stdout must stay empty so that a
    // pipeline reading it gets no partial data.
    for (const auto &c : cases) {
        auto r = sift(c.args);
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(MrtsiftCli, SoundPlainDumpFromFileAndStdin) {
    std::string dir = fx::tempDir();
    std::string path = put(dir, "rib", sound());
    // Four ways to the same data: a named file, no arguments at all, an explicit "-", and "-"
    // between two files. The file has no extension, so it is also recognised as plain by its
    // content. The braced list is built first, so all four runs are over before the first check.
    for (auto r : {sift({path}), sift({}, asString(sound())), sift({"-"}, asString(sound())),
                   sift({path, "-", path}, asString(sound()))}) {
        // The records are of a skipped type and print nothing, so success shows as silence on
        // stderr together with status 0.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(MrtsiftCli, MissingInputIsDroppedAndTheOthersAreRead) {
    std::string dir = fx::tempDir();
    std::string good = put(dir, "good.mrt", sound());
    Bytes cut = sound();
    // Leaves 345 of the 346 bytes: the last record announces a body of 300 bytes but has 299. The
    // position in the expected message is where the data ran out, not where the record began at
    // byte 34.
    cut.resize(cut.size() - 1);
    std::string bad = put(dir, "cut.mrt", cut);
    // The good file appears before and after the two failing ones. Their diagnostics must be the
    // entire stderr, in this order, and reading good inputs must not bring the status back to 0.
    auto r = sift({good, dir + "/missing.mrt", bad, good});
    EXPECT_EQ(r.err,
              "mrtsift: " + dir + "/missing.mrt: Can't open file: No such file or directory\n" +
                  "mrtsift: " + bad +
                  ": I/O error while reading MRT dump at byte 345: Unexpected end of data\n");
    EXPECT_EQ(r.status, 1);
}

TEST(MrtsiftCli, RecordCutAtAnyPointEndsTheInputWithIoError) {
    Bytes all = sound();
    // In terms of the sizes 22, 12 and 312: 1 and 11 fall in the first header, 12 is a complete
    // header with none of its body, 21 lacks the last body byte, and 346 - 300 = 46 is the third
    // header complete without its body.
    std::string dir = fx::tempDir();
    // Cuts inside the header and inside the body of each record.
    for (size_t cut : {size_t(1), size_t(11), size_t(12), size_t(21), all.size() - 300}) {
        // The cast makes the offset signed, as iterator arithmetic expects.
        Bytes part(all.begin(), all.begin() + long(cut));
        std::string path = put(dir, "d" + std::to_string(cut), part);
        auto r = sift({path});
        // The reported byte equals the length of the cut file, whichever part of a record the cut
        // falls in.
        EXPECT_EQ(r.err, "mrtsift: " + path + ": I/O error while reading MRT dump at byte " +
                             std::to_string(cut) + ": Unexpected end of data\n")
            << cut;
        EXPECT_EQ(r.status, 1) << cut;
    }
    // A cut at a record boundary is a clean end.
    std::string whole = put(dir, "boundary", Bytes(all.begin(), all.begin() + 22));
    EXPECT_EQ(sift({whole}).status, 0);
}

// The ".z" and ".Z" names stand for gzip data here, next to ".gz". "plain.mrt" is the control case
// that must pass through undecoded.
TEST(MrtsiftCli, DecompressorChosenByExtensionInAnyCase) {
    std::string dir = fx::tempDir();
    Bytes data = sound();
    struct Case {
        std::string name;
        Bytes bytes;
    } cases[] = {
        {"a.gz", fx::gzip(data)},  {"b.GZ", fx::gzip(data)},   {"c.z", fx::gzip(data)},
        {"d.Z", fx::gzip(data)},   {"e.bz2", fx::bzip2(data)}, {"RIB.BZ2", fx::bzip2(data)},
        {"f.xz", fx::xz(data)},    {"g.Xz", fx::xz(data)},     {"plain.mrt", data},
        {"h.zst", fx::zstd(data)}, {"i.ZST", fx::zstd(data)},
    };
    for (const auto &c : cases) {
        // These dumps print no lines even when decoded correctly, so the checks rest on stderr and
        // the status: bytes handed over in the wrong form would have to pass as sound MRT records
        // to stay silent.
        auto r = sift({put(dir, c.name, c.bytes)});
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

// "rib.bz2.tmp" has a known extension that is not the last one, "rib" has none, and "rib.bz" ends
// in just a part of one. None of them may select a decoder by name, yet all three files hold bzip2
// data and must be read.
TEST(MrtsiftCli, NamesWithoutAKnownExtensionAreReadByContent) {
    std::string dir = fx::tempDir();
    // The whole last extension must match; other names are looked into.
    for (const char *name : {"rib.bz2.tmp", "rib", "rib.bz"}) {
        auto r = sift({put(dir, name, fx::bzip2(sound()))});
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.status, 0);
    }
}

TEST(MrtsiftCli, DamagedCompressedInputEndsWithIoErrorAndTheRunGoesOn) {
    std::string dir = fx::tempDir();
    Bytes data;
    // Builds 200 records with bodies of 100 to 106 bytes, 22994 bytes in total. Damage in the
    // middle of the packed form therefore has many records around it instead of hitting a tiny
    // file.
    for (uint32_t i = 0; i < 200; i++) data = fx::concat({data, ospf(i, 100 + i % 7)});
    std::string good = put(dir, "good.mrt", data);
    struct Codec {
        const char *ext;
        Bytes (*pack)(const Bytes &);
    } codecs[] = {{".gz", fx::gzip}, {".bz2", fx::bzip2}, {".xz", fx::xz}};
    for (const auto &c : codecs) {
        Bytes packed = c.pack(data);
        // Keeps the first half of the packed bytes, so the stream stops without its end marker.
        Bytes truncated(packed.begin(), packed.begin() + long(packed.size() / 2));
        Bytes corrupt = packed;
        // XOR with a non-zero value is certain to change the byte, whatever it was, so the copy
        // really differs from the sound data.
        corrupt[corrupt.size() / 2] ^= 0x55;
        // Past the flipped byte the decompressor delivers garbage, where a
        // record header announces an impossible length before the
        // decompressor finds the fault.
        const std::string cutError = "I/O error while reading MRT dump at byte ";
        // This text depends on what the three decoders deliver after the flipped byte. A change to
        // `data` or to the compression settings can move the fault and bring out a different
        // diagnostic.
        const std::string flipError =
            "SKIPPING REST OF INPUT: MRT record length exceeds 16 MiB (record at byte ";
        // The first element fixes the tuple type (const char *, Bytes, std::string), and the
        // second pair of braces is converted to it.
        for (const auto &[tag, bytes, error] :
             {std::tuple{"cut", truncated, cutError}, {"flip", corrupt, flipError}}) {
            std::string path = put(dir, std::string(tag) + c.ext, bytes);
            auto r = sift({path, good});
            // Where the decoders notice the damage is theirs to say.
            std::string head = "mrtsift: " + path + ": " + error;
            // Only the start of stderr is compared, up to the byte position. The position differs
            // between codecs and is not written down here.
            EXPECT_EQ(r.err.substr(0, head.size()), head) << tag << c.ext;
            // `tag` is a const char *; wrapping one side in std::string compares the text instead
            // of the pointers.
            if (tag == std::string("cut")) {
                EXPECT_TRUE(r.err.ends_with(": Unexpected end of compressed data\n")) << r.err;
            }
            // The sound file read after the damaged one must not reset the exit status.
            EXPECT_EQ(r.status, 1);
        }
        // Only the end of the data missing: cut just before the end.
        Bytes nearEnd(packed.begin(), packed.end() - 1);
        std::string path = put(dir, std::string("end") + c.ext, nearEnd);
        EXPECT_EQ(sift({path}).status, 1) << c.ext;
    }
}

// The content is a sound plain dump that would be readable under a name without a known extension.
// With a compressed name the extension decides and the input is refused. The reason may vary by
// decoder, so only the program and path prefix is looked for.
TEST(MrtsiftCli, GarbageUnderCompressedNameIsReported) {
    std::string dir = fx::tempDir();
    for (const char *name : {"x.gz", "x.bz2", "x.xz"}) {
        std::string path = put(dir, name, sound());
        auto r = sift({path});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("mrtsift: " + path + ": "), std::string::npos) << r.err;
    }
}

// A failure to open the output ends the run with "ERROR: ", unlike a missing input, which is
// reported and dropped while the other inputs are read.
TEST(MrtsiftCli, OutputFileThatCannotBeCreatedIsFatal) {
    auto r = sift({"-o", "/nonexistent-dir/out.txt"});
    EXPECT_EQ(r.err, "mrtsift: ERROR: Can't open output file \"/nonexistent-dir/out.txt\"\n");
    EXPECT_EQ(r.status, 1);
}

TEST(MrtsiftCli, LongDiagnosticsAreNotCut) {
    // The path is 17 + 1500 = 1517 characters long, and the message must carry all of it. The
    // expected text gives no system reason, so it does not matter whether the open fails on the
    // missing directory or on the overlong name.
    std::string path = "/nonexistent-dir/" + std::string(1500, 'x');
    auto r = sift({"-o", path});
    EXPECT_EQ(r.err, "mrtsift: ERROR: Can't open output file \"" + path + "\"\n");
    EXPECT_EQ(r.status, 1);
}

TEST(MrtsiftCli, OutputFileIsCreated) {
    std::string dir = fx::tempDir();
    std::string in = put(dir, "in.mrt", sound());
    auto r = sift({"-o", dir + "/out.txt", in});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The input prints no lines, so this also shows that the file is created when there is nothing
    // to write to it.
    EXPECT_EQ(access((dir + "/out.txt").c_str(), F_OK), 0);
    // Attached form.
    r = sift({"-o" + dir + "/out2.txt", in});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(access((dir + "/out2.txt").c_str(), F_OK), 0);
}

} // namespace
