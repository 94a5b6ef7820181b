// The -timestamp term end to end: the six operators against messages with
// and without microseconds (BGP4MP_ET) and RIB entries (originated time),
// the three forms (seconds, ISO 8601 dates and times with zones, a time of
// day meaning today), the end-of-day rule, refused dates, the code it
// compiles to, and every diagnostic. Expected lines are written by hand.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

// Has to be initialised before dumpPath further down, which writes a file into it while the
// constants of this file are being set up.
const std::string dir = fx::tempDir();

fx::RunResult sift(const std::vector<std::string> &args) {
    return fx::run(MRTSIFT_BIN, args, "", "", "mrtsift");
}

struct Message {
    Bytes record;
    std::string line;
};

// The records built by at and atEt carry this same message, so their timestamps are the only thing
// that tells them apart.
const Bytes keepaliveMsg = fx::bgpMessage(fx::KEEPALIVE, {});
const std::string trailer = "@||||||||192.0.2.1 64500|";

Message at(uint32_t ts) {
    return {fx::bgp4mpRecord({}, keepaliveMsg, ts), trailer + std::to_string(ts) + "|1\n"};
}

// BGP4MP_ET: the header's seconds plus the microseconds field.
Message atEt(uint32_t ts, uint32_t micro, const std::string &shown) {
    // The printed time is passed in as text and not computed, so the padding is checked too: 1
    // microsecond has to show as ".000001" and 500000 as ".500000".
    return {fx::bgp4mpEtRecord({}, keepaliveMsg, micro, ts), trailer + shown + "|1\n"};
}

using Named = std::vector<std::pair<std::string, Message>>;

std::string writeDump(const std::string &name, const Named &messages) {
    Bytes all;
    for (const auto &[n, m] : messages) all.insert(all.end(), m.record.begin(), m.record.end());
    std::string path = dir + "/" + name;
    fx::writeFile(path, all);
    return path;
}

// Goes through the dump and not through the names, so callers may list or join names in any order
// and still get the lines as the tool prints them.
std::string linesOf(const Named &messages, const std::vector<std::string> &names) {
    std::string out;
    for (const auto &[name, m] : messages)
        for (const auto &n : names)
            if (n == name) out += m.line;
    return out;
}

// Stands above messages because the RIB entry there copies it during initialisation.
const Bytes ribAttrs = fx::concat({fx::origin(0), fx::asPath4({64500}), fx::nextHop("192.0.2.1")});

// In time order, except the RIB entry, whose record is stamped 1000 but
// whose entry originated at 1600000000.
const Named messages = {
    {"2019-12-31T23:59:59", at(1577836799)},
    {"2020-01-01", at(1577836800)},
    {"2020-01-02", at(1577923200)},
    {"2020-01-02T00:00:01", at(1577923201)},
    {"1599999999", at(1599999999)},
    {"1600000000", at(1600000000)},
    {".000001", atEt(1600000000, 1, "1600000000.000001")},
    {".123456", atEt(1600000000, 123456, "1600000000.123456")},
    {".5", atEt(1600000000, 500000, "1600000000.500000")},
    {"1600000001", at(1600000001)},
    {"rib",
     {fx::concat({fx::peerIndexTable({{"192.0.2.1", 64500, true}}),
                  fx::ribRecord(2, "10.1.0.0/16",
                                {fx::ribEntry({0, 1600000000, std::nullopt, ribAttrs})})}),
      "=|10.1.0.0/16|64500|192.0.2.1|i||||192.0.2.1 64500|1600000000|1\n"}},
};

// Depends on both dir and messages being complete, so it has to stay below them.
const std::string dumpPath = writeDump("times.mrt", messages);

struct Selection {
    std::string word;
    std::vector<std::string> selected;
};

// The file at path has to have been written from dump, since the expected lines are taken from
// dump while the tool reads the file.
void expectSelections(const std::string &path, const Named &dump,
                      const std::vector<Selection> &cases) {
    for (const auto &c : cases) {
        auto r = sift({path, "-timestamp", c.word});
        EXPECT_EQ(r.out, linesOf(dump, c.selected)) << c.word;
        EXPECT_EQ(r.err, "") << c.word;
        EXPECT_EQ(r.status, 0) << c.word;
    }
}

// With the pair at exactly 1600000000 ("1600000000" and "rib"), this list and the next split the
// dump's eleven messages into three groups without overlap, so an operator's result can be written
// as a sum of groups.
const std::vector<std::string> before = {"2019-12-31T23:59:59", "2020-01-01", "2020-01-02",
                                         "2020-01-02T00:00:01", "1599999999"};
const std::vector<std::string> after = {".000001", ".123456", ".5", "1600000001"};

// Joins two lists; the left one is taken by value and extended. A braced list can't be an operand
// of +, so callers spell out std::vector<std::string>{...}. The sum needn't be in dump order:
// before + exact + after puts "rib" ahead of ".000001", and linesOf sorts that out.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A whole number means zero microseconds and not the whole second, so "=1600000000" leaves out
// .000001 and "!1600000000" includes it. The fraction is read as decimal digits: .5 is 500000
// microseconds, which is why "<1600000000.5" takes .123456. A leading "+" is the sign of the
// number and not an operator, and negative seconds are accepted, so ">-5" selects the whole dump.
TEST(MrtsiftTimestamp, OperatorsCompareSecondsThenMicroseconds) {
    const std::vector<std::string> exact = {"1600000000", "rib"};
    expectSelections(
        dumpPath, messages,
        {
            {"1600000000", exact},
            {"=1600000000", exact},
            {"+1600000000", exact},
            {"!1600000000", before + after},
            {"<1600000000", before},
            {"<=1600000000", before + exact},
            {">1600000000", after},
            {">=1600000000", exact + after},
            {"1600000000.5", {".5"}},
            {"<1600000000.5", before + exact + std::vector<std::string>{".000001", ".123456"}},
            {">1600000000.5", {"1600000001"}},
            {"1600000000.000001", {".000001"}},
            // Digits past the sixth are dropped, not rounded.
            {"1600000000.0000019", {".000001"}},
            {"1600000000.123456789", {".123456"}},
            {"1600000000.000000", exact},
            {">-5", before + exact + after},
            {"<0", {}},
        });
}

TEST(MrtsiftTimestamp, DatesTimesAndZones) {
    // 1600000000 is 2020-09-13T12:26:40 in UTC. The first five rows name that instant in different
    // ways: 14:26:40+02:00 goes back two hours, 06:56:40-05:30 goes forward five and a half.
    // Without seconds, 12:26 is 1599999960, which no message has.
    const std::vector<std::string> fromSeptember = {"1600000000", "rib"};
    // A zone moves the midnight of a bare date as well: 2020-01-02+01:00 is 1577919600, an hour
    // before the message at 1577923200, which "<" therefore leaves out. 24:00 on 1 January is that
    // same 1577923200. The row with 2020-02-29 also shows a leap day being accepted.
    expectSelections(
        dumpPath, messages,
        {
            {">=2020-09-13T12:26:40Z", fromSeptember + after},
            {">=2020-09-13t12:26:40z", fromSeptember + after},
            {">=2020-09-13T12:26:40", fromSeptember + after},
            {">=2020-09-13T14:26:40+02:00", fromSeptember + after},
            {">=2020-09-13T06:56:40-05:30", fromSeptember + after},
            {"2020-09-13T12:26:40.5Z", {".5"}},
            {"2020-09-13T12:26:40.000001", {".000001"}},
            {"2020-09-13T12:26", {}},
            {"<2020-09-13T12:27+00:00", before + fromSeptember + after},
            // A date alone is its midnight, in UTC unless a zone follows.
            {"2020-01-01", {"2020-01-01"}},
            {"<2020-01-01", {"2019-12-31T23:59:59"}},
            {"<2020-01-02+01:00", {"2019-12-31T23:59:59", "2020-01-01"}},
            {"2020-01-01-00:00", {"2020-01-01"}},
            {"2020-01-02T01:00:01+01:00", {"2020-01-02T00:00:01"}},
            // 24:00 is the end of its day.
            {"<=2020-01-01T24:00", {"2019-12-31T23:59:59", "2020-01-01", "2020-01-02"}},
            {"2020-01-01T24:00:00", {"2020-01-02"}},
            {">2020-02-29", std::vector<std::string>{"1599999999"} + fromSeptember + after},
        });
}

// Noon, the end of the day and the next midnight of today in UTC; a
// dump and its expectations are built for the day the test starts, and
// the run is repeated should the day change meanwhile.
TEST(MrtsiftTimestamp, TimeOfDayIsToday) {
    // The tool takes the date from the clock when it runs, so a run that crosses midnight in UTC
    // would compare against another day. One repetition suffices unless the day changes again.
    for (int attempt = 0; attempt < 2; attempt++) {
        // Unix time has 86400 seconds in each day, so the integer division drops the time of day:
        // 1600000000 becomes 1599955200, and noon of that day is 1599998400.
        const int64_t day = int64_t(std::time(nullptr)) / 86400 * 86400;
        const uint32_t noon = uint32_t(day + 43200);
        const Named today = {
            {"11:59:59", at(noon - 1)},
            {"12:00", at(noon)},
            {"12:00:00.25", atEt(noon, 250000, std::to_string(noon) + ".250000")},
            {"23:59:59", at(uint32_t(day + 86399))},
            {"24:00", at(uint32_t(day + 86400))},
        };
        const std::string path = writeDump("today.mrt", today);
        // Results are collected first and compared later, because a failed EXPECT can't be taken
        // back once the date turns out to have changed.
        std::vector<fx::RunResult> runs;
        // Each of the first five words is noon in UTC: 13:00+01:00 and 08:30:00-03:30 both come to
        // 12:00. "24:00" is the midnight that ends today and "00:00" the one that begins it, where
        // the dump has no message.
        const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
            {"12:00", {"12:00"}},
            {"12:00:00", {"12:00"}},
            {"13:00+01:00", {"12:00"}},
            {"08:30:00-03:30", {"12:00"}},
            {"12:00Z", {"12:00"}},
            {">=12:00:00.25", {"12:00:00.25", "23:59:59", "24:00"}},
            {"<12:00:00.000001", {"11:59:59", "12:00"}},
            {"24:00", {"24:00"}},
            {"<24:00", {"11:59:59", "12:00", "12:00:00.25", "23:59:59"}},
            {"00:00", {}},
        };
        for (const auto &c : cases) runs.push_back(sift({path, "-timestamp", c.first}));
        // Checked after the last run and before any comparison. If the day has moved on, the
        // collected runs are dropped and the next attempt builds a new dump.
        if (int64_t(std::time(nullptr)) / 86400 * 86400 != day) continue;
        // runs and cases go by the same index, as each case added exactly one run in order.
        for (size_t i = 0; i < cases.size(); i++) {
            EXPECT_EQ(runs[i].out, linesOf(today, cases[i].second)) << cases[i].first;
            EXPECT_EQ(runs[i].err, "") << cases[i].first;
            EXPECT_EQ(runs[i].status, 0) << cases[i].first;
        }
        return;
    }
    // Reached only when both attempts saw the day change.
    FAIL() << "the date kept changing";
}

TEST(MrtsiftTimestamp, TermCombinesWithOthers) {
    // Adjacent terms must all hold, and -not covers just the term after it. The first two leave
    // the second that starts at 1600000000, with the RIB entry; the third then takes .5 out of it.
    auto r = sift({dumpPath, "-timestamp", ">=1600000000", "-timestamp", "<1600000001", "-not",
                   "-timestamp", "1600000000.5"});
    EXPECT_EQ(r.out, linesOf(messages, {"1600000000", ".000001", ".123456", "rib"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // The two alternatives pick from the ends of the range: two messages up to the start of 2020
    // and the one at 1600000001.
    auto between = sift({dumpPath, "(", "-timestamp", "<2020-01-01T00:00:01", "-or", "-timestamp",
                         ">1600000000.5", ")"});
    EXPECT_EQ(between.out, linesOf(messages, {"2019-12-31T23:59:59", "2020-01-01", "1600000001"}));
    EXPECT_EQ(between.status, 0);
}

struct Failure {
    std::string word;
    std::string message; // after "mrtsift: ERROR: "
};

// The refusals come in three kinds. Text that looks like neither a number, a date nor a time of
// day is "Unrecognized"; a form that was recognised but has a wrong field or trailing characters
// names that problem; a well-formed time that doesn't exist, such as 2020-02-30 or 24:00:01, is
// "Invalid". The operator is removed before the text is quoted, so ">" reports '' and "<=x1"
// reports 'x1'. A number of twenty nines doesn't fit 64 bits and falls in the first kind.
TEST(MrtsiftTimestamp, Errors) {
    const std::vector<Failure> cases = {
        {"abc", "-timestamp: Unrecognized timestamp format 'abc'"},
        {">", "-timestamp: Unrecognized timestamp format ''"},
        {"<=x1", "-timestamp: Unrecognized timestamp format 'x1'"},
        {"1600000000x", "-timestamp: Unrecognized timestamp format '1600000000x'"},
        {"1600000000.5.5", "-timestamp: Unrecognized timestamp format '1600000000.5.5'"},
        {"99999999999999999999",
         "-timestamp: Unrecognized timestamp format '99999999999999999999'"},
        // Too big for an hour of a time of day: a number with a stray ':'.
        {"4294967296:00", "-timestamp: Unrecognized timestamp format '4294967296:00'"},
        {"1600000000.",
         "-timestamp: 1600000000.: Expecting fractional portion of a second after '.'"},
        {"20-01-05", "-timestamp: 20-01-05: Expecting 4-digit year number"},
        {"020200-01-05", "-timestamp: 020200-01-05: Expecting 4-digit year number"},
        {"2020-1-05", "-timestamp: 2020-1-05: Expecting 2-digit month field"},
        {"2020-011-05", "-timestamp: 2020-011-05: Expecting 2-digit month field"},
        {"2020-01", "-timestamp: 2020-01: Missing day of month field"},
        {"2020-01/05", "-timestamp: 2020-01/05: Missing day of month field"},
        {"2020-01-5", "-timestamp: 2020-01-5: Expecting 2-digit day of month field"},
        {"2020-01-01T1:00", "-timestamp: 2020-01-01T1:00: Expected 2-digits for hour field"},
        {"2020-01-01T10", "-timestamp: 2020-01-01T10: Expected 2-digits for hour field"},
        {"1:00", "-timestamp: 1:00: Expected 2-digits for hour field"},
        {"2020-01-01T10:0", "-timestamp: 2020-01-01T10:0: Expected 2-digits for minutes field"},
        {"10:000", "-timestamp: 10:000: Expected 2-digits for minutes field"},
        {"2020-01-01T10:00:0",
         "-timestamp: 2020-01-01T10:00:0: Expected 2-digits for seconds field"},
        {"2020-01-01T10:00:00.",
         "-timestamp: 2020-01-01T10:00:00.: Expecting fractional portion of a second after '.'"},
        {"2020-01-01T10:00+24:00",
         "-timestamp: 2020-01-01T10:00+24:00: Expected valid 2-digit hours field for timezone "
         "offset"},
        {"2020-01-01T10:00+02",
         "-timestamp: 2020-01-01T10:00+02: Expected valid 2-digit hours field for timezone offset"},
        {"2020-01-01T10:00+2:00",
         "-timestamp: 2020-01-01T10:00+2:00: Expected valid 2-digit hours field for timezone "
         "offset"},
        {"2020-01-01T10:00+02:60",
         "-timestamp: 2020-01-01T10:00+02:60: Expected valid 2-digit minute field for timezone "
         "offset"},
        {"2020-01-01T10:00-02:5",
         "-timestamp: 2020-01-01T10:00-02:5: Expected valid 2-digit minute field for timezone "
         "offset"},
        {"2020-01-01T10:00 ", "-timestamp: 2020-01-01T10:00 : Bad timestamp format"},
        // A fraction needs seconds.
        {"2020-01-01T10:00.5", "-timestamp: 2020-01-01T10:00.5: Bad timestamp format"},
        {"2020-01-01x", "-timestamp: 2020-01-01x: Bad timestamp format"},
        {"2020-01-01T10:00Zz", "-timestamp: 2020-01-01T10:00Zz: Bad timestamp format"},
        {"12:00 ", "-timestamp: 12:00 : Bad timestamp format"},
        {"2020-02-30", "-timestamp: 2020-02-30: Invalid timestamp"},
        {"2019-02-29T10:00", "-timestamp: 2019-02-29T10:00: Invalid timestamp"},
        {"2020-04-31", "-timestamp: 2020-04-31: Invalid timestamp"},
        {"2020-13-01", "-timestamp: 2020-13-01: Invalid timestamp"},
        {"2020-00-10", "-timestamp: 2020-00-10: Invalid timestamp"},
        {"2020-01-00", "-timestamp: 2020-01-00: Invalid timestamp"},
        {"2020-01-01T25:00", "-timestamp: 2020-01-01T25:00: Invalid timestamp"},
        {"2020-01-01T10:60", "-timestamp: 2020-01-01T10:60: Invalid timestamp"},
        {"2020-01-01T23:59:60", "-timestamp: 2020-01-01T23:59:60: Invalid timestamp"},
        {"2020-01-01T24:00:01", "-timestamp: 2020-01-01T24:00:01: Invalid timestamp"},
        {"24:01", "-timestamp: 24:01: Invalid timestamp"},
    };
    // Every error about the text of a time is followed by the forms.
    const std::string forms =
        "mrtsift: hint: a time is seconds since 1970 (1727740800.5), a date and time in UTC or "
        "with a zone (2024-10-01, 2024-10-01T00:55:30, 2024-10-01T02:55+02:00), or a time of "
        "today in UTC (00:55, 00:55:30), after an optional <, <=, =, !, >= or >\n";
    for (const auto &c : cases) {
        // No dump is named after "--": the word is refused while the expression is being compiled.
        auto r = sift({"--", "-timestamp", c.word});
        EXPECT_EQ(r.err, "mrtsift: ERROR: " + c.message + "\n" + forms) << c.word;
        EXPECT_EQ(r.status, 1) << c.word;
    }
    // The hint about forms is absent here, because the word is missing and there is no time text
    // to explain.
    auto missing = sift({"--", "-type", "UPDATE", "-timestamp"});
    EXPECT_EQ(missing.err, "mrtsift: ERROR: Unexpected match expression end after '-timestamp'\n");
    EXPECT_EQ(missing.status, 1);
}

TEST(MrtsiftTimestamp, Limits) {
    // Constants: every prefix term holds one.
    std::vector<std::string> words = {"--"};
    // Equal prefixes aren't merged across terms, so 256 copies take 256 constants. They fill the
    // table exactly: one more constant, for the timestamp, no longer fits, and the error names the
    // kind of term that failed.
    for (int i = 0; i < 256; i++) words.insert(words.end(), {"-exact", "10.0.0.0/8"});
    words.insert(words.end(), {"-timestamp", "1"});
    auto full = sift(words);
    EXPECT_EQ(full.err, "mrtsift: ERROR: Expression has too many timestamp operations\n");
    EXPECT_EQ(full.status, 1);

    // Heap: the VM heap grows with the term files, so a long peer file
    // leaves room for the timestamp records.
    std::string text;
    // The lines are the distinct numbers 0 to 8191, so the peer list is long without repeating an
    // entry. Four timestamp terms follow it, each needing room of its own.
    for (int i = 0; i < 8192; i++) text += std::to_string(i) + "\n";
    std::string path = dir + "/peers.txt";
    fx::writeFile(path, Bytes(text.begin(), text.end()));
    auto r = sift({"--", "-peer", path, "-timestamp", "1", "-timestamp", "2", "-timestamp", "3",
                   "-timestamp", "4"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(MrtsiftTimestamp, CompiledCode) {
    auto r = sift({"--dump-bytecode", "--", "-timestamp", ">=1", "-or", "-timestamp", "<0"});
    std::vector<std::string> program;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
        // Searching for a blank from position 9 steps over the front of the line, and the text
        // after it begins with the mnemonic. If no blank is found, npos + 1 wraps to 0 and the
        // whole line is used.
        std::istringstream ws(line.substr(line.find(" ", 9) + 1)); // after ": 0xWWWW "
        std::string mnemonic, operand;
        ws >> mnemonic >> operand;
        // Only the first operand is kept. For an instruction without one, the next word may be the
        // ";" that opens the listing's remark, and it is dropped: "CPASS ;" becomes "CPASS".
        program.push_back(operand.empty() || operand == ";" ? mnemonic : mnemonic + " " + operand);
    }
    // Both terms run the same two instructions and differ only in the constant, so the operator
    // travels in the constant along with the time. The alternative before -or ends in CPASS and
    // the last one in ORFAIL.
    EXPECT_EQ(program, (std::vector<std::string>{"LOADK K[0]", "CALL FN[2]", "CPASS", "LOADK K[1]",
                                                 "CALL FN[2]", "ORFAIL", "END"}));
    EXPECT_EQ(r.status, 0);
}

} // namespace
