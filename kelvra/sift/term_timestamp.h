// The "-timestamp" term: a comparison operator and a point in time (seconds
// since the epoch, an ISO 8601 date or date and time with an optional zone
// offset, or a time of day meaning today in UTC), compiled into a record in
// the VM's permanent region, and the native function that compares the time
// of the current message with it. The record is owned by the VM heap.
#pragma once

#include <cstdint>

// Comparisons of the message time against the term's time.
enum : uint32_t {
    TIMESTAMP_LE = 0,
    TIMESTAMP_LT = 1,
    TIMESTAMP_NE = 2,
    TIMESTAMP_EQ = 3,
    TIMESTAMP_GT = 4,
    TIMESTAMP_GE = 5,
};

struct Timestampterm {
    int64_t secs; // since 1970-01-01T00:00:00Z
    uint32_t usecs;
    uint32_t op;
};
static_assert(sizeof(Timestampterm) == 16);

// Reads the operand word of "-timestamp" from the token stream and returns
// the VM constant index of its record. Every error is fatal.
struct Mrtsiftfilter;

int MrtsiftC_ParseTimestampExpression(Mrtsiftfilter &filter);

// A point in time in any of the term's forms (without an operator), as
// seconds since the epoch and microseconds; a fault is fatal, its message
// headed by `label` (the option that gave the text).
void MrtsiftC_ParseTime(const char *label, const char *text, int64_t *secs, uint32_t *usecs);
