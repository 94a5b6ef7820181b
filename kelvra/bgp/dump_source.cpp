/*
 * Tags each line of a dump with the name of its source while the bytes pass through to another
 * stream. Bgp_SetDumpSource builds the escaped tag and keeps it in the Dumpsource, so it must run
 * before the first write. SourceWrite then splices that tag in ahead of each newline and forwards
 * the result through the wrapped stream's own ops.
 */
#include "kelvra/bgp/dump_source.h"

#include <cstring>

#include "kelvra/base/utf8.h"

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

// Escaping '|' keeps the name a single field, and escaping '%' keeps the escapes unambiguous:
// "a|b" gives "|a%7Cb".
void TextName(std::string &t, const char *name) {
    t = "|";
    for (const char *p = name; *p; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '%' || c == '|' || c < 0x20 || c == 0x7F) {
            t += '%';
            t += HEX[c >> 4];
            t += HEX[c & 15];
        } else {
            t += char(c);
        }
    }
}

void JsonName(std::string &t, const char *name) {
    t = ",\"source\":\"";
    for (const char *p = name; *p;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                t += '\\';
                t += char(c);
            } else if (c < 0x20 || c == 0x7F) {
                static constexpr char hex[] = "0123456789abcdef";
                t += "\\u00";
                t += hex[c >> 4];
                t += hex[c & 15];
            } else {
                t += char(c);
            }
            p++;
            continue;
        }
        // A sequence cut by the terminator is malformed: chartorune then
        // stops at the NUL, which is no continuation byte.
        Rune r;
        const int n = chartorune(&r, p);
        // A genuine U+FFFD also decodes to RUNE_ERROR but with n == 3, so it is copied as is.
        if (r == RUNE_ERROR && n == 1)
            t += "\\ufffd";
        else
            t.append(p, size_t(n));
        p += n;
    }
    t += '"';
}

int64_t SourceWrite(void *streamp, const void *buf, size_t n) {
    auto *src = static_cast<Dumpsource *>(streamp);
    const char *p = static_cast<const char *>(buf), *const end = p + n;
    std::string &out = src->scratch;
    out.clear();
    while (p != end) {
        const auto *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl) {
            out.append(p, end);
            break;
        }
        // JSON: the key goes in before the closing brace.
        const char *at = src->json && nl > p && nl[-1] == '}' ? nl - 1 : nl;
        // {"a":1} becomes {"a":1,"source":"x"}; the brace is only seen if it arrives in the same
        // write as its newline.
        out.append(p, at);
        out += src->text;
        out.append(at, nl + 1);
        p = nl + 1;
    }
    // The wrapped stream may accept fewer bytes than offered; zero counts as failure, or this
    // would spin.
    for (size_t done = 0; done < out.size();) {
        const int64_t w = src->ops->Write(src->streamp, out.data() + done, out.size() - done);
        if (w <= 0) return -1;
        done += size_t(w);
    }
    // Report the caller's count, not the longer tagged length.
    return int64_t(n);
}

constexpr StmOps sourceOps = {nullptr, SourceWrite, nullptr, nullptr, nullptr, nullptr};

} // namespace

void Bgp_SetDumpSource(Dumpsource *src, const char *name, bool json) {
    // Built text is never empty, so empty means not built yet.
    if (src->name == name && src->json == json && !src->text.empty()) return;
    src->name = name;
    src->json = json;
    if (json)
        JsonName(src->text, name);
    else
        TextName(src->text, name);
}

const StmOps *const Bgp_DumpSourceOps = &sourceOps;
