// The "bgpdump" text format: the one-line layout of `bgpdump -m`, one line
// per prefix, so that scripts written for it read this output unchanged.
//
//   FORMAT|TIME|B|peer|peer AS|prefix|[path id|]AS path|origin|next hop|
//       LOCAL_PREF|MED|communities|AG or NAG|aggregator|
//   FORMAT|TIME|A|...same fields as B...
//   FORMAT|TIME|W|peer|peer AS|prefix[|path id]
//   FORMAT|TIME|STATE|peer|peer AS|old state|new state
//
// Messages other than UPDATE print nothing. A route without ORIGIN shows
// INCOMPLETE and one without a next hop 255.255.255.255, as scripts for
// this layout expect. Where the data holds more than the layout can show,
// or a field is damaged, the field shows what can be read and the line
// keeps its field count.
#pragma once

#include "kelvra/bgp/dump.h"

extern const Bgpdumpfmt *const Bgp_BgpdumpFmt;
