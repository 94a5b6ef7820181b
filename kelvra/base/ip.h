// IP address values of both families and their text forms.
// Addresses are kept in network byte order exactly as they lie in BGP and
// MRT data. The text writers fill caller buffers and return the end of what
// they wrote, so callers append without measuring; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

// Destination sizes, terminating NUL included. Give the IPv6 writer the
// full 40 bytes even when the text will be shorter.
inline constexpr size_t IPV4_STRLEN = 16;
inline constexpr size_t IPV6_STRLEN = 40;

struct Ipv4adr {
    union {
        uint8_t bytes[4];
        uint32_t u32; // network order, for whole-address compares
    };
};

struct Ipv6adr {
    union {
        uint8_t bytes[16];
        uint16_t words[8]; // network order
        uint32_t dwords[4];
    };
};

enum Ipfamily : int32_t { IP4 = 0, IP6 = 1 };

struct Ipadr {
    Ipfamily family;
    union {
        Ipv4adr v4; // first 4 bytes, when family is IP4
        Ipv6adr v6;
        uint8_t bytes[16];
    };
};

static_assert(sizeof(Ipv4adr) == 4 && sizeof(Ipv6adr) == 16 && sizeof(Ipadr) == 20);

// Each returns a pointer to the NUL it wrote.
char *Ipv4_AdrToString(const Ipv4adr *adr, char *dest);
char *Ipv6_AdrToString(const Ipv6adr *adr, char *dest);
// Null, with nothing written, when the family is neither IP4 nor IP6.
char *Ip_AdrToString(const Ipadr *adr, char *dest);

// 0 on success, -1 when the text is no address of the family.
int Ipv4_StringToAdr(const char *s, Ipv4adr *dest);
int Ipv6_StringToAdr(const char *s, Ipv6adr *dest);
// IPv4 when a '.' stands at index 1, 2 or 3, otherwise IPv6; sets `family`
// only on success.
int Ip_StringToAdr(const char *s, Ipadr *dest);
