// Rebuilding a RIB entry (TABLE_DUMPV2 or TABLE_DUMP) into a complete,
// self-contained BGP UPDATE message that announces the entry's prefix with
// its attributes, so that everything working on UPDATE messages works on
// RIB entries unchanged. Multiprotocol attributes are rewritten on the way
// into their UPDATE form; the message owns its buffer.
#pragma once

#include <cstdint>

#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/prefix.h"

// Rebuild options, next to the BGPF_EXTMSG message flag.
enum : unsigned {
    // The entry comes from TABLE_DUMPV2: 4-byte AS numbers, a path
    // identifier when the prefix has one, abbreviated MP_REACH_NLRI.
    BGPF_RIBV2 = 0x10,
    // With BGPF_RIBV2: accept only the abbreviated MP_REACH_NLRI form.
    BGPF_STRICTMPREACH = 0x20,
    // Leave MP_UNREACH_NLRI out of the message.
    BGPF_STRIPUNREACH = 0x40,
    // Keep MP_UNREACH_NLRI with its AFI and SAFI only (ignored with
    // BGPF_STRIPUNREACH).
    BGPF_CLEARUNREACH = 0x80,
};

// Builds into the empty `msg` (through its allocator) the UPDATE for the
// prefix `pfx` with the attributes of `attrField` (2-byte length, then the
// attributes). 0, or -1 with the BGP error status set and `msg` empty. A
// list that cannot be walked to its end gives the attributes in front of
// the damage, unreported: printing the entry reports it.
int Bgp_RebuildMsgFromRib(const Prefix *pfx, const void *attrField, Bgpmsg *msg, unsigned flags);

// What a rebuilt message holds besides the plain fields.
enum : unsigned {
    BGP_RIBSHAPE_MPREACH = 0x1,   // the prefix lies in MP_REACH_NLRI, not in the NLRI field
    BGP_RIBSHAPE_MPUNREACH = 0x2, // an MP_UNREACH_NLRI is kept
};

// Checks the entry as Bgp_RebuildMsgFromRib would, with the same results
// and error status, but builds nothing and allocates nothing. `*shape`
// (when not null) gets the BGP_RIBSHAPE_* bits of the message it would build.
int Bgp_CheckRibEntry(const Prefix *pfx, const void *attrField, unsigned flags, unsigned *shape);
