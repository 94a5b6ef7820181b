// The filter compiler seen through the program listing of --dump-bytecode
// and through its diagnostics: precedence, implicit -and, blocks, the
// peephole rules, and every compile error.
#include <gtest/gtest.h>

#include <sstream>

#include "run.h"

namespace {

// "--" keeps words such as "-type" from being parsed as options. The result's `err` holds the
// program listing when the filter compiles and the diagnostic when it does not, so all tests here
// read stderr.
fx::RunResult compile(std::vector<std::string> words) {
    std::vector<std::string> args = {"--dump-bytecode", "--"};
    args.insert(args.end(), words.begin(), words.end());
    return fx::run(MRTSIFT_BIN, args, "", "", "mrtsift");
}

// Cuts the listing down to instructions and operands: "00001: 0x0210 CHKT   0x02 ; UPDATE" becomes
// "CHKT 0x02". Layout is left to the two tests that compare the full text.
std::vector<std::string> program(const std::string &listing) {
    return fx::programOf(listing);
}

// Fixes the columns and the encoding. The low byte of a code is the instruction and the high byte
// its operand: 0x0210 is CHKT (0x10) with message type 2, and 0x0811 is CHKA (0x11) with attribute
// 8. An empty filter still yields a program, made of END alone.
TEST(MrtsiftCompile, WorkedListingIsExact) {
    auto r = compile({"-type", "UPDATE", "-attr", "COMMUNITY"});
    EXPECT_EQ(r.err, "00001: 0x0210 CHKT   0x02                          ; UPDATE\n"
                     "00002: 0x000c ORFAIL\n"
                     "00003: 0x0811 CHKA   0x08                          ; COMMUNITY\n"
                     "00004: 0x000c ORFAIL\n"
                     "00005: 0x0019 END   \n");
    EXPECT_EQ(r.status, 0);
    auto empty = compile({});
    EXPECT_EQ(empty.err, "00001: 0x0019 END   \n");
}

// Inside the block a failed check leaves through ORFAIL, and LOADU 1 is reached when both
// attributes are present. The "!" shows after ENDBLK, where CFAIL takes the place of ORFAIL, so
// the negation applies to the result of the whole group.
TEST(MrtsiftCompile, BlocksAreIndented) {
    auto r = compile({"!", "(", "-attr", "AS_PATH", "-attr", "AS4_PATH", ")"});
    EXPECT_EQ(r.err, "00001: 0x0006 BLK   \n"
                     "00002: 0x0211 | CHKA   0x02                        ; AS_PATH\n"
                     "00003: 0x000c | ORFAIL\n"
                     "00004: 0x1111 | CHKA   0x11                        ; AS4_PATH\n"
                     "00005: 0x000c | ORFAIL\n"
                     "00006: 0x0102 | LOADU  1\n"
                     "00007: 0x0007 +-ENDBLK\n"
                     "00008: 0x000a CFAIL \n"
                     "00009: 0x0019 END   \n");
}

// A term joined by -and is followed by ORFAIL and one joined by -or by CPASS. A BLK appears where
// the two operators are mixed. An -and group ends with LOADU 1, as getting there means that
// nothing failed, and a parenthesised -or group with LOADU 0, as nothing passed. A double "!"
// cancels out. Functions have fixed numbers: -bogon-asn is FN[3] although it is the second one
// called.
TEST(MrtsiftCompile, Programs) {
    using P = std::vector<std::string>;
    struct Case {
        std::vector<std::string> words;
        P prog;
    } cases[] = {
        {{"-type", "UPDATE"}, {"CHKT 0x02", "ORFAIL", "END"}},
        {{"-not", "-type", "UPDATE"}, {"CHKT 0x02", "CFAIL", "END"}},
        {{"!", "!", "-type", "UPDATE"}, {"CHKT 0x02", "ORFAIL", "END"}},
        {{"-type", "update", "-attr", "as_path"},
         {"CHKT 0x02", "ORFAIL", "CHKA 0x02", "ORFAIL", "END"}},
        // Explicit, abbreviated and implicit -and compile alike.
        {{"-type", "OPEN", "-a", "-attr", "ORIGIN"},
         {"CHKT 0x01", "ORFAIL", "CHKA 0x01", "ORFAIL", "END"}},
        {{"-type", "OPEN", "-and", "-attr", "ORIGIN"},
         {"CHKT 0x01", "ORFAIL", "CHKA 0x01", "ORFAIL", "END"}},
        {{"-type", "OPEN", "-o", "-type", "CLOSE"},
         {"CHKT 0x01", "CPASS", "CHKT 0xff", "ORFAIL", "END"}},
        // a -or b c is a or (b and c).
        {{"-type", "OPEN", "-or", "-type", "UPDATE", "-attr", "ORIGIN"},
         {"CHKT 0x01", "CPASS", "BLK", "CHKT 0x02", "ORFAIL", "CHKA 0x01", "ORFAIL", "LOADU 1",
          "ENDBLK", "ORFAIL", "END"}},
        // a b -or c is (a and b) or c.
        {{"-type", "UPDATE", "-attr", "ORIGIN", "-or", "-type", "OPEN"},
         {"BLK", "CHKT 0x02", "ORFAIL", "CHKA 0x01", "ORFAIL", "LOADU 1", "ENDBLK", "CPASS",
          "CHKT 0x01", "ORFAIL", "END"}},
        {{"-type", "UPDATE", "(", "-attr", "COMMUNITY", "-or", "-attr", "LARGE_COMMUNITY", ")"},
         {"CHKT 0x02", "ORFAIL", "BLK", "CHKA 0x08", "CPASS", "CHKA 0x20", "CPASS", "LOADU 0",
          "ENDBLK", "ORFAIL", "END"}},
        // Chains of one operator are flattened.
        {{"-type", "OPEN", "-or", "-type", "UPDATE", "-or", "-type", "KEEPALIVE"},
         {"CHKT 0x01", "CPASS", "CHKT 0x02", "CPASS", "CHKT 0x04", "ORFAIL", "END"}},
        {{"-attr", "0x20"}, {"CHKA 0x20", "ORFAIL", "END"}},
        {{"-attr", "35"}, {"CHKA 0x23", "ORFAIL", "END"}},
        {{"-loops", "-or", "-bogon-asn"}, {"CALL FN[0]", "CPASS", "CALL FN[3]", "ORFAIL", "END"}},
    };
    for (const auto &c : cases) {
        auto r = compile(c.words);
        std::string joined;
        for (const auto &w : c.words) joined += w + " ";
        EXPECT_EQ(program(r.err), c.prog) << joined << "\n" << r.err;
        EXPECT_EQ(r.status, 0) << joined;
    }
}

// Running out of words is reported with the last word read, while a misplaced word is named
// itself. Terms are case-sensitive, so "-TYPE" is refused, although type names are not ("update"
// compiles above). 256 is one past what an attribute code of one byte can hold, and "12abc" must
// not be taken as 12.
TEST(MrtsiftCompile, Errors) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"-type"}, "Unexpected match expression end after '-type'"},
        {{"-type", "UPDATE", "-or"}, "Unexpected match expression end after '-or'"},
        {{"!"}, "Unexpected match expression end after '!'"},
        {{"-type", "UPDATE", "-and", "-or", "-attr", "ORIGIN"},
         "Invalid expression term '-or'\nmrtsift: hint: an operator such as '-or' goes between two "
         "terms"},
        {{"(", ")"}, "Invalid expression term ')'"},
        {{"-type", "UPDATE", ")"}, "Unexpected ')' after 'UPDATE'"},
        {{"(", "-type", "UPDATE"},
         "Unexpected match expression end after 'UPDATE', while expecting ')'"},
        {{"(", "-type", "UPDATE", "-type"}, "Unexpected match expression end after '-type'"},
        {{"-type", "UPDATES"},
         "-type: Unknown BGP message type: UPDATES\nmrtsift: hint: did you mean 'UPDATE'?"},
        {{"-TYPE", "UPDATE"},
         "Invalid expression term '-TYPE'\nmrtsift: hint: did you mean '-type'?"},
        {{"-attr", "256"}, "-attr: Bad attribute '256'"},
        {{"-attr", "12abc"}, "-attr: Bad attribute '12abc'"},
        {{"-attr", ""}, "-attr: Bad attribute ''"},
        {{"-type", "UPDATE", "banana"}, "Invalid expression term 'banana'"},
    };
    // Hints belong to the expected text, since stderr is compared as a whole. A compile error
    // gives status 1 and no output.
    for (const auto &c : cases) {
        auto r = compile(c.words);
        EXPECT_EQ(r.err, "mrtsift: ERROR: " + c.message + "\n") << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(MrtsiftCompile, NodeTableLimit) {
    // 4097 terms joined by 4096 operators. Such a chain would compile to flat code, but the limit
    // applies while the expression is being read. It must end in a diagnostic that names the word
    // reached, not in a crash or a truncated filter.
    std::vector<std::string> words = {"-type", "UPDATE"};
    for (int i = 0; i < 4096; i++) {
        words.push_back("-or");
        words.push_back("-type");
        words.push_back("UPDATE");
    }
    auto r = compile(words);
    EXPECT_EQ(r.err, "mrtsift: ERROR: At 'UPDATE': Expression operations limit reached, please "
                     "simplify the input expression\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
