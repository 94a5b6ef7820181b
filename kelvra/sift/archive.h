// The inputs of a run: the names given, and the files of the public
// collector archives chosen by collector and time window, with the
// settings of URL transfers. Both programs put ARCHIVE_OPTFLAGS in their
// option table and hand the parsed entries to Archive_Inputs.
//
// Archive layouts (BASE is the archive's base URL or folder):
//   RIPE RIS    BASE/rrcNN/YYYY.MM/updates.YYYYMMDD.HHMM.gz   every 5 minutes
//               BASE/rrcNN/YYYY.MM/bview.YYYYMMDD.HHMM.gz     every 8 hours
//   RouteViews  BASE/bgpdata/YYYY.MM/UPDATES/updates.YYYYMMDD.HHMM.bz2   every 15 minutes
//               BASE/bgpdata/YYYY.MM/RIBS/rib.YYYYMMDD.HHMM.bz2         every 2 hours
//               (route-views2; the other collectors under BASE/NAME/bgpdata/)
// An update file named T holds the messages of [T, T + period); a RIB is
// a snapshot taken at T.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvra/text/cmdline.h"

// The entries, in this order, at some place of a program's option table.
#define ARCHIVE_OPTFLAGS                                                                           \
    {'-',     "collector",                                                                         \
     "NAMES", "Read the archive files of these collectors (rrc00,route-views2)",                   \
     ARG_REQ, 0,                                                                                   \
     nullptr},                                                                                     \
        {'-',     "from", "TIME", "Start of the time window (any -timestamp form)",                \
         ARG_REQ, 0,      nullptr},                                                                \
        {'-', "until", "TIME", "End of the time window (excluded)", ARG_REQ, 0, nullptr},          \
        {'-', "ribs", nullptr, "Only the RIB snapshots of the window", ARG_NONE, 0, nullptr},      \
        {'-', "updates", nullptr, "Only the update files of the window", ARG_NONE, 0, nullptr},    \
        {'-',      "list", nullptr, "Print the chosen files' URLs instead of reading them",        \
         ARG_NONE, 0,      nullptr},                                                               \
        {'-',        "archive-url",                                                                \
         "NAME=URL", "Base URL (or folder) of the ris or routeviews archive",                      \
         ARG_REQ,    0,                                                                            \
         nullptr},                                                                                 \
        {'-', "cache", "DIR", "Keep downloaded files in DIR and reuse them", ARG_REQ, 0, nullptr}, \
        {'-', "cacert", "FILE", "Also trust the CA certificates in FILE", ARG_REQ, 0, nullptr},    \
        {'-',     "connect-timeout",                                                               \
         "SECS",  "Give up connecting after SECS (default 30)",                                    \
         ARG_REQ, 0,                                                                               \
         nullptr},                                                                                 \
        {'-',     "stall-timeout",                                                                 \
         "SECS",  "A transfer without a byte for SECS is broken (default 60)",                     \
         ARG_REQ, 0,                                                                               \
         nullptr},                                                                                 \
        {'-',     "retries", "N",    "Resume a broken transfer up to N times (default 5)",         \
         ARG_REQ, 0,         nullptr},                                                             \
    {                                                                                              \
        '-', "max-download", "BYTES", "Refuse a body longer than BYTES (default 64 GiB)", ARG_REQ, \
            0, nullptr                                                                             \
    }

enum : int {
    ARCHIVE_OPT_COLLECTOR,
    ARCHIVE_OPT_FROM,
    ARCHIVE_OPT_UNTIL,
    ARCHIVE_OPT_RIBS,
    ARCHIVE_OPT_UPDATES,
    ARCHIVE_OPT_LIST,
    ARCHIVE_OPT_URL,
    ARCHIVE_OPT_CACHE,
    ARCHIVE_OPT_CACERT,
    ARCHIVE_OPT_CONNECT,
    ARCHIVE_OPT_STALL,
    ARCHIVE_OPT_RETRIES,
    ARCHIVE_OPT_MAXDOWNLOAD,
    ARCHIVE_NOPTS
};

// Environment variables that set the base URLs (the option wins).
constexpr const char *ARCHIVE_RIS_ENV = "MRTSIFT_RIS_URL";
constexpr const char *ARCHIVE_ROUTEVIEWS_ENV = "MRTSIFT_ROUTEVIEWS_URL";
constexpr const char *ARCHIVE_RIS_URL = "https://data.ris.ripe.net";
constexpr const char *ARCHIVE_ROUTEVIEWS_URL = "https://archive.routeviews.org";

enum class Archivekind : uint8_t { RIB, UPDATES };

struct Archivefile {
    std::string name; // URL or path
    int64_t time;     // the time in its name
    Archivekind kind;
};

struct Archivequery {
    std::vector<std::string> collectors;
    int64_t fromSecs = 0, untilSecs = 0;
    uint32_t fromUsecs = 0, untilUsecs = 0;
    bool ribs = true, updates = true;
    std::string risBase = ARCHIVE_RIS_URL;
    std::string routeviewsBase = ARCHIVE_ROUTEVIEWS_URL;
};

// The files of the window, in time order (a RIB before the updates of its
// time, collectors in the order given); false with the reason for a
// collector that belongs to neither archive.
bool Archive_Select(const Archivequery &q, std::vector<Archivefile> *out, std::string *why);

// What a program does after Archive_Inputs.
enum class Archiveaction { READ, LISTED, FAILED };

struct Archiveinputs {
    std::vector<std::string> store;
    std::vector<char *> names; // what to read, in order ("-" when nothing was named)
};

// Applies the transfer settings, expands the selection after the `nnames`
// operands and, for update files, limits their records to the window
// (without --collector, --from and --until limit every input named). With
// --list the selection is printed on standard output (LISTED). A bad
// setting is reported on standard error (FAILED). `argv` is searched for
// every --archive-url before `operands` (argv + the index of the first
// operand), since it may be given once per archive.
Archiveaction Archive_Inputs(const Optflag *opts, int argc, char **argv, int nnames,
                             char **operands, Archiveinputs *out);
