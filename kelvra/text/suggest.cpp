// The distance is the optimal string alignment form of the edit distance
// (a swap of neighbours is one edit, no substring is edited twice), over
// ASCII letters folded to lower case; the words are command-line words,
// short enough for the full table.
#include "kelvra/text/suggest.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

// The result is a view into the caller's string, and a word made only of dashes comes back empty.
std::string_view Undashed(const char *word) {
    std::string_view w = word;
    while (!w.empty() && w.front() == '-') w.remove_prefix(1);
    return w;
}

char Fold(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

size_t Distance(std::string_view a, std::string_view b) {
    const size_t w = b.size() + 1;
    // Row-major table: d[i * w + j] is the distance between the first i letters of `a` and the
    // first j of `b`.
    std::vector<size_t> d((a.size() + 1) * w);
    for (size_t i = 0; i <= a.size(); i++) d[i * w] = i;
    for (size_t j = 0; j <= b.size(); j++) d[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t cost = Fold(a[i - 1]) == Fold(b[j - 1]) ? 0 : 1;
            size_t v = std::min(
                {d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1, d[(i - 1) * w + j - 1] + cost});
            // A swap continues from the cell two back on both sides, so "hlep" to "help" costs 1
            // rather than two changes.
            if (i > 1 && j > 1 && Fold(a[i - 1]) == Fold(b[j - 2]) &&
                Fold(a[i - 2]) == Fold(b[j - 1]))
                v = std::min(v, d[(i - 2) * w + j - 2] + 1);
            d[i * w + j] = v;
        }
    }
    return d[a.size() * w + b.size()];
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    if (prefix.size() > s.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (Fold(s[i]) != Fold(prefix[i])) return false;
    return true;
}

// Bytes outside ASCII fail each test, so a word with UTF-8 letters gets quoted.
bool IsShellSafe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

} // namespace

const char *Com_Nearest(const char *word, std::span<const char *const> candidates) {
    const std::string_view w = Undashed(word);
    // Without this, an empty word would match a one-letter candidate, which is one edit away.
    if (w.empty()) return nullptr;
    const char *best = nullptr;
    size_t bestDistance = 0;
    for (const char *c : candidates) {
        const std::string_view u = Undashed(c);
        // Integer division: lengths 5 and 6 allow 1 edit, 6 and 7 allow 2.
        const size_t limit = std::max<size_t>(1, std::min(w.size(), u.size()) / 3);
        // The lengths alone tell a long word from every candidate.
        if (std::max(w.size(), u.size()) - std::min(w.size(), u.size()) > limit) continue;
        const size_t d = Distance(w, u);
        // The strict compare keeps the first of equals; `!best` is needed because bestDistance
        // starts at 0.
        if (d <= limit && (!best || d < bestDistance)) {
            best = c;
            bestDistance = d;
        }
    }
    if (best) return best;
    constexpr size_t MIN_PREFIX = 3;
    for (const char *c : candidates) {
        const std::string_view u = Undashed(c);
        // "verb" reaches "verbose" here: 3 letters apart, over its limit of 1 above.
        if (std::min(w.size(), u.size()) >= MIN_PREFIX && (StartsWith(u, w) || StartsWith(w, u)))
            return c;
    }
    return nullptr;
}

void Com_AppendShellWord(std::string &out, const char *word) {
    const std::string_view w = word;
    // all_of holds for an empty range, so the empty word is tested apart and comes out as ''.
    if (!w.empty() && std::all_of(w.begin(), w.end(), IsShellSafe)) {
        out.append(w);
        return;
    }
    out.push_back('\'');
    for (char c : w) {
        // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows
        // and a new one opens: it's becomes 'it'\''s'.
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    out.push_back('\'');
}
