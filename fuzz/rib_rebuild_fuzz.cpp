// A RIB entry rebuilt into an UPDATE, which is then read through every
// accessor and printed. Input: an options byte (rebuild flags, ADD_PATH,
// family), the prefix width, a path identifier when ADD_PATH is chosen, 16
// prefix bytes, then the entry's attributes. The offsets the rebuild
// records must be the ones a fresh walk of the new message finds, and the
// message must announce the entry's prefix and nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/walk.h"
#include "kelvra/bgp/rib.h"
#include "kelvra/sys/err.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 + 16) return 0;
    uint8_t opts = data[0];
    unsigned flags = 0;
    if (opts & 0x01) flags |= BGPF_RIBV2;
    if (opts & 0x02) flags |= BGPF_STRICTMPREACH;
    if (opts & 0x04) flags |= BGPF_STRIPUNREACH;
    if (opts & 0x08) flags |= BGPF_CLEARUNREACH;
    if (opts & 0x10) flags |= BGPF_EXTMSG;
    bool addPath = opts & 0x20;
    bool ipv6 = opts & 0x40;
    bool multicast = opts & 0x80;

    Prefix pfx{};
    pfx.isAddPath = addPath;
    pfx.afi = ipv6 ? AFI_IP6 : AFI_IP;
    pfx.safi = multicast ? SAFI_MULTICAST : SAFI_UNICAST;
    pfx.width = data[1];
    const uint8_t *p = data + 2, *end = data + size;
    if (addPath) {
        if (end - p < 4 + 16) return 0;
        std::memcpy(&pfx.pathId, p, 4);
        p += 4;
    }
    std::memcpy(pfx.bytes, p, 16);
    p += 16;

    size_t attrLen = std::min<size_t>(size_t(end - p), 0xFFFF);
    std::vector<uint8_t> field(2 + attrLen);
    field[0] = uint8_t(attrLen >> 8);
    field[1] = uint8_t(attrLen);
    std::copy(p, p + attrLen, field.begin() + 2);

    Bgpmsg msg{};
    if (Bgp_RebuildMsgFromRib(&pfx, field.data(), &msg, flags) != 0) {
        if (msg.buf) __builtin_trap(); // a failed rebuild leaves nothing behind
        return 0;
    }
    size_t len = fuzzwalk::MsgSize(&msg);
    if (Bgp_CheckMsgHdr(msg.buf, len, true) != len) __builtin_trap();

    // The recorded offsets against a fresh walk of the same bytes.
    Bgpmsg fresh{};
    if (Bgp_MsgFromBuf(&fresh, msg.buf, len, msg.flags | BGPF_EXTMSG) != 0) __builtin_trap();
    for (int code = 0; code < 256; code++) {
        if (bgp_attrTabIdx[code] < 0) continue;
        const Bgpattr *a = Bgp_GetMsgAttribute(&msg, uint8_t(code));
        const Bgpattr *b = Bgp_GetMsgAttribute(&fresh, uint8_t(code));
        bool failed = Bgp_GetErrStat(nullptr) != BGP_ENOERR;
        auto at = [](const Bgpattr *attr, const uint8_t *buf) {
            return attr ? reinterpret_cast<const uint8_t *>(attr) - buf : -1;
        };
        if (!failed && at(a, msg.buf) != at(b, fresh.buf)) __builtin_trap();
    }
    Bgp_ClearMsg(&fresh);

    Prefixiter it;
    if (Bgp_StartAllMsgNlri(&it, &msg) != 0) __builtin_trap();
    int count = 0;
    while (Prefix *got = Bgp_NextMpPrefix(&it)) {
        bool same = got->afi == pfx.afi && got->width == pfx.width &&
                    std::memcmp(got->bytes, pfx.bytes, PfxLen(pfx.width)) == 0 &&
                    (!(msg.flags & BGPF_ADDPATH) || got->pathId == pfx.pathId);
        if (!same || ++count > 1) __builtin_trap();
    }
    int code = Bgp_GetErrStat(nullptr);
    if (code != BGP_EAFIUNSUP && code != BGP_ESAFIUNSUP && (code != BGP_ENOERR || count != 1))
        __builtin_trap();

    fuzzwalk::Message(&msg);
    Bgp_ClearMsg(&msg);
    return 0;
}
