// The lexer: token kinds and their fields, addresses, comments and lines,
// the diagnostics (text, line, colour, fatal path), look-ahead that must
// leave the lexer untouched, and the match and value helpers.
#include "kelvra/text/lex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kelvra/text/cmdline.h"

namespace {

// Serves as both error and warning callback, so the two kinds end up in one list in the order they
// were raised. The text is copied into the list, which is reached through the lexer's obj pointer.
void Collect(Lex *, const char *text, void *obj) {
    static_cast<std::vector<std::string> *>(obj)->push_back(text);
}

// A lexer over a copy of `text` that collects every diagnostic.
struct Lexer {
    // Zeroed first, because the constructor sets just some of the fields.
    Lex lex{};
    // Keeps the bytes alive while the lexer reads them.
    std::string text;
    std::vector<std::string> diags;

    // The session gives the name and first line used in messages, here "src" and 1. The callbacks
    // are in place before the text is set and anything is read.
    explicit Lexer(std::string t, uint16_t flags = 0) : text(std::move(t)) {
        BeginLexerSession(&lex, "src", 1);
        lex.flags = flags;
        lex.errFunc = Collect;
        lex.warnFunc = Collect;
        lex.obj = &diags;
        // Passing the length lets a text hold zero bytes, which the tests for NUL errors need.
        SetLexerTextn(&lex, text.data(), text.size());
    }
    // The lexer holds pointers to this object's own text and list, so a copy would read from and
    // report to the original.
    Lexer(const Lexer &) = delete;

    // Every token as "type:subtype:text", until the end or an error.
    std::vector<std::string> all() {
        // A null return ends the loop both at the end of the text and at an error. Callers
        // therefore look at diags as well to tell the two apart.
        std::vector<std::string> out;
        Tok tok;
        while (Lex_ReadToken(&lex, &tok))
            out.push_back(std::to_string(tok.type) + ":" + std::to_string(tok.subtype) + ":" +
                          tok.text);
        return out;
    }
};

// Builds the same form as all(), so expected and actual tokens compare as strings and a mismatch
// prints readably.
std::string T(int type, uint32_t subtype, const std::string &text) {
    return std::to_string(type) + ":" + std::to_string(subtype) + ":" + text;
}

constexpr uint32_t DEC = NUM_INTEGER | NUM_DECIMAL;
// A floating number without a suffix counts as double; f and L select single and extended instead.
constexpr uint32_t FLT = NUM_FLOAT | NUM_DECIMAL | NUM_DOUBLE;
constexpr uint32_t V4 = NUM_IPADDR | NUM_IPV4;
constexpr uint32_t V6 = NUM_IPADDR | NUM_IPV6;
constexpr uint16_t IP = LEX_IPADDRS;
constexpr uint16_t IPNP = LEX_IPADDRS | LEX_NOPORTS;

// The subtype depends on the token type. For strings and names it is the length in bytes, so two
// accented letters around a t count 5. For a literal it is the value of its first byte, for
// punctuation the operator's number, and for numbers a set of flags.
TEST(Lexer, TokenStreams) {
    struct Case {
        // Some inputs split where one token might be expected. 09 gives the octal 0 and then 9,
        // since 9 is no octal digit. 1.5E3 gives 1.5 and the name E3, since the exponent letter
        // must be lower case. cafe:1 stays a name, a colon and a number, while fe80::1 is an
        // address. In strings \65 is a decimal code, so it gives the same A as \x41.
        std::string input;
        uint16_t flags;
        std::vector<std::string> tokens;
    } cases[] = {
        {"\"abc\" \"def\"", 0, {T(TOK_STRING, 6, "abcdef")}},
        {"\"abc\" /* c */ \"def\"", 0, {T(TOK_STRING, 6, "abcdef")}},
        {"\"abc\" \"def\"", LEX_NOSTRCAT, {T(TOK_STRING, 3, "abc"), T(TOK_STRING, 3, "def")}},
        {"\"a\" 'b'", 0, {T(TOK_STRING, 1, "a"), T(TOK_LITERAL, 'b', "b")}},
        {"\"a\\tb\\x41\\65\\\"\"", 0, {T(TOK_STRING, 6, "a\tbAA\"")}},
        {"\"a\\tb\"", LEX_NOESCAPES, {T(TOK_STRING, 4, "a\\tb")}},
        {"\"\xC3\xA9t\xC3\xA9\"", 0, {T(TOK_STRING, 5, "\xC3\xA9t\xC3\xA9")}},
        // Joined across a backslash only with both flags.
        {"\"a\" \\ \"b\"", LEX_NOSTRCAT | LEX_BACKSLASHCAT, {T(TOK_STRING, 2, "ab")}},
        {"\"a\" \"b\"",
         LEX_NOSTRCAT | LEX_BACKSLASHCAT,
         {T(TOK_STRING, 1, "a"), T(TOK_STRING, 1, "b")}},
        {"abc_9 _x \xC3\xA9t\xC3\xA9",
         0,
         {T(TOK_NAME, 5, "abc_9"), T(TOK_NAME, 2, "_x"), T(TOK_NAME, 5, "\xC3\xA9t\xC3\xA9")}},
        {"a.b/c", LEX_PATHNAMES, {T(TOK_NAME, 5, "a.b/c")}},
        {"a.b", 0, {T(TOK_NAME, 1, "a"), T(TOK_PUNCT, 37, "."), T(TOK_NAME, 1, "b")}},
        {"+x", LEX_ANYNAME, {T(TOK_NAME, 2, "+x")}},
        // Numbers, with suffix letters dropped from the text.
        {"0x1F 017 0b101 0 42",
         0,
         {T(TOK_NUMBER, NUM_INTEGER | NUM_HEX, "0x1F"),
          T(TOK_NUMBER, NUM_INTEGER | NUM_OCTAL, "017"),
          T(TOK_NUMBER, NUM_INTEGER | NUM_BINARY, "0b101"),
          T(TOK_NUMBER, NUM_INTEGER | NUM_OCTAL, "0"), T(TOK_NUMBER, DEC, "42")}},
        {"10ULL 10LU 7l",
         0,
         {T(TOK_NUMBER, DEC | NUM_UNSIGNED | NUM_LONG | NUM_LLONG, "10"),
          T(TOK_NUMBER, DEC | NUM_UNSIGNED | NUM_LONG, "10"), T(TOK_NUMBER, DEC | NUM_LONG, "7")}},
        {"09", 0, {T(TOK_NUMBER, NUM_INTEGER | NUM_OCTAL, "0"), T(TOK_NUMBER, DEC, "9")}},
        {"1.5e3 1.5E3",
         0,
         {T(TOK_NUMBER, FLT, "1.5e3"), T(TOK_NUMBER, FLT, "1.5"), T(TOK_NAME, 2, "E3")}},
        {".5f 2e-1L",
         0,
         {T(TOK_NUMBER, NUM_FLOAT | NUM_DECIMAL | NUM_SINGLE, ".5"),
          T(TOK_NUMBER, NUM_FLOAT | NUM_DECIMAL | NUM_EXTENDED, "2e-1")}},
        {"1.#INF", IPNP, {T(TOK_NUMBER, FLT | NUM_INF, "1.#INF")}},
        // Operators: the longest listed first wins.
        {">>= >> -> $ a||b",
         0,
         {T(TOK_PUNCT, 1, ">>="), T(TOK_PUNCT, 21, ">>"), T(TOK_PUNCT, 23, "->"),
          T(TOK_PUNCT, 50, "$"), T(TOK_NAME, 1, "a"), T(TOK_PUNCT, 6, "||"), T(TOK_NAME, 1, "b")}},
        // Addresses.
        {"192.0.2.1", IP, {T(TOK_NUMBER, V4, "192.0.2.1")}},
        {"192.0.2.1:80", IP, {T(TOK_NUMBER, V4 | NUM_IPPORT, "192.0.2.1:80")}},
        {"192.0.2.1:80",
         IPNP,
         {T(TOK_NUMBER, V4, "192.0.2.1"), T(TOK_PUNCT, 40, ":"), T(TOK_NUMBER, DEC, "80")}},
        {"2001:db8::/32",
         IPNP,
         {T(TOK_NUMBER, V6, "2001:db8::"), T(TOK_PUNCT, 25, "/"), T(TOK_NUMBER, DEC, "32")}},
        {"2001:0db8::1 ::1 ::ffff:192.0.2.1",
         IPNP,
         {T(TOK_NUMBER, V6, "2001:0db8::1"), T(TOK_NUMBER, V6, "::1"),
          T(TOK_NUMBER, V6, "::ffff:192.0.2.1")}},
        // An address may begin with a letter; a name is still a name.
        {"fe80::1 fc00::/7 FF00::",
         IPNP,
         {T(TOK_NUMBER, V6, "fe80::1"), T(TOK_NUMBER, V6, "fc00::"), T(TOK_PUNCT, 25, "/"),
          T(TOK_NUMBER, DEC, "7"), T(TOK_NUMBER, V6, "FF00::")}},
        {"face cafe:1",
         IPNP,
         {T(TOK_NAME, 4, "face"), T(TOK_NAME, 4, "cafe"), T(TOK_PUNCT, 40, ":"),
          T(TOK_NUMBER, DEC, "1")}},
        {"::1%eth0", IP, {T(TOK_NUMBER, V6 | NUM_IPV6ZONE, "::1%eth0")}},
        {"[::1]:53", IP, {T(TOK_NUMBER, V6 | NUM_IPV6BRACKET | NUM_IPPORT, "[::1]:53")}},
        // Without the flag an address is not one token.
        {"10.0", IP, {T(TOK_NUMBER, FLT, "10.0")}},
        // Comments and every kind of white space.
        {"a // to the end\n b /* x\n y */ c",
         0,
         {T(TOK_NAME, 1, "a"), T(TOK_NAME, 1, "b"), T(TOK_NAME, 1, "c")}},
        {"\xE3\x80\x80\xC2\xA0\xEF\xBB\xBFx", 0, {T(TOK_NAME, 1, "x")}},
        {"", 0, {}},
        {"  \n // only a comment", 0, {}},
    };
    for (const auto &c : cases) {
        Lexer lx(c.input, c.flags);
        EXPECT_EQ(lx.all(), c.tokens) << c.input;
        // Reading also stops silently at an error, so the empty list is what shows that the whole
        // input was accepted.
        EXPECT_EQ(lx.diags, std::vector<std::string>{}) << c.input;
    }
}

TEST(Lexer, TokenFields) {
    // One line of numbers and quoted tokens, then blank lines and a comment that spans a line
    // break before the last word.
    Lexer lx("0x1F 017 0b101 1.5e3 99999999999999999999 'xy' \"\\300\"\n\n  /* 2\n */ last");
    Tok tok;
    // The last number has twenty digits and doesn't fit, so it is held at the largest 64-bit
    // value. 1.5e3 shows that a floating number fills the integer field too.
    int64_t ints[] = {31, 15, 5, 1500, INT64_MAX};
    for (int64_t v : ints) {
        ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
        EXPECT_EQ(tok.intValue, v) << tok.text;
        EXPECT_EQ(tok.floatValue, double(v)) << tok.text;
    }
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_EQ(tok.type, TOK_LITERAL);
    // The literal has two characters, so it draws a warning, but it is still returned with the
    // first one as its value.
    EXPECT_EQ(tok.subtype, uint32_t('x'));
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_STREQ(tok.text, "\xC3\xBF"); // 300 is capped to U+00FF
    EXPECT_EQ(tok.subtype, 2u);
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_STREQ(tok.text, "last");
    EXPECT_EQ(tok.line, 4);
    EXPECT_EQ(tok.linesCrossed, 3);
    // Comments count as space. Two line breaks, two blanks, the eight bytes of the comment and the
    // blank after it make 13.
    EXPECT_EQ(tok.spaceBytes, 13);
    EXPECT_EQ(Lex_ReadToken(&lx.lex, &tok), nullptr);
    // After the end the current character is 0.
    EXPECT_EQ(lx.lex.curRune, 0u);
    EXPECT_EQ(lx.diags,
              (std::vector<std::string>{"src:1: WARNING: Literal is not one character long\n",
                                        "src:1: WARNING: Too large value in escape character\n"}));
}

TEST(Lexer, LiteralValueIsSignedFirstByte) {
    // With LEX_MULTICHARLIT the two-letter literal draws no warning, which the empty list at the
    // end confirms.
    Lexer lx("'\xC3\xA9' 'ab'", LEX_MULTICHARLIT | LEX_NOSTRCAT);
    Tok tok;
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    // Byte C3 is -61 as a signed char and is widened with its sign, so the subtype is FFFFFFC3 and
    // not C3. Code that compares literal values has to expect this for bytes from 80 up.
    EXPECT_EQ(tok.subtype, uint32_t(int32_t(int8_t(0xC3))));
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_EQ(tok.subtype, uint32_t('a'));
    EXPECT_TRUE(lx.diags.empty());
}

TEST(Lexer, WideSpaceIsCountedAsSpace) {
    Lexer lx("\xE3\x80\x80\xE3\x80\x80 x");
    Tok tok;
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_STREQ(tok.text, "x");
    // Each wide space takes three bytes, so two of them and the blank make 7. The count is in
    // bytes, not in characters.
    EXPECT_EQ(tok.spaceBytes, 7);
    EXPECT_EQ(tok.linesCrossed, 0);
}

TEST(Lexer, Errors) {
    struct Case {
        std::string input;
        uint16_t flags;
        // The number in the message is the line where the fault was met: two line breaks before @
        // give 3. A line break inside a string is reported on the line it ends, so that case still
        // says 1.
        std::string message; // the one diagnostic, with its line
    } cases[] = {
        {"\"abc\ndef\"", 0, "src:1: ERROR: Newline inside string\n"},
        {"\"abc", 0, "src:1: ERROR: Missing trailing quote\n"},
        {"\"a\\q\"", 0, "src:1: ERROR: Unknown escape char\n"},
        {"\"a\\", 0, "src:1: ERROR: Unexpected end of parse after backslash\n"},
        {"\"a\" \\ x", LEX_NOSTRCAT | LEX_BACKSLASHCAT,
         "src:1: ERROR: Expecting string after ' terminated line\n"},
        {"1..2", 0, "src:1: ERROR: More than one dot in number\n"},
        {"1.2.3", 0, "src:1: ERROR: More than one dot in number\n"},
        {"\n\n @", 0, "src:3: ERROR: Syntax error\n"},
        {"1.5#INF", IP, "src:1: ERROR: Parsed '1.5'\n"},
        {"abc\xE2\x82", 0, "src:1: ERROR: Incomplete UTF-8 code sequence\n"},
        {"\xF0\x9F", 0, "src:1: ERROR: Incomplete UTF-8 code sequence\n"},
        // A zero byte would hide what follows it.
        {std::string("a\n\0b", 4), 0, "src:2: ERROR: NUL byte (0x00) found in text\n"},
        {std::string("a\0", 2), 0, "src:1: ERROR: NUL byte (0x00) found in text\n"},
        {"192.0.2", IP, "src:1: ERROR: IPv4 address should have 3 dots\n"},
        {"192.0.2.1.5", IP, "src:1: ERROR: IPv4 address should have 3 dots\n"},
        {"1..2.3", IP, "src:1: ERROR: Multiple consecutive dots inside IPv4 address\n"},
        {"192.0.2.1:x", IP, "src:1: ERROR: Missing port number after ':' inside IPv4 address\n"},
        {"1:2:3:4:5:6:7:8:9", IPNP, "src:1: ERROR: IPv6 address should have at most 7 colons\n"},
        {"::1.2.3", IPNP, "src:1: ERROR: IPv4-mapped IPv6 address should have 3 dots\n"},
        {"::1..2.3", IPNP, "src:1: ERROR: IPv4 mapped IPv6 addess has multiple consecutive dots\n"},
        {"1:2:3:4:5:6:7:1.2.3.4", IPNP,
         "src:1: ERROR: IPv4-mapped IPv6 address should have at most 6 colons\n"},
        {"::1%", IP, "src:1: ERROR: Missing IPv6 address zone id after '%'\n"},
        {"[::1", IP, "src:1: ERROR: IPv6 address literal lacks closing ']'\n"},
        {"[::1]:", IP, "src:1: ERROR: IPv6 address literal lacks port number after ':'\n"},
    };
    for (const auto &c : cases) {
        Lexer lx(c.input, c.flags);
        // The tokens are ignored here, since some inputs have good ones before the fault.
        lx.all();
        // Comparing the whole list also proves that one fault raises one message and that nothing
        // is reported after it.
        EXPECT_EQ(lx.diags, std::vector<std::string>{c.message}) << c.input;
        EXPECT_TRUE(lx.lex.hasError) << c.input;
    }
}

TEST(Lexer, Warnings) {
    struct Case {
        const char *input;
        std::vector<std::string> tokens;
        std::string message;
    } cases[] = {
        {"/* a /* b */ x", {T(TOK_NAME, 1, "x")}, "src:1: WARNING: Nested comment\n"},
        {"x /* open\n", {T(TOK_NAME, 1, "x")}, "src:2: WARNING: Unterminated comment\n"},
        {"'ab'",
         {T(TOK_LITERAL, 'a', "ab")},
         "src:1: WARNING: Literal is not one character long\n"},
    };
    for (const auto &c : cases) {
        Lexer lx(c.input);
        EXPECT_EQ(lx.all(), c.tokens) << c.input;
        EXPECT_EQ(lx.diags, std::vector<std::string>{c.message}) << c.input;
        // A warning must not set the error flag, or reading would stop and the tokens after it
        // would be lost.
        EXPECT_FALSE(lx.lex.hasError);
    }
    // The same literal as in the table, so the flag alone accounts for the missing message.
    Lexer quiet("'ab'", LEX_NOWARNINGS);
    quiet.all();
    EXPECT_TRUE(quiet.diags.empty());
}

TEST(Lexer, ErrorStopsReadingUntilNewText) {
    Lexer lx("a @ b");
    Tok tok;
    EXPECT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_EQ(Lex_ReadToken(&lx.lex, &tok), nullptr);
    EXPECT_EQ(Lex_ReadToken(&lx.lex, &tok), nullptr); // b is never reached
    EXPECT_EQ(lx.diags.size(), 1u);
    // Setting new text clears the error, so one lexer can be used again after a failed input.
    SetLexerTextn(&lx.lex, "c", 1);
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_STREQ(tok.text, "c");

    // Without reporting, the failed token is dropped and reading goes on.
    Lexer on("a @ b 1..2 c", LEX_NOERRORS);
    // The null for @ ends all() even though the lexer could go on, so the list holds just the
    // first name.
    EXPECT_EQ(on.all(), (std::vector<std::string>{T(TOK_NAME, 1, "a")}));
    std::vector<std::string> names;
    Lexer on2("a @ b 1..2 c", LEX_NOERRORS);
    // A fixed number of reads that skips over nulls, because here a null may mean a dropped token
    // and not the end. Eight leaves room for the two bad tokens and for reads past the end.
    for (int i = 0; i < 8; i++)
        if (Lex_ReadToken(&on2.lex, &tok)) names.push_back(tok.text);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(on2.diags.empty());
    // LEX_NOERRORS suppresses the flag as well as the message, so a caller that uses it can't
    // learn of the failure from either.
    EXPECT_FALSE(on2.lex.hasError);
}

TEST(Lexer, LongTokenIsCut) {
    std::string word(300, 'a');
    Lexer lx(word + " b");
    Tok tok;
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    // Of 300 letters the first 255 are kept.
    EXPECT_EQ(std::string(tok.text), std::string(255, 'a'));
    EXPECT_TRUE(tok.flags & TOK_CUT);
    // The length is that of the kept text, not of the word in the input.
    EXPECT_EQ(tok.subtype, 255u);
    // The error is reported although the token was returned, so a caller that must not accept a
    // shortened word has to check the flag or the error.
    EXPECT_EQ(lx.diags, std::vector<std::string>{"src:1: ERROR: '" + std::string(255, 'a') +
                                                 "...': MAXTOKLEN limit exceeded\n"});

    Lexer quiet(word + " b", LEX_NOTRUNCERR);
    ASSERT_TRUE(Lex_ReadToken(&quiet.lex, &tok));
    EXPECT_TRUE(tok.flags & TOK_CUT);
    ASSERT_TRUE(Lex_ReadToken(&quiet.lex, &tok)); // read to its end: b follows
    EXPECT_STREQ(tok.text, "b");
    EXPECT_TRUE(quiet.diags.empty());

    // A multi-byte character is never split at the limit.
    Lexer wide("\"" + std::string(254, 'a') + "\xC3\xA9\"", LEX_NOTRUNCERR);
    // 254 letters leave room for one byte, but the next character needs two, so it is dropped
    // whole and the text ends one byte below the limit.
    ASSERT_TRUE(Lex_ReadToken(&wide.lex, &tok));
    EXPECT_EQ(std::string(tok.text), std::string(254, 'a'));
}

TEST(Lexer, LookAheadLeavesTheLexer) {
    Lexer lx("a\nb c");
    Tok tok;
    // A failed check gives the token back, so the a it looked at is still there for the peek and
    // for the check that finally takes it. The matches are compared with string views so that the
    // text counts and not the pointer.
    EXPECT_EQ(Lex_CheckToken(&lx.lex, "x"), nullptr);
    EXPECT_EQ(Lex_PeekToken(&lx.lex, "a"), std::string_view("a"));
    EXPECT_EQ(Lex_CheckToken(&lx.lex, "a"), std::string_view("a"));
    EXPECT_EQ(Lex_ReadTokenOnLine(&lx.lex, &tok), nullptr); // b is on line 2
    // Looking for b meant passing the line break. The line number has to be put back too, or later
    // messages would name the wrong line.
    EXPECT_EQ(lx.lex.line, 1u);
    // A mask of 0 accepts whatever subtype the type has, so this fails because of the type alone.
    EXPECT_EQ(Lex_CheckTokenType(&lx.lex, &tok, TOK_NUMBER, 0), nullptr);
    EXPECT_TRUE(Lex_PeekTokenType(&lx.lex, &tok, TOK_NAME, 0));
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_STREQ(tok.text, "b");
    // A pushed-back token survives a failed check and is read next.
    Lex_UngetToken(&lx.lex, &tok);
    // This check has to look at the pushed-back b, not at the text behind it, and must then put it
    // back in its place.
    EXPECT_EQ(Lex_CheckToken(&lx.lex, "c"), nullptr);
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_STREQ(tok.text, "b");
    // Succeeds because c is on the same line as b, unlike the earlier attempt across the line
    // break.
    ASSERT_TRUE(Lex_ReadTokenOnLine(&lx.lex, &tok));
    EXPECT_STREQ(tok.text, "c");
    EXPECT_TRUE(lx.diags.empty());

    // An error raised by a look-ahead is undone (its message stays emitted).
    Lexer bad("@");
    EXPECT_EQ(Lex_PeekToken(&bad.lex, "x"), nullptr);
    // With the flag cleared a later read meets the same @ again, so peeking at bad text doesn't
    // end the session.
    EXPECT_FALSE(bad.lex.hasError);
    EXPECT_EQ(bad.diags.size(), 1u);
}

TEST(Lexer, UngetTwiceIsAnError) {
    Lexer lx("a b");
    Tok a, b;
    Lex_ReadToken(&lx.lex, &a);
    Lex_ReadToken(&lx.lex, &b);
    // There is room for one pushed-back token. A second one before the first is read again is
    // reported through the error callback like a fault in the text.
    Lex_UngetToken(&lx.lex, &a);
    Lex_UngetToken(&lx.lex, &b);
    EXPECT_EQ(lx.diags, std::vector<std::string>{
                            "src:1: ERROR: Lex_UngetToken: BUG: Function called twice\n"});
}

TEST(Lexer, MatchErrors) {
    struct Case {
        const char *input;
        uint16_t flags;
        int type; // 0: Lex_MatchToken with `str`; -1: Lex_MatchAnyToken
        // 0 checks the type alone. For punctuation the mask is one operator number and has to be
        // equal: 27 & 25 is 25, so a test of bits would take + for a slash. For numbers it is a
        // set of flags, and the message spells them out in words.
        unsigned mask;
        const char *str;
        std::string message;
    } cases[] = {
        {"a", 0, 0, 0, "b", "Read unexpected token 'a' while expecting 'b'"},
        {"", 0, 0, 0, "b", "Couldn't read expected token 'b'"},
        {"", 0, -1, 0, nullptr, "Couldn't read expected token"},
        {"", 0, TOK_NUMBER, 0, nullptr, "Reached end while expecting numeric token"},
        {"a", 0, TOK_STRING, 0, nullptr, "Read 'a' while expecting string token"},
        {"a", 0, TOK_LITERAL, 0, nullptr, "Read 'a' while expecting literal token"},
        {"1", 0, TOK_NAME, 0, nullptr, "Read '1' while expecting name token"},
        {"a", 0, TOK_PUNCT, 0, nullptr, "Read 'a' while expecting punctuation token"},
        {"a", 0, 9, 0, nullptr, "Read 'a' while expecting <TYPE: 0x9> token"},
        // "+" (27) shares bits with "/" (25) but is not it.
        {"+", 0, TOK_PUNCT, PUNCT_SLASH, nullptr, "Read '+' while expecting /"},
        {"+", 0, TOK_PUNCT, 99, nullptr, "'+': Wrong punctuation token"},
        {"1.5", 0, TOK_NUMBER, NUM_INTEGER, nullptr, "Read '1.5' while expecting integer value"},
        {"7", 0, TOK_NUMBER, NUM_UNSIGNED | NUM_LONG | NUM_LLONG | NUM_HEX, nullptr,
         "Read '7' while expecting hex unsigned long long value"},
        {"7", IP, TOK_NUMBER, NUM_IPADDR | NUM_IPV4, nullptr,
         "Read '7' while expecting IPv4 internet address value"},
        {"7", 0, TOK_NUMBER, NUM_IPV6BRACKET, nullptr, "'7': Wrong numeric token"},
        {"abc", 0, TOK_NAME, 0x40, nullptr, "'abc': Wrong name token"},
    };
    for (const auto &c : cases) {
        Lexer lx(c.input, c.flags);
        Tok tok;
        // Picks the call from the type column, so the three ways to match share one table of
        // messages.
        const char *r = c.type == 0    ? Lex_MatchToken(&lx.lex, c.str)
                        : c.type == -1 ? Lex_MatchAnyToken(&lx.lex, &tok)
                                       : Lex_MatchTokenType(&lx.lex, &tok, c.type, c.mask);
        EXPECT_EQ(r, nullptr) << c.message;
        // The token was read without fault in these cases, so the single message comes from the
        // failed match.
        EXPECT_EQ(lx.diags, std::vector<std::string>{"src:1: ERROR: " + c.message + "\n"});
    }
    Lexer ok("/ 0x10", 0);
    Tok tok;
    EXPECT_TRUE(Lex_MatchTokenType(&ok.lex, &tok, TOK_PUNCT, PUNCT_SLASH));
    // Here the mask does work as flags: 0x10 carries both the integer and the hex one.
    EXPECT_TRUE(Lex_MatchTokenType(&ok.lex, &tok, TOK_NUMBER, NUM_INTEGER | NUM_HEX));
    // A match after an error adds no second message.
    Lexer after("@");
    EXPECT_EQ(Lex_MatchToken(&after.lex, "x"), nullptr);
    // The one message is the syntax error for @. A match that fails because of it stays silent, so
    // the user sees the cause and not its consequence.
    EXPECT_EQ(after.diags.size(), 1u);
}

TEST(Lexer, ValuesAndSkipping) {
    // The calls below use up this text from left to right, so adding or removing a token shifts
    // the ones after it.
    Lexer lx("-42 + 7 -1.5 true 0 false { a { } } x ; y z\nw");
    EXPECT_EQ(Lex_ParseInt(&lx.lex, true), -42);
    // A plus sign is accepted and may stand apart from its number.
    EXPECT_EQ(Lex_ParseInt(&lx.lex, true), 7);
    EXPECT_EQ(Lex_ParseFloat(&lx.lex, true), -1.5);
    EXPECT_TRUE(Lex_ParseBool(&lx.lex, false));
    // The number 0 is taken as false, so numbers are accepted as well as the words.
    EXPECT_FALSE(Lex_ParseBool(&lx.lex, true));
    EXPECT_FALSE(Lex_ParseBool(&lx.lex, true));
    // The inner pair is counted, so the skip ends at the second closing brace and the next token
    // is x.
    EXPECT_TRUE(Lex_SkipBracedSection(&lx.lex, true));
    // Passes over x and takes the semicolon too, which leaves y as the next token.
    EXPECT_EQ(Lex_SkipUntil(&lx.lex, ";"), std::string_view(";"));
    // Drops y and z but stops at the line break, so w is still there to be read.
    Lex_SkipLine(&lx.lex);
    Tok tok;
    ASSERT_TRUE(Lex_ReadToken(&lx.lex, &tok));
    EXPECT_STREQ(tok.text, "w");
    EXPECT_TRUE(lx.diags.empty());

    struct Case {
        const char *input;
        // Selects the call in the switch below.
        int which; // 0 int, 1 float, 2 bool, 3 braces
        std::string message;
    } cases[] = {
        {"- x", 0, "Read 'x' while expecting numeric token"},
        {"* 1", 0, "Read '*' while expecting numeric token"},
        {"1", 1, "Read '1' while expecting float value"},
        {"maybe", 2, "Read 'maybe' while expecting boolean value"},
        {"", 2, "Couldn't read expected token"},
        {"{ {", 3, "Couldn't read expected token"},
        {"x", 3, "Read 'x' while expecting punctuation token"},
        {"(", 3, "Read '(' while expecting {"},
    };
    for (const auto &c : cases) {
        Lexer e(c.input);
        switch (c.which) {
        case 0:
            // A failed parse returns 0, which is also a valid value, so the message is what tells
            // them apart. In "- x" the sign has already been taken, so the message names the x
            // behind it.
            EXPECT_EQ(Lex_ParseInt(&e.lex, true), 0);
            break;
        case 1:
            // An integer is not accepted where a float is asked for: 1 fails, though 1.0 would
            // pass.
            EXPECT_EQ(Lex_ParseFloat(&e.lex, true), 0.0);
            break;
        case 2:
            EXPECT_FALSE(Lex_ParseBool(&e.lex, false));
            break;
        default:
            // For "{ {" the text runs out before the braces balance. The other two inputs fail on
            // the first token, one for its type and one for being the wrong bracket.
            EXPECT_FALSE(Lex_SkipBracedSection(&e.lex, true));
        }
        EXPECT_EQ(e.diags, std::vector<std::string>{"src:1: ERROR: " + c.message + "\n"})
            << c.input;
    }

    Lexer m("((1.0 2.0) (3.0 -4.0))");
    float mat[4];
    // Rows are bracketed one by one inside an outer pair and stored one after the other. Element 3
    // is the second value of the second row, so it also checks the sign.
    EXPECT_TRUE(Lex_ParseMatrix2(&m.lex, 2, 2, mat));
    EXPECT_EQ(mat[3], -4.0f);
}

TEST(Lexer, DiagnosticFormats) {
    Lexer lx("\n@", LEX_COLOR);
    // A second session on the same lexer replaces the name and line but keeps text, flags and
    // callbacks. The name is cut from 300 to 255 characters, and the line break before @ moves the
    // line from 7 to 8.
    BeginLexerSession(&lx.lex, std::string(300, 'n').c_str(), 7);
    lx.all();
    std::string name(255, 'n');
    // Name and line are bold. The word ERROR is red and bold, a warning yellow, and the colour is
    // closed before the message text begins.
    EXPECT_EQ(lx.diags, std::vector<std::string>{"\033[1m" + name +
                                                 "\033[22m:\033[1m8\033[22m: "
                                                 "\033[31m\033[1mERROR\033[39m\033[22m: Syntax "
                                                 "error\n"});
    Lexer w("'ab'", LEX_COLOR);
    w.all();
    EXPECT_EQ(w.diags, std::vector<std::string>{"\033[1msrc\033[22m:\033[1m1\033[22m: "
                                                "\033[33m\033[1mWARNING\033[39m\033[22m: Literal "
                                                "is not one character long\n"});
    // Semantic errors of callers carry the same place.
    Lexer own("a\nb");
    Tok tok;
    Lex_ReadToken(&own.lex, &tok);
    Lex_ReadToken(&own.lex, &tok);
    LexerError(&own.lex, "Bad thing '%s'", tok.text);
    EXPECT_EQ(own.diags, std::vector<std::string>{"src:2: ERROR: Bad thing 'b'\n"});
    // No callback: only the flag.
    Lex silent{};
    SetLexerTextn(&silent, "@", 1);
    EXPECT_EQ(Lex_ReadToken(&silent, &tok), nullptr);
    EXPECT_TRUE(silent.hasError);
}

TEST(Lexer, PrintAndFatalCallbacks) {
    Lex lex{};
    BeginLexerSession(&lex, "f.txt", 0);
    lex.errFunc = LEX_FATAL;
    lex.warnFunc = LEX_PRINT;
    // The first read draws the warning and the second the error, so each callback is reached by
    // one call.
    SetLexerTextn(&lex, "'ab' @", 6);
    Tok tok;
    testing::internal::CaptureStderr();
    Lex_ReadToken(&lex, &tok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "f.txt:1: WARNING: Literal is not one character long\n");
    // The closing line of the fatal path begins with this name.
    com_progName = "prog";
    // The read runs in a child process, because LEX_FATAL exits instead of returning. The pattern
    // is anchored at both ends, so output beyond these two lines would fail it.
    EXPECT_EXIT(Lex_ReadToken(&lex, &tok), testing::ExitedWithCode(1),
                "^f.txt:1: ERROR: Syntax error\n\nprog: Terminating on unrecoverable parsing "
                "error.\n$");
}

} // namespace
