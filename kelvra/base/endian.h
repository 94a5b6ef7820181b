// Big-endian (network order) loads and stores of wire fields, and the
// conversions between host order and network order for values that are
// kept as they lie on the wire (AS numbers, community halves).
//
// Every module reads and writes multi-byte wire fields through these, so a
// field access is one line. They do no bounds checking: callers validate a
// length once and only then hand out the pointers these read through.
#pragma once

#include <bit>
#include <cstdint>

constexpr uint16_t Ld16be(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
constexpr uint32_t Ld32be(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
constexpr uint64_t Ld64be(const uint8_t *p) {
    return uint64_t(Ld32be(p)) << 32 | Ld32be(p + 4);
}

constexpr void St16be(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
constexpr void St32be(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Host order to network order and back (the same swap both ways).
constexpr uint16_t Hton16(uint16_t v) {
    return std::endian::native == std::endian::little ? __builtin_bswap16(v) : v;
}
constexpr uint32_t Hton32(uint32_t v) {
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}
constexpr uint16_t Ntoh16(uint16_t v) {
    return Hton16(v);
}
constexpr uint32_t Ntoh32(uint32_t v) {
    return Hton32(v);
}
