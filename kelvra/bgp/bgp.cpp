// BGP message framing, loading and layout checks.
//
// Lengths are validated once, by the function that owns the layout, and
// every later access trusts them: the typed accessors check a loaded
// message's type and fixed fields, the FromMemory forms check a body of
// known size, and the message forms that take only a pointer derive that
// size from the (already checked) length field.
#include "kelvra/bgp/bgp.h"

#include <algorithm>
#include <cstring>

#include "kelvra/base/endian.h"
#include "kelvra/base/mem.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/err.h"

namespace {

constexpr size_t OPEN_PARMS_OFF = 28; // parameters length byte, from the message start
constexpr size_t OPEN_MINSIZ = 29;
constexpr size_t OPEN_BODY_PARMS_OFF = OPEN_PARMS_OFF - BGP_HDRSIZ;
constexpr size_t UPDATE_MINSIZ = 23;
constexpr size_t NOTIFICATION_MINSIZ = 21;

inline const uint8_t *bytesOf(const void *p) {
    return static_cast<const uint8_t *>(p);
}

inline uint16_t msgLength(const uint8_t *msg) {
    return Ld16be(msg + BGP_MARKERSIZ);
}
inline uint8_t msgType(const uint8_t *msg) {
    return msg[BGP_MARKERSIZ + 2];
}

// Body size of a complete message whose length field is trusted; a length
// below the header size (never loaded, but cheap to guard) reads as empty.
inline size_t bodySize(const uint8_t *msg) {
    size_t len = msgLength(msg);
    return len > BGP_HDRSIZ ? len - BGP_HDRSIZ : 0;
}

// Reports `code` under the caller's name and yields a null result.
inline std::nullptr_t failNull(int code, Srcpos loc = Srcpos::current()) {
    Bgp_SetErrStat(code, loc);
    return nullptr;
}

// Marker, minimum length and size limit; the length is compared with
// `nbytes` only when the whole message is meant to be present.
uint16_t checkHeader(const uint8_t *p, size_t nbytes, bool allowExtended, bool wholeMessage,
                     Srcpos loc) {
    if (nbytes < BGP_HDRSIZ) [[unlikely]] {
        Bgp_SetErrStat(BGP_ETRUNCMSG, loc);
        return 0;
    }
    if (!std::all_of(p, p + BGP_MARKERSIZ, [](uint8_t b) { return b == 0xFF; })) [[unlikely]] {
        Bgp_SetErrStat(BGP_EBADMARKER, loc);
        return 0;
    }
    uint16_t len = msgLength(p);
    if (len < BGP_HDRSIZ) [[unlikely]] {
        Bgp_SetErrStat(BGP_ETRUNCMSG, loc);
        return 0;
    }
    if (len > BGP_MAXMSGSIZ && !allowExtended) [[unlikely]] {
        Bgp_SetErrStat(BGP_EOVRSIZ, loc);
        return 0;
    }
    if (wholeMessage && len > nbytes) [[unlikely]] {
        Bgp_SetErrStat(BGP_ETRUNCMSG, loc);
        return 0;
    }
    return len;
}

// Reads exactly `n` bytes unless the stream ends or fails first; Read may
// legitimately return fewer bytes than asked. The count read, or -1.
int64_t readFully(void *streamp, const StmOps *ops, uint8_t *dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        int64_t r = ops->Read(streamp, dst + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return int64_t(got);
}

void resetAttrOffsets(Bgpmsg *msg) {
    std::ranges::fill(msg->attrOffs, BGP_ATTROFF_UNKNOWN);
}

void setPlainIpv4Run(Prefixiter *it, const uint8_t *base, size_t nbytes, bool isAddPath) {
    it->afi = AFI_IP;
    it->safi = SAFI_UNICAST;
    it->isAddPath = isAddPath;
    it->base = base;
    it->cur = base;
    it->lim = base + nbytes;
}

} // namespace

uint16_t Bgp_CheckMsgHdr(const void *data, size_t nbytes, bool allowExtended) {
    return checkHeader(bytesOf(data), nbytes, allowExtended, true, Srcpos::current());
}

int Bgp_MsgFromBuf(Bgpmsg *msg, const void *data, size_t nbytes, unsigned flags) {
    msg->flags = uint16_t(flags & BGPF_MSGMASK);
    uint16_t len = Bgp_CheckMsgHdr(data, nbytes, (flags & BGPF_EXTMSG) != 0);
    if (len == 0) return -1;

    if (flags & BGPF_UNOWNED) {
        // Used in place; the caller keeps the bytes alive.
        msg->buf = const_cast<uint8_t *>(bytesOf(data));
    } else {
        void *p = Mem_Ops(msg->memOps)->Alloc(msg->allocp, len, nullptr);
        if (!p) [[unlikely]]
            return Bgp_SetErrStat(BGP_ENOMEM);
        std::memcpy(p, data, len);
        msg->buf = static_cast<uint8_t *>(p);
    }
    resetAttrOffsets(msg);
    return Bgp_SetErrStat(BGP_ENOERR);
}

int Bgp_ReadMsg(Bgpmsg *msg, void *streamp, const StmOps *ops, unsigned flags) {
    // What is read here is always ours to release.
    msg->flags = uint16_t(flags & BGPF_MSGMASK & ~BGPF_UNOWNED);
    if (!ops || !ops->Read) [[unlikely]]
        return Bgp_SetErrStat(BGP_EIO);

    uint8_t hdr[BGP_HDRSIZ];
    int64_t n = readFully(streamp, ops, hdr, sizeof(hdr));
    if (n == 0) {
        Bgp_SetErrStat(BGP_ENOERR); // end of the stream
        return -1;
    }
    if (n != int64_t(sizeof(hdr))) [[unlikely]]
        return Bgp_SetErrStat(BGP_EIO);

    uint16_t len =
        checkHeader(hdr, sizeof(hdr), (flags & BGPF_EXTMSG) != 0, false, Srcpos::current());
    if (len == 0) return -1;

    const MemOps *mem = Mem_Ops(msg->memOps);
    auto *p = static_cast<uint8_t *>(mem->Alloc(msg->allocp, len, nullptr));
    if (!p) [[unlikely]] {
        msg->buf = nullptr;
        return Bgp_SetErrStat(BGP_ENOMEM);
    }
    std::memcpy(p, hdr, sizeof(hdr));
    size_t rest = len - sizeof(hdr);
    if (rest > 0 && readFully(streamp, ops, p + sizeof(hdr), rest) != int64_t(rest)) [[unlikely]] {
        mem->Free(msg->allocp, p);
        msg->buf = nullptr;
        return Bgp_SetErrStat(BGP_EIO);
    }
    msg->buf = p;
    resetAttrOffsets(msg);
    return Bgp_SetErrStat(BGP_ENOERR);
}

void Bgp_ClearMsg(Bgpmsg *msg) {
    if (msg->buf && !(msg->flags & BGPF_UNOWNED)) Mem_Ops(msg->memOps)->Free(msg->allocp, msg->buf);
    msg->flags = 0;
    msg->buf = nullptr;
}

uint8_t *Bgp_GetMsgOpen(Bgpmsg *msg) {
    uint8_t *m = msg->buf;
    if (msgType(m) != BGP_OPEN) [[unlikely]]
        return failNull(BGP_EBADTYPE);
    size_t len = msgLength(m);
    if (len < OPEN_MINSIZ) [[unlikely]]
        return failNull(BGP_ETRUNCMSG);
    size_t want = OPEN_MINSIZ + m[OPEN_PARMS_OFF];
    if (len < want) [[unlikely]]
        return failNull(BGP_ETRUNCMSG);
    if (len > want) [[unlikely]]
        return failNull(BGP_EBADOPENLEN);
    Bgp_SetErrStat(BGP_ENOERR);
    return m;
}

uint8_t *Bgp_GetMsgUpdate(Bgpmsg *msg) {
    uint8_t *m = msg->buf;
    if (msgType(m) != BGP_UPDATE) [[unlikely]]
        return failNull(BGP_EBADTYPE);
    if (msgLength(m) < UPDATE_MINSIZ) [[unlikely]]
        return failNull(BGP_ETRUNCMSG);
    Bgp_SetErrStat(BGP_ENOERR);
    return m;
}

uint8_t *Bgp_GetNotification(Bgpmsg *msg) {
    uint8_t *m = msg->buf;
    if (msgType(m) != BGP_NOTIFICATION) [[unlikely]]
        return failNull(BGP_EBADTYPE);
    if (msgLength(m) < NOTIFICATION_MINSIZ) [[unlikely]]
        return failNull(BGP_ETRUNCMSG);
    Bgp_SetErrStat(BGP_ENOERR);
    return m;
}

const uint8_t *Bgp_GetParmsFromMemory(const void *openBody, size_t nbytes) {
    const uint8_t *body = bytesOf(openBody);
    if (nbytes <= OPEN_BODY_PARMS_OFF) [[unlikely]]
        return failNull(BGP_ETRUNCMSG);
    size_t want = OPEN_BODY_PARMS_OFF + 1 + body[OPEN_BODY_PARMS_OFF];
    if (nbytes < want) [[unlikely]]
        return failNull(BGP_ETRUNCMSG);
    if (nbytes > want) [[unlikely]]
        return failNull(BGP_EBADOPENLEN);
    Bgp_SetErrStat(BGP_ENOERR);
    return body + OPEN_BODY_PARMS_OFF;
}

const uint8_t *Bgp_GetOpenParms(const void *openMessage) {
    const uint8_t *m = bytesOf(openMessage);
    return Bgp_GetParmsFromMemory(m + BGP_HDRSIZ, bodySize(m));
}

const uint8_t *Bgp_GetWithdrawnFromMemory(const void *updateBody, size_t nbytes) {
    const uint8_t *body = bytesOf(updateBody);
    if (nbytes < 2) [[unlikely]]
        return failNull(BGP_ETRUNCMSG);
    // The withdrawn routes and the attribute length field behind them.
    if (nbytes - 2 < size_t(Ld16be(body)) + 2) [[unlikely]]
        return failNull(BGP_ETRUNCMSG);
    Bgp_SetErrStat(BGP_ENOERR);
    return body;
}

const uint8_t *Bgp_GetUpdateWithdrawn(const void *updateMessage) {
    const uint8_t *m = bytesOf(updateMessage);
    return Bgp_GetWithdrawnFromMemory(m + BGP_HDRSIZ, bodySize(m));
}

const uint8_t *Bgp_GetAttributesFromMemory(const void *updateBody, size_t nbytes) {
    const uint8_t *body = Bgp_GetWithdrawnFromMemory(updateBody, nbytes);
    if (!body) return nullptr;
    size_t withdrawn = Ld16be(body);
    const uint8_t *attrs = body + 2 + withdrawn;
    if (withdrawn + Ld16be(attrs) + 4 > nbytes) [[unlikely]]
        return failNull(BGP_ETRUNCMSG);
    Bgp_SetErrStat(BGP_ENOERR);
    return attrs;
}

const uint8_t *Bgp_GetUpdateAttributes(const void *updateMessage) {
    const uint8_t *m = bytesOf(updateMessage);
    return Bgp_GetAttributesFromMemory(m + BGP_HDRSIZ, bodySize(m));
}

const uint8_t *Bgp_GetNlriFromMemory(const void *updateBody, size_t nbytes, size_t *nlriSize) {
    const uint8_t *attrs = Bgp_GetAttributesFromMemory(updateBody, nbytes);
    if (!attrs) return nullptr;
    const uint8_t *nlri = attrs + 2 + Ld16be(attrs);
    if (nlriSize) *nlriSize = nbytes - size_t(nlri - bytesOf(updateBody));
    return nlri;
}

const uint8_t *Bgp_GetUpdateNlri(const void *updateMessage, size_t *nlriSize) {
    const uint8_t *m = bytesOf(updateMessage);
    return Bgp_GetNlriFromMemory(m + BGP_HDRSIZ, bodySize(m), nlriSize);
}

int Bgp_StartMsgWithdrawn(Prefixiter *it, Bgpmsg *msg) {
    const uint8_t *m = Bgp_GetMsgUpdate(msg);
    if (!m) return -1;
    const uint8_t *field = Bgp_GetWithdrawnFromMemory(m + BGP_HDRSIZ, bodySize(m));
    if (!field) return -1;
    setPlainIpv4Run(it, field + 2, Ld16be(field), (msg->flags & BGPF_ADDPATH) != 0);
    return Bgp_SetErrStat(BGP_ENOERR);
}

int Bgp_StartMsgNlri(Prefixiter *it, Bgpmsg *msg) {
    const uint8_t *m = Bgp_GetMsgUpdate(msg);
    if (!m) return -1;
    size_t nbytes;
    const uint8_t *nlri = Bgp_GetNlriFromMemory(m + BGP_HDRSIZ, bodySize(m), &nbytes);
    if (!nlri) return -1;
    setPlainIpv4Run(it, nlri, nbytes, (msg->flags & BGPF_ADDPATH) != 0);
    return Bgp_SetErrStat(BGP_ENOERR);
}

namespace {

// Looks up the multiprotocol attribute to continue with; false only when
// the lookup failed (its absence is fine).
bool findNextAttr(Prefixiter *it, Bgpmsg *msg, uint8_t code) {
    const Bgpattr *attr = Bgp_GetMsgAttribute(msg, code);
    if (!attr && Bgp_GetErrStat(nullptr) != BGP_ENOERR) return false;
    it->nextAttr = attr;
    return true;
}

} // namespace

int Bgp_StartAllMsgWithdrawn(Prefixiter *it, Bgpmsg *msg) {
    if (!findNextAttr(it, msg, BGP_ATTR_MP_UNREACH_NLRI)) return -1;
    return Bgp_StartMsgWithdrawn(it, msg);
}

int Bgp_StartAllMsgNlri(Prefixiter *it, Bgpmsg *msg) {
    if (!findNextAttr(it, msg, BGP_ATTR_MP_REACH_NLRI)) return -1;
    return Bgp_StartMsgNlri(it, msg);
}

int Bgp_InitMpWithdrawn(Prefixiter *it, const void *withdrawnField, const void *mpUnreachAttr,
                        bool isAddPath) {
    const uint8_t *field = bytesOf(withdrawnField);
    setPlainIpv4Run(it, field + 2, Ld16be(field), isAddPath);
    it->nextAttr = mpUnreachAttr;
    return Bgp_SetErrStat(BGP_ENOERR);
}

int Bgp_InitMpNlri(Prefixiter *it, const void *nlri, size_t nbytes, const void *mpReachAttr,
                   bool isAddPath) {
    setPlainIpv4Run(it, bytesOf(nlri), nbytes, isAddPath);
    it->nextAttr = mpReachAttr;
    return Bgp_SetErrStat(BGP_ENOERR);
}

// --- ADD_PATH routes in a plain record ---------------------------------------------

namespace {

// A run of encoded prefixes whose widths may not pass `maxWidth`.
struct Pfxfield {
    const uint8_t *p;
    size_t n;
    unsigned maxWidth;
};

bool ReadsWhole(const Pfxfield &f, bool addPath) {
    const uint8_t *p = f.p, *const end = f.p + f.n;
    while (p != end) {
        if (addPath) {
            if (end - p < 5) return false;
            p += 4;
        }
        const unsigned width = *p++;
        if (width > f.maxWidth || size_t(end - p) < PfxLen(width)) return false;
        p += PfxLen(width);
    }
    return true;
}

} // namespace

bool Bgp_UpdateReadsAsAddPath(const uint8_t *msg) {
    if (msg[18] != BGP_UPDATE) return false;
    Bgpupdatefields u;
    if (!Bgp_LocateUpdateFields(msg, &u) || !u.attrsFit) return false;
    // The IPv4 fields, then at most one of each multiprotocol attribute of
    // a family the prefix walks know.
    Pfxfield fields[4] = {{u.withdrawn + 2, Ld16be(u.withdrawn), 32}, {u.nlri, u.nlriSize, 32}};
    size_t count = 2;
    const uint8_t *cur = u.attrs + 2, *const lim = cur + Ld16be(u.attrs);
    while (cur != lim) {
        const auto *attr = reinterpret_cast<const Bgpattr *>(cur);
        if (lim - cur < 3) return false;
        const size_t hdr = Bgp_AttrHdrSize(attr);
        if (size_t(lim - cur) < hdr || size_t(lim - cur) - hdr < Bgp_AttrLen(attr)) return false;
        cur += hdr + Bgp_AttrLen(attr);
        if (attr->code != BGP_ATTR_MP_REACH_NLRI && attr->code != BGP_ATTR_MP_UNREACH_NLRI)
            continue;
        const uint8_t *d = Bgp_AttrData(attr);
        const size_t len = Bgp_AttrLen(attr);
        if (count == 4 || len < 3) return false;
        const unsigned afi = Ld16be(d), safi = d[2];
        if ((afi != 1 && afi != 2) || (safi != SAFI_UNICAST && safi != SAFI_MULTICAST))
            return false;
        size_t at = 3;
        if (attr->code == BGP_ATTR_MP_REACH_NLRI) {
            if (len < 5 || len - 5 < d[3]) return false;
            at = 5 + size_t(d[3]); // next hops, then a reserved byte
        }
        fields[count++] = {d + at, len - at, afi == 2 ? 128u : 32u};
    }
    bool plain = true;
    for (size_t i = 0; i < count && plain; i++) plain = ReadsWhole(fields[i], false);
    if (plain) return false;
    for (size_t i = 0; i < count; i++)
        if (!ReadsWhole(fields[i], true)) return false;
    return true;
}
