// Walks over the optional parameters of an OPEN message and over the
// capabilities of all its Capabilities parameters. The iterators point into
// the message and own nothing; every step checks that the item it returns
// fits, so the accessors below may read the item without further checks.
#pragma once

#include <cstddef>
#include <cstdint>

struct Bgpmsg;

// Parameter type whose value is a list of capabilities.
inline constexpr uint8_t BGP_PARM_CAPABILITY = 2;

struct Bgpparmiter {
    const uint8_t *base; // first parameter
    const uint8_t *lim;  // one past the last parameter byte
    const uint8_t *cur;  // next parameter
};

struct Bgpcapiter {
    const uint8_t *base; // parameters, as in Bgpparmiter
    const uint8_t *lim;
    const uint8_t *cur;
    const uint8_t *capBase; // capabilities of the current Capabilities parameter
    const uint8_t *capLim;
    const uint8_t *capCur;
};

int Bgp_StartMsgParms(Bgpparmiter *it, Bgpmsg *msg);
void Bgp_StartParms(Bgpparmiter *it, const void *parmsField);
const uint8_t *Bgp_NextParm(Bgpparmiter *it);

int Bgp_StartMsgCaps(Bgpcapiter *it, Bgpmsg *msg);
void Bgp_StartCaps(Bgpcapiter *it, const void *parmsField);
const uint8_t *Bgp_NextCap(Bgpcapiter *it);

// Fields of a parameter or capability returned by the walks above (both
// are a type or code byte, a length byte and the value).
inline uint8_t Bgp_ParmType(const uint8_t *parm) {
    return parm[0];
}
inline uint8_t Bgp_ParmLength(const uint8_t *parm) {
    return parm[1];
}
inline const uint8_t *Bgp_ParmValue(const uint8_t *parm) {
    return parm + 2;
}

inline uint8_t Bgp_CapCode(const uint8_t *cap) {
    return cap[0];
}
inline uint8_t Bgp_CapLength(const uint8_t *cap) {
    return cap[1];
}
inline const uint8_t *Bgp_CapValue(const uint8_t *cap) {
    return cap + 2;
}
