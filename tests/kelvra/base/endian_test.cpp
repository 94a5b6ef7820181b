/*
 * Checks the big-endian loads and stores against literal byte arrays, and the network-order
 * conversions against values copied raw from memory, so the same expectations hold on hosts of
 * either byte order.
 */
#include "kelvra/base/endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

// High bits set in every byte catch sign extension and shifts into the sign bit.
TEST(Endian, LoadsAndStoresAreBigEndianAtAnyAlignment) {
    const uint8_t wire[] = {0x00, 0xFE, 0xDC, 0xBA, 0x98, 0x00};
    EXPECT_EQ(Ld16be(wire + 1), 0xFEDCu);
    EXPECT_EQ(Ld32be(wire + 1), 0xFEDCBA98u);
    EXPECT_EQ(Ld16be(wire + 4), 0x9800u);

    uint8_t out[6] = {};
    St32be(out + 1, 0xFEDCBA98u);
    EXPECT_EQ(0, std::memcmp(out, wire, sizeof(out)));
    // Overwrites bytes 3 and 4 of the pattern stored before; out[2] and out[5] must keep 0xDC and
    // 0x00.
    St16be(out + 3, 0x8001);
    EXPECT_EQ(out[2], 0xDC);
    EXPECT_EQ(out[3], 0x80);
    EXPECT_EQ(out[4], 0x01);
    EXPECT_EQ(out[5], 0x00);
}

TEST(Endian, NetworkOrderValuesMatchTheWireBytes) {
    const uint8_t wire[] = {0x12, 0x34, 0x56, 0x78};
    uint32_t raw32;
    uint16_t raw16;
    std::memcpy(&raw32, wire, 4);
    std::memcpy(&raw16, wire, 2);
    EXPECT_EQ(Ntoh32(raw32), 0x12345678u);
    EXPECT_EQ(Ntoh16(raw16), 0x1234u);
    EXPECT_EQ(Hton32(0x12345678u), raw32);
    EXPECT_EQ(Hton16(0x1234), raw16);
    // Fails to compile if Ld32be stops being usable in constant expressions.
    static_assert(Ld32be(std::array<uint8_t, 4>{1, 2, 3, 4}.data()) == 0x01020304u);
}

} // namespace
