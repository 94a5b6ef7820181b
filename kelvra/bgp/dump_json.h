// The "json" format: JSON Lines, one object per line of the default
// format (a message, a RIB entry, a state change), every attribute of a
// route shown. "time" is always the record's; a RIB entry adds its own
// "originated_time". The keys are listed in the README. Whatever the input bytes, every line
// is valid UTF-8 JSON: text from the data is escaped, and a damaged message
// becomes an object with "corrupted": true holding what could be read.
#pragma once

#include "kelvra/bgp/dump.h"

extern const Bgpdumpfmt *const Bgp_JsonFmt;
