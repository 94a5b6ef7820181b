// The -origin-as term: passes a message whose effective AS path ends in a
// listed AS number (or holds one in a final AS_SET). Items: AS numbers
// and ranges "N-M", either with an optional "AS" in front ("AS64500",
// "AS64512-AS65534"); the table they make costs one search per message
// however long the list.
#pragma once

#include "kelvra/sift/terms.h"

MrtsiftTermCode MrtsiftC_OriginAsTerm(Mrtsiftfilter &filter);
