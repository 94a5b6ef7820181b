// Timestamp terms. The operand word is an operator and one of three forms,
// told apart by the number it starts with: followed by ":" it is the hour
// of a time of day, followed by "-" the year of a date, anything else is a
// plain count of seconds. Dates and times are checked by converting them
// and comparing the fields that come back, so any day, hour or second the
// calendar does not have is refused; 24:00:00 alone stands for the end of
// its day. Times are (seconds, microseconds) pairs with 0 <= microseconds
// < 1000000, so that the pairs compare in order.
#include "kelvra/sift/term_timestamp.h"

#include <compare>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "kelvra/sift/compile.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/terms.h"
#include "kelvra/sys/err.h"
#include "kelvra/text/diag.h"

namespace {

// Follows every error about the text of a time; the comparison prefix is
// the term's alone, the options (--from, --until) and a library's
// settings take a bare time.
std::string FormsHint(const char *label) {
    const bool term = label[0] == '-' && label[1] != '-';
    return Com_HintLine("a time is seconds since 1970 (1727740800.5), a date and time in UTC or "
                        "with a zone (2024-10-01, 2024-10-01T00:55:30, 2024-10-01T02:55+02:00), "
                        "or a time of today in UTC (00:55, 00:55:30)%s",
                        term ? ", after an optional <, <=, =, !, >= or >" : "");
}

[[noreturn]] void Unrecognized(const char *label, const char *text) {
    Mrtsift_Fatal("%s: Unrecognized timestamp format '%s'%s", label, text,
                  FormsHint(label).c_str());
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

unsigned CountDigits(const char *p) {
    unsigned n = 0;
    while (IsDigit(p[n])) n++;
    return n;
}

int TwoDigits(const char *p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Fraction digits as microseconds: the first six, the rest dropped.
uint32_t Microseconds(const char *p, unsigned n) {
    uint32_t us = 0;
    for (unsigned i = 0; i < 6; i++) us = us * 10 + (i < n ? uint32_t(p[i] - '0') : 0);
    return us;
}

struct Datetime {
    int year, month, day;
    int hour = 0, minutes = 0, seconds = 0;
    bool hasFraction = false;
    uint32_t usecs = 0;
    int64_t zoneOffset = 0; // seconds east of UTC
};

// Parses the parts of one date or time form; every fault is fatal and
// names the whole timestamp text.
class Timeparser {
public:
    Timeparser(const char *label, const char *text) : label(label), text(text), p(text) {}

    void date(Datetime &dt) {
        dt.year = int(Number(4));
        p += 5; // the year and its "-", checked by the caller
        if (CountDigits(p) != 2) Fail("Expecting 2-digit month field");
        dt.month = TwoDigits(p);
        p += 2;
        if (*p != '-') Fail("Missing day of month field");
        p++;
        if (CountDigits(p) != 2) Fail("Expecting 2-digit day of month field");
        dt.day = TwoDigits(p);
        p += 2;
        if (*p == 'T' || *p == 't') {
            p++;
            time(dt);
        }
    }

    void time(Datetime &dt) {
        if (CountDigits(p) != 2 || p[2] != ':') Fail("Expected 2-digits for hour field");
        dt.hour = TwoDigits(p);
        p += 3;
        if (CountDigits(p) != 2) Fail("Expected 2-digits for minutes field");
        dt.minutes = TwoDigits(p);
        p += 2;
        if (*p != ':') return;
        p++;
        if (CountDigits(p) != 2) Fail("Expected 2-digits for seconds field");
        dt.seconds = TwoDigits(p);
        p += 2;
        if (*p != '.') return;
        p++;
        const unsigned n = CountDigits(p);
        if (n == 0) Fail("Expecting fractional portion of a second after '.'");
        dt.hasFraction = true;
        dt.usecs = Microseconds(p, n);
        p += n;
    }

    // The zone, then the end of the text.
    void zone(Datetime &dt) {
        if (*p == '+' || *p == '-') {
            const int64_t sign = *p++ == '-' ? -1 : 1;
            if (CountDigits(p) != 2 || p[2] != ':' || TwoDigits(p) > 23)
                Fail("Expected valid 2-digit hours field for timezone offset");
            const int hours = TwoDigits(p);
            p += 3;
            if (CountDigits(p) != 2 || TwoDigits(p) > 59)
                Fail("Expected valid 2-digit minute field for timezone offset");
            dt.zoneOffset = sign * (hours * 3600 + TwoDigits(p) * 60);
            p += 2;
        } else if (*p == 'Z' || *p == 'z') {
            p++;
        }
        if (*p != '\0') Fail("Bad timestamp format");
    }

    [[noreturn]] void Fail(const char *what) const {
        Mrtsift_Fatal("%s: %s: %s%s", label, text, what, FormsHint(label).c_str());
    }

private:
    int64_t Number(unsigned digits) const {
        int64_t v = 0;
        for (unsigned i = 0; i < digits; i++) v = v * 10 + (p[i] - '0');
        return v;
    }

    const char *label; // the term or option, for messages
    const char *text;
    const char *p;
};

// Seconds since the epoch of a checked date and time, zone applied.
int64_t ToEpoch(const Timeparser &parser, const Datetime &dt) {
    const bool endOfDay = dt.hour == 24 && dt.minutes == 0 && dt.seconds == 0 && !dt.hasFraction;
    std::tm want{};
    want.tm_year = dt.year - 1900;
    want.tm_mon = dt.month - 1;
    want.tm_mday = dt.day;
    want.tm_hour = endOfDay ? 0 : dt.hour;
    want.tm_min = dt.minutes;
    want.tm_sec = dt.seconds;
    std::tm got = want;
    const int64_t t = timegm(&got);
    if (got.tm_year != want.tm_year || got.tm_mon != want.tm_mon || got.tm_mday != want.tm_mday ||
        got.tm_hour != want.tm_hour || got.tm_min != want.tm_min || got.tm_sec != want.tm_sec)
        parser.Fail("Invalid timestamp");
    return t + (endOfDay ? 86400 : 0) - dt.zoneOffset;
}

// A sign, digits, and optionally "." and fraction digits; nothing else.
void ParsePlain(const char *label, const char *text, Timestampterm *rec) {
    const char *p = text;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') p++;
    const unsigned n = CountDigits(p);
    if (n == 0) Unrecognized(label, text);
    // Magnitude up to 2^63 (the most negative value).
    const uint64_t limit = uint64_t(INT64_MAX) + (negative ? 1 : 0);
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) {
        const unsigned d = unsigned(p[i] - '0');
        if (v > (limit - d) / 10) Unrecognized(label, text);
        v = v * 10 + d;
    }
    p += n;
    uint32_t usecs = 0;
    if (*p == '.') {
        p++;
        const unsigned nf = CountDigits(p);
        if (nf == 0)
            Mrtsift_Fatal("%s: %s: Expecting fractional portion of a second after '.'%s", label,
                          text, FormsHint(label).c_str());
        usecs = Microseconds(p, nf);
        p += nf;
    }
    if (*p != '\0') Unrecognized(label, text);
    const int64_t secs = negative ? int64_t(0 - v) : int64_t(v);
    rec->secs = secs;
    rec->usecs = usecs;
}

struct Opprefix {
    const char *text;
    uint32_t op;
};

// Two-character operators before their one-character prefixes.
constexpr Opprefix opPrefixes[] = {
    {"<=", TIMESTAMP_LE}, {">=", TIMESTAMP_GE}, {"<", TIMESTAMP_LT},
    {">", TIMESTAMP_GT},  {"!", TIMESTAMP_NE},  {"=", TIMESTAMP_EQ},
};

void ParseTime(const char *label, const char *text, Timestampterm *rec);

} // namespace

int MrtsiftC_ParseTimestampExpression(Mrtsiftfilter &filter) {
    const char *word = MrtsiftC_ExpectAnyToken();
    Bgpvm &vm = filter.vm;
    if (!vm.heap || vm.hMemSiz - vm.hLowMark < sizeof(Timestampterm))
        Mrtsift_Fatal("Memory allocation failed, too many timestamp operations");
    auto *rec = static_cast<Timestampterm *>(Bgp_VmPermAlloc(&vm, sizeof(Timestampterm)));
    if (!rec) Mrtsift_Fatal("Memory allocation failed, too many timestamp operations");

    rec->op = TIMESTAMP_EQ;
    const char *text = word;
    for (const auto &o : opPrefixes)
        if (std::strncmp(word, o.text, std::strlen(o.text)) == 0) {
            rec->op = o.op;
            text = word + std::strlen(o.text);
            break;
        }
    ParseTime(MrtsiftC_CurTerm(), text, rec);
    return int(MrtsiftC_AddConstant(vm, Bgp_VmPtrCell(rec),
                                    "Expression has too many timestamp operations"));
}

void MrtsiftC_ParseTime(const char *label, const char *text, int64_t *secs, uint32_t *usecs) {
    Timestampterm rec{};
    ParseTime(label, text, &rec);
    *secs = rec.secs;
    *usecs = rec.usecs;
}

namespace {

void ParseTime(const char *label, const char *text, Timestampterm *rec) {
    // The leading number decides the form.
    const bool sign = *text == '+' || *text == '-';
    const char *digits = text + sign;
    const unsigned n = CountDigits(digits);
    uint64_t lead = 0;
    for (unsigned i = 0; i < n && lead <= UINT32_MAX; i++)
        lead = lead * 10 + unsigned(digits[i] - '0');
    const char next = digits[n];

    Timeparser parser(label, text);
    if (!sign && n > 0 && lead <= UINT32_MAX && next == ':') {
        // A time of day: today, by the clock in UTC.
        const std::time_t now = std::time(nullptr);
        std::tm today;
        if (!gmtime_r(&now, &today))
            Mrtsift_Fatal("%s: gmtime() failed: Could not retrieve current date", label);
        Datetime dt{today.tm_year + 1900, today.tm_mon + 1, today.tm_mday};
        parser.time(dt);
        parser.zone(dt);
        rec->secs = ToEpoch(parser, dt);
        rec->usecs = dt.usecs;
    } else if (n > 0 && next == '-') {
        if (sign || n != 4) parser.Fail("Expecting 4-digit year number");
        Datetime dt{};
        parser.date(dt);
        parser.zone(dt);
        rec->secs = ToEpoch(parser, dt);
        rec->usecs = dt.usecs;
    } else {
        ParsePlain(label, text, rec);
    }
}

} // namespace

MrtsiftTermCode MrtsiftC_TimestampTerm(Mrtsiftfilter &filter) {
    const int k = MrtsiftC_ParseTimestampExpression(filter);
    return {{Bgp_VmInsn(BGP_VMOP_LOADK, uint8_t(k)),
             Bgp_VmInsn(BGP_VMOP_CALL, MRTSIFT_FN_TIMESTAMPCOMPARE)},
            2};
}

void MrtsiftF_TimestampCompare(Bgpvm *vm) {
    if (vm->si == 0) [[unlikely]] {
        vm->errCode = BGP_EVMUFLOW;
        return;
    }
    uint64_t &top = Bgp_VmStack(vm)[vm->si - 1];
    const auto *rec = Bgp_VmCellPtr<const Timestampterm>(top);
    if (!rec) {
        top = 0;
        return;
    }
    const auto &S = *static_cast<const Mrtsiftstate *>(vm->fnObj);
    const auto order = std::pair<int64_t, uint32_t>(S.timestamp, S.microsecs) <=>
                       std::pair<int64_t, uint32_t>(rec->secs, rec->usecs);
    bool holds = false;
    switch (rec->op) {
    case TIMESTAMP_LE:
        holds = order <= 0;
        break;
    case TIMESTAMP_LT:
        holds = order < 0;
        break;
    case TIMESTAMP_NE:
        holds = order != 0;
        break;
    case TIMESTAMP_EQ:
        holds = order == 0;
        break;
    case TIMESTAMP_GT:
        holds = order > 0;
        break;
    case TIMESTAMP_GE:
        holds = order >= 0;
        break;
    }
    top = holds;
}
