/*
 * Decides whether output to a descriptor may carry VT100 colour sequences: TERM must equal a
 * listed name in full, suffix included, and only then is the descriptor tested with isatty().
 */
#include "kelvra/sys/con.h"

#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view vt100Terms[] = {
    "xterm",         "xterm-color",  "xterm-256color",        "screen", "screen-256color", "tmux",
    "tmux-256color", "rxvt-unicode", "rxvt-unicode-256color", "linux",  "cygwin",
};

} // namespace

bool Sys_IsVt100Console(int fd) {
    const char *term = getenv("TERM");
    if (!term) return false;
    for (std::string_view t : vt100Terms) {
        if (t == term) return isatty(fd) != 0;
    }
    return false;
}

bool Sys_IsDebuggerPresent() {
    return false;
}
