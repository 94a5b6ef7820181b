/*
 * Keeps one status line on stderr current while an input is read, with all its state in the single
 * meter M. Progress_Enable decides whether anything is drawn at all. Progress_Begin then resets
 * the counts and sets progressOn, which lets the inline Progress_Record call Progress_Tick at
 * every 64th record. A tick redraws only when REFRESH has passed since the last redraw, and takes
 * the position from the callbacks of Progress_Counter or else from the descriptor's offset.
 * Progress_End stops the ticks and erases the line.
 */
#include "kelvra/io/progress.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvra/text/diag.h"

bool progressOn;
uint32_t progressCount;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto REFRESH = std::chrono::milliseconds(100);
constexpr int ERR = 2;

struct Meter {
    bool enabled; // stderr is a terminal and the meter was asked for
    bool shown;   // a line is on the screen
    // Not copied: the caller's string has to stay valid until Progress_End.
    const char *name;
    int fd;
    int64_t size;
    uint64_t (*pos)(void *);
    int64_t (*sizeOf)(void *);
    void *obj;
    uint64_t records; // of the input, up to the last tick
    Clock::time_point start, last;
} M;

void Put(const char *s, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(ERR, s, n);
        if (w <= 0) return; // a meter is not worth an error
        s += w;
        n -= size_t(w);
    }
}

void Erase() {
    if (!M.shown) return;
    Put("\r\x1b[K", 4);
    M.shown = false;
}

int Columns() {
    winsize ws{};
    if (ioctl(ERR, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::string Bytes(int64_t n) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = double(n);
    int u = 0;
    while (v >= 1024 && u < 4) v /= 1024, u++;
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof(buf), "%lld B", static_cast<long long>(n));
    else
        std::snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
    return buf;
}

// Rounds to the nearest second before splitting, so 3599.6 becomes 3600 and prints as 1:00:00, not
// 59:60.
std::string Duration(double secs) {
    auto s = static_cast<long long>(secs + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof(buf), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof(buf), "%lld:%02lld", s / 60, s % 60);
    return buf;
}

} // namespace

std::string Progress_Line(const char *name, int64_t pos, int64_t size, uint64_t records,
                          double secs, int width) {
    std::string tail;
    if (pos >= 0) {
        tail += "  " + Bytes(pos);
        if (size > 0) {
            tail += " of " + Bytes(size);
            char pct[16];
            std::snprintf(pct, sizeof(pct), "  %3d%%", int(pos >= size ? 100 : pos * 100 / size));
            tail += pct;
        }
    }
    char rate[48];
    std::snprintf(rate, sizeof(rate), "  %.0f rec/s", secs > 0 ? double(records) / secs : 0.0);
    tail += rate;
    // Assumes the average speed so far holds: 25 MiB of 100 MiB after 10 s leaves 75 * 10 / 25 =
    // 30 s, "0:30 left". The test for pos > 0 avoids dividing by zero.
    if (pos > 0 && size > 0 && secs > 0)
        tail += "  " + Duration(double(size > pos ? size - pos : 0) * secs / double(pos)) + " left";

    // The name gives way first, keeping its end (the file name).
    std::string head = name;
    // One column stays free so that the line doesn't wrap, since the carriage return could not get
    // back to a wrapped line's start. With width 80 and a 50-byte tail, room is 29: a longer name
    // becomes "..." and its last 26 bytes.
    auto room = static_cast<long>(width) - 1 - static_cast<long>(tail.size());
    if (room < 4) return tail.substr(0, size_t(width > 1 ? width - 1 : 0));
    if (static_cast<long>(head.size()) > room)
        head = "..." + head.substr(head.size() - size_t(room - 3));
    return head + tail;
}

void Progress_Enable() {
    M.enabled = isatty(ERR) == 1;
    // A diagnostic takes the line; the next tick draws the meter below it.
    if (M.enabled) com_diagHook = Erase;
}

void Progress_Begin(const char *name, int fd) {
    if (!M.enabled) return;
    M.name = name;
    M.fd = fd;
    M.size = -1;
    // Drops the previous input's callbacks, which is why Progress_Counter has to come after this
    // call.
    M.pos = nullptr;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) M.size = st.st_size;
    M.records = 0;
    // Setting last as well delays the first drawing by REFRESH, so a very short input shows no
    // line.
    M.start = M.last = Clock::now();
    progressCount = 0;
    progressOn = true;
}

void Progress_Tick() {
    // Has to match the mask 63 in Progress_Record. It is added before the time check so that
    // skipped redraws still count their records.
    M.records += 64;
    auto now = Clock::now();
    if (now - M.last < REFRESH) return;
    M.last = now;
    int64_t pos = -1;
    if (M.pos) {
        pos = int64_t(M.pos(M.obj));
        // Asked again at each redraw, as the size may become known only while reading.
        M.size = M.sizeOf(M.obj);
    } else if (M.fd >= 0) {
        off_t off = lseek(M.fd, 0, SEEK_CUR);
        if (off >= 0) pos = off;
    }
    double secs = std::chrono::duration<double>(now - M.start).count();
    std::string line =
        "\r" + Progress_Line(M.name, pos, M.size, M.records, secs, Columns()) + "\x1b[K";
    Put(line.data(), line.size());
    M.shown = true;
}

void Progress_Counter(uint64_t (*pos)(void *), int64_t (*size)(void *), void *obj) {
    M.pos = pos;
    M.sizeOf = size;
    M.obj = obj;
}

void Progress_End() {
    if (!M.enabled) return;
    progressOn = false;
    M.pos = nullptr; // the stream is closed by now
    Erase();
}

void Progress_Clear() {
    Erase();
}
