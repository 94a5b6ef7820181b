// Compressed forms of fixture bytes, made with the library's own
// compressing streams or with a tool of the system.
#pragma once

#include <string>

#include "fixture.h"

namespace fx {

Bytes gzip(const Bytes &data);
Bytes bzip2(const Bytes &data);
Bytes xz(const Bytes &data);
Bytes zstd(const Bytes &data);

// What `cmd` writes with `data` on its standard input (a compressor of
// the system, say "lbzip2 -c"), or nothing when it fails or is missing.
Bytes viaTool(const std::string &cmd, const Bytes &data);

} // namespace fx
