// The progress meter of long runs: one line on standard error, only when
// that is a terminal, with the input, the bytes read of its size, the
// percentage, records per second and the time left. It is redrawn at most
// ten times a second, erased before any diagnostic and at the end, and it
// never writes to standard output.
#pragma once

#include <cstdint>
#include <string>

// Turns the meter on when descriptor 2 is a terminal; otherwise every call
// below stays a no-op.
void Progress_Enable();

// An input begins. `fd` is the descriptor the input is read from (-1 when
// there is none): its file offset tells how far reading has come, even
// under a decompressor; its size is known when it is a regular file.
void Progress_Begin(const char *name, int fd);
// For an input read from elsewhere than a descriptor (a URL), after
// Progress_Begin: how far it has come and its size (-1 when unknown).
void Progress_Counter(uint64_t (*pos)(void *obj), int64_t (*size)(void *obj), void *obj);
// The input is done; the line is erased.
void Progress_End();
// Takes the line off the screen until the next redraw: for output that goes
// to the same terminal.
void Progress_Clear();

extern bool progressOn;
extern uint32_t progressCount;
void Progress_Tick();

// One record read. Cheap enough for every record: the clock is looked at
// once every 64 calls.
inline void Progress_Record() {
    if (progressOn && (++progressCount & 63) == 0) Progress_Tick();
}

// The text of the line (without the carriage return and the erase): `size`
// is -1 when unknown, `pos` -1 when the offset cannot be read, `secs` the
// time since the input began; the line fits in `width` columns.
std::string Progress_Line(const char *name, int64_t pos, int64_t size, uint64_t records,
                          double secs, int width);
