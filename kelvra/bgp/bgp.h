// BGP-4 messages in memory: the Bgpmsg holder, framing and header checks,
// loading from a buffer or a stream, and checked zero-copy access to the
// fixed layouts of OPEN, UPDATE and NOTIFICATION.
//
// A Bgpmsg owns its buffer through the MemOps it was given, unless it was
// loaded with BGPF_UNOWNED, in which case it only borrows the caller's
// bytes. Every accessor returns a pointer into that buffer; nothing is
// copied once a message is loaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvra/base/endian.h"

struct MemOps;
struct StmOps;
struct Prefixiter;

// Message types; BGP_CLOSE never travels on the wire, the filter language
// uses it for a session going down. Plain constants rather than an enum, so
// that they mix with integers without conversion warnings.
inline constexpr uint8_t BGP_OPEN = 1;
inline constexpr uint8_t BGP_UPDATE = 2;
inline constexpr uint8_t BGP_NOTIFICATION = 3;
inline constexpr uint8_t BGP_KEEPALIVE = 4;
inline constexpr uint8_t BGP_ROUTE_REFRESH = 5;
inline constexpr uint8_t BGP_CLOSE = 255;

// Bgpmsg flags; only these four bits are stored in a message.
inline constexpr unsigned BGPF_UNOWNED = 0x1; // buf borrows someone else's memory
inline constexpr unsigned BGPF_AS4 = 0x2;     // four-octet AS numbers in AS_PATH, AGGREGATOR
inline constexpr unsigned BGPF_ADDPATH = 0x4; // routes carry ADD_PATH path identifiers
inline constexpr unsigned BGPF_EXTMSG = 0x8;  // messages of up to 65535 bytes are accepted
inline constexpr unsigned BGPF_MSGMASK = 0xF;

inline constexpr size_t BGP_MARKERSIZ = 16;
inline constexpr size_t BGP_HDRSIZ = 19;
inline constexpr size_t BGP_MAXMSGSIZ = 4096;
inline constexpr size_t BGP_EXTMAXMSGSIZ = 65535;

// Offsets of the cached attributes, from the first attribute byte; one slot
// per cached attribute type, in the order ORIGIN, AS_PATH, NEXT_HOP,
// ATOMIC_AGGREGATE, AGGREGATOR, COMMUNITY, MP_REACH_NLRI, MP_UNREACH_NLRI,
// EXTENDED_COMMUNITY, AS4_PATH, AS4_AGGREGATOR, LARGE_COMMUNITY.
inline constexpr size_t BGP_ATTRTAB_LEN = 12;
using Bgpattrtab = uint16_t[BGP_ATTRTAB_LEN];

inline constexpr uint16_t BGP_ATTROFF_UNKNOWN = 0xFFFF; // not looked up yet
inline constexpr uint16_t BGP_ATTROFF_ABSENT = 0xFFFE;  // known to be missing

struct Bgpmsg {
    uint8_t *buf;         // whole message in wire format, null when empty
    uint16_t flags;       // BGPF_*
    void *allocp;         // allocator state for memOps
    const MemOps *memOps; // allocator of buf, null for the standard heap
    Bgpattrtab attrOffs;  // attribute offset cache, reset by every load
};

// Framing and loading.
uint16_t Bgp_CheckMsgHdr(const void *data, size_t nbytes, bool allowExtended);
int Bgp_MsgFromBuf(Bgpmsg *msg, const void *data, size_t nbytes, unsigned flags);
int Bgp_ReadMsg(Bgpmsg *msg, void *streamp, const StmOps *ops, unsigned flags);
void Bgp_ClearMsg(Bgpmsg *msg);

// Typed access to a loaded message: the message start, or null.
uint8_t *Bgp_GetMsgOpen(Bgpmsg *msg);
uint8_t *Bgp_GetMsgUpdate(Bgpmsg *msg);
uint8_t *Bgp_GetNotification(Bgpmsg *msg);

// OPEN layout: both return the optional parameters length byte.
const uint8_t *Bgp_GetOpenParms(const void *openMessage);
const uint8_t *Bgp_GetParmsFromMemory(const void *openBody, size_t nbytes);

// UPDATE layout. The FromMemory forms take the body (after the 19-byte
// header) and its size; the others take a complete message and trust its
// length field without looking at the type.
const uint8_t *Bgp_GetWithdrawnFromMemory(const void *updateBody, size_t nbytes);
const uint8_t *Bgp_GetUpdateWithdrawn(const void *updateMessage);
const uint8_t *Bgp_GetAttributesFromMemory(const void *updateBody, size_t nbytes);
const uint8_t *Bgp_GetUpdateAttributes(const void *updateMessage);
const uint8_t *Bgp_GetNlriFromMemory(const void *updateBody, size_t nbytes, size_t *nlriSize);
const uint8_t *Bgp_GetUpdateNlri(const void *updateMessage, size_t *nlriSize);

// The fields of a complete UPDATE message, located for hot paths that must
// not report: each pointer is at the field's 2-byte length.
struct Bgpupdatefields {
    const uint8_t *withdrawn;
    const uint8_t *attrs;
    const uint8_t *nlri; // with nlriSize, only when attrsFit
    size_t nlriSize;
    bool attrsFit; // the attribute length stays within the message
};

// False where Bgp_GetMsgUpdate and Bgp_GetWithdrawnFromMemory would fail
// (type aside); `attrsFit` false where Bgp_GetAttributesFromMemory would.
inline bool Bgp_LocateUpdateFields(const uint8_t *msg, Bgpupdatefields *f) {
    const size_t len = Ld16be(msg + BGP_MARKERSIZ);
    if (len < BGP_HDRSIZ + 4) return false;
    const uint8_t *body = msg + BGP_HDRSIZ;
    const size_t nbytes = len - BGP_HDRSIZ, wlen = Ld16be(body);
    if (nbytes - 2 < wlen + 2) return false;
    f->withdrawn = body;
    f->attrs = body + 2 + wlen;
    const size_t alen = Ld16be(f->attrs);
    f->attrsFit = wlen + alen + 4 <= nbytes;
    f->nlri = f->attrs + 2 + alen;
    f->nlriSize = f->attrsFit ? nbytes - (wlen + alen + 4) : 0;
    return true;
}

// Whether a complete UPDATE message (type checked here) of a record that
// announces no ADD_PATH holds ADD_PATH routes all the same, as some
// routers write them: its withdrawn routes, NLRI and multiprotocol routes
// fail to read as plain prefixes, and every one of them reads to its last
// byte with path identifiers. Reports nothing; false for any other
// message, and for one whose layout breaks either way.
bool Bgp_UpdateReadsAsAddPath(const uint8_t *msg);

// Starting prefix walks over an UPDATE (continued with Bgp_NextPrefix or
// Bgp_NextMpPrefix). The All forms go on into the multiprotocol attribute.
int Bgp_StartMsgWithdrawn(Prefixiter *it, Bgpmsg *msg);
int Bgp_StartAllMsgWithdrawn(Prefixiter *it, Bgpmsg *msg);
int Bgp_StartMsgNlri(Prefixiter *it, Bgpmsg *msg);
int Bgp_StartAllMsgNlri(Prefixiter *it, Bgpmsg *msg);
int Bgp_InitMpWithdrawn(Prefixiter *it, const void *withdrawnField, const void *mpUnreachAttr,
                        bool isAddPath);
int Bgp_InitMpNlri(Prefixiter *it, const void *nlri, size_t nbytes, const void *mpReachAttr,
                   bool isAddPath);
