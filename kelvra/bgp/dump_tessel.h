// The "tessel" text format: one pipe-separated line per announcement,
// withdrawal, RIB entry, state change or other message, ending with the
// peer, the time and a four-octet AS flag. Damaged data is printed as far as
// it can be read and then marked "~CORRUPTED~". The two tables differ only
// in DumpMsg, whose colour variant shows the marker in reverse video.
#pragma once

#include <cstdint>

#include "kelvra/bgp/dump.h"

extern const Bgpdumpfmt *const Bgp_TesselFmt;
extern const Bgpdumpfmt *const Bgp_TesselFmtWc;

// Name of a well-known COMMUNITY value, given as its 4 bytes lie in the
// attribute (network order), or null.
const char *CommunityName(uint32_t community);
