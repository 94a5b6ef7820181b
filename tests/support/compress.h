// Compressed forms of fixture bytes, made with the library's own
// compressing streams.
#pragma once

#include "fixture.h"

namespace fx {

Bytes gzip(const Bytes &data);
Bytes bzip2(const Bytes &data);
Bytes xz(const Bytes &data);
Bytes zstd(const Bytes &data);

} // namespace fx
