// The -nexthop term: passes a message with a next hop (NEXT_HOP, or any
// address of the MP_REACH_NLRI next-hop field) that equals a listed
// address or lies in a listed prefix, IPv4 or IPv6.
#pragma once

#include "kelvra/sift/terms.h"

MrtsiftTermCode MrtsiftC_NextHopTerm(Mrtsiftfilter &filter);
