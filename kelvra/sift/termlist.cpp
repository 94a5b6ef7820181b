#include "kelvra/sift/termlist.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kelvra/text/lex.h"
#include "kelvra/base/numlib.h"
#include "kelvra/sys/con.h"
#include "kelvra/sys/err.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"

namespace {

constexpr const char *SOURCE = "../tools/mrtsift/mrtsift_termlist";

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

void ReadFile(const char *path, Fildes fd, Mrtsiftitemfn fn, void *obj) {
    const char *term = MrtsiftC_CurTerm();
    const int64_t size = Sys_FileSize(fd);
    if (size < 0) {
        Sys_Fclose(fd);
        Mrtsift_Fatal("%s: Short read from file '%s'", term, path);
    }
    // One byte more than the file, so that an empty file needs no special case.
    std::unique_ptr<char, FreeDeleter> text(static_cast<char *>(std::malloc(size_t(size) + 1)));
    if (!text) {
        _Sys_OutOfMemory(SOURCE, "ReadFile", __LINE__, 0);
        Mrtsift_Fatal("Out of memory"); // only if the handler returned
    }
    const int64_t got = size > 0 ? Sys_Fread(fd, text.get(), size_t(size)) : 0;
    Sys_Fclose(fd);
    if (got != size) Mrtsift_Fatal("%s: Short read from file '%s'", term, path);

    Lex lex{};
    BeginLexerSession(&lex, path, 1);
    // Diagnostics go to standard error: colour only when that is a terminal.
    const bool color = MrtsiftC_Color();
    lex.flags = LEX_IPADDRS | LEX_NOPORTS | LEX_NOSTRCAT | LEX_NOTRUNCERR | (color ? LEX_COLOR : 0);
    lex.errFunc = LEX_FATAL;
    lex.warnFunc = LEX_PRINT;
    lex.obj = nullptr;
    SetLexerTextn(&lex, text.get(), size_t(size));

    char item[MAXTOKLEN + 1] = "";
    size_t len = 0;
    uint32_t itemLine = 0;
    // Hands the item over with the lexer on the item's line, for its
    // diagnostics.
    auto flush = [&] {
        if (len == 0) return;
        const uint32_t line = lex.line;
        lex.line = itemLine;
        fn(obj, item, &lex);
        lex.line = line;
        len = 0;
    };
    Tok tok;
    while (Lex_ReadToken(&lex, &tok)) {
        if (tok.spaceBytes != 0) flush();
        if (len == 0) itemLine = uint32_t(tok.line);
        const size_t n = std::strlen(tok.text);
        if (n > MAXTOKLEN - len) {
            lex.line = itemLine;
            LexerError(&lex, "%s: item too long", term);
            std::exit(1); // the lexer's fatal callback has already ended the program
        }
        std::memcpy(item + len, tok.text, n + 1);
        len += n;
    }
    if (lex.hasError) std::exit(1); // reported, and already fatal
    flush();
}

} // namespace

bool MrtsiftC_ReadItems(Mrtsiftitemfn fn, void *obj) {
    const char *word = MrtsiftC_ExpectAnyToken();
    if (std::strcmp(word, "()") == 0) return false;
    if (std::strcmp(word, "(") == 0) {
        for (const char *w; std::strcmp(w = MrtsiftC_ExpectAnyToken(), ")") != 0;)
            fn(obj, w, nullptr);
    } else if (Fildes fd = MrtsiftC_OpenTermFile(word); fd != -1) {
        ReadFile(word, fd, fn, obj);
    } else {
        fn(obj, word, nullptr);
    }
    return true;
}

void MrtsiftC_BadItem(const char *text, Lex *lex, const char *why) {
    if (lex) {
        LexerError(lex, "%s: %s", text, why);
        std::exit(1); // the lexer's fatal callback has already ended the program
    }
    Mrtsift_Fatal("%s: %s: %s%s", MrtsiftC_CurTerm(), text, why, MrtsiftC_UnreadFileHint().c_str());
}

bool MrtsiftC_ParseNumber(const char *text, unsigned long long max, unsigned long long *value) {
    const char *digits = *text == '+' ? text + 1 : text;
    if (*digits < '0' || *digits > '9') return false;
    char *end;
    int err;
    const unsigned long long v = Atoull(digits, &end, 10, &err);
    if (err != NUMERR_OK || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}
