// The -ext-communities term: passes a message whose EXTENDED_COMMUNITY
// attribute holds any of the listed values. Items: route targets and
// route origins ("rt:ASN:N", "rt:IPv4:N", "soo:ASN:N", "soo:IPv4:N") and
// the raw form "0xTTSS:HEX" (type and subtype, then the six value bytes).
// A route target of a two-octet AS whose number fits two octets stands for
// both the two-octet and the four-octet AS encodings.
#pragma once

#include "kelvra/sift/terms.h"

MrtsiftTermCode MrtsiftC_ExtCommunitiesTerm(Mrtsiftfilter &filter);
