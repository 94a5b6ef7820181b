// Address text. The IPv6 writer compresses zeros as if measuring the text
// it would write: from index 0 and from every ':' it takes the run of ':'
// and '0' characters, keeps the first strictly longest run (at least 3
// characters), and writes "::" over it when it is 4 characters or more.
// Because a run in the middle includes the colons on both sides while one
// at index 0 has only the colon after each group, a single zero group is
// never compressed, and runs of equal group count can differ in length; the
// printed forms depend on exactly this measure.
//
// Groups are written without leading zeros, so a '0' can start a group
// only when the group is zero: the runs follow from the counts of zero
// groups alone. z zero groups from group 0 make a run of 2z characters
// (2z - 1 when they are all eight); from the ':' in front of group k, one
// of 2z + 1, or 2z when they reach the end. The text is then written once,
// already compressed.
#include "kelvra/base/ip.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "kelvra/base/endian.h"

namespace {

// Writes v (0-255) in decimal without leading zeros.
constexpr char *putOctet(char *p, unsigned v) {
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

// Writes v (0-0xffff) in lowercase hex without leading zeros.
char *putGroup(char *p, unsigned v) {
    static constexpr char digits[] = "0123456789abcdef";
    const unsigned n = v >= 0x1000 ? 4 : v >= 0x100 ? 3 : v >= 0x10 ? 2 : 1;
    for (unsigned i = n; i-- > 0; v >>= 4) p[i] = digits[v & 0xf];
    return p + n;
}

// Groups first to last - 1, separated by ':'.
char *putGroups(char *p, const uint16_t *g, int first, int last) {
    for (int i = first; i < last; i++) {
        if (i > first) *p++ = ':';
        p = putGroup(p, g[i]);
    }
    return p;
}

// The text of every octet followed by its '.', padded to 4 bytes, and the
// length of the digits: an address is four table copies, without a branch
// on the size of each octet.
struct Octet {
    char text[4];
    uint8_t len;
};
constexpr auto octets = [] {
    std::array<Octet, 256> t{};
    for (unsigned v = 0; v < 256; v++) {
        char *end = putOctet(t[v].text, v);
        *end = '.';
        t[v].len = uint8_t(end - t[v].text);
    }
    return t;
}();

// Each copy writes 4 bytes, the '.' included; the last one's '.' or
// padding is overwritten by the terminator, so the text still fits in
// IPV4_STRLEN bytes. The address bytes are read first: `p` may alias them.
char *putDotted(char *p, const uint8_t *b) {
    const uint8_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    std::memcpy(p, octets[b0].text, 4);
    p += octets[b0].len + 1;
    std::memcpy(p, octets[b1].text, 4);
    p += octets[b1].len + 1;
    std::memcpy(p, octets[b2].text, 4);
    p += octets[b2].len + 1;
    std::memcpy(p, octets[b3].text, 4);
    p += octets[b3].len;
    *p = '\0';
    return p;
}

bool isIpv4Text(const char *s) {
    // A '.' at index 1, 2 or 3 with no NUL before it.
    for (int i = 0; i < 4 && s[i] != '\0'; i++)
        if (i > 0 && s[i] == '.') return true;
    return false;
}

} // namespace

char *Ipv4_AdrToString(const Ipv4adr *adr, char *dest) {
    return putDotted(dest, adr->bytes);
}

char *Ipv6_AdrToString(const Ipv6adr *adr, char *dest) {
    const uint8_t *b = adr->bytes;

    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, sizeof(mapped)) == 0) {
        std::memcpy(dest, "::ffff:", 7);
        return putDotted(dest + 7, b + 12);
    }

    uint16_t g[8];
    int zeros[9]; // zero groups from each group on
    zeros[8] = 0;
    for (int i = 7; i >= 0; i--) {
        g[i] = Ld16be(b + 2 * i);
        zeros[i] = g[i] == 0 ? zeros[i + 1] + 1 : 0;
    }

    // Run starts in text order: index 0, then the ':' in front of group k.
    int bestGroup = -1, bestLen = 2;
    if (int z = zeros[0]; z != 0) {
        const int len = z == 8 ? 15 : 2 * z;
        if (len > bestLen) {
            bestGroup = 0;
            bestLen = len;
        }
    }
    for (int k = 1; k < 8; k++) {
        const int z = zeros[k];
        const int len = z == 0 ? 1 : k + z == 8 ? 2 * z : 2 * z + 1;
        if (len > bestLen) {
            bestGroup = k;
            bestLen = len;
        }
    }

    char *p = dest;
    if (bestLen < 4) {
        p = putGroups(p, g, 0, 8);
    } else {
        p = putGroups(p, g, 0, bestGroup);
        *p++ = ':';
        *p++ = ':';
        p = putGroups(p, g, bestGroup + zeros[bestGroup], 8);
    }
    *p = '\0';
    return p;
}

char *Ip_AdrToString(const Ipadr *adr, char *dest) {
    switch (adr->family) {
    case IP4:
        return Ipv4_AdrToString(&adr->v4, dest);
    case IP6:
        return Ipv6_AdrToString(&adr->v6, dest);
    default:
        return nullptr;
    }
}

int Ipv4_StringToAdr(const char *s, Ipv4adr *dest) {
    return inet_pton(AF_INET, s, dest->bytes) == 1 ? 0 : -1;
}

int Ipv6_StringToAdr(const char *s, Ipv6adr *dest) {
    return inet_pton(AF_INET6, s, dest->bytes) == 1 ? 0 : -1;
}

int Ip_StringToAdr(const char *s, Ipadr *dest) {
    if (isIpv4Text(s)) {
        if (Ipv4_StringToAdr(s, &dest->v4) != 0) return -1;
        dest->family = IP4;
    } else {
        if (Ipv6_StringToAdr(s, &dest->v6) != 0) return -1;
        dest->family = IP6;
    }
    return 0;
}
