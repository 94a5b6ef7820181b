/*
 * Builds the bytes of BGP and MRT fixtures. Writer appends fields to one buffer and returns
 * itself, so calls chain; the free functions each fill a local Writer and take its buffer. Lengths
 * come either from the size of a part already encoded or from begin() and end(), which must pair
 * up. Bad addresses and prefixes throw instead of yielding odd bytes.
 */
#include "fixture.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace fx {

Writer &Writer::u8(unsigned v) {
    buf_.push_back(uint8_t(v));
    return *this;
}
// Wider integers are split high half first down to u8, which keeps the low 8 bits: 0x1234 gives
// 0x12, then 0x34.
Writer &Writer::u16(unsigned v) {
    return u8(v >> 8).u8(v);
}
Writer &Writer::u32(uint32_t v) {
    return u16(v >> 16).u16(v & 0xffff);
}
Writer &Writer::u64(uint64_t v) {
    return u32(uint32_t(v >> 32)).u32(uint32_t(v));
}
Writer &Writer::bytes(std::initializer_list<uint8_t> b) {
    buf_.insert(buf_.end(), b);
    return *this;
}
Writer &Writer::bytes(const Bytes &b) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
}
Writer &Writer::bytes(const void *p, size_t n) {
    auto *c = static_cast<const uint8_t *>(p);
    buf_.insert(buf_.end(), c, c + n);
    return *this;
}
Writer &Writer::fill(uint8_t v, size_t n) {
    buf_.insert(buf_.end(), n, v);
    return *this;
}

Writer &Writer::ipv4(std::string_view dotted) {
    uint8_t a[4];
    if (inet_pton(AF_INET, std::string(dotted).c_str(), a) != 1)
        throw std::invalid_argument("bad IPv4 fixture address");
    return bytes(a, 4);
}

Writer &Writer::ipv6(std::string_view text) {
    uint8_t a[16];
    if (inet_pton(AF_INET6, std::string(text).c_str(), a) != 1)
        throw std::invalid_argument("bad IPv6 fixture address");
    return bytes(a, 16);
}

// The slot is kept as an offset, not a pointer, because the buffer may move as it grows. Its bytes
// stay zero until end() patches them.
Writer &Writer::begin(unsigned width, int extra) {
    open_.push_back({buf_.size(), width, extra});
    return fill(0, width);
}

// Closes the slot opened last, so nested parts must end innermost first.
Writer &Writer::end() {
    if (open_.empty()) throw std::logic_error("end() without begin()");
    Slot s = open_.back();
    open_.pop_back();
    // The field itself is not counted: with width 2 at offset 0 and three bytes after it, 5 - 0 -
    // 2 gives 3, written as 00 03. A negative extra also works, as the unsigned sum wraps back.
    uint64_t n = buf_.size() - s.at - s.width + s.extra;
    for (unsigned i = 0; i < s.width; i++) buf_[s.at + i] = uint8_t(n >> (8 * (s.width - 1 - i)));
    return *this;
}

// alen is the address size in bytes and caps the width at 32 or 128 bits.
static Writer &prefixBytes(Writer &w, std::string_view cidr, int family, size_t alen) {
    auto slash = cidr.find('/');
    if (slash == std::string_view::npos) throw std::invalid_argument("prefix needs /width");
    std::string addr(cidr.substr(0, slash));
    unsigned width = unsigned(std::atoi(std::string(cidr.substr(slash + 1)).c_str()));
    uint8_t a[16];
    if (inet_pton(family, addr.c_str(), a) != 1 || width > alen * 8)
        throw std::invalid_argument("bad prefix fixture");
    w.u8(width);
    return w.bytes(a, (width + 7) / 8);
}

Writer &Writer::prefix4(std::string_view cidr) {
    return prefixBytes(*this, cidr, AF_INET, 4);
}
Writer &Writer::prefix6(std::string_view cidr) {
    return prefixBytes(*this, cidr, AF_INET6, 16);
}

Bytes bgpMessage(uint8_t type, const Bytes &body) {
    Writer w;
    // 19 is the header: 16 marker bytes, 2 of length and 1 of type. An empty body gives 00 13.
    w.fill(0xff, 16).u16(unsigned(19 + body.size())).u8(type).bytes(body);
    return w.take();
}

Bytes updateBody(const Bytes &withdrawn, const Bytes &attrs, const Bytes &nlri) {
    Writer w;
    w.u16(unsigned(withdrawn.size())).bytes(withdrawn);
    w.u16(unsigned(attrs.size())).bytes(attrs);
    w.bytes(nlri);
    return w.take();
}

Bytes attribute(uint8_t flags, uint8_t code, const Bytes &value) {
    Writer w;
    w.u8(flags).u8(code);
    if (flags & 0x10)
        w.u16(unsigned(value.size()));
    else
        w.u8(unsigned(value.size()));
    w.bytes(value);
    return w.take();
}

Bytes mrtRecord(uint32_t timestamp, uint16_t type, uint16_t subtype, const Bytes &body) {
    Writer w;
    w.u32(timestamp).u16(type).u16(subtype).u32(uint32_t(body.size())).bytes(body);
    return w.take();
}

Bytes mrtRecordEt(uint32_t timestamp, uint32_t micro, uint16_t type, uint16_t subtype,
                  const Bytes &body) {
    Writer w;
    // The 4 added bytes are the microseconds: a 10-byte body gives length 14.
    w.u32(timestamp).u16(type).u16(subtype).u32(uint32_t(body.size() + 4)).u32(micro).bytes(body);
    return w.take();
}

Bytes mrtRecordEtUncounted(uint32_t timestamp, uint32_t micro, uint16_t type, uint16_t subtype,
                           const Bytes &body) {
    Writer w;
    // Here a 10-byte body gives length 10 though 14 bytes follow it.
    w.u32(timestamp).u16(type).u16(subtype).u32(uint32_t(body.size())).u32(micro).bytes(body);
    return w.take();
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Empty data still creates or truncates the file, since fopen has done so before the size is
// looked at.
void writeFile(const std::string &path, const Bytes &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        std::fclose(f);
        throw std::runtime_error("cannot write " + path);
    }
    std::fclose(f);
}

} // namespace fx
