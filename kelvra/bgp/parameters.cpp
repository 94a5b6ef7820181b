// OPEN optional parameters and capabilities, walked in place.
//
// Both walks check each item against the end of its container before
// returning it: a parameter against the parameters field, a capability
// against its own Capabilities parameter. A failed step leaves the
// iterator where it was, so the fault repeats instead of turning into an
// end of walk.
#include "kelvra/bgp/parameters.h"

#include "kelvra/bgp/bgp.h"
#include "kelvra/sys/err.h"

namespace {

constexpr size_t OPEN_PARMS_OFF = 28;
constexpr size_t ITEM_HDRSIZ = 2; // type or code, then length

// Whether a type-length-value item at `p` fits before `lim`.
inline bool itemFits(const uint8_t *p, const uint8_t *lim) {
    size_t avail = size_t(lim - p);
    return avail >= ITEM_HDRSIZ && avail >= ITEM_HDRSIZ + p[1];
}

inline const uint8_t *itemEnd(const uint8_t *p) {
    return p + ITEM_HDRSIZ + p[1];
}

} // namespace

void Bgp_StartParms(Bgpparmiter *it, const void *parmsField) {
    const auto *field = static_cast<const uint8_t *>(parmsField);
    it->base = field + 1;
    it->cur = it->base;
    it->lim = it->base + field[0];
}

int Bgp_StartMsgParms(Bgpparmiter *it, Bgpmsg *msg) {
    const uint8_t *m = Bgp_GetMsgOpen(msg);
    if (!m) return -1;
    Bgp_StartParms(it, m + OPEN_PARMS_OFF);
    return 0;
}

const uint8_t *Bgp_NextParm(Bgpparmiter *it) {
    const uint8_t *p = it->cur;
    if (p >= it->lim) {
        Bgp_SetErrStat(BGP_ENOERR);
        return nullptr;
    }
    if (!itemFits(p, it->lim)) [[unlikely]] {
        Bgp_SetErrStat(BGP_ETRUNCMSG);
        return nullptr;
    }
    it->cur = itemEnd(p);
    Bgp_SetErrStat(BGP_ENOERR);
    return p;
}

void Bgp_StartCaps(Bgpcapiter *it, const void *parmsField) {
    Bgpparmiter parms;
    Bgp_StartParms(&parms, parmsField);
    it->base = parms.base;
    it->lim = parms.lim;
    it->cur = parms.cur;
    it->capBase = it->capLim = it->capCur = it->base;
}

int Bgp_StartMsgCaps(Bgpcapiter *it, Bgpmsg *msg) {
    const uint8_t *m = Bgp_GetMsgOpen(msg);
    if (!m) return -1;
    Bgp_StartCaps(it, m + OPEN_PARMS_OFF);
    return 0;
}

const uint8_t *Bgp_NextCap(Bgpcapiter *it) {
    while (it->capCur >= it->capLim) {
        // The parameter step reports its own faults (and the end).
        Bgpparmiter parms{it->base, it->lim, it->cur};
        const uint8_t *parm = Bgp_NextParm(&parms);
        if (!parm) return nullptr;
        it->cur = parms.cur;
        if (Bgp_ParmType(parm) == BGP_PARM_CAPABILITY) {
            it->capBase = it->capCur = Bgp_ParmValue(parm);
            it->capLim = itemEnd(parm);
        }
    }
    const uint8_t *cap = it->capCur;
    if (!itemFits(cap, it->capLim)) [[unlikely]] {
        Bgp_SetErrStat(BGP_ETRUNCMSG);
        return nullptr;
    }
    it->capCur = itemEnd(cap);
    Bgp_SetErrStat(BGP_ENOERR);
    return cap;
}
