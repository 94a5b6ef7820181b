// Console properties: whether a descriptor is a terminal that understands
// VT100 colour sequences, and debugger detection.
#pragma once

// True when TERM names a known VT100-compatible terminal and `fd` is a tty.
bool Sys_IsVt100Console(int fd);
// Always false on this platform.
bool Sys_IsDebuggerPresent();
