// Archive selection. The file times of each kind are the multiples of its
// period (the archives start their days and months at 00:00 UTC, and every
// period divides a day), so the files of a window are found by arithmetic:
// the update files from the one whose interval holds FROM, the RIBs from
// the first time not before FROM, up to the last time before UNTIL. The
// names of several collectors are merged by time with a stable sort.
#include "kelvra/sift/archive.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <utility>

#include "kelvra/io/dumpinput.h"
#include "kelvra/io/urlstm.h"
#include "kelvra/sift/term_timestamp.h"
#include "kelvra/sys/fs_unix.h"
#include "kelvra/text/diag.h"

namespace {

// One kind of archive file, described by data alone, so that AddFiles needs no branch per archive.
// A name is built as directory, YYYY.MM/, folder, prefix, time, suffix. The time has no seconds,
// so a period has to be a whole number of minutes.
struct Layout {
    int64_t period;     // seconds between files
    // Ends in '/' when not empty, because the prefix is appended to it directly.
    const char *folder; // under the month's folder
    const char *prefix; // before the time
    const char *suffix; // after it
};

// Each period divides 86400 seconds, which puts files at the same times every day: 288 and 3 a day
// for the first pair, 96 and 12 for the second.
constexpr Layout RIS_UPDATES{300, "", "updates.", ".gz"};
constexpr Layout RIS_RIBS{8 * 3600, "", "bview.", ".gz"};
constexpr Layout RV_UPDATES{900, "UPDATES/", "updates.", ".bz2"};
constexpr Layout RV_RIBS{2 * 3600, "RIBS/", "rib.", ".bz2"};

// Takes "rrc" followed by at least one digit and nothing else; the size test rejects a bare "rrc",
// for which all_of would be true on an empty range.
bool IsRis(const std::string &name) {
    if (name.size() < 4 || name.compare(0, 3, "rrc") != 0) return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsRouteviews(const std::string &name) {
    if (name.compare(0, 11, "route-views") != 0) return false;
    // The name is a folder of the archive: nothing that leaves it.
    return std::all_of(name.begin(), name.end(),
                       [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                  c == '.';
                       }) &&
           name.find("..") == name.npos;
}

int64_t FloorTo(int64_t t, int64_t period) {
    int64_t q = t / period;
    // Division truncates toward zero, so a negative time between two multiples needs one step
    // down: -1 with period 300 gives q = 0, then -1, and the result is -300.
    if (t % period != 0 && t < 0) q--;
    return q * period;
}

// Appends the files of one kind whose times lie in [first, UNTIL).
void AddFiles(std::vector<Archivefile> *out, const std::string &dir, const Layout &l, int64_t first,
              const Archivequery &q, Archivekind kind) {
    // With UNTIL at 600.5 s a file at 600 still starts inside the window and is added; with UNTIL
    // at exactly 600 the last 300-second file is the one at 300.
    const bool untilHasMore = q.untilUsecs > 0; // a file at UNTIL's second is before UNTIL
    char buf[64];
    for (int64_t t = first; t < q.untilSecs || (untilHasMore && t == q.untilSecs); t += l.period) {
        const std::time_t tt = std::time_t(t);
        std::tm tm;
        // A year that does not fit in tm_year makes the conversion fail, and later times would
        // fail too.
        if (!gmtime_r(&tt, &tm)) break;
        std::snprintf(buf, sizeof(buf), "%04d.%02d/%s", tm.tm_year + 1900, tm.tm_mon + 1, l.folder);
        std::string name = dir;
        name += buf;
        name += l.prefix;
        // For t = 300 in the RIS update layout this gives 19700101.0005, and the whole name ends
        // in 1970.01/updates.19700101.0005.gz.
        std::snprintf(buf, sizeof(buf), "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min);
        name += buf;
        name += l.suffix;
        out->push_back({std::move(name), t, kind});
    }
}

// Callers add their own '/', so trailing ones are dropped to avoid doubling it. The base "/"
// becomes empty and turns into the root again when joined.
std::string Trimmed(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The format attribute lets the compiler check the arguments against the format, with fmt as
// parameter 1 and the values from parameter 2.
[[gnu::format(printf, 1, 2)]] void Complain(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Com_VDiag(nullptr, "", fmt, ap);
    va_end(ap);
}

// A whole number of at most `max`, or false.
bool Number(const char *text, uint64_t max, uint64_t *v) {
    if (!*text) return false;
    uint64_t n = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        const unsigned d = unsigned(*p - '0');
        // Tests before multiplying, so n * 10 + d can neither pass max nor wrap. With max 100,
        // "100" reaches n = 10, d = 0 and 10 > 10 is false; for "101" the limit is 99 / 10 = 9 and
        // it is refused.
        if (n > (max - d) / 10) return false;
        n = n * 10 + d;
    }
    *v = n;
    return true;
}

bool SetBase(Archivequery &q, const char *text) {
    const char *eq = std::strchr(text, '=');
    // Splits at the first '=', so the URL may contain more of them. An empty URL is refused like
    // an unknown archive name.
    if (eq && eq[1]) {
        const std::string which(text, size_t(eq - text));
        if (which == "ris") return q.risBase = eq + 1, true;
        if (which == "routeviews") return q.routeviewsBase = eq + 1, true;
    }
    Complain("Option --archive-url takes ris=URL or routeviews=URL: %s", text);
    return false;
}

} // namespace

// Collects files collector by collector and sorts once at the end. When it fails, `out` may
// already hold the files of earlier collectors, so callers use it only after true.
bool Archive_Select(const Archivequery &q, std::vector<Archivefile> *out, std::string *why) {
    out->clear();
    const int64_t updatesFirst = q.fromSecs; // floored per layout below
    for (const std::string &c : q.collectors) {
        const Layout *updates, *ribs;
        std::string dir;
        if (IsRis(c)) {
            updates = &RIS_UPDATES;
            ribs = &RIS_RIBS;
            dir = Trimmed(q.risBase) + "/" + c + "/";
        } else if (IsRouteviews(c)) {
            updates = &RV_UPDATES;
            ribs = &RV_RIBS;
            dir =
                Trimmed(q.routeviewsBase) + "/" + (c == "route-views2" ? "" : c + "/") + "bgpdata/";
        } else {
            *why = "Unknown collector: " + c + " (RIPE RIS rrcNN or RouteViews route-views...)";
            return false;
        }
        if (q.ribs) {
            // The first snapshot at or after FROM.
            int64_t t = FloorTo(q.fromSecs, ribs->period);
            // A snapshot just before FROM is outside the window, so the floored time moves up one
            // period. With 8-hour files, FROM at 08:00:00 exactly keeps 08:00, while one
            // microsecond later gives 16:00.
            if (t < q.fromSecs || (t == q.fromSecs && q.fromUsecs > 0)) t += ribs->period;
            AddFiles(out, dir, *ribs, t, q, Archivekind::RIB);
        }
        if (q.updates)
            AddFiles(out, dir, *updates, FloorTo(updatesFirst, updates->period), q,
                     Archivekind::UPDATES);
    }
    // Files equal in both time and kind compare as equivalent, and the stable sort leaves them in
    // the order of the collectors.
    std::stable_sort(out->begin(), out->end(), [](const Archivefile &a, const Archivefile &b) {
        if (a.time != b.time) return a.time < b.time;
        return a.kind == Archivekind::RIB && b.kind != Archivekind::RIB;
    });
    return true;
}

Archiveaction Archive_Inputs(const Optflag *opts, int argc, char **argv, int nnames,
                             char **operands, Archiveinputs *out) {
    // Starts from the settings in force, so an option that was not given keeps its present value.
    Urlopts u = Urlstm_Options();
    uint64_t v;
    // The upper limits also keep the later casts to long and int within range.
    const struct {
        int opt;
        uint64_t max;
        const char *what;
    } numbers[] = {
        {ARCHIVE_OPT_CONNECT, 86400, "--connect-timeout takes seconds from 1 to 86400"},
        {ARCHIVE_OPT_STALL, 86400, "--stall-timeout takes seconds from 1 to 86400"},
        {ARCHIVE_OPT_RETRIES, 100, "--retries takes a number from 0 to 100"},
        {ARCHIVE_OPT_MAXDOWNLOAD, UINT64_MAX, "--max-download takes a number of bytes"},
    };
    for (const auto &n : numbers) {
        if (!opts[n.opt].flagged) continue;
        // Zero is meaningful only for the retries, where it means no resumption; the other
        // settings must be at least 1.
        if (!Number(opts[n.opt].value, n.max, &v) || (v == 0 && n.opt != ARCHIVE_OPT_RETRIES)) {
            Complain("Option %s: %s", n.what, opts[n.opt].value);
            return Archiveaction::FAILED;
        }
        if (n.opt == ARCHIVE_OPT_CONNECT) u.connectTimeout = long(v);
        if (n.opt == ARCHIVE_OPT_STALL) u.stallTimeout = long(v);
        if (n.opt == ARCHIVE_OPT_RETRIES) u.retries = int(v);
        if (n.opt == ARCHIVE_OPT_MAXDOWNLOAD) u.maxBytes = v;
    }
    if (opts[ARCHIVE_OPT_CACERT].flagged) u.cacert = opts[ARCHIVE_OPT_CACERT].value;
    if (opts[ARCHIVE_OPT_CACHE].flagged) {
        const char *dir = opts[ARCHIVE_OPT_CACHE].value;
        struct stat st;
        if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            Complain("Cache folder \"%s\" is not a folder", dir);
            return Archiveaction::FAILED;
        }
        u.cacheDir = dir;
    }
    // Reached only when every transfer setting has passed its check, so a bad one leaves the
    // earlier settings untouched.
    Urlstm_SetOptions(u);

    for (int i = 0; i < nnames; i++) out->names.push_back(operands[i]);

    const bool selecting = opts[ARCHIVE_OPT_COLLECTOR].flagged;
    const bool windowed = opts[ARCHIVE_OPT_FROM].flagged || opts[ARCHIVE_OPT_UNTIL].flagged;
    // Either end of the window, or a collector, makes both ends required.
    if ((selecting || windowed) &&
        (!opts[ARCHIVE_OPT_FROM].flagged || !opts[ARCHIVE_OPT_UNTIL].flagged)) {
        Complain(selecting ? "Option --collector needs --from and --until"
                           : "Options --from and --until go together");
        return Archiveaction::FAILED;
    }
    Archivequery q;
    if (windowed) {
        MrtsiftC_ParseTime("--from", opts[ARCHIVE_OPT_FROM].value, &q.fromSecs, &q.fromUsecs);
        MrtsiftC_ParseTime("--until", opts[ARCHIVE_OPT_UNTIL].value, &q.untilSecs, &q.untilUsecs);
        // Pairs compare seconds first and microseconds on a tie: from (100, 5) to (100, 6) is
        // accepted, to (100, 5) is empty.
        if (std::pair(q.untilSecs, q.untilUsecs) <= std::pair(q.fromSecs, q.fromUsecs)) {
            Complain("The window is empty: --until %s is not after --from %s",
                     opts[ARCHIVE_OPT_UNTIL].value, opts[ARCHIVE_OPT_FROM].value);
            return Archiveaction::FAILED;
        }
    }
    const Dumpwindow window{q.fromSecs, q.fromUsecs, q.untilSecs, q.untilUsecs};
    if (!selecting) {
        for (int o : {ARCHIVE_OPT_RIBS, ARCHIVE_OPT_UPDATES, ARCHIVE_OPT_LIST, ARCHIVE_OPT_URL})
            if (opts[o].flagged) {
                Complain("Option --%s needs --collector", opts[o].longName);
                return Archiveaction::FAILED;
            }
        if (out->names.empty()) {
            // The names are mutable char pointers, so "-" needs storage of its own, which `store`
            // provides for as long as `out` lives.
            out->store.push_back("-");
            out->names.push_back(out->store.back().data());
        }
        // A window alone limits every input named, as it does update files.
        if (windowed)
            for (const char *name : out->names) Dumpinput_SetWindow(name, window);
        return Archiveaction::READ;
    }
    // An empty variable counts as unset. This runs before the options are scanned, so that
    // --archive-url overrides it.
    if (const char *env = std::getenv(ARCHIVE_RIS_ENV); env && *env) q.risBase = env;
    if (const char *env = std::getenv(ARCHIVE_ROUTEVIEWS_ENV); env && *env) q.routeviewsBase = env;
    // Every occurrence counts, up to the first operand.
    for (int i = 1; i < argc && argv + i < operands; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "--") == 0) break;
        if (std::strncmp(a, "--archive-url=", 14) == 0 && !SetBase(q, a + 14))
            return Archiveaction::FAILED;
        // The separate form takes the next argument as its value, and ++i keeps that value from
        // being examined as an option.
        if (std::strcmp(a, "--archive-url") == 0 && i + 1 < argc && !SetBase(q, argv[++i]))
            return Archiveaction::FAILED;
    }
    for (const char *p = opts[ARCHIVE_OPT_COLLECTOR].value;;) {
        const char *comma = std::strchr(p, ',');
        const std::string name = comma ? std::string(p, size_t(comma - p)) : std::string(p);
        // Empty pieces are skipped, so "rrc00,,rrc01," names two collectors and "," alone names
        // none.
        if (!name.empty()) q.collectors.push_back(name);
        if (!comma) break;
        p = comma + 1;
    }
    if (q.collectors.empty()) {
        Complain("Option --collector names no collector");
        return Archiveaction::FAILED;
    }
    if (opts[ARCHIVE_OPT_RIBS].flagged && opts[ARCHIVE_OPT_UPDATES].flagged) {
        Complain("Options --ribs and --updates exclude each other");
        return Archiveaction::FAILED;
    }
    // With neither option both kinds are read. Each option switches the other kind off, which is
    // why giving both was refused above: nothing would be left.
    q.ribs = !opts[ARCHIVE_OPT_UPDATES].flagged;
    q.updates = !opts[ARCHIVE_OPT_RIBS].flagged;

    std::vector<Archivefile> files;
    std::string why;
    if (!Archive_Select(q, &files, &why)) {
        Complain("%s", why.c_str());
        return Archiveaction::FAILED;
    }
    if (opts[ARCHIVE_OPT_LIST].flagged) {
        std::string text;
        text.reserve(files.size() * 64);
        for (const Archivefile &f : files) text.append(f.name).push_back('\n');
        // A write may take only part of the text, so the loop goes on from what was accepted. An
        // empty selection prints nothing and still counts as listed.
        for (size_t done = 0; done < text.size();) {
            const int64_t n = Sys_Fwrite(1, text.data() + done, text.size() - done);
            if (n <= 0) return Archiveaction::FAILED;
            done += size_t(n);
        }
        return Archiveaction::LISTED;
    }
    // The names stay where they are: `store` is filled before pointers are taken.
    const size_t base = out->store.size();
    out->store.reserve(base + files.size());
    for (Archivefile &f : files) {
        // Has to come before the move below, which leaves f.name without its text. RIB files get
        // no window, since their time alone selected them.
        if (f.kind == Archivekind::UPDATES) Dumpinput_SetWindow(f.name.c_str(), window);
        out->store.push_back(std::move(f.name));
    }
    // Starts at `base` to take only the strings added here, so the archive files follow the
    // operands. The pointers refer into `store`, which must not grow or be changed while they are
    // in use.
    for (size_t i = base; i < out->store.size(); i++) out->names.push_back(out->store[i].data());
    return Archiveaction::READ;
}
