// The lexer reads the text one code point at a time through Peek/Take:
// Peek decodes the code point at `cur` without moving, Take moves past it.
// Nothing is ever pushed back byte-wise, so a literal U+FFFD in the text
// and a malformed byte decoded as U+FFFD are both stepped over by their own
// length.
//
// Each token reader returns whether the token is good; a failed token has
// reported its error (which sets hasError unless LEX_NOERRORS) and reads as
// null. The text of a token grows only through Append, which enforces
// MAXTOKLEN in one place.
//
// Look-ahead saves cur, line, hasError and hasUngot and puts them back, so
// a failed check neither consumes a token nor loses a pushed-back one.
#include "kelvra/text/lex.h"

#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "kelvra/text/cmdline.h"
#include "kelvra/base/numlib.h"

// Order matters: ReadPunct takes the first entry that matches, so one that begins another must
// come after it, as > comes after >>=, >= and >>. The ids are compared with the PUNCT_ constants
// further down. The null entry ends the table.
const Punctuation lex_defaultPunctuations[] = {
    {">>=", 1}, {"<<=", 2},   {"...", 3}, {"##", 4},  {"&&", 5},  {"||", 6},  {">=", 7},
    {"<=", 8},  {"==", 9},    {"!=", 10}, {"*=", 11}, {"/=", 12}, {"%=", 13}, {"+=", 14},
    {"-=", 15}, {"++", 16},   {"--", 17}, {"&=", 18}, {"|=", 19}, {"^=", 20}, {">>", 21},
    {"<<", 22}, {"->", 23},   {"*", 24},  {"/", 25},  {"%", 26},  {"+", 27},  {"-", 28},
    {"=", 29},  {"&", 30},    {"|", 31},  {"^", 32},  {"~", 33},  {"!", 34},  {">", 35},
    {"<", 36},  {".", 37},    {",", 38},  {";", 39},  {":", 40},  {"?", 41},  {"(", 42},
    {")", 43},  {"{", 44},    {"}", 45},  {"[", 46},  {"]", 47},  {"\\", 48}, {"#", 49},
    {"$", 50},  {nullptr, 0},
};

thread_local LexDeliverFunc lex_deliverHook;

namespace {

// --- Output ------------------------------------------------------------------

void WriteAll(int fd, const char *s, size_t n) {
    // write may take only part of the text; the rest follows in the next round. A failure drops
    // what is left.
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w < 0) return;
        s += w;
        n -= size_t(w);
    }
}

void WriteStr(int fd, const char *s) {
    WriteAll(fd, s, std::strlen(s));
}

// Takes ownership of `text` (heap, or null for the fallback line), so that
// nothing is left allocated when the fatal callback ends the process.
void Deliver(Lex *lex, LexMsgFunc fn, char *text) {
    const char *line = text ? text : "<Lexer: Can't emit message: vsnprintf() failed!>\n";
    // LEX_PRINT and LEX_FATAL are compared here and never called; another function gets the line
    // together with lex->obj.
    if ((fn == LEX_PRINT || fn == LEX_FATAL) && lex_deliverHook) {
        const std::string copy(line);
        std::free(text);
        lex_deliverHook(copy.c_str(), fn == LEX_FATAL);
        if (fn == LEX_FATAL) std::exit(1); // only if the hook returned
        return;
    }
    if (fn == LEX_PRINT || fn == LEX_FATAL) {
        WriteStr(2, line);
        std::free(text);
        if (fn == LEX_FATAL) {
            WriteStr(2, "\n");
            if (com_progName) {
                WriteStr(2, com_progName);
                WriteStr(2, ": ");
            }
            WriteStr(2, "Terminating on unrecoverable parsing error.\n");
            std::exit(1);
        }
    } else {
        fn(lex, line, lex->obj);
        std::free(text);
    }
}

// Formats into a heap buffer of exactly the needed size; null on failure.
[[gnu::format(printf, 1, 0)]] char *VFormat(const char *fmt, va_list ap) {
    // The measuring pass uses up its list, so it runs on a copy and leaves ap for the pass that
    // writes.
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0) return nullptr;
    auto *buf = static_cast<char *>(std::malloc(size_t(n) + 1));
    if (!buf) return nullptr;
    if (std::vsnprintf(buf, size_t(n) + 1, fmt, ap) < 0) {
        std::free(buf);
        return nullptr;
    }
    return buf;
}

[[gnu::format(printf, 1, 2)]] char *Format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *s = VFormat(fmt, ap);
    va_end(ap);
    return s;
}

enum class Severity { ERROR, WARNING };

// Common end of LexerError and LexerWarning: applies the flags, formats the message, puts name and
// line around it and passes the result to Deliver. The line is where reading has got to, which
// after a string joined over several lines is the line of its end.
[[gnu::format(printf, 3, 0)]] void Report(Lex *lex, Severity sev, const char *fmt, va_list ap) {
    bool isError = sev == Severity::ERROR;
    LexMsgFunc fn;
    if (isError) {
        // Returning before hasError is set is what lets reading go on under LEX_NOERRORS; without
        // that flag an error makes later reads return null.
        if (lex->flags & LEX_NOERRORS) return;
        // Set even when errFunc is null, so a silent lexer still stops.
        lex->hasError = 1;
        fn = lex->errFunc;
    } else {
        if (lex->flags & LEX_NOWARNINGS) return;
        fn = lex->warnFunc;
    }
    if (!fn) return;

    char *msg = VFormat(fmt, ap);
    const char *body = msg       ? msg
                       : isError ? "<Lexer: Can't format error: vsnprintf() failed!>\n"
                                 : "<Lexer: Can't format warning: vsnprintf() failed!>";
    const char *lineFmt;
    if (lex->flags & LEX_COLOR)
        lineFmt = isError ? "\033[1m%s\033[22m:\033[1m%u\033[22m: \033[31m\033[1mERROR\033[39m"
                            "\033[22m: %s\n"
                          : "\033[1m%s\033[22m:\033[1m%u\033[22m: \033[33m\033[1mWARNING\033[39m"
                            "\033[22m: %s\n";
    else
        lineFmt = isError ? "%s:%u: ERROR: %s\n" : "%s:%u: WARNING: %s\n";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char *text = Format(lineFmt, lex->name, unsigned(lex->line), body);
#pragma GCC diagnostic pop
    std::free(msg);
    Deliver(lex, fn, text);
}

// --- Code points ---------------------------------------------------------------

// The code point at `cur`: `len` is its byte length, 0 at the end of the
// text, -1 for a sequence cut by the end of the text.
struct Peeked {
    Rune r;
    int len;
};

Peeked Peek(const Lex *lex, const char *p) {
    if (p >= lex->end) return {0, 0};
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) return {c, 1};
    // Length by lead byte alone; a stray continuation byte counts as two, so as the last byte of
    // the text it is reported as cut. The check below keeps chartorune, which gets no length, from
    // reading past the end.
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (size_t(lex->end - p) < need) return {RUNE_ERROR, -1};
    Rune r;
    int len = chartorune(&r, p);
    return {r, len};
}

// Reports a cut sequence and gives up the rest of the text, so that reading
// on after the error (LEX_NOERRORS) cannot meet it again.
void Incomplete(Lex *lex) {
    lex->cur = lex->end;
    lex->curRune = 0;
    LexerError(lex, "Incomplete UTF-8 code sequence");
}

// Reads the code point at `cur` into `*r` without moving; false at the end
// or on a cut sequence (reported).
bool PeekRune(Lex *lex, Peeked *pk) {
    *pk = Peek(lex, lex->cur);
    if (pk->len < 0) {
        Incomplete(lex);
        return false;
    }
    if (pk->len == 0) return false;
    lex->curRune = pk->r;
    return true;
}

void Take(Lex *lex, const Peeked &pk) {
    lex->cur += pk.len;
}

constexpr bool IsDigit(Rune r) {
    return r >= '0' && r <= '9';
}
constexpr bool IsAsciiAlpha(Rune r) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
}
constexpr bool IsHexDigit(Rune r) {
    return IsDigit(r) || (r >= 'a' && r <= 'f') || (r >= 'A' && r <= 'F');
}
// Control characters count as space too; 0 does not, so ByteAt's end value is never taken for
// space.
constexpr bool IsAsciiSpace(unsigned char c) {
    return c >= 0x01 && c <= 0x20;
}

// Byte at p, or 0 past the end.
unsigned char ByteAt(const Lex *lex, const char *p) {
    return p < lex->end ? static_cast<unsigned char>(*p) : 0;
}

// --- White space and comments --------------------------------------------------

void SkipSpace(Lex *lex) {
    // Alternates between runs of ASCII space, single Unicode spaces and comments until something
    // else is met. Lines are counted here, and Lex_ReadToken derives linesCrossed from the change.
    for (;;) {
        while (lex->cur < lex->end && IsAsciiSpace(static_cast<unsigned char>(*lex->cur))) {
            if (*lex->cur == '\n') lex->line++;
            lex->cur++;
        }
        Peeked pk;
        if (!PeekRune(lex, &pk)) return;
        if (isspacerune(pk.r)) {
            Take(lex, pk);
            continue;
        }
        if (pk.r != '/') return;
        unsigned char next = ByteAt(lex, lex->cur + 1);
        if (next == '*') {
            lex->cur += 2;
            for (;;) {
                if (lex->cur >= lex->end) {
                    // Only a warning: cur is at the end, and the caller then sees the end of the
                    // text.
                    LexerWarning(lex, "Unterminated comment");
                    return;
                }
                char c = *lex->cur;
                if (c == '*' && ByteAt(lex, lex->cur + 1) == '/') {
                    lex->cur += 2;
                    break;
                }
                // Comments do not nest: the first closing mark ends the whole comment. Both bytes
                // of the inner opening are stepped over, so its star cannot close the comment with
                // a slash that follows.
                if (c == '/' && ByteAt(lex, lex->cur + 1) == '*') {
                    LexerWarning(lex, "Nested comment");
                    lex->cur += 2;
                    continue;
                }
                if (c == '\n') lex->line++;
                lex->cur++;
            }
        } else if (next == '/') {
            lex->cur += 2;
            while (lex->cur < lex->end && *lex->cur != '\n') lex->cur++;
            if (lex->cur < lex->end) {
                lex->cur++;
                lex->line++;
            }
        } else {
            return;
        }
    }
}

// --- Token text ------------------------------------------------------------------

struct Builder {
    Lex *lex;
    Tok *tok;
    // Bytes stored so far, without the terminating zero; it may differ from strlen when an escape
    // put a zero byte in.
    size_t len = 0;

    // Past MAXTOKLEN the token is cut: flagged once, reported once, and
    // read on to its end without storing more.
    void Append(const char *s, size_t n) {
        if (tok->flags & TOK_CUT) return;
        // One byte is kept for the zero. A piece that does not fit is dropped whole, so a cut
        // never splits a code point.
        if (len + n > MAXTOKLEN - 1) {
            tok->flags |= TOK_CUT;
            // With LEX_NOTRUNCERR the cut token is still returned as good, and TOK_CUT tells the
            // caller of it.
            if (!(lex->flags & LEX_NOTRUNCERR))
                LexerError(lex, "'%s...': MAXTOKLEN limit exceeded", tok->text);
            return;
        }
        std::memcpy(tok->text + len, s, n);
        len += n;
        tok->text[len] = '\0';
    }
    void AppendByte(char c) { Append(&c, 1); }
    void AppendRune(Rune r) {
        char buf[UTF_MAX];
        Append(buf, size_t(runetochar(buf, r)));
    }
    // Takes the code point at cur into the text.
    void TakeRune(const Peeked &pk) {
        Append(lex->cur, size_t(pk.len));
        lex->cur += pk.len;
    }
};

// --- Strings and literals -------------------------------------------------------

// Reads one escape after the backslash; false on error.
bool ReadEscape(Builder &b) {
    Lex *lex = b.lex;
    Peeked pk;
    if (!PeekRune(lex, &pk)) {
        // PeekRune has reported a cut sequence itself; only a plain end still needs a message.
        if (!lex->hasError) LexerError(lex, "Unexpected end of parse after backslash");
        return false;
    }
    Rune r = pk.r;
    switch (r) {
    case '"':
    case '\'':
    case '?':
    case '\\':
        Take(lex, pk);
        b.AppendRune(r);
        return true;
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v': {
        static constexpr std::string_view letters = "abfnrtv";
        static constexpr char values[] = {7, 8, 12, 10, 13, 9, 11};
        Take(lex, pk);
        // The two tables run in parallel: n is at index 3, and values[3] is 10, the line feed.
        b.AppendRune(Rune(values[letters.find(char(r))]));
        return true;
    }
    default:
        break;
    }
    // Numeric escapes have no fixed length and take digits as long as they last: \65 is decimal
    // and gives A, \x41 gives the same.
    uint32_t value = 0;
    bool tooLarge = false;
    auto add = [&](uint32_t base, uint32_t digit) {
        // \300 passes through 3 and 30 to 300, is held at 255 and brings a warning.
        value = value * base + digit;
        if (value > 255) {
            tooLarge = true;
            value = 255; // keeps the sum bounded; the result is 255 anyway
        }
    };
    if (IsDigit(r)) {
        while (lex->cur < lex->end && IsDigit(Rune(*lex->cur)))
            add(10, uint32_t(*lex->cur++ - '0'));
    } else if (r == 'x') {
        lex->cur++;
        for (; lex->cur < lex->end; lex->cur++) {
            char c = *lex->cur;
            if (IsDigit(Rune(c)))
                add(16, uint32_t(c - '0'));
            else if (c >= 'a' && c <= 'z')
                add(16, uint32_t(c - 'a' + 10));
            else if (c >= 'A' && c <= 'Z')
                add(16, uint32_t(c - 'A' + 10));
            else
                break;
        }
    } else {
        LexerError(lex, "Unknown escape char");
        return false;
    }
    if (tooLarge) LexerWarning(lex, "Too large value in escape character");
    // Appended as a code point, not as a raw byte: \255 becomes U+00FF, two bytes in the text.
    b.AppendRune(value);
    return true;
}

// Reads one quoted part after its opening quote, up to and including the
// closing quote.
bool ReadQuoted(Builder &b, Rune q) {
    Lex *lex = b.lex;
    for (;;) {
        Peeked pk;
        if (!PeekRune(lex, &pk)) {
            if (!lex->hasError) LexerError(lex, "Missing trailing quote");
            return false;
        }
        if (pk.r == q) {
            Take(lex, pk);
            return true;
        }
        // The newline is left unread, so under LEX_NOERRORS the next token starts from it and its
        // line is counted.
        if (pk.r == '\n') {
            LexerError(lex, "Newline inside string");
            return false;
        }
        // Under LEX_NOESCAPES the backslash is ordinary text, so a quote after it ends the part.
        if (pk.r == '\\' && !(lex->flags & LEX_NOESCAPES)) {
            Take(lex, pk);
            if (!ReadEscape(b)) return false;
            continue;
        }
        b.TakeRune(pk);
    }
}

// After a closing quote: moves to the opening quote of the next part to
// join and returns true, or leaves the position just after the closing
// quote and returns false. An error also returns false with hasError set.
bool NextPart(Lex *lex, Rune q, bool *failed) {
    // Space and comments after the last part are given back, so that linesCrossed and spaceBytes
    // of the next token still count them.
    const char *saveCur = lex->cur;
    uint32_t saveLine = lex->line;
    auto restore = [&] {
        lex->cur = saveCur;
        lex->line = saveLine;
        return false;
    };
    uint16_t f = lex->flags;
    if (!(f & LEX_NOSTRCAT)) {
        SkipSpace(lex);
        if (lex->hasError) return false;
        Peeked pk = Peek(lex, lex->cur);
        if (pk.len > 0 && pk.r == q) {
            lex->cur += pk.len;
            return true;
        }
        return restore();
    }
    if (!(f & LEX_BACKSLASHCAT) || q != '"') return false;
    SkipSpace(lex);
    if (lex->hasError) return false;
    if (ByteAt(lex, lex->cur) != '\\') return restore();
    lex->cur++;
    SkipSpace(lex);
    if (lex->hasError) return false;
    if (ByteAt(lex, lex->cur) != '"') {
        // The failed result is needed beside hasError, which stays clear under LEX_NOERRORS.
        LexerError(lex, "Expecting string after ' terminated line");
        *failed = true;
        return false;
    }
    lex->cur++;
    return true;
}

// Joins quoted parts into one token through a single Builder, so MAXTOKLEN applies to the joined
// text.
bool ReadString(Lex *lex, Tok *tok, Rune q) {
    Builder b{lex, tok};
    tok->type = q == '"' ? TOK_STRING : TOK_LITERAL;
    for (;;) {
        if (!ReadQuoted(b, q)) return false;
        bool failed = false;
        if (!NextPart(lex, q, &failed)) {
            if (failed || lex->hasError) return false;
            break;
        }
    }
    if (tok->type == TOK_STRING) {
        // For a string the subtype is its byte length, so the mask of the TokenType functions
        // tests bits of that length; 0 accepts any string.
        tok->subtype = uint32_t(b.len);
    } else {
        if (b.len != 1 && !(lex->flags & LEX_MULTICHARLIT))
            LexerWarning(lex, "Literal is not one character long");
        // The first byte as a signed char, widened: 0xC3 gives 0xFFFFFFC3. An empty literal gives
        // 0.
        tok->subtype = uint32_t(int32_t(int8_t(tok->text[0])));
    }
    return true;
}

// --- Names -------------------------------------------------------------------------

bool IsNameRune(const Lex *lex, Rune r) {
    if (IsAsciiAlpha(r) || IsDigit(r) || r == '_') return true;
    // Names take any non-ASCII code point except spaces, which includes the U+FFFD of a malformed
    // byte.
    if (r > 0x7F) return !isspacerune(r);
    if (lex->flags & LEX_PATHNAMES) return r == '.' || r == '/' || r == ':' || r == '\\';
    return false;
}

bool ReadName(Lex *lex, Tok *tok) {
    Builder b{lex, tok};
    tok->type = TOK_NAME;
    Peeked pk;
    PeekRune(lex, &pk);
    // Taken without a test, since under LEX_ANYNAME it may be a character IsNameRune refuses; the
    // token then still advances past it.
    b.TakeRune(pk); // the first one was checked by the dispatcher
    for (;;) {
        if (!PeekRune(lex, &pk)) {
            if (lex->hasError) return false;
            break;
        }
        if (!IsNameRune(lex, pk.r)) break;
        b.TakeRune(pk);
    }
    tok->subtype = uint32_t(b.len);
    return true;
}

// --- Internet addresses --------------------------------------------------------

// Whether the digit at cur begins "d.d." within the next 7 bytes.
bool IsIpv4Start(const Lex *lex) {
    const char *p = lex->cur + 1;
    size_t left = size_t(lex->end - p);
    if (left < 2) return false;
    // Seven bytes suffice for the longest start: after the first 2 of 255.255. come 55.255. with
    // the second dot last.
    size_t window = left < 7 ? left : 7;
    int dots = 0;
    for (size_t i = 0; i < window; i++) {
        char c = p[i];
        if (c == '.') {
            // Two dots decide, so 1.2.3 goes to ReadIpv4 and fails there instead of being read as
            // a number.
            if (++dots == 2) return true;
        } else if (!IsDigit(Rune(c))) {
            return false;
        }
    }
    return false;
}

// Looks for two colons with only hex digits around them in the bytes after first. The windows fit
// the longest start: 9 for the rest of 2001:0db8:, 10 when the bracket is first, and 5 after a
// first colon, which already counts as one.
bool IsIpv6Start(const Lex *lex, Rune first) {
    size_t window;
    int colons = 0;
    if (first == '[') {
        // Under LEX_NOPORTS no bracketed address is read, and '[' is left to the later tests.
        if (lex->flags & LEX_NOPORTS) return false;
        window = 10;
    } else if (first == ':') {
        window = 5;
        colons = 1;
    } else if (IsHexDigit(first)) {
        window = 9;
    } else {
        return false;
    }
    const char *p = lex->cur + 1;
    size_t left = size_t(lex->end - p);
    if (left < window) window = left;
    for (size_t i = 0; i < window; i++) {
        char c = p[i];
        if (c == ':') {
            if (++colons == 2) return true;
        } else if (!IsHexDigit(Rune(c))) {
            return false;
        }
    }
    return false;
}

// Takes ':' and the port digits after an address; false when no digit
// follows (the caller reports).
bool TakePort(Builder &b) {
    Lex *lex = b.lex;
    // Nothing is consumed unless a digit follows, so on failure cur is still at the colon.
    if (!IsDigit(ByteAt(lex, lex->cur + 1))) return false;
    b.AppendByte(*lex->cur++);
    while (IsDigit(ByteAt(lex, lex->cur))) b.AppendByte(*lex->cur++);
    return true;
}

bool ReadIpv4(Lex *lex, Tok *tok) {
    Builder b{lex, tok};
    tok->type = TOK_NUMBER;
    tok->subtype = NUM_IPADDR | NUM_IPV4;
    int dots = 0;
    bool consecutive = false;
    char prev = 0;
    // The loop takes the whole run of digits and dots before the checks, so after an error under
    // LEX_NOERRORS reading goes on behind it.
    for (;;) {
        unsigned char c = ByteAt(lex, lex->cur);
        if (c == '.') {
            dots++;
            if (prev == '.') consecutive = true;
        } else if (!IsDigit(c)) {
            break;
        }
        prev = char(c);
        b.AppendByte(char(c));
        lex->cur++;
    }
    if (consecutive) {
        LexerError(lex, "Multiple consecutive dots inside IPv4 address");
        return false;
    }
    if (dots != 3) {
        LexerError(lex, "IPv4 address should have 3 dots");
        return false;
    }
    if (!(lex->flags & LEX_NOPORTS) && ByteAt(lex, lex->cur) == ':') {
        if (!TakePort(b)) {
            LexerError(lex, "Missing port number after ':' inside IPv4 address");
            return false;
        }
        tok->subtype |= NUM_IPPORT;
    }
    return true;
}

// ']' is not among these, so a zone inside brackets ends at the bracket.
bool IsZoneRune(Rune r) {
    if (IsAsciiAlpha(r) || IsDigit(r)) return true;
    if (r > 0x7F) return !isspacerune(r);
    return r == '*' || r == '+' || r == '-' || r == '.' || r == '_';
}

bool ReadIpv6(Lex *lex, Tok *tok) {
    Builder b{lex, tok};
    tok->type = TOK_NUMBER;
    tok->subtype = NUM_IPADDR | NUM_IPV6;
    bool bracket = ByteAt(lex, lex->cur) == '[';
    if (bracket) b.AppendByte(*lex->cur++);
    int colons = 0, dots = 0;
    bool consecutive = false;
    char prev = 0;
    for (;;) {
        unsigned char c = ByteAt(lex, lex->cur);
        if (c == '.') {
            // Dots are for the IPv4 tail, which must follow a colon; a dot before any colon is
            // refused at once.
            if (colons == 0) {
                LexerError(lex, "IPv6 address should have at least 2 colons");
                return false;
            }
            if (prev == '.') consecutive = true;
            dots++;
        } else if (c == ':') {
            if (dots > 0) break;
            colons++;
        } else if (dots > 0 ? !IsDigit(c) : !IsHexDigit(c)) {
            break;
        }
        prev = char(c);
        b.AppendByte(char(c));
        lex->cur++;
    }
    if (colons < 2) {
        LexerError(lex, "IPv6 address should have at least 2 colons");
        return false;
    }
    if (dots > 0) {
        if (consecutive) {
            LexerError(lex, "IPv4 mapped IPv6 addess has multiple consecutive dots");
            return false;
        }
        if (dots != 3) {
            LexerError(lex, "IPv4-mapped IPv6 address should have 3 dots");
            return false;
        }
        if (colons > 6) {
            LexerError(lex, "IPv4-mapped IPv6 address should have at most 6 colons");
            return false;
        }
    } else if (colons > 7) {
        LexerError(lex, "IPv6 address should have at most 7 colons");
        return false;
    }
    if (!(lex->flags & LEX_NOPORTS) && ByteAt(lex, lex->cur) == '%') {
        b.AppendByte(*lex->cur++);
        bool any = false;
        for (;;) {
            Peeked pk;
            if (!PeekRune(lex, &pk)) {
                if (lex->hasError) return false;
                break;
            }
            if (!IsZoneRune(pk.r)) break;
            b.TakeRune(pk);
            any = true;
        }
        if (!any) {
            LexerError(lex, "Missing IPv6 address zone id after '%%'");
            return false;
        }
        tok->subtype |= NUM_IPV6ZONE;
    }
    // The closing bracket comes after the zone and before the port, as in [fe80::1%eth0]:80, which
    // sets NUM_IPV6ZONE, NUM_IPV6BRACKET and NUM_IPPORT.
    if (bracket) {
        if (ByteAt(lex, lex->cur) != ']') {
            LexerError(lex, "IPv6 address literal lacks closing ']'");
            return false;
        }
        b.AppendByte(*lex->cur++);
        tok->subtype |= NUM_IPV6BRACKET;
        if (ByteAt(lex, lex->cur) == ':') {
            if (!TakePort(b)) {
                LexerError(lex, "IPv6 address literal lacks port number after ':'");
                return false;
            }
            tok->subtype |= NUM_IPPORT;
        }
    }
    return true;
}

// --- Numbers -----------------------------------------------------------------------

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than any base in use, so IntegerValue stops at it.
    return 99;
}

// Saturating conversion of the digits at `s` valid in `base`.
int64_t IntegerValue(const char *s, unsigned base) {
    constexpr uint64_t max = uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t v = 0;
    for (; *s; s++) {
        int d = DigitValue(*s);
        if (d >= int(base)) break;
        // Tested before multiplying, as the sum could overflow. In base 10, 922337203685477580
        // followed by 7 is exactly the maximum and still computed; followed by 8 it would pass the
        // maximum, which is returned instead.
        if (v > (max - unsigned(d)) / base) return int64_t(max);
        v = v * base + unsigned(d);
    }
    return int64_t(v);
}

struct Special {
    std::string_view letters;
    uint32_t bit;
};
constexpr Special floatSpecials[] = {
    {"INF", NUM_INF}, {"IND", NUM_IND}, {"NAN", NUM_NAN}, {"QNAN", NUM_NAN}, {"SNAN", NUM_NAN},
};

// Reads the digits into the text first and converts at the end. Suffix letters are skipped, not
// stored, so the text holds what the conversion needs: 1.5f has the text 1.5 and NUM_SINGLE.
bool ReadNumber(Lex *lex, Tok *tok) {
    Builder b{lex, tok};
    tok->type = TOK_NUMBER;
    auto at = [&](ptrdiff_t off) { return ByteAt(lex, lex->cur + off); };
    auto take = [&] { b.AppendByte(*lex->cur++); };

    unsigned base = 10;
    size_t digitsFrom = 0;
    // A leading 0 selects binary, hex or octal by what follows, except before a dot, so 0.5 stays
    // decimal.
    if (at(0) == '0' && at(1) != '.') {
        take();
        if (at(0) == 'b' || at(0) == 'B') {
            take();
            base = 2;
            tok->subtype = NUM_INTEGER | NUM_BINARY;
            while (at(0) == '0' || at(0) == '1') take();
        } else if (at(0) == 'x' || at(0) == 'X') {
            take();
            base = 16;
            tok->subtype = NUM_INTEGER | NUM_HEX;
            while (IsHexDigit(at(0))) take();
        } else {
            base = 8;
            tok->subtype = NUM_INTEGER | NUM_OCTAL;
            while (at(0) >= '0' && at(0) <= '7') take();
        }
        // Characters before the digits proper: 0x1F is converted from 1F to 31, 017 from 17 to 15.
        digitsFrom = base == 8 ? 1 : 2;
    } else {
        int dots = 0;
        // Dots are counted, not stopped at, so 1.2.3 is one bad token rather than 1.2 and .3.
        while (IsDigit(at(0)) || at(0) == '.') {
            if (at(0) == '.') dots++;
            take();
        }
        if (dots > 1) {
            LexerError(lex, "More than one dot in number");
            return false;
        }
        bool isFloat = dots == 1;
        if (at(0) == 'e') {
            isFloat = true;
            take();
            if (at(0) == '+' || at(0) == '-') take();
            while (IsDigit(at(0))) take();
        }
        tok->subtype = isFloat ? NUM_FLOAT | NUM_DECIMAL : NUM_INTEGER | NUM_DECIMAL;
        // Spellings such as 1.#INF and 1.#QNAN0 are accepted only with LEX_NOPORTS; digits after
        // the letters belong to the token.
        if (isFloat && at(0) == '#') {
            if (!(lex->flags & LEX_NOPORTS)) {
                LexerError(lex, "Parsed '%*s'", int(b.len), tok->text);
                return false;
            }
            for (const Special &sp : floatSpecials) {
                std::string_view rest(lex->cur + 1, size_t(lex->end - lex->cur - 1));
                if (!rest.starts_with(sp.letters)) continue;
                take();
                for (size_t i = 0; i < sp.letters.size(); i++) take();
                while (IsDigit(at(0))) take();
                tok->subtype |= sp.bit;
                break;
            }
        }
    }

    if (tok->subtype & NUM_FLOAT) {
        if (at(0) == 'l' || at(0) == 'L') {
            lex->cur++;
            tok->subtype |= NUM_EXTENDED;
        } else if (at(0) == 'f' || at(0) == 'F') {
            lex->cur++;
            tok->subtype |= NUM_SINGLE;
        } else {
            tok->subtype |= NUM_DOUBLE;
        }
        if (tok->subtype & (NUM_INF | NUM_IND | NUM_NAN)) {
            double sign = tok->text[0] == '-' ? -1.0 : 1.0;
            tok->floatValue = (tok->subtype & NUM_INF)
                                  ? sign * std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::quiet_NaN();
            tok->intValue = 0;
        } else {
            tok->floatValue = Atof(tok->text, nullptr, nullptr);
            double t = std::trunc(tok->floatValue);
            // As a double this rounds to 2 to the 63rd, so a finite value that reaches the cast
            // below fits in int64_t; converting a larger one would be undefined. 1e30 gives the
            // maximum.
            constexpr double lim = 9223372036854775807.0;
            tok->intValue = t >= lim    ? std::numeric_limits<int64_t>::max()
                            : t <= -lim ? std::numeric_limits<int64_t>::min()
                                        : int64_t(t);
        }
        return true;
    }

    // The u may stand before or after the l or ll, as in 10ull and 10LLU, but counts once.
    // NUM_LLONG is set on top of NUM_LONG, so a mask of NUM_LONG accepts both.
    auto isU = [&] { return at(0) == 'u' || at(0) == 'U'; };
    auto isL = [&] { return at(0) == 'l' || at(0) == 'L'; };
    bool unsignedSeen = false;
    if (isU()) {
        lex->cur++;
        unsignedSeen = true;
    }
    if (isL()) {
        lex->cur++;
        tok->subtype |= NUM_LONG;
        if (isL()) {
            lex->cur++;
            tok->subtype |= NUM_LLONG;
        }
    }
    if (!unsignedSeen && isU()) {
        lex->cur++;
        unsignedSeen = true;
    }
    if (unsignedSeen) tok->subtype |= NUM_UNSIGNED;
    // The start is held within the text; for a lone 0 it is the empty end, which converts to 0.
    tok->intValue = IntegerValue(tok->text + (b.len >= digitsFrom ? digitsFrom : b.len), base);
    tok->floatValue = double(tok->intValue);
    return true;
}

// --- Punctuation -------------------------------------------------------------------

bool ReadPunct(Lex *lex, Tok *tok) {
    const Punctuation *table = lex->punctuations ? lex->punctuations : lex_defaultPunctuations;
    size_t left = size_t(lex->end - lex->cur);
    for (const Punctuation *p = table; p->text; p++) {
        size_t n = std::strlen(p->text);
        // An empty entry would match without moving cur, and the length test keeps memcmp inside
        // the text.
        if (n == 0 || n > left || std::memcmp(lex->cur, p->text, n) != 0) continue;
        Builder b{lex, tok};
        b.Append(p->text, n);
        lex->cur += n;
        tok->type = TOK_PUNCT;
        tok->subtype = uint32_t(p->id);
        return true;
    }
    LexerError(lex, "Syntax error");
    // Reading on after the error (LEX_NOERRORS) starts past the character.
    Peeked pk = Peek(lex, lex->cur);
    lex->cur += pk.len > 0 ? pk.len : 1;
    return false;
}

const char *PunctText(const Lex *lex, int32_t id) {
    const Punctuation *table = lex->punctuations ? lex->punctuations : lex_defaultPunctuations;
    for (const Punctuation *p = table; p->text; p++)
        if (p->id == id) return p->text;
    return nullptr;
}

// --- Look-ahead and matching ---------------------------------------------------

struct Saved {
    const char *cur;
    uint32_t line;
    uint8_t hasError;
    uint8_t hasUngot;
};

// The pushed-back token itself need not be saved: reading it only clears hasUngot and leaves the
// token in place.
Saved Save(const Lex *lex) {
    return {lex->cur, lex->line, lex->hasError, lex->hasUngot};
}

void Restore(Lex *lex, const Saved &s) {
    lex->cur = s.cur;
    lex->line = s.line;
    lex->hasError = s.hasError;
    lex->hasUngot = s.hasUngot;
}

// Punctuation is matched by its id; other types need every bit of `mask`.
bool TypeMatches(const Tok *tok, int type, unsigned mask) {
    if (tok->type != type) return false;
    // For punctuation the mask is one id, not bits: 42 is only that id, while a bit test would
    // also accept 43. 0 accepts any punctuation.
    if (type == TOK_PUNCT) return mask == 0 || tok->subtype == mask;
    return (tok->subtype & mask) == mask;
}

// buf is used only for an unknown type, yet the result may point into it, so it must outlive the
// message.
const char *TypeName(int type, char *buf, size_t n) {
    switch (type) {
    case TOK_STRING:
        return "string";
    case TOK_LITERAL:
        return "literal";
    case TOK_NUMBER:
        return "numeric";
    case TOK_NAME:
        return "name";
    case TOK_PUNCT:
        return "punctuation";
    default:
        std::snprintf(buf, n, "<TYPE: 0x%x>", unsigned(type));
        return buf;
    }
}

void MismatchError(Lex *lex, const Tok *tok, int type, unsigned mask) {
    char tbuf[32];
    const char *tname = TypeName(type, tbuf, sizeof tbuf);
    if (tok->type != type) {
        LexerError(lex, "Read '%s' while expecting %s token", tok->text, tname);
        return;
    }
    if (type == TOK_PUNCT) {
        if (const char *op = PunctText(lex, int32_t(mask)))
            LexerError(lex, "Read '%s' while expecting %s", tok->text, op);
        else
            LexerError(lex, "'%s': Wrong %s token", tok->text, tname);
        return;
    }
    if (type == TOK_NUMBER) {
        static constexpr struct {
            uint32_t bit;
            const char *word;
        } words[] = {
            {NUM_DECIMAL, "decimal"}, {NUM_HEX, "hex"},           {NUM_OCTAL, "octal"},
            {NUM_BINARY, "binary"},   {NUM_UNSIGNED, "unsigned"}, {NUM_LONG, "long"},
            {NUM_LLONG, "long"},      {NUM_FLOAT, "float"},       {NUM_INTEGER, "integer"},
            {NUM_IPV4, "IPv4"},       {NUM_IPV6, "IPv6"},         {NUM_IPADDR, "internet address"},
        };
        // All the words together take 85 bytes with their spaces; a new one must keep the sum
        // below 128, as strcat does not check.
        char desc[128] = "";
        for (const auto &w : words) {
            if (!(mask & w.bit)) continue;
            std::strcat(desc, w.word);
            std::strcat(desc, " ");
        }
        size_t n = std::strlen(desc);
        if (n > 0) {
            desc[n - 1] = '\0';
            LexerError(lex, "Read '%s' while expecting %s value", tok->text, desc);
            return;
        }
    }
    LexerError(lex, "'%s': Wrong %s token", tok->text, tname);
}

} // namespace

// --- Interface -------------------------------------------------------------------

void BeginLexerSession(Lex *lex, const char *name, unsigned line) {
    size_t n = std::strlen(name);
    // A longer name is cut to fit the array; it is copied, so the caller's string may go away.
    if (n > sizeof lex->name - 1) n = sizeof lex->name - 1;
    std::memcpy(lex->name, name, n);
    lex->name[n] = '\0';
    lex->line = line ? line : 1;
}

// The text is not copied: cur and end point into the caller's buffer, which must stay until
// reading is done. An earlier error and a pushed-back token are dropped, while the line number
// goes on from where it was.
void SetLexerTextn(Lex *lex, const char *text, size_t n) {
    lex->cur = text;
    // The text stops at a zero byte before n; nulEnd records that, and Lex_ReadToken reports it on
    // reaching the end.
    lex->end = text + strnlen(text, n);
    lex->nulEnd = lex->end != text + n;
    lex->hasError = 0;
    lex->hasUngot = 0;
}

void LexerError(Lex *lex, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Report(lex, Severity::ERROR, fmt, ap);
    va_end(ap);
}

void LexerWarning(Lex *lex, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Report(lex, Severity::WARNING, fmt, ap);
    va_end(ap);
}

// Reads one token: a pushed-back one first, else it skips space, notes the position and picks a
// reader by the first code point. Null means the end, an error, or under LEX_NOERRORS a dropped
// token; hasError tells an error from the end when that flag is off.
const char *Lex_ReadToken(Lex *lex, Tok *tok) {
    if (lex->hasError) return nullptr;
    if (lex->hasUngot) {
        *tok = lex->ungot;
        // The token comes back with its own linesCrossed and spaceBytes, so line checks give the
        // same answer as at the first read.
        lex->hasUngot = 0;
        return tok->text;
    }
    uint32_t line0 = lex->line;
    const char *start = lex->cur;
    SkipSpace(lex);
    tok->linesCrossed = int32_t(lex->line - line0);
    tok->spaceBytes = int32_t(lex->cur - start);
    tok->line = int32_t(lex->line);
    // Cleared because the readers rely on it: TOK_CUT is only ever added, and the values are set
    // for numbers alone.
    tok->type = 0;
    tok->flags = 0;
    tok->subtype = 0;
    tok->text[0] = '\0';
    tok->intValue = 0;
    tok->floatValue = 0;

    Peeked pk;
    if (lex->hasError || !PeekRune(lex, &pk)) {
        lex->curRune = 0;
        // Text holds no zero byte: whatever follows one would be lost.
        if (!lex->hasError && lex->nulEnd && lex->cur == lex->end)
            LexerError(lex, "NUL byte (0x00) found in text");
        return nullptr;
    }
    Rune r = pk.r;
    bool ok;
    if (r == '"' || r == '\'') {
        Take(lex, pk);
        ok = ReadString(lex, tok, r);
    } else if ((lex->flags & LEX_IPADDRS) && IsHexDigit(r) && !IsDigit(r) && IsIpv6Start(lex, r)) {
        ok = ReadIpv6(lex, tok); // "fe80::1" is an address, not a name
    } else if (r > 0x7F || r == '_' || IsAsciiAlpha(r) || (lex->flags & LEX_ANYNAME)) {
        ok = ReadName(lex, tok);
    } else if ((lex->flags & LEX_IPADDRS) && IsDigit(r) && IsIpv4Start(lex)) {
        ok = ReadIpv4(lex, tok);
    } else if ((lex->flags & LEX_IPADDRS) && (IsDigit(r) || r == ':' || r == '[') &&
               IsIpv6Start(lex, r)) {
        ok = ReadIpv6(lex, tok);
    } else if (IsDigit(r) || (r == '.' && IsDigit(ByteAt(lex, lex->cur + 1)))) {
        // A dot starts a number only before a digit: .5 is a number, a lone dot is punctuation.
        ok = ReadNumber(lex, tok);
    } else {
        ok = ReadPunct(lex, tok);
    }
    if (!ok) {
        // Under LEX_NOERRORS the failed token is dropped and reading goes on.
        return nullptr;
    }
    return tok->text;
}

// There is one slot, so a read must come between two calls. The token is copied, and tok may be
// reused.
void Lex_UngetToken(Lex *lex, const Tok *tok) {
    if (lex->hasError) return;
    if (lex->hasUngot) LexerError(lex, "%s: BUG: Function called twice", "Lex_UngetToken");
    lex->ungot = *tok;
    lex->hasUngot = 1;
}

const char *Lex_ReadTokenOnLine(Lex *lex, Tok *tok) {
    Saved s = Save(lex);
    const char *text = Lex_ReadToken(lex, tok);
    // The end of the text and a token on a later line both give null with the position restored;
    // tok may have been written all the same.
    if (text && tok->linesCrossed == 0) return text;
    Restore(lex, s);
    return nullptr;
}

const char *Lex_PeekToken(Lex *lex, const char *str) {
    Saved s = Save(lex);
    Tok tok;
    const char *text = Lex_ReadToken(lex, &tok);
    Restore(lex, s);
    // Only the text is compared, so the string "if" matches the name if. str is returned because
    // tok ends with this call.
    return text && std::strcmp(text, str) == 0 ? str : nullptr;
}

const char *Lex_PeekTokenType(Lex *lex, Tok *tok, int type, unsigned mask) {
    Saved s = Save(lex);
    const char *text = Lex_ReadToken(lex, tok);
    Restore(lex, s);
    return text && TypeMatches(tok, type, mask) ? text : nullptr;
}

const char *Lex_CheckToken(Lex *lex, const char *str) {
    Saved s = Save(lex);
    Tok tok;
    const char *text = Lex_ReadToken(lex, &tok);
    // A match keeps the token consumed; otherwise the lexer goes back, so several checks can be
    // tried in turn.
    if (text && std::strcmp(text, str) == 0) return str;
    Restore(lex, s);
    return nullptr;
}

const char *Lex_CheckTokenType(Lex *lex, Tok *tok, int type, unsigned mask) {
    Saved s = Save(lex);
    const char *text = Lex_ReadToken(lex, tok);
    if (text && TypeMatches(tok, type, mask)) return text;
    Restore(lex, s);
    return nullptr;
}

// Unlike in Lex_CheckToken, a mismatch is an error and the token stays consumed.
const char *Lex_MatchToken(Lex *lex, const char *str) {
    Tok tok;
    const char *text = Lex_ReadToken(lex, &tok);
    if (!text) {
        // When reading itself failed the error has been reported, and a second message would only
        // follow from it.
        if (!lex->hasError) LexerError(lex, "Couldn't read expected token '%s'", str);
        return nullptr;
    }
    if (std::strcmp(text, str) != 0) {
        LexerError(lex, "Read unexpected token '%s' while expecting '%s'", text, str);
        return nullptr;
    }
    return str;
}

const char *Lex_MatchTokenType(Lex *lex, Tok *tok, int type, unsigned mask) {
    const char *text = Lex_ReadToken(lex, tok);
    if (!text) {
        char tbuf[32];
        if (!lex->hasError)
            LexerError(lex, "Reached end while expecting %s token", TypeName(type, tbuf, 32));
        return nullptr;
    }
    if (!TypeMatches(tok, type, mask)) {
        MismatchError(lex, tok, type, mask);
        return nullptr;
    }
    return text;
}

const char *Lex_MatchAnyToken(Lex *lex, Tok *tok) {
    const char *text = Lex_ReadToken(lex, tok);
    if (!text && !lex->hasError) LexerError(lex, "Couldn't read expected token");
    return text;
}

void Lex_SkipLine(Lex *lex) {
    for (;;) {
        Saved s = Save(lex);
        Tok tok;
        if (!Lex_ReadToken(lex, &tok)) return;
        // Only reading a token shows that the line has ended, so the first one of the next line is
        // put back.
        if (tok.linesCrossed > 0) {
            Restore(lex, s);
            return;
        }
    }
}

const char *Lex_SkipUntil(Lex *lex, const char *str) {
    Tok tok;
    for (;;) {
        const char *text = Lex_ReadToken(lex, &tok);
        if (!text) {
            if (!lex->hasError) LexerError(lex, "Couldn't read expected token");
            return nullptr;
        }
        if (std::strcmp(text, str) == 0) return str;
    }
}

bool Lex_SkipBracedSection(Lex *lex, bool parseOpening) {
    Tok tok;
    if (parseOpening && !Lex_MatchTokenType(lex, &tok, TOK_PUNCT, PUNCT_LBRACE)) return false;
    // The opening brace counts as 1, whether matched here or read by the caller before. For { a {
    // b } c } the depth goes 1, 2, 1, 0. Braces in strings are TOK_STRING and do not count.
    unsigned depth = 1;
    for (;;) {
        if (!Lex_ReadToken(lex, &tok)) {
            if (!lex->hasError) LexerError(lex, "Couldn't read expected token");
            return false;
        }
        if (tok.type != TOK_PUNCT) continue;
        if (tok.subtype == PUNCT_LBRACE) depth++;
        if (tok.subtype == PUNCT_RBRACE && --depth == 0) return true;
    }
}

namespace {

// A leading "+" or "-" when allowed: -1.0 or 1.0.
double ReadSign(Lex *lex, bool allowSign) {
    if (!allowSign) return 1.0;
    Saved s = Save(lex);
    Tok tok;
    if (Lex_ReadToken(lex, &tok) && tok.type == TOK_PUNCT &&
        (tok.subtype == PUNCT_PLUS || tok.subtype == PUNCT_MINUS))
        return tok.subtype == PUNCT_MINUS ? -1.0 : 1.0;
    Restore(lex, s);
    return 1.0;
}

} // namespace

int64_t Lex_ParseInt(Lex *lex, bool allowSign) {
    bool negative = ReadSign(lex, allowSign) < 0;
    Tok tok;
    // 0 stands for failure too; hasError tells the two apart unless LEX_NOERRORS is set.
    if (!Lex_MatchTokenType(lex, &tok, TOK_NUMBER, NUM_INTEGER)) return 0;
    // Negating in unsigned arithmetic keeps the saturated maximum defined.
    return negative ? int64_t(0 - uint64_t(tok.intValue)) : tok.intValue;
}

double Lex_ParseFloat(Lex *lex, bool allowSign) {
    double sign = ReadSign(lex, allowSign);
    Tok tok;
    // A number without dot or exponent is NUM_INTEGER and is refused here: 1.0 and 1e0 pass, 1
    // does not.
    if (!Lex_MatchTokenType(lex, &tok, TOK_NUMBER, NUM_FLOAT)) return 0;
    return sign * tok.floatValue;
}

bool Lex_ParseBool(Lex *lex, bool allowNumber) {
    Tok tok;
    // A check, not a match, so that a word is left for the read below.
    if (allowNumber && Lex_CheckTokenType(lex, &tok, TOK_NUMBER, NUM_INTEGER))
        return tok.intValue != 0;
    if (!Lex_ReadToken(lex, &tok)) {
        if (!lex->hasError) LexerError(lex, "Couldn't read expected token");
        return false;
    }
    if (std::strcmp(tok.text, "true") == 0) return true;
    if (std::strcmp(tok.text, "false") == 0) return false;
    LexerError(lex, "Read '%s' while expecting boolean value", tok.text);
    return false;
}

// Results of the single reads are not tested: once hasError is set Lex_ReadToken returns null at
// once, the remaining elements become 0 and the closing parenthesis fails. The elements of m are
// overwritten even then.
bool Lex_ParseMatrix1(Lex *lex, int x, float *m) {
    if (!Lex_MatchToken(lex, "(")) return false;
    for (int i = 0; i < x; i++) m[i] = float(Lex_ParseFloat(lex, true));
    return Lex_MatchToken(lex, ")") && !lex->hasError;
}

bool Lex_ParseMatrix2(Lex *lex, int y, int x, float *m) {
    if (!Lex_MatchToken(lex, "(")) return false;
    // Rows lie one after another: with x = 3, row 1 starts at m[3].
    for (int i = 0; i < y; i++)
        if (!Lex_ParseMatrix1(lex, x, m + i * x)) return false;
    return Lex_MatchToken(lex, ")") && !lex->hasError;
}

bool Lex_ParseMatrix3(Lex *lex, int z, int y, int x, float *m) {
    if (!Lex_MatchToken(lex, "(")) return false;
    // Each block takes y * x floats: with y = 3 and x = 4, block 1 starts at m[12] and ends at
    // m[23].
    for (int i = 0; i < z; i++)
        if (!Lex_ParseMatrix2(lex, y, x, m + i * y * x)) return false;
    return Lex_MatchToken(lex, ")") && !lex->hasError;
}
