// Byte fixtures written field by field: MRT records, BGP messages and their
// parts. Lengths are filled in by the builder, so a fixture reads like
// annotated hex and variants (cut short, one byte too long) come from here
// instead of copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fx {

using Bytes = std::vector<uint8_t>;

// A growing byte buffer with big-endian writers and length slots that are
// patched when the enclosing part is closed.
class Writer {
public:
    Writer &u8(unsigned v);
    Writer &u16(unsigned v);
    Writer &u32(uint32_t v);
    Writer &u64(uint64_t v);
    Writer &bytes(std::initializer_list<uint8_t> b);
    Writer &bytes(const Bytes &b);
    Writer &bytes(const void *p, size_t n);
    Writer &fill(uint8_t v, size_t n);
    Writer &ipv4(std::string_view dotted); // 4 bytes from "a.b.c.d"
    Writer &ipv6(std::string_view text);   // 16 bytes via inet_pton

    // Opens a length field of `width` bytes (1, 2 or 4) whose value becomes
    // the number of bytes written after it, plus `extra`, when closed.
    Writer &begin(unsigned width, int extra = 0);
    Writer &end();

    // Prefix in wire form: width byte then the minimum number of address bytes.
    Writer &prefix4(std::string_view cidr);
    Writer &prefix6(std::string_view cidr);

    const Bytes &data() const { return buf_; }
    size_t size() const { return buf_.size(); }
    Bytes take() { return std::move(buf_); }

private:
    struct Slot {
        size_t at;
        unsigned width;
        int extra;
    };
    Bytes buf_;
    std::vector<Slot> open_;
};

// --- BGP messages -----------------------------------------------------------

enum : uint8_t { OPEN = 1, UPDATE = 2, NOTIFICATION = 3, KEEPALIVE = 4, ROUTE_REFRESH = 5 };

// Full message: 16-byte marker, total length, type, body.
Bytes bgpMessage(uint8_t type, const Bytes &body);

// UPDATE body from its three parts (withdrawn routes, attributes, NLRI are
// given already encoded; the two length fields are computed).
Bytes updateBody(const Bytes &withdrawn, const Bytes &attrs, const Bytes &nlri);

// One path attribute; the extended-length flag (0x10) in `flags` selects a
// 2-byte length field.
Bytes attribute(uint8_t flags, uint8_t code, const Bytes &value);

// --- MRT records ------------------------------------------------------------

// Common MRT header (timestamp, type, subtype, length) followed by the body.
Bytes mrtRecord(uint32_t timestamp, uint16_t type, uint16_t subtype, const Bytes &body);

// Extended-timestamp header (BGP4MP_ET): microseconds precede the body and
// are counted in the length.
Bytes mrtRecordEt(uint32_t timestamp, uint32_t micro, uint16_t type, uint16_t subtype,
                  const Bytes &body);
// The same with a length that leaves the microseconds out, as one
// collector wrote them.
Bytes mrtRecordEtUncounted(uint32_t timestamp, uint32_t micro, uint16_t type, uint16_t subtype,
                           const Bytes &body);

Bytes concat(std::initializer_list<Bytes> parts);

// Writes bytes to a file, replacing it.
void writeFile(const std::string &path, const Bytes &data);

} // namespace fx
