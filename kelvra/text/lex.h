// Tokenizer for small UTF-8 texts held in memory: a command-line word or
// the contents of a term file. Splits the text into strings, character
// literals, numbers (optionally IPv4/IPv6 addresses), names and punctuation,
// skips white space and comments, tracks lines, and reports diagnostics
// with the source name and line through callbacks.
//
// The caller owns the Lex state (zero it, name it, set flags and callbacks,
// then give it text) and every Tok; the text must outlive the reading.
// Tokens copy their text, so nothing here allocates except the buffers that
// size a diagnostic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/base/utf8.h"

inline constexpr unsigned MAXTOKLEN = 256;

// Lex flags.
enum : uint16_t {
    LEX_NOERRORS = 0x0001,     // errors are silent and reading goes on
    LEX_NOWARNINGS = 0x0002,   // warnings are silent
    LEX_COLOR = 0x0004,        // coloured diagnostics
    LEX_ANYNAME = 0x0008,      // any character that opens no string starts a name
    LEX_PATHNAMES = 0x0010,    // names may hold '.', '/', ':' and backslash
    LEX_NOESCAPES = 0x0020,    // backslash is ordinary inside strings
    LEX_NOSTRCAT = 0x0040,     // adjacent strings are not joined
    LEX_BACKSLASHCAT = 0x0080, // with LEX_NOSTRCAT: join strings across a backslash
    LEX_MULTICHARLIT = 0x0100, // no warning for multi-character literals
    LEX_IPADDRS = 0x0200,      // IPv4/IPv6 addresses are single number tokens
    LEX_NOPORTS = 0x0400,      // no ports, zones or "[" literals; "#" float specials allowed
    LEX_NOTRUNCERR = 0x0800,   // a token cut at MAXTOKLEN is no error
};

// Token types.
enum : uint16_t {
    TOK_STRING = 1,
    TOK_LITERAL = 2,
    TOK_NUMBER = 3,
    TOK_NAME = 4,
    TOK_PUNCT = 5,
};

// Token flags.
enum : uint16_t {
    TOK_CUT = 0x8000, // text cut at MAXTOKLEN - 1 bytes
};

// Number token subtypes.
enum : uint32_t {
    NUM_INTEGER = 0x1,
    NUM_DECIMAL = 0x2,
    NUM_HEX = 0x4,
    NUM_OCTAL = 0x8,
    NUM_BINARY = 0x10,
    NUM_LONG = 0x20,
    NUM_LLONG = 0x40,
    NUM_UNSIGNED = 0x80,
    NUM_FLOAT = 0x100,
    NUM_SINGLE = 0x200,
    NUM_DOUBLE = 0x400,
    NUM_EXTENDED = 0x800,
    NUM_INF = 0x1000,
    NUM_IND = 0x2000,
    NUM_NAN = 0x4000,
    NUM_IPADDR = 0x8000,
    NUM_IPV4 = 0x10000,
    NUM_IPV6 = 0x20000,
    NUM_IPV6BRACKET = 0x40000,
    NUM_IPV6ZONE = 0x80000,
    NUM_IPPORT = 0x100000,
};

// Ids of the default punctuation table that parsers test for.
enum : int32_t {
    PUNCT_SLASH = 25,
    PUNCT_PLUS = 27,
    PUNCT_MINUS = 28,
    PUNCT_COLON = 40,
    PUNCT_LPAREN = 42,
    PUNCT_RPAREN = 43,
    PUNCT_LBRACE = 44,
    PUNCT_RBRACE = 45,
};

struct Lex;

// Receives one complete diagnostic line (newline included).
using LexMsgFunc = void (*)(Lex *lex, const char *text, void *obj);

// Writes the text to standard error.
inline const LexMsgFunc LEX_PRINT = reinterpret_cast<LexMsgFunc>(intptr_t(1));
// Writes the text and a termination notice to standard error, then exits
// with status 1.
inline const LexMsgFunc LEX_FATAL = reinterpret_cast<LexMsgFunc>(intptr_t(-1));

// While set on a thread, LEX_PRINT and LEX_FATAL hand their text to it
// instead of writing it: a library's caller takes the lines, and on a
// fatal one (`fatal`) ends its work without returning (it throws).
using LexDeliverFunc = void (*)(const char *text, bool fatal);
extern thread_local LexDeliverFunc lex_deliverHook;

// One operator; a table ends with a null `text`. The first entry whose text
// matches wins, so longer operators precede their prefixes.
struct Punctuation {
    const char *text;
    int32_t id;
};

// The default operators, ids 1 to 50 in order.
extern const Punctuation lex_defaultPunctuations[];

struct Tok {
    uint16_t type;        // TOK_*, 0 before a token is read
    uint16_t flags;       // TOK_CUT
    uint32_t subtype;     // string/name: length; literal: first byte (signed);
                          // punctuation: id; number: NUM_* bits
    int32_t linesCrossed; // by the white space and comments before the token
    int32_t spaceBytes;   // bytes of white space and comments before the token
    int32_t line;         // where the token starts
    int64_t intValue;
    double floatValue;
    char text[MAXTOKLEN];
};

struct Lex {
    const char *cur;
    const char *end;
    uint32_t line;
    uint16_t flags;
    uint8_t hasError; // every read returns null until new text is set
    uint8_t hasUngot;
    uint8_t nulEnd;                  // the text ends at a zero byte: an error when reached
    Rune curRune;                    // read last, 0 at the end
    const Punctuation *punctuations; // null: lex_defaultPunctuations
    void *obj;
    LexMsgFunc errFunc;  // null: errors only set hasError
    LexMsgFunc warnFunc; // null: warnings are dropped
    Tok ungot;
    char name[256];
};

// Session: names the source and sets the first line (0 means 1); touches
// nothing else.
void BeginLexerSession(Lex *lex, const char *name, unsigned line);
// The text is the `n` bytes at `text`. A zero byte among them is an error
// when reading reaches it; nothing after it is read.
void SetLexerTextn(Lex *lex, const char *text, size_t n);

// Reading. Each returns the token's text, or null at the end of the text,
// after an error, or on a mismatch.
const char *Lex_ReadToken(Lex *lex, Tok *tok);
void Lex_UngetToken(Lex *lex, const Tok *tok);
const char *Lex_ReadTokenOnLine(Lex *lex, Tok *tok);
// Look-ahead that always restores the lexer.
const char *Lex_PeekToken(Lex *lex, const char *str);
const char *Lex_PeekTokenType(Lex *lex, Tok *tok, int type, unsigned mask);
// Look-ahead that consumes a matching token only.
const char *Lex_CheckToken(Lex *lex, const char *str);
const char *Lex_CheckTokenType(Lex *lex, Tok *tok, int type, unsigned mask);
// The next token must match; otherwise an error.
const char *Lex_MatchToken(Lex *lex, const char *str);
const char *Lex_MatchTokenType(Lex *lex, Tok *tok, int type, unsigned mask);
const char *Lex_MatchAnyToken(Lex *lex, Tok *tok);
void Lex_SkipLine(Lex *lex);
const char *Lex_SkipUntil(Lex *lex, const char *str);
bool Lex_SkipBracedSection(Lex *lex, bool parseOpening);

// Values.
int64_t Lex_ParseInt(Lex *lex, bool allowSign);
double Lex_ParseFloat(Lex *lex, bool allowSign);
bool Lex_ParseBool(Lex *lex, bool allowNumber);
// "(a b c)", "((..) (..))", "(((..)))" of single-precision floats.
bool Lex_ParseMatrix1(Lex *lex, int x, float *m);
bool Lex_ParseMatrix2(Lex *lex, int y, int x, float *m);
bool Lex_ParseMatrix3(Lex *lex, int z, int y, int x, float *m);

// Diagnostics with the source name and current line; callers use them for
// their own semantic errors too.
[[gnu::format(printf, 2, 3)]] void LexerError(Lex *lex, const char *fmt, ...);
[[gnu::format(printf, 2, 3)]] void LexerWarning(Lex *lex, const char *fmt, ...);
