// One BGP message, read through every accessor and printed. The first byte
// chooses the message flags (AS4, ADD_PATH, extended size); the second is
// the message type and the rest its body, behind a header made here so
// that the engine spends no effort on marker and length. The message is
// copied to a buffer of exactly its size, so that any read past its end
// is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    unsigned flags = data[0] & (BGPF_AS4 | BGPF_ADDPATH | BGPF_EXTMSG);
    size_t body = size - 2;
    size_t limit = (flags & BGPF_EXTMSG) ? BGP_EXTMAXMSGSIZ : BGP_MAXMSGSIZ;
    if (BGP_HDRSIZ + body > limit) body = limit - BGP_HDRSIZ;
    size_t len = BGP_HDRSIZ + body;

    std::vector<uint8_t> wire(len, 0xFF);
    wire[16] = uint8_t(len >> 8);
    wire[17] = uint8_t(len);
    wire[18] = data[1];
    std::copy(data + 2, data + 2 + body, wire.begin() + BGP_HDRSIZ);

    Bgpmsg msg{};
    if (Bgp_MsgFromBuf(&msg, wire.data(), wire.size(), flags) != 0) __builtin_trap();
    fuzzwalk::Message(&msg);
    Bgp_ClearMsg(&msg);
    return 0;
}
