// kelvra._kelvra: the engine for Python. Records are the lines of the json
// format, turned into Python objects here (interned keys, shared short
// texts); frames are columns filled here from the same lines, one row per
// prefix, read into compact rows on the engine's threads beforehand. The
// engine decodes with the GIL released, on its own threads; this side
// only waits for its pieces, and looks at signals meanwhile.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvra/bgp/dump.h"
#include "kelvra/sift/sift.h"
#include "kelvra/text/cmdline.h"

namespace py = pybind11;

namespace {

// A str of UTF-8 text; most texts are ASCII, made by a copy without the
// decoder.
PyObject *Str(std::string_view s) {
    bool ascii = true;
    for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (!ascii) return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass");
    PyObject *o = PyUnicode_New(Py_ssize_t(s.size()), 127);
    if (o && !s.empty()) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
    return o;
}

// Whether n bytes at a and b are the same: inline, in words, for the short
// texts compared per value (keys, repeating texts), where a call to
// memcmp costs more than the compare.
inline bool Same(const char *a, const char *b, size_t n) {
    auto load8 = [](const char *p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    auto load4 = [](const char *p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 < n; i += 8)
            if (load8(a + i) != load8(b + i)) return false;
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// --- Shared texts ----------------------------------------------------------------

// One Python str per distinct short text, for texts that repeat (keys,
// kinds, peers, origins): a new reference each time. Open addressing on a
// hash of the text's first and last bytes, so that a lookup costs a few
// instructions; once the table is three quarters full, texts it does not
// hold are made anew.
class Textcache {
public:
    static constexpr size_t MAXLEN = 48;

    explicit Textcache(size_t slots = 4096) : slots_(slots), mask_(slots - 1) {}
    Textcache(const Textcache &) = delete;
    Textcache &operator=(const Textcache &) = delete;
    ~Textcache() {
        for (Slot &s : slots_) Py_XDECREF(s.obj);
    }

    PyObject *Get(std::string_view s) {
        if (s.size() > MAXLEN) return New(s);
        const uint64_t h = Hash(s);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot &slot = slots_[i];
            if (!slot.obj) {
                if (used_ * 4 >= slots_.size() * 3) return New(s);
                PyObject *o = New(s);
                if (!o) return nullptr;
                if (s.size() <= 32) PyUnicode_InternInPlace(&o);
                slot.hash = h;
                slot.len = uint32_t(s.size());
                std::memcpy(slot.text, s.data(), s.size());
                slot.obj = o;
                used_++;
                Py_INCREF(o);
                return o;
            }
            if (slot.hash == h && slot.len == s.size() && Same(slot.text, s.data(), s.size())) {
                Py_INCREF(slot.obj);
                return slot.obj;
            }
        }
    }

private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t len = 0;
        char text[MAXLEN];
        PyObject *obj = nullptr;
    };

    static PyObject *New(std::string_view s) { return Str(s); }
    static uint64_t Hash(std::string_view s) {
        uint64_t a = 0, b = 0;
        const size_t n = s.size();
        std::memcpy(&a, s.data(), n < 8 ? n : 8);
        if (n > 8) std::memcpy(&b, s.data() + n - (n < 16 ? n - 8 : 8), n < 16 ? n - 8 : 8);
        uint64_t h = (a ^ (uint64_t(n) << 56)) * 0x9E3779B97F4A7C15ull;
        h ^= (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
        if (n > 16) {
            uint64_t c = 0;
            std::memcpy(&c, s.data() + 8, 8);
            h ^= c * 0x165667B19E3779F9ull;
        }
        return h ^ (h >> 29);
    }

    std::vector<Slot> slots_;
    size_t mask_;
    size_t used_ = 0;
};

// The last text seen at each place of a direct-mapped table, for long
// texts that repeat near each other (the paths and communities of the
// neighbouring prefixes of a peer): a hit saves a str and its freeing.
class Recentcache {
public:
    explicit Recentcache(size_t slots = 8192) : slots_(slots), mask_(slots - 1) {}
    Recentcache(const Recentcache &) = delete;
    Recentcache &operator=(const Recentcache &) = delete;
    ~Recentcache() {
        for (Slot &s : slots_) Py_XDECREF(s.obj);
    }

    PyObject *Get(std::string_view s) {
        if (skip_ > 0) {
            skip_--;
            return Str(s);
        }
        if (++lookups_ == PROBE) {
            // Texts that do not repeat (the prefixes of a RIB) go by.
            if (hits_ < PROBE / 8) skip_ = PROBE * 16;
            lookups_ = hits_ = 0;
        }
        const uint64_t h = Hash(s);
        Slot &slot = slots_[h & mask_];
        if (slot.obj && slot.hash == h && slot.text == s) {
            hits_++;
            Py_INCREF(slot.obj);
            return slot.obj;
        }
        PyObject *o = Str(s);
        if (!o) return nullptr;
        Py_XDECREF(slot.obj);
        slot.obj = o;
        slot.hash = h;
        slot.text.assign(s);
        Py_INCREF(o);
        return o;
    }

private:
    struct Slot {
        uint64_t hash = 0;
        std::string text;
        PyObject *obj = nullptr;
    };

    static uint64_t Hash(std::string_view s) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
        size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            h = (h ^ w) * 0xC2B2AE3D27D4EB4Full;
            h ^= h >> 31;
        }
        uint64_t w = 0;
        std::memcpy(&w, s.data() + i, s.size() - i);
        h = (h ^ w) * 0x165667B19E3779F9ull;
        return h ^ (h >> 29);
    }

    static constexpr uint32_t PROBE = 4096;
    std::vector<Slot> slots_;
    size_t mask_;
    uint32_t lookups_ = 0, hits_ = 0, skip_ = 0;
};

// --- JSON ----------------------------------------------------------------------------
//
// The lines come from the engine's json printer: valid JSON, no spaces.
// A line that is not (which cannot happen) raises ValueError.

struct Badjson {};

class Jsonreader {
public:
    Jsonreader(const char *p, const char *end) : p_(p), end_(end) {}

    bool AtEnd() const { return p_ >= end_; }
    char Peek() const { return p_ < end_ ? *p_ : '\0'; }
    void Expect(char c) {
        if (p_ >= end_ || *p_ != c) throw Badjson{};
        p_++;
    }
    bool Take(char c) {
        if (p_ < end_ && *p_ == c) {
            p_++;
            return true;
        }
        return false;
    }

    // The n bytes at `bytes` when they come next.
    bool TakeBytes(const char *bytes, size_t n) {
        if (size_t(end_ - p_) < n || !Same(p_, bytes, n)) return false;
        p_ += n;
        return true;
    }
    // The string "TEXT" (no escapes in it) when it comes next.
    bool TakeString(const char *text, size_t n) {
        if (size_t(end_ - p_) < n + 2 || p_[0] != '"' || p_[n + 1] != '"' || !Same(p_ + 1, text, n))
            return false;
        p_ += n + 2;
        return true;
    }

    // A string's text, unescaped into `scratch` when it has escapes.
    std::string_view String(std::string &scratch) {
        Expect('"');
        const char *start = p_;
        p_ = ScanText(p_, end_);
        if (p_ >= end_) throw Badjson{};
        if (*p_ == '"') return std::string_view(start, size_t(p_++ - start));
        scratch.assign(start, size_t(p_ - start));
        while (p_ < end_ && *p_ != '"') {
            if (*p_ != '\\') {
                scratch.push_back(*p_++);
                continue;
            }
            if (++p_ >= end_) throw Badjson{};
            const char e = *p_++;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                scratch.push_back(e);
                break;
            case 'b':
                scratch.push_back('\b');
                break;
            case 'f':
                scratch.push_back('\f');
                break;
            case 'n':
                scratch.push_back('\n');
                break;
            case 'r':
                scratch.push_back('\r');
                break;
            case 't':
                scratch.push_back('\t');
                break;
            case 'u': {
                uint32_t cp = Hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' &&
                    p_[1] == 'u') {
                    const char *save = p_;
                    p_ += 2;
                    const uint32_t lo = Hex4();
                    if (lo >= 0xDC00 && lo < 0xE000)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    else
                        p_ = save;
                }
                PutUtf8(scratch, cp);
                break;
            }
            default:
                throw Badjson{};
            }
        }
        Expect('"');
        return scratch;
    }

    // An integer; `*isInt` false for a number with a fraction or exponent
    // (then `*real` holds it).
    int64_t Number(bool *isInt, double *real) {
        const char *start = p_;
        bool neg = Take('-');
        uint64_t v = 0;
        const char *digits = p_;
        // On a local pointer: the compiler cannot keep p_ in a register
        // across the stores of the caller's object.
        const char *q = p_;
        while (q < end_ && uint8_t(*q - '0') <= 9) v = v * 10 + uint64_t(*q++ - '0');
        p_ = q;
        if (p_ == digits) throw Badjson{};
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
            while (p_ < end_ && std::strchr("0123456789.eE+-", *p_)) p_++;
            *isInt = false;
            *real = std::strtod(std::string(start, size_t(p_ - start)).c_str(), nullptr);
            return 0;
        }
        *isInt = p_ - digits <= 18; // beyond: the caller takes the text
        return neg ? -int64_t(v) : int64_t(v);
    }
    const char *Pos() const { return p_; }
    void SetPos(const char *p) { p_ = p; }

    // Steps over a value without looking into it: brackets counted,
    // strings stepped over to their closing quote.
    void Skip() {
        const char c = Peek();
        if (c == '{' || c == '[') {
            int depth = 0;
            while (p_ < end_) {
                const char ch = *p_++;
                if (ch == '"') {
                    SkipStringRest();
                } else if (ch == '{' || ch == '[') {
                    depth++;
                } else if (ch == '}' || ch == ']') {
                    if (--depth == 0) return;
                }
            }
            throw Badjson{};
        }
        switch (c) {
        case '"':
            p_++;
            SkipStringRest();
            return;
        case 't':
            Word("true");
            return;
        case 'f':
            Word("false");
            return;
        case 'n':
            Word("null");
            return;
        default: {
            bool isInt;
            double real;
            Number(&isInt, &real);
        }
        }
    }
    void Word(const char *w) {
        const size_t n = std::strlen(w);
        if (size_t(end_ - p_) < n || std::memcmp(p_, w, n) != 0) throw Badjson{};
        p_ += n;
    }

private:
    // The first quote or backslash from p on, or end.
    static const char *ScanText(const char *p, const char *end) {
        while (p < end && *p != '"' && *p != '\\') p++;
        return p;
    }

    void SkipStringRest() {
        while (p_ < end_ && *p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
        if (p_ >= end_) throw Badjson{};
        p_++;
    }

    uint32_t Hex4() {
        if (end_ - p_ < 4) throw Badjson{};
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            const char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= uint32_t(c - 'A' + 10);
            else
                throw Badjson{};
        }
        return v;
    }
    static void PutUtf8(std::string &s, uint32_t cp) {
        if (cp < 0x80) {
            s.push_back(char(cp));
        } else if (cp < 0x800) {
            s.push_back(char(0xC0 | (cp >> 6)));
            s.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(char(0xE0 | (cp >> 12)));
            s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(char(0xF0 | (cp >> 18)));
            s.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    const char *p_;
    const char *end_;
};

// Owned reference, released unless handed on.
struct Ref {
    PyObject *o = nullptr;
    Ref() = default;
    explicit Ref(PyObject *x) : o(x) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(o); }
    PyObject *release() { return std::exchange(o, nullptr); }
};

// Python objects for json values: dicts with interned keys, and the short
// texts that repeat (kinds, origins, segment types) shared.
//
// The printer writes the keys of a record in the same order each time,
// so each place (nesting depth, position in its object) remembers the key
// it held and the last text under it: a key is one compare, and a value
// that repeats (the peer, its next hop, the kind) is not made again.
// Integers beyond Python's own small ones (AS numbers, the dump's time)
// come from a direct-mapped cache.
class Pybuilder {
public:
    Pybuilder() = default;
    Pybuilder(const Pybuilder &) = delete;
    Pybuilder &operator=(const Pybuilder &) = delete;
    ~Pybuilder() {
        for (std::vector<Place> *v : {&places_, &itemPlaces_})
            for (Place &pl : *v) {
                Py_XDECREF(pl.key);
                Py_XDECREF(pl.text);
                Py_XDECREF(pl.num);
            }
        for (Intslot &i : ints_) Py_XDECREF(i.obj);
    }

    PyObject *Value(Jsonreader &r) { return Value(r, nullptr, 0); }

private:
    static constexpr size_t DEPTHS = 4, POSITIONS = 32, ITEMS = 4, KEYLEN = 30, TEXTLEN = 46;
    struct Place {
        uint8_t keyLen = 0;
        uint8_t textLen = 0;
        char keyText[KEYLEN + 3]; // "KEY": as it comes
        PyObject *key = nullptr;
        PyObject *text = nullptr; // the last short text under it
        PyObject *num = nullptr;  // the last integer beyond the small ones
        int64_t numValue = 0;
        char textBytes[TEXTLEN];
        // Hits less misses: a place whose values do not repeat (prefixes,
        // microseconds) stops paying for remembering them, and tries again
        // now and then.
        int8_t score = 0;
        uint8_t skipped = 0;

        bool Hit() {
            if (score < 8) score++;
            return true;
        }
        // Whether to remember the value missed.
        bool Keep() {
            if (score > -8) return --score, true;
            return ++skipped % 64 == 0;
        }
    };
    struct Intslot {
        int64_t v = 0;
        PyObject *obj = nullptr;
    };

    // A key and the colon after it.
    PyObject *Key(Jsonreader &r, Place *pl) {
        if (pl && pl->key && r.TakeBytes(pl->keyText, pl->keyLen)) {
            Py_INCREF(pl->key);
            return pl->key;
        }
        const std::string_view k = r.String(scratch_);
        r.Expect(':');
        PyObject *o = keys_.Get(k);
        if (o && pl && k.size() <= KEYLEN && k.data() != scratch_.data()) {
            Py_XSETREF(pl->key, (Py_INCREF(o), o));
            pl->keyLen = uint8_t(k.size() + 3);
            pl->keyText[0] = '"';
            std::memcpy(pl->keyText + 1, k.data(), k.size());
            pl->keyText[k.size() + 1] = '"';
            pl->keyText[k.size() + 2] = ':';
            Py_CLEAR(pl->text); // another key: another kind of value
            pl->score = 0;
        }
        return o;
    }

    PyObject *Text(Jsonreader &r, Place *pl) {
        if (pl && pl->text && r.TakeString(pl->textBytes, pl->textLen) && pl->Hit()) {
            Py_INCREF(pl->text);
            return pl->text;
        }
        const std::string_view s = r.String(scratch_);
        // Words repeat (kinds, origins, segment types); numbers and
        // addresses mostly do not.
        PyObject *o;
        if (s.size() <= 16 && !s.empty() &&
            ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
            o = words_.Get(s);
        else
            o = Str(s);
        if (o && pl && s.size() <= TEXTLEN && s.data() != scratch_.data() && pl->Keep()) {
            Py_XSETREF(pl->text, (Py_INCREF(o), o));
            pl->textLen = uint8_t(s.size());
            std::memcpy(pl->textBytes, s.data(), s.size());
        }
        return o;
    }

    PyObject *Int(int64_t v, Place *pl) {
        if (v >= -5 && v <= 256) return PyLong_FromLongLong(v);
        // The same as before at its place (the dump's time, the peer's AS):
        // no look into the table, whose slots are mostly out of cache.
        if (pl && pl->num && pl->numValue == v) {
            Py_INCREF(pl->num);
            return pl->num;
        }
        PyObject *o = TableInt(v, pl);
        if (o && pl) {
            Py_XSETREF(pl->num, (Py_INCREF(o), o));
            pl->numValue = v;
        }
        return o;
    }

    PyObject *TableInt(int64_t v, Place *pl) {
        Intslot &slot = ints_[(uint64_t(v) * 0x9E3779B97F4A7C15ull) >> (64 - INTBITS)];
        if (slot.obj && slot.v == v && (!pl || pl->Hit())) {
            Py_INCREF(slot.obj);
            return slot.obj;
        }
        PyObject *o = PyLong_FromLongLong(v);
        if (!o || (pl && !pl->Keep())) return o;
        Py_XSETREF(slot.obj, (Py_INCREF(o), o));
        slot.v = v;
        return o;
    }

    PyObject *Value(Jsonreader &r, Place *pl, size_t depth) {
        switch (r.Peek()) {
        case '{': {
            r.Expect('{');
            const size_t d = depth < DEPTHS ? depth : DEPTHS - 1;
            Ref dict(_PyDict_NewPresized(Py_ssize_t(sizes_[d])));
            if (!dict.o) return nullptr;
            if (r.Take('}')) return dict.release();
            size_t i = 0;
            do {
                Place *at = depth < DEPTHS && i < POSITIONS ? &places_[d * POSITIONS + i] : nullptr;
                PyObject *k = Key(r, at);
                if (!k) return nullptr;
                Ref key(k);
                Ref v(Value(r, at, depth + 1));
                if (!v.o || PyDict_SetItem(dict.o, key.o, v.o) != 0) return nullptr;
                i++;
            } while (r.Take(','));
            r.Expect('}');
            sizes_[d] = uint8_t(i < 64 ? i : 64);
            return dict.release();
        }
        case '[': {
            r.Expect('[');
            if (r.Take(']')) return PyList_New(0);
            // The items on a stack shared by the nesting, then the list at
            // its size.
            const size_t base = items_.size();
            struct Unwind {
                std::vector<PyObject *> &items;
                size_t base;
                ~Unwind() {
                    for (size_t i = base; i < items.size(); i++) Py_DECREF(items[i]);
                    items.resize(base);
                }
            } unwind{items_, base};
            // The first items of a list under a key have places of their
            // own: a list's own items differ (the next hop and its link-local
            // one), the same item of the next record's list often does not
            // (the first ASes of a path).
            Place *item = ItemPlaces(pl);
            size_t i = 0;
            do {
                PyObject *v = Value(r, item ? item + (i < ITEMS ? i : ITEMS - 1) : pl, depth + 1);
                if (!v) return nullptr;
                items_.push_back(v);
                i++;
            } while (r.Take(','));
            r.Expect(']');
            const size_t n = items_.size() - base;
            PyObject *l = PyList_New(Py_ssize_t(n));
            if (!l) return nullptr;
            for (size_t i = 0; i < n; i++) PyList_SET_ITEM(l, Py_ssize_t(i), items_[base + i]);
            items_.resize(base);
            return l;
        }
        case '"':
            return Text(r, pl);
        case 't':
            r.Word("true");
            Py_RETURN_TRUE;
        case 'f':
            r.Word("false");
            Py_RETURN_FALSE;
        case 'n':
            r.Word("null");
            Py_RETURN_NONE;
        default: {
            const char *start = r.Pos();
            bool isInt;
            double real;
            const int64_t v = r.Number(&isInt, &real);
            if (isInt) return Int(v, pl);
            if (std::memchr(start, '.', size_t(r.Pos() - start)) ||
                std::memchr(start, 'e', size_t(r.Pos() - start)) ||
                std::memchr(start, 'E', size_t(r.Pos() - start)))
                return PyFloat_FromDouble(real);
            const std::string text(start, size_t(r.Pos() - start));
            return PyLong_FromString(text.c_str(), nullptr, 10);
        }
        }
    }

    static constexpr unsigned INTBITS = 12;
    Textcache keys_{256}, words_{1024};
    std::string scratch_;
    std::vector<PyObject *> items_;
    // The ITEMS places of the items of a list under a key's place; null
    // for other places (the items of a list in a list).
    Place *ItemPlaces(Place *pl) {
        if (!pl || pl < places_.data() || pl >= places_.data() + places_.size()) return nullptr;
        return &itemPlaces_[size_t(pl - places_.data()) * ITEMS];
    }

    std::vector<Place> places_ = std::vector<Place>(DEPTHS * POSITIONS);
    std::vector<Place> itemPlaces_ = std::vector<Place>(DEPTHS * POSITIONS * ITEMS);
    std::vector<Intslot> ints_ = std::vector<Intslot>(size_t(1) << INTBITS);
    uint8_t sizes_[DEPTHS] = {16, 16, 16, 16};
};

// --- Running ------------------------------------------------------------------------

using Inputspec = Siftinput; // with the window of a selection

Siftsettings MakeSettings(const std::vector<Inputspec> &inputs,
                          const std::vector<std::string> &filter, unsigned jobs) {
    Siftsettings s;
    s.inputs = inputs;
    s.filter = filter;
    s.jobs = jobs;
    s.format = Siftformat::JSON;
    return s;
}

// A bad filter is the caller's ValueError, with the program's message.
std::unique_ptr<Sifter> MakeSifter(Siftsettings s) {
    try {
        return std::make_unique<Sifter>(std::move(s));
    } catch (const Sifterror &e) {
        throw py::value_error(e.what());
    }
}

// The pull of a run, waited for with the GIL released and signals looked
// at meanwhile; diagnostics go to `ondiag` (a Python callable).
class Puller {
public:
    Puller(std::unique_ptr<Sifter> sifter, py::object ondiag)
        : sifter_(std::move(sifter)), ondiag_(std::move(ondiag)) {
        pull_ = std::make_unique<Siftpull>(*sifter_);
    }
    ~Puller() { Close(); }

    // The next output piece into `*out`; false at the end of the run.
    bool Next(std::string *out) {
        for (;;) {
            if (!pull_) return false;
            Siftpull::Piece p;
            bool got;
            try {
                py::gil_scoped_release nogil;
                got = pull_->Next(&p, 50);
            } catch (const Sifterror &e) {
                Close();
                throw std::runtime_error(e.what());
            }
            if (!got) {
                if (PyErr_CheckSignals() != 0) {
                    Close();
                    throw py::error_already_set();
                }
                continue;
            }
            switch (p.kind) {
            case Siftpull::OUTPUT:
                *out = std::move(p.bytes);
                return true;
            case Siftpull::DIAG:
                try {
                    ondiag_(py::str(p.bytes));
                } catch (...) {
                    Close();
                    throw;
                }
                continue;
            case Siftpull::END:
                errors_ = pull_->errors();
                Close();
                return false;
            }
        }
    }

    void Close() {
        if (!pull_) return;
        py::gil_scoped_release nogil;
        pull_.reset(); // cancels and waits for the run's threads
    }
    // Asks the run to end, from another thread than the one in Next.
    void Cancel() {
        if (pull_) pull_->Cancel();
    }
    int errors() const { return errors_; }

private:
    std::unique_ptr<Sifter> sifter_;
    py::object ondiag_;
    std::unique_ptr<Siftpull> pull_;
    int errors_ = 0;
};

class Records {
public:
    Records(std::vector<Inputspec> inputs, std::vector<std::string> filter, unsigned jobs,
            py::object ondiag)
        : puller_(MakeSifter(MakeSettings(inputs, filter, jobs)), std::move(ondiag)) {}

    // The next record, a new reference; null at the end (no exception set).
    PyObject *Next() {
        for (;;) {
            if (pos_ < buf_.size()) {
                const char *p = buf_.data() + pos_;
                const char *end = buf_.data() + buf_.size();
                // The line read to the end of its object, which ends it: no
                // pass to find its end first. A line that does not read so
                // (the last one of a piece, or damage) is found and read
                // again on its own.
                try {
                    Jsonreader r(p, end);
                    PyObject *o = builder_.Value(r);
                    if (!o) throw py::error_already_set();
                    if (r.Pos() < end && *r.Pos() == '\n') {
                        pos_ = size_t(r.Pos() - buf_.data()) + 1;
                        return o;
                    }
                    Py_DECREF(o);
                } catch (const Badjson &) {
                }
                const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
                if (!nl) {
                    // A line across pieces (never split by the engine).
                    carry_.assign(p, size_t(end - p));
                    pos_ = buf_.size();
                    continue;
                }
                pos_ = size_t(nl - buf_.data()) + 1;
                Jsonreader r(p, nl);
                PyObject *o;
                try {
                    o = builder_.Value(r);
                } catch (const Badjson &) {
                    throw py::value_error("kelvra: the engine printed a line that is not JSON");
                }
                if (!o) throw py::error_already_set();
                return o;
            }
            if (!puller_.Next(&next_)) {
                if (!carry_.empty()) {
                    buf_.swap(carry_);
                    carry_.clear();
                    buf_.push_back('\n');
                    pos_ = 0;
                    continue;
                }
                return nullptr;
            }
            if (!carry_.empty()) {
                carry_ += next_;
                buf_.swap(carry_);
                carry_.clear();
            } else {
                buf_.swap(next_);
            }
            pos_ = 0;
        }
    }
    void Close() { puller_.Close(); }
    void Cancel() { puller_.Cancel(); }
    int errors() const { return puller_.errors(); }

private:
    Puller puller_;
    Pybuilder builder_;
    std::string buf_, carry_, next_;
    size_t pos_ = 0;
};

// --- The records iterator --------------------------------------------------------------
//
// A type of its own rather than a bound class: the loop over a dump calls
// tp_iternext directly, with no dispatch per record and no exception at
// the end. It closes the run and the inputs it holds (an object with a
// close() method) when the run ends, when a record fails, and when it is
// closed or dropped.

struct Recordsobj {
    PyObject_HEAD Records *records; // null: no run (a selection that chose no file)
    PyObject *held;
    bool closed;
    // In next, which lets other Python threads run while it waits: they
    // may not read along, and closing only asks the run to end.
    bool busy;
};

// The C++ exception of a call as the Python one it stands for.
void SetPythonError() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "kelvra: unknown error");
    }
}

// Closes the run and what it holds; -1 with an exception set when the
// inputs' close() failed.
int CloseRecords(Recordsobj *self) {
    if (self->closed) return 0;
    if (self->busy) {
        self->records->Cancel(); // the reading thread closes it at the end
        return 0;
    }
    self->closed = true;
    if (self->records) {
        try {
            self->records->Close();
        } catch (...) {
            SetPythonError();
            return -1;
        }
    }
    if (self->held && self->held != Py_None) {
        PyObject *r = PyObject_CallMethod(self->held, "close", nullptr);
        if (!r) return -1;
        Py_DECREF(r);
    }
    return 0;
}

PyObject *RecordsNext(PyObject *o) {
    auto *self = reinterpret_cast<Recordsobj *>(o);
    if (self->busy) {
        PyErr_SetString(PyExc_ValueError, "records iterator already executing");
        return nullptr;
    }
    if (self->records && !self->closed) {
        self->busy = true;
        try {
            PyObject *r = self->records->Next();
            self->busy = false;
            if (r) return r;
        } catch (...) {
            self->busy = false;
            SetPythonError();
        }
    }
    // The end or a failure: the run and the inputs close, the failure
    // (if any) goes on.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (CloseRecords(self) != 0 && type) PyErr_Clear();
    if (type) PyErr_Restore(type, value, tb);
    return nullptr;
}

PyObject *RecordsClose(PyObject *o, PyObject *) {
    if (CloseRecords(reinterpret_cast<Recordsobj *>(o)) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *RecordsEnter(PyObject *o, PyObject *) {
    Py_INCREF(o);
    return o;
}

PyObject *RecordsExit(PyObject *o, PyObject *) {
    return RecordsClose(o, nullptr);
}

PyObject *RecordsErrors(PyObject *o, void *) {
    const Records *r = reinterpret_cast<Recordsobj *>(o)->records;
    return PyLong_FromLong(r ? r->errors() : 0);
}

void RecordsFinalize(PyObject *o) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (CloseRecords(reinterpret_cast<Recordsobj *>(o)) != 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

void RecordsDealloc(PyObject *o) {
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return; // resurrected
    auto *self = reinterpret_cast<Recordsobj *>(o);
    delete self->records; // joins the run's threads, if closing failed
    Py_XDECREF(self->held);
    PyTypeObject *type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

PyMethodDef recordsMethods[] = {
    {"close", RecordsClose, METH_NOARGS,
     "Stops decoding and releases the threads (also done when the iterator is dropped)."},
    {"__enter__", RecordsEnter, METH_NOARGS, nullptr},
    {"__exit__", RecordsExit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef recordsGetset[] = {{"errors", RecordsErrors, nullptr,
                                "The count of the errors the run reported, at its end.", nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot recordsSlots[] = {
    {Py_tp_doc, const_cast<char *>("Decoded records as dicts, in input order (see records()).")},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(RecordsNext)},
    {Py_tp_finalize, reinterpret_cast<void *>(RecordsFinalize)},
    {Py_tp_dealloc, reinterpret_cast<void *>(RecordsDealloc)},
    {Py_tp_methods, recordsMethods},
    {Py_tp_getset, recordsGetset},
    {0, nullptr}};

PyType_Spec recordsSpec = {"kelvra._kelvra.Records", sizeof(Recordsobj), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, recordsSlots};

PyTypeObject *recordsType;

// A run of `inputs` (none: nothing to read, not standard input) as an
// iterator that closes `held` with it.
py::object MakeRecords(std::vector<Inputspec> inputs, std::vector<std::string> filter,
                       unsigned jobs, py::object ondiag, py::object held) {
    std::unique_ptr<Records> records;
    if (!inputs.empty())
        records = std::make_unique<Records>(std::move(inputs), std::move(filter), jobs,
                                            std::move(ondiag));
    auto *self = PyObject_New(Recordsobj, recordsType);
    if (!self) throw py::error_already_set();
    self->records = records.release();
    self->held = held.release().ptr();
    self->closed = false;
    self->busy = false;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

// --- Frames --------------------------------------------------------------------------

enum Column : unsigned {
    C_KIND,
    C_TIME,
    C_PEER,
    C_PEER_AS,
    C_PREFIX,
    C_PATH_ID,
    C_AS_PATH,
    C_ORIGIN_AS,
    C_NEXT_HOP,
    C_ORIGIN,
    C_MED,
    C_LOCAL_PREF,
    C_COMMUNITIES,
    C_LARGE_COMMUNITIES,
    C_EXTENDED_COMMUNITIES,
    C_AGGREGATOR,
    C_ATOMIC_AGGREGATE,
    C_CORRUPTED,
    C_SOURCE,
    C_COUNT
};

constexpr const char *COLUMN_NAMES[C_COUNT] = {"kind",
                                               "time",
                                               "peer",
                                               "peer_as",
                                               "prefix",
                                               "path_id",
                                               "as_path",
                                               "origin_as",
                                               "next_hop",
                                               "origin",
                                               "med",
                                               "local_pref",
                                               "communities",
                                               "large_communities",
                                               "extended_communities",
                                               "aggregator",
                                               "atomic_aggregate",
                                               "corrupted",
                                               "source"};

// A column's values, grown by realloc: a large block then moves by
// remapping its pages, where a vector would copy them into pages faulted in
// anew at every doubling.
template <class T> class Growbuf {
public:
    Growbuf() = default;
    Growbuf(const Growbuf &) = delete;
    Growbuf &operator=(const Growbuf &) = delete;
    ~Growbuf() { std::free(p_); }

    void push_back(T v) {
        if (n_ == cap_) [[unlikely]]
            Grow();
        p_[n_++] = v;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T *data() { return p_; }
    T *begin() { return p_; }
    T *end() { return p_ + n_; }
    T &operator[](size_t i) { return p_[i]; }
    void Free() {
        std::free(std::exchange(p_, nullptr));
        n_ = cap_ = 0;
    }

private:
    [[gnu::noinline]] void Grow() {
        const size_t cap = cap_ ? cap_ * 2 : 4096;
        void *q = std::realloc(p_, cap * sizeof(T));
        if (!q) throw std::bad_alloc();
        p_ = static_cast<T *>(q);
        cap_ = cap;
    }

    T *p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
};

// A column of texts (None where absent), of integers with a mask, or of
// flags.
struct Textcol {
    Growbuf<PyObject *> v;
    ~Textcol() {
        for (PyObject *o : v) Py_XDECREF(o);
    }
};
struct Intcol {
    Growbuf<int64_t> v;
    Growbuf<uint8_t> missing;
};

// What one line holds for the columns.
struct Row {
    std::string_view kind;
    int64_t seconds = 0, micros = 0;
    std::string_view peer;
    int64_t peerAs = 0;
    bool hasPathId = false;
    int64_t pathId = 0;
    std::vector<std::string_view> prefixes;
    std::string_view prefixStore; // unescaped prefixes are never needed: they are plain
    std::string asPath;
    bool hasAsPath = false;
    bool hasOriginAs = false;
    int64_t originAs = 0;
    std::string_view nextHop;
    bool hasNextHop = false;
    std::string_view origin;
    bool hasMed = false, hasLocalPref = false;
    int64_t med = 0, localPref = 0;
    std::string communities, large, extended, aggregator;
    bool hasCommunities = false, hasLarge = false, hasExtended = false, hasAggregator = false;
    bool atomic = false, corrupted = false;

    void Clear() {
        kind = peer = nextHop = origin = {};
        seconds = micros = peerAs = pathId = med = localPref = originAs = 0;
        hasPathId = hasAsPath = hasOriginAs = hasNextHop = hasMed = hasLocalPref = false;
        hasCommunities = hasLarge = hasExtended = hasAggregator = atomic = corrupted = false;
        prefixes.clear();
        asPath.clear();
        communities.clear();
        large.clear();
        extended.clear();
        aggregator.clear();
    }
};

// --- Rows, decoded on the engine's threads ------------------------------------------
//
// The frame's format wraps the json one: each print is turned into rows
// of a compact binary form on the thread that printed it, so that the
// thread that fills the columns only copies fields out.

// One row as it travels: the head, then its texts in the order of Wiretext,
// then each prefix as a 16-bit length and its bytes.
enum Wiretext : unsigned {
    W_KIND,
    W_PEER,
    W_AS_PATH,
    W_NEXT_HOP,
    W_ORIGIN,
    W_COMMUNITIES,
    W_LARGE,
    W_EXTENDED,
    W_AGGREGATOR,
    W_TEXTS
};
constexpr uint32_t F_PATH_ID = 1u << 0;
constexpr uint32_t F_AS_PATH = 1u << 1;
constexpr uint32_t F_ORIGIN_AS = 1u << 2;
constexpr uint32_t F_NEXT_HOP = 1u << 3;
constexpr uint32_t F_MED = 1u << 4;
constexpr uint32_t F_LOCAL_PREF = 1u << 5;
constexpr uint32_t F_COMMUNITIES = 1u << 6;
constexpr uint32_t F_LARGE = 1u << 7;
constexpr uint32_t F_EXTENDED = 1u << 8;
constexpr uint32_t F_AGGREGATOR = 1u << 9;
constexpr uint32_t F_ATOMIC = 1u << 10;
constexpr uint32_t F_CORRUPTED = 1u << 11;
constexpr uint32_t F_NOT_JSON = 1u << 12; // the line could not be read: the frame fails
struct Wirehead {
    uint32_t size = 0; // of the whole row
    uint32_t flags = 0;
    uint32_t prefixes = 0;
    uint32_t lens[W_TEXTS] = {};
    int64_t seconds = 0, micros = 0, peerAs = 0, pathId = 0, originAs = 0, med = 0, localPref = 0;
};

// The columns of the frames being filled in the process, joined: the
// engine's threads read only those, never fewer than a frame wants.
class Framemasks {
public:
    void Add(uint32_t mask) {
        std::lock_guard<std::mutex> lock(mu_);
        masks_.insert(mask);
        Join();
    }
    void Remove(uint32_t mask) {
        std::lock_guard<std::mutex> lock(mu_);
        masks_.erase(masks_.find(mask));
        Join();
    }
    uint32_t Get() const { return all_.load(std::memory_order_relaxed); }

private:
    void Join() {
        uint32_t all = 0;
        for (uint32_t m : masks_) all |= m;
        all_.store(all, std::memory_order_relaxed);
    }

    std::mutex mu_;
    std::multiset<uint32_t> masks_;
    std::atomic<uint32_t> all_{0};
};
Framemasks framesWant;

class Rowcoder {
public:
    // The row of one json line, appended to `*out`.
    void Line(const char *p, const char *end, std::string *out) {
        mask_ = framesWant.Get();
        try {
            Jsonreader r(p, end);
            row_.Clear();
            r.Expect('{');
            if (!r.Take('}')) {
                do Field(r);
                while (r.Take(','));
                r.Expect('}');
            }
        } catch (const Badjson &) {
            Wirehead h;
            h.size = sizeof h;
            h.flags = F_NOT_JSON;
            out->append(reinterpret_cast<const char *>(&h), sizeof h);
            return;
        }
        Encode(out);
    }

private:
    bool Want(unsigned c) const { return (mask_ >> c) & 1; }

    void Encode(std::string *out) {
        Wirehead h;
        const std::string_view texts[W_TEXTS] = {row_.kind,    row_.peer,     row_.asPath,
                                                 row_.nextHop, row_.origin,   row_.communities,
                                                 row_.large,   row_.extended, row_.aggregator};
        size_t size = sizeof h;
        for (unsigned i = 0; i < W_TEXTS; i++) {
            h.lens[i] = uint32_t(texts[i].size());
            size += texts[i].size();
        }
        for (std::string_view p : row_.prefixes) size += 2 + std::min<size_t>(p.size(), 0xffff);
        h.size = uint32_t(size);
        h.prefixes = uint32_t(row_.prefixes.size());
        h.flags = (row_.hasPathId ? F_PATH_ID : 0) | (row_.hasAsPath ? F_AS_PATH : 0) |
                  (row_.hasOriginAs ? F_ORIGIN_AS : 0) | (row_.hasNextHop ? F_NEXT_HOP : 0) |
                  (row_.hasMed ? F_MED : 0) | (row_.hasLocalPref ? F_LOCAL_PREF : 0) |
                  (row_.hasCommunities ? F_COMMUNITIES : 0) | (row_.hasLarge ? F_LARGE : 0) |
                  (row_.hasExtended ? F_EXTENDED : 0) | (row_.hasAggregator ? F_AGGREGATOR : 0) |
                  (row_.atomic ? F_ATOMIC : 0) | (row_.corrupted ? F_CORRUPTED : 0);
        h.seconds = row_.seconds;
        h.micros = row_.micros;
        h.peerAs = row_.peerAs;
        h.pathId = row_.pathId;
        h.originAs = row_.originAs;
        h.med = row_.med;
        h.localPref = row_.localPref;
        const size_t at = out->size();
        out->resize(at + size);
        char *w = out->data() + at;
        std::memcpy(w, &h, sizeof h);
        w += sizeof h;
        for (std::string_view t : texts) {
            if (!t.empty()) std::memcpy(w, t.data(), t.size());
            w += t.size();
        }
        for (std::string_view p : row_.prefixes) {
            const uint16_t n = uint16_t(std::min<size_t>(p.size(), 0xffff));
            std::memcpy(w, &n, 2);
            std::memcpy(w + 2, p.data(), n);
            w += 2 + n;
        }
    }

    void Field(Jsonreader &r) {
        const std::string_view key = r.String(scratch_);
        r.Expect(':');
        // The keys each column needs; everything else is stepped over.
        switch (key.size()) {
        case 4:
            if (key == "kind" && (Want(C_KIND))) {
                row_.kind = r.String(kindScratch_);
                return;
            }
            if (key == "time" && Want(C_TIME)) {
                row_.seconds = Int(r);
                return;
            }
            if (key == "peer" && Want(C_PEER)) {
                row_.peer = r.String(peerScratch_);
                return;
            }
            break;
        case 6:
            if (key == "prefix") { // rows are counted by prefix whatever the columns
                row_.prefixes.push_back(r.String(scratch_));
                return;
            }
            if (key == "origin" && Want(C_ORIGIN)) {
                row_.origin = r.String(originScratch_);
                return;
            }
            break;
        case 7:
            if (key == "peer_as" && Want(C_PEER_AS)) {
                row_.peerAs = Int(r);
                return;
            }
            if (key == "path_id" && Want(C_PATH_ID)) {
                row_.pathId = Int(r);
                row_.hasPathId = true;
                return;
            }
            if (key == "as_path" && (Want(C_AS_PATH) || Want(C_ORIGIN_AS))) {
                AsPath(r);
                return;
            }
            break;
        case 8:
            if (key == "prefixes") {
                r.Expect('[');
                if (!r.Take(']')) {
                    do row_.prefixes.push_back(r.String(scratch_));
                    while (r.Take(','));
                    r.Expect(']');
                }
                return;
            }
            break;
        case 9:
            if (key == "next_hops" && Want(C_NEXT_HOP)) {
                r.Expect('[');
                if (!r.Take(']')) {
                    row_.nextHop = r.String(hopScratch_);
                    row_.hasNextHop = true;
                    while (r.Take(',')) r.Skip();
                    r.Expect(']');
                }
                return;
            }
            if (key == "corrupted" && Want(C_CORRUPTED)) {
                row_.corrupted = Bool(r);
                return;
            }
            break;
        case 3:
            if (key == "med" && Want(C_MED)) {
                row_.med = Int(r);
                row_.hasMed = true;
                return;
            }
            break;
        case 10:
            if (key == "local_pref" && Want(C_LOCAL_PREF)) {
                row_.localPref = Int(r);
                row_.hasLocalPref = true;
                return;
            }
            if (key == "aggregator" && Want(C_AGGREGATOR)) {
                Aggregator(r);
                return;
            }
            break;
        case 11:
            if (key == "communities" && Want(C_COMMUNITIES)) {
                row_.hasCommunities = Texts(r, &row_.communities);
                return;
            }
            break;
        case 12:
            if (key == "microseconds" && Want(C_TIME)) {
                row_.micros = Int(r);
                return;
            }
            break;
        case 16:
            if (key == "atomic_aggregate" && Want(C_ATOMIC_AGGREGATE)) {
                row_.atomic = Bool(r);
                return;
            }
            break;
        case 17:
            if (key == "large_communities" && Want(C_LARGE_COMMUNITIES)) {
                row_.hasLarge = Texts(r, &row_.large);
                return;
            }
            break;
        case 20:
            if (key == "extended_communities" && Want(C_EXTENDED_COMMUNITIES)) {
                row_.hasExtended = Texts(r, &row_.extended);
                return;
            }
            break;
        default:
            break;
        }
        r.Skip();
    }

    static int64_t Int(Jsonreader &r) {
        bool isInt;
        double real;
        const int64_t v = r.Number(&isInt, &real);
        if (!isInt) throw Badjson{};
        return v;
    }
    static bool Bool(Jsonreader &r) {
        if (r.Peek() == 't') {
            r.Word("true");
            return true;
        }
        r.Word("false");
        return false;
    }

    // Texts of an array, space-separated into `*out`; false when absent.
    bool Texts(Jsonreader &r, std::string *out) {
        r.Expect('[');
        if (r.Take(']')) return true;
        do {
            if (!out->empty()) out->push_back(' ');
            if (r.Peek() == '"')
                out->append(r.String(scratch_));
            else
                r.Skip();
        } while (r.Take(','));
        r.Expect(']');
        return true;
    }

    void Aggregator(Jsonreader &r) {
        int64_t as = 0;
        std::string address;
        r.Expect('{');
        if (!r.Take('}')) {
            do {
                const std::string key(r.String(scratch_));
                r.Expect(':');
                if (key == "as")
                    as = Int(r);
                else if (key == "address")
                    address = r.String(scratch_);
                else
                    r.Skip();
            } while (r.Take(','));
            r.Expect('}');
        }
        row_.aggregator = std::to_string(as) + " " + address;
        row_.hasAggregator = true;
    }

    // The path as the default format writes it (sets in braces, commas
    // inside) and its origin: the last AS of a path that ends in a
    // sequence.
    void AsPath(Jsonreader &r) {
        row_.hasAsPath = true;
        std::string &out = row_.asPath;
        bool lastIsSeq = false, any = false;
        int64_t last = 0;
        char digits[24];
        r.Expect('[');
        if (!r.Take(']')) {
            do {
                bool isSet = false;
                asns_.clear();
                r.Expect('{');
                if (!r.Take('}')) {
                    do {
                        const std::string_view key = r.String(scratch_);
                        r.Expect(':');
                        if (key == "type") {
                            isSet = r.String(scratch_) == "set";
                        } else if (key == "asns") {
                            r.Expect('[');
                            if (!r.Take(']')) {
                                do asns_.push_back(Int(r));
                                while (r.Take(','));
                                r.Expect(']');
                            }
                        } else {
                            r.Skip();
                        }
                    } while (r.Take(','));
                    r.Expect('}');
                }
                if (asns_.empty()) continue;
                if (any) out.push_back(' ');
                if (isSet) out.push_back('{');
                for (size_t i = 0; i < asns_.size(); i++) {
                    if (i > 0) out.push_back(isSet ? ',' : ' ');
                    const auto res = std::to_chars(digits, digits + sizeof(digits), asns_[i]);
                    out.append(digits, size_t(res.ptr - digits));
                }
                if (isSet) out.push_back('}');
                any = true;
                lastIsSeq = !isSet;
                last = asns_.back();
            } while (r.Take(','));
            r.Expect(']');
        }
        row_.hasOriginAs = any && lastIsSeq;
        row_.originAs = last;
    }

    uint32_t mask_ = ~0u;
    Row row_;
    std::vector<int64_t> asns_;
    std::string scratch_, kindScratch_, peerScratch_, originScratch_, hopScratch_;
};

int64_t Capture(void *streamp, const void *buf, size_t n) {
    static_cast<std::string *>(streamp)->append(static_cast<const char *>(buf), n);
    return int64_t(n);
}
constexpr StmOps captureOps = {nullptr, Capture, nullptr, nullptr, nullptr, nullptr};

// The json print made by `print` into memory, written out as rows.
template <class Print> int64_t Rows(void *streamp, const StmOps *ops, Print print) {
    thread_local std::string json, rows;
    thread_local Rowcoder coder;
    json.clear();
    rows.clear();
    print(static_cast<void *>(&json), &captureOps);
    const char *p = json.data();
    const char *end = p + json.size();
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl) nl = end;
        coder.Line(p, nl, &rows);
        p = nl + 1;
    }
    if (rows.empty()) return 0;
    return ops->Write(streamp, rows.data(), rows.size());
}

const Bgpdumpfmt &Json() {
    static const Bgpdumpfmt &json = *Sift_Format(Siftformat::JSON);
    return json;
}

int64_t RowsMsg(const void *msg, unsigned flags, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    return Rows(streamp, ops,
                [&](void *s, const StmOps *o) { return Json().DumpMsg(msg, flags, s, o, tab); });
}
int64_t RowsRibv2(const Mrthdr *rec, const Mrtpeerentv2 *peer, const Mrtribentv2 *entry,
                  void *streamp, const StmOps *ops, Bgpattrtab tab) {
    return Rows(streamp, ops, [&](void *s, const StmOps *o) {
        return Json().DumpRibv2(rec, peer, entry, s, o, tab);
    });
}
int64_t RowsRib(const Mrthdr *rec, const Mrtribent *entry, void *streamp, const StmOps *ops,
                Bgpattrtab tab) {
    return Rows(streamp, ops,
                [&](void *s, const StmOps *o) { return Json().DumpRib(rec, entry, s, o, tab); });
}
int64_t RowsBgp4mp(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    return Rows(streamp, ops,
                [&](void *s, const StmOps *o) { return Json().DumpBgp4mp(rec, s, o, tab); });
}
int64_t RowsZebra(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab) {
    return Rows(streamp, ops,
                [&](void *s, const StmOps *o) { return Json().DumpZebra(rec, s, o, tab); });
}

constexpr Bgpdumpfmt rowsFmt = {RowsMsg, RowsRibv2, RowsRib, RowsBgp4mp, RowsZebra};

// A row as the columns read it, its texts in the piece at hand.
struct Rowview {
    std::string_view kind, peer, asPath, nextHop, origin, communities, large, extended, aggregator;
    int64_t seconds = 0, micros = 0, peerAs = 0, pathId = 0, originAs = 0, med = 0, localPref = 0;
    bool hasPathId = false, hasAsPath = false, hasOriginAs = false, hasNextHop = false;
    bool hasMed = false, hasLocalPref = false, hasCommunities = false, hasLarge = false;
    bool hasExtended = false, hasAggregator = false, atomic = false, corrupted = false;
    std::vector<std::string_view> prefixes;
};

// --- Frames, filled on the caller's thread --------------------------------------------

class Framebuilder {
public:
    explicit Framebuilder(uint32_t mask) : mask_(mask) {}

    void SetSource(PyObject *source) { source_ = source; }

    // The whole rows at the start of [p, end); returns where the first
    // incomplete one begins.
    const char *Rows(const char *p, const char *end) {
        Wirehead h;
        while (size_t(end - p) >= sizeof h) {
            std::memcpy(&h, p, sizeof h);
            if (h.flags & F_NOT_JSON)
                throw py::value_error("kelvra: the engine printed a line that is not JSON");
            if (size_t(end - p) < h.size) break;
            Read(h, p + sizeof h);
            Emit();
            p += h.size;
        }
        return p;
    }

    size_t rows() const { return rows_; }

    py::dict Take() {
        py::dict out;
        for (unsigned c = 0; c < C_COUNT; c++) {
            if (!Want(c)) continue;
            switch (c) {
            case C_TIME:
            case C_PEER_AS:
                out[COLUMN_NAMES[c]] = IntArray(ints_[c].v);
                break;
            case C_PATH_ID:
            case C_ORIGIN_AS:
            case C_MED:
            case C_LOCAL_PREF:
                out[COLUMN_NAMES[c]] =
                    py::make_tuple(IntArray(ints_[c].v), BoolArray(ints_[c].missing));
                break;
            case C_ATOMIC_AGGREGATE:
            case C_CORRUPTED:
                out[COLUMN_NAMES[c]] = BoolArray(flags_[c]);
                break;
            default:
                out[COLUMN_NAMES[c]] = ObjectArray(texts_[c].v);
            }
        }
        return out;
    }

private:
    bool Want(unsigned c) const { return (mask_ >> c) & 1; }

    static py::array IntArray(Growbuf<int64_t> &v) {
        py::array_t<int64_t> a(py::ssize_t(v.size()));
        if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(int64_t));
        v.Free();
        return a;
    }
    static py::array BoolArray(Growbuf<uint8_t> &v) {
        py::array_t<bool> a(py::ssize_t(v.size()));
        if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size());
        v.Free();
        return a;
    }
    static py::array ObjectArray(Growbuf<PyObject *> &v) {
        py::array a(py::dtype("O"), std::vector<py::ssize_t>{py::ssize_t(v.size())});
        auto **data = static_cast<PyObject **>(a.mutable_data());
        // numpy filled it with None references: replace them.
        for (size_t i = 0; i < v.size(); i++) {
            Py_XDECREF(data[i]);
            data[i] = v[i] ? v[i] : (Py_INCREF(Py_None), Py_None);
        }
        v.Free();
        return a;
    }

    void Read(const Wirehead &h, const char *p) {
        std::string_view *texts[W_TEXTS] = {&row_.kind,    &row_.peer,     &row_.asPath,
                                            &row_.nextHop, &row_.origin,   &row_.communities,
                                            &row_.large,   &row_.extended, &row_.aggregator};
        for (unsigned i = 0; i < W_TEXTS; i++) {
            *texts[i] = std::string_view(p, h.lens[i]);
            p += h.lens[i];
        }
        row_.prefixes.clear();
        for (uint32_t i = 0; i < h.prefixes; i++) {
            uint16_t n;
            std::memcpy(&n, p, 2);
            row_.prefixes.emplace_back(p + 2, n);
            p += 2 + n;
        }
        row_.seconds = h.seconds;
        row_.micros = h.micros;
        row_.peerAs = h.peerAs;
        row_.pathId = h.pathId;
        row_.originAs = h.originAs;
        row_.med = h.med;
        row_.localPref = h.localPref;
        row_.hasPathId = h.flags & F_PATH_ID;
        row_.hasAsPath = h.flags & F_AS_PATH;
        row_.hasOriginAs = h.flags & F_ORIGIN_AS;
        row_.hasNextHop = h.flags & F_NEXT_HOP;
        row_.hasMed = h.flags & F_MED;
        row_.hasLocalPref = h.flags & F_LOCAL_PREF;
        row_.hasCommunities = h.flags & F_COMMUNITIES;
        row_.hasLarge = h.flags & F_LARGE;
        row_.hasExtended = h.flags & F_EXTENDED;
        row_.hasAggregator = h.flags & F_AGGREGATOR;
        row_.atomic = h.flags & F_ATOMIC;
        row_.corrupted = h.flags & F_CORRUPTED;
    }

    // Every text of a row comes from a cache: the short ones that repeat
    // anywhere from the shared table, the others (prefixes, paths,
    // community lists) from the last one seen at their place.
    template <class Cache> PyObject *Shared(Cache &c, std::string_view s) {
        PyObject *o = c.Get(s);
        if (!o) throw py::error_already_set();
        return o;
    }
    void PutInt(unsigned c, bool has, int64_t v) {
        ints_[c].v.push_back(has ? v : 0);
        ints_[c].missing.push_back(has ? 0 : 1);
    }
    void PutText(unsigned c, bool has, PyObject *o) { texts_[c].v.push_back(has ? o : nullptr); }

    // The text of a column that is mostly that of the line before (a RIB's
    // peer over its run of prefixes, the kind, the origin, a path shared by
    // neighbouring prefixes): a compare, not a lookup.
    template <class Cache> PyObject *Again(unsigned c, Cache &cache, std::string_view s) {
        Last &l = last_[c];
        if (l.obj && l.text == s) {
            Py_INCREF(l.obj);
            return l.obj;
        }
        PyObject *o = Shared(cache, s);
        Py_INCREF(o);
        Py_XSETREF(l.obj, o);
        l.text.assign(s);
        return o;
    }
    struct Last {
        std::string text;
        PyObject *obj = nullptr;
        Last() = default;
        Last(const Last &) = delete;
        Last &operator=(const Last &) = delete;
        ~Last() { Py_XDECREF(obj); }
    };

    // A text column's object for the rows of a line: the first takes the
    // reference made, the others one more each.
    struct Cell {
        PyObject *o = nullptr;
        bool taken = false;
        Cell() = default;
        Cell(const Cell &) = delete;
        Cell &operator=(const Cell &) = delete;
        PyObject *Take() {
            if (taken && o) Py_INCREF(o);
            taken = true;
            return o;
        }
        ~Cell() {
            if (!taken) Py_XDECREF(o);
        }
    };

    void Emit() {
        const size_t n = row_.prefixes.empty() ? 1 : row_.prefixes.size();
        // The rows of a line differ in their prefix only: the other texts
        // are looked up once.
        Cell kind, peer, path, hop, origin, comms, large, ext, aggr;
        if (Want(C_KIND)) kind.o = Again(C_KIND, shared_, row_.kind);
        if (Want(C_PEER)) peer.o = Again(C_PEER, shared_, row_.peer);
        if (Want(C_AS_PATH) && row_.hasAsPath) path.o = Again(C_AS_PATH, paths_, row_.asPath);
        if (Want(C_NEXT_HOP) && row_.hasNextHop) hop.o = Again(C_NEXT_HOP, shared_, row_.nextHop);
        if (Want(C_ORIGIN) && !row_.origin.empty())
            origin.o = Again(C_ORIGIN, shared_, row_.origin);
        if (Want(C_COMMUNITIES) && row_.hasCommunities)
            comms.o = Shared(communities_, row_.communities);
        if (Want(C_LARGE_COMMUNITIES) && row_.hasLarge) large.o = Shared(communities_, row_.large);
        if (Want(C_EXTENDED_COMMUNITIES) && row_.hasExtended)
            ext.o = Shared(communities_, row_.extended);
        if (Want(C_AGGREGATOR) && row_.hasAggregator) aggr.o = Shared(shared_, row_.aggregator);
        for (size_t i = 0; i < n; i++) {
            rows_++;
            if (Want(C_KIND)) PutText(C_KIND, true, kind.Take());
            if (Want(C_TIME))
                ints_[C_TIME].v.push_back(row_.seconds * 1000000000 + row_.micros * 1000);
            if (Want(C_PEER)) PutText(C_PEER, true, peer.Take());
            if (Want(C_PEER_AS)) ints_[C_PEER_AS].v.push_back(row_.peerAs);
            if (Want(C_PREFIX))
                PutText(C_PREFIX, !row_.prefixes.empty(),
                        row_.prefixes.empty() ? nullptr : Shared(prefixes_, row_.prefixes[i]));
            if (Want(C_PATH_ID)) PutInt(C_PATH_ID, row_.hasPathId, row_.pathId);
            if (Want(C_AS_PATH)) PutText(C_AS_PATH, row_.hasAsPath, path.Take());
            if (Want(C_ORIGIN_AS)) PutInt(C_ORIGIN_AS, row_.hasOriginAs, row_.originAs);
            if (Want(C_NEXT_HOP)) PutText(C_NEXT_HOP, row_.hasNextHop, hop.Take());
            if (Want(C_ORIGIN)) PutText(C_ORIGIN, !row_.origin.empty(), origin.Take());
            if (Want(C_MED)) PutInt(C_MED, row_.hasMed, row_.med);
            if (Want(C_LOCAL_PREF)) PutInt(C_LOCAL_PREF, row_.hasLocalPref, row_.localPref);
            if (Want(C_COMMUNITIES)) PutText(C_COMMUNITIES, row_.hasCommunities, comms.Take());
            if (Want(C_LARGE_COMMUNITIES))
                PutText(C_LARGE_COMMUNITIES, row_.hasLarge, large.Take());
            if (Want(C_EXTENDED_COMMUNITIES))
                PutText(C_EXTENDED_COMMUNITIES, row_.hasExtended, ext.Take());
            if (Want(C_AGGREGATOR)) PutText(C_AGGREGATOR, row_.hasAggregator, aggr.Take());
            if (Want(C_ATOMIC_AGGREGATE)) flags_[C_ATOMIC_AGGREGATE].push_back(row_.atomic);
            if (Want(C_CORRUPTED)) flags_[C_CORRUPTED].push_back(row_.corrupted);
            if (Want(C_SOURCE)) {
                Py_INCREF(source_);
                PutText(C_SOURCE, true, source_);
            }
        }
    }

    uint32_t mask_;
    Rowview row_;
    Textcol texts_[C_COUNT];
    Intcol ints_[C_COUNT];
    Growbuf<uint8_t> flags_[C_COUNT];
    Textcache shared_;
    Recentcache prefixes_, paths_, communities_;
    Last last_[C_COUNT];
    PyObject *source_ = Py_None;
    size_t rows_ = 0;
};

// One run per input, so that each row knows its source.
py::dict Frame(const std::vector<Inputspec> &inputs, const std::vector<std::string> &filter,
               unsigned jobs, uint32_t mask, py::object ondiag) {
    Framebuilder fb(mask);
    // Made before the runs' threads, which see it from their start.
    struct Wants {
        uint32_t mask;
        explicit Wants(uint32_t m) : mask(m) { framesWant.Add(m); }
        ~Wants() { framesWant.Remove(mask); }
    } wants(mask);
    std::vector<py::object> sources;
    for (const Inputspec &in : inputs) {
        py::object source = py::str(in.name);
        sources.push_back(source);
        fb.SetSource(source.ptr());
        Siftsettings s = MakeSettings({in}, filter, jobs);
        s.custom = &rowsFmt;
        Puller puller(MakeSifter(std::move(s)), ondiag);
        std::string piece, carry;
        while (puller.Next(&piece)) {
            if (!carry.empty()) {
                carry += piece;
                piece.swap(carry);
                carry.clear();
            }
            const char *end = piece.data() + piece.size();
            const char *rest = fb.Rows(piece.data(), end);
            if (rest < end) carry.assign(rest, size_t(end - rest));
        }
    }
    return fb.Take();
}

// The peer table as nbrdump prints it: "ADDRESS ASN|AS4" lines.
py::dict Peers(const std::vector<Inputspec> &inputs, bool onlyRefs, py::object ondiag) {
    std::string out, diag;
    auto put = [](void *obj, const char *lines, size_t n) {
        static_cast<std::string *>(obj)->append(lines, n);
    };
    static constexpr StmOps ops = {nullptr,
                                   [](void *streamp, const void *buf, size_t n) -> int64_t {
                                       static_cast<std::string *>(streamp)->append(
                                           static_cast<const char *>(buf), n);
                                       return int64_t(n);
                                   },
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    {
        py::gil_scoped_release nogil;
        Sift_PeerTables(inputs, onlyRefs, &out, &ops, Siftdiag{put, &diag});
    }
    if (!diag.empty()) ondiag(py::str(diag));
    std::vector<PyObject *> peers;
    std::vector<int64_t> asns;
    std::vector<uint8_t> as4;
    Textcache cache;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        const std::string_view line(out.data() + at, nl - at);
        at = nl + 1;
        const size_t sp = line.find(' '), bar = line.rfind('|');
        if (sp == std::string_view::npos || bar == std::string_view::npos || bar < sp) continue;
        PyObject *o = cache.Get(line.substr(0, sp));
        if (!o) throw py::error_already_set();
        peers.push_back(o);
        asns.push_back(
            std::strtoll(std::string(line.substr(sp + 1, bar - sp - 1)).c_str(), nullptr, 10));
        as4.push_back(line.substr(bar + 1) == "1");
    }
    py::array peerArr(py::dtype("O"), std::vector<py::ssize_t>{py::ssize_t(peers.size())});
    auto **data = static_cast<PyObject **>(peerArr.mutable_data());
    for (size_t i = 0; i < peers.size(); i++) {
        Py_XDECREF(data[i]);
        data[i] = peers[i];
    }
    py::array_t<int64_t> asArr(py::ssize_t(asns.size()));
    if (!asns.empty()) std::memcpy(asArr.mutable_data(), asns.data(), asns.size() * 8);
    py::array_t<bool> as4Arr(py::ssize_t(as4.size()));
    if (!as4.empty()) std::memcpy(as4Arr.mutable_data(), as4.data(), as4.size());
    py::dict d;
    d["peer"] = peerArr;
    d["peer_as"] = asArr;
    d["as4"] = as4Arr;
    return d;
}

} // namespace

PYBIND11_MODULE(_kelvra, m) {
    m.doc() = "The engine of mrtsift (see the kelvra package).";
    // Diagnostics carry the program's name, as on its command line.
    if (!com_progName) com_progName = "mrtsift";

    py::class_<Inputspec>(m, "Input")
        .def(py::init([](std::string name, std::string path) {
                 return Inputspec{std::move(name), std::move(path)};
             }),
             py::arg("name"), py::arg("path") = "")
        .def_readonly("name", &Inputspec::name);

    recordsType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&recordsSpec));
    if (!recordsType) throw py::error_already_set();
    m.add_object("Records", reinterpret_cast<PyObject *>(recordsType));
    m.def("records", &MakeRecords, py::arg("inputs"), py::arg("filter"), py::arg("jobs"),
          py::arg("ondiag"), py::arg("held"));
    m.def("frame", &Frame, py::arg("inputs"), py::arg("filter"), py::arg("jobs"), py::arg("mask"),
          py::arg("ondiag"));
    m.def("peers", &Peers, py::arg("inputs"), py::arg("only_refs"), py::arg("ondiag"));
    m.def(
        "select",
        [](std::vector<Inputspec> inputs, std::vector<std::string> collectors, std::string from,
           std::string until, bool ribs, bool updates, std::string ris, std::string routeviews) {
            Siftselection sel;
            sel.collectors = std::move(collectors);
            sel.from = std::move(from);
            sel.until = std::move(until);
            sel.fromLabel = "start";
            sel.untilLabel = "end";
            sel.ribs = ribs;
            sel.updates = updates;
            sel.risUrl = std::move(ris);
            sel.routeviewsUrl = std::move(routeviews);
            try {
                Sift_Select(sel, &inputs);
            } catch (const Sifterror &e) {
                throw py::value_error(e.what());
            }
            return inputs;
        },
        py::arg("inputs"), py::arg("collectors"), py::arg("start"), py::arg("end"), py::arg("ribs"),
        py::arg("updates"), py::arg("ris"), py::arg("routeviews"));
    m.def(
        "set_transfer",
        [](long connectTimeout, long stallTimeout, int retries, uint64_t maxBytes,
           std::string cacert, std::string cacheDir) {
            Sifttransfer t;
            t.connectTimeout = connectTimeout;
            t.stallTimeout = stallTimeout;
            t.retries = retries;
            t.maxBytes = maxBytes;
            t.cacert = std::move(cacert);
            t.cacheDir = std::move(cacheDir);
            Sift_SetTransfer(t);
        },
        py::arg("connect_timeout"), py::arg("stall_timeout"), py::arg("retries"),
        py::arg("max_download"), py::arg("cacert"), py::arg("cache"));
    py::list names;
    for (const char *n : COLUMN_NAMES) names.append(n);
    m.attr("COLUMNS") = names;
}
