// Address text. The IPv6 writer compresses zeros on the text it has already
// written, not on the groups: from index 0 and from every ':' it measures the
// run of ':' and '0' characters, keeps the first strictly longest run (at
// least 3 characters), and writes "::" over it when it is 4 characters or
// more. Because a run in the middle includes the colons on both sides while
// one at index 0 has only the colon after each group, a single zero group is
// never compressed, and runs of equal group count can differ in length; the
// printed forms depend on exactly this measure.
#include "kelvra/ip.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "kelvra/endian.h"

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
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 0xf;
        if (d != 0 || started || shift == 0) {
            *p++ = digits[d];
            started = true;
        }
    }
    return p;
}

// The text of every octet, padded to 4 bytes, and its length: an address
// is four table copies, without a branch on the size of each octet.
struct Octet {
    char text[4];
    uint8_t len;
};
constexpr auto octets = [] {
    std::array<Octet, 256> t{};
    for (unsigned v = 0; v < 256; v++) t[v].len = uint8_t(putOctet(t[v].text, v) - t[v].text);
    return t;
}();

// Each copy may write one byte past the octet's text; the next '.' or the
// terminator lands there, so the text still fits in IPV4_STRLEN bytes.
char *putDotted(char *p, const uint8_t *b) {
    for (int i = 0; i < 4; i++) {
        if (i > 0) *p++ = '.';
        std::memcpy(p, octets[b[i]].text, 4);
        p += octets[b[i]].len;
    }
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

    char *p = dest;
    for (int i = 0; i < 8; i++) {
        if (i > 0) *p++ = ':';
        p = putGroup(p, Ld16be(b + 2 * i));
    }
    *p = '\0';
    const size_t len = size_t(p - dest);

    size_t bestPos = 0, bestLen = 2;
    for (size_t i = 0; i < len; i++) {
        if (i != 0 && dest[i] != ':') continue;
        size_t n = 0;
        while (dest[i + n] == ':' || dest[i + n] == '0') n++;
        if (n > bestLen) {
            bestPos = i;
            bestLen = n;
        }
    }
    if (bestLen < 4) return p;

    dest[bestPos] = ':';
    dest[bestPos + 1] = ':';
    // Move the tail, NUL included, up behind the "::".
    std::memmove(dest + bestPos + 2, dest + bestPos + bestLen, len - bestPos - bestLen + 1);
    return dest + len - bestLen + 2;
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
