/*
 * Builds MRT records as byte strings, from the inside out. Attribute builders feed an entry's
 * `attrs`, entries and headers are joined in a Writer, and mrtRecord or one of its ET variants
 * wraps the result with timestamp, type and subtype. Address families follow from a ':' in the
 * text, while subtypes are mostly the caller's choice and are not checked against the content, so
 * a test can build inconsistent records. MemStream then serves such bytes through a StmOps table,
 * with short reads and failures on request.
 */
#include "mrtfixture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kelvra/io/stm.h"

namespace fx {

namespace {

bool isV6(std::string_view a) {
    return a.find(':') != std::string_view::npos;
}

Writer &addr(Writer &w, std::string_view a) {
    return isV6(a) ? w.ipv6(a) : w.ipv4(a);
}

Writer &prefix(Writer &w, std::string_view cidr) {
    return isV6(cidr) ? w.prefix6(cidr) : w.prefix4(cidr);
}

} // namespace

// --- Path attributes --------------------------------------------------------

Bytes origin(uint8_t value) {
    return attribute(0x40, 1, {value});
}

// Writes one segment: type 2, a one-byte count, then the ASNs. {64500} gives 2 + 4 = 6 bytes of
// value. An empty sequence still writes a segment with count 0, not an empty attribute, and more
// than 255 ASNs do not fit the count.
Bytes asPath4(const std::vector<uint32_t> &sequence) {
    Writer w;
    w.u8(2).u8(unsigned(sequence.size()));
    for (uint32_t as : sequence) w.u32(as);
    return attribute(0x40, 2, w.data());
}

Bytes asPath2(const std::vector<uint16_t> &sequence) {
    Writer w;
    w.u8(2).u8(unsigned(sequence.size()));
    for (uint16_t as : sequence) w.u16(as);
    return attribute(0x40, 2, w.data());
}

Bytes nextHop(std::string_view ipv4) {
    return attribute(0x40, 3, addr4(ipv4));
}

Bytes mpReachAbbrev(const Bytes &nextHops, uint8_t flags) {
    Writer w;
    w.u8(unsigned(nextHops.size())).bytes(nextHops);
    return attribute(flags, 14, w.data());
}

Bytes mpReachFull(uint16_t afi, uint8_t safi, const Bytes &nextHops, const Bytes &nlri,
                  uint8_t flags) {
    Writer w;
    // The u8(0) is the reserved byte between next hops and NLRI; mpReachAbbrev leaves it out along
    // with AFI and SAFI.
    w.u16(afi).u8(safi).u8(unsigned(nextHops.size())).bytes(nextHops).u8(0).bytes(nlri);
    return attribute(flags, 14, w.data());
}

Bytes mpUnreach(uint16_t afi, uint8_t safi, const Bytes &withdrawn, uint8_t flags) {
    Writer w;
    w.u16(afi).u8(safi).bytes(withdrawn);
    return attribute(flags, 15, w.data());
}

Bytes addr6(std::string_view text) {
    return Writer().ipv6(text).take();
}
Bytes addr4(std::string_view text) {
    return Writer().ipv4(text).take();
}

// --- TABLE_DUMPV2 -------------------------------------------------------------

Bytes peerEntry(const PeerSpec &peer) {
    Writer w;
    bool v6 = isV6(peer.addr);
    // Bit 0 marks an IPv6 address and bit 1 a 4-byte ASN, so an IPv6 peer with as4 has type 3. The
    // BGP ID takes 4 bytes in either family. With as4 false the ASN has to fit 16 bits.
    w.u8((v6 ? 0x01 : 0) | (peer.as4 ? 0x02 : 0)).ipv4(peer.bgpId);
    addr(w, peer.addr);
    if (peer.as4)
        w.u32(peer.asn);
    else
        w.u16(unsigned(peer.asn));
    return w.take();
}

Bytes peerIndexTable(const std::vector<PeerSpec> &peers, std::string_view view,
                     std::optional<uint16_t> announced, uint32_t timestamp) {
    Writer w;
    w.ipv4("198.51.100.1").u16(unsigned(view.size())).bytes(view.data(), view.size());
    // Only the count field changes: the peers given are all written, so the table can claim more
    // or fewer than it holds.
    w.u16(announced ? *announced : unsigned(peers.size()));
    for (const auto &p : peers) w.bytes(peerEntry(p));
    return mrtRecord(timestamp, T_TABLE_DUMPV2, 1, w.data());
}

Bytes ribEntry(const RibEntrySpec &entry) {
    Writer w;
    w.u16(entry.peerIndex).u32(entry.originated);
    // Presence alone decides, as the entry does not know its record's subtype. The caller has to
    // set pathId for ADD_PATH subtypes and leave it unset for the others, or a reader takes the
    // wrong bytes for the attribute length.
    if (entry.pathId) w.u32(*entry.pathId);
    w.u16(unsigned(entry.attrs.size())).bytes(entry.attrs);
    return w.take();
}

// Completes a body whose header the caller has already put in `w`; the returned bytes include that
// header.
static Bytes ribBody(Writer &w, const std::vector<Bytes> &entries,
                     std::optional<uint16_t> announced) {
    w.u16(announced ? *announced : unsigned(entries.size()));
    for (const auto &e : entries) w.bytes(e);
    return w.take();
}

Bytes ribRecord(uint16_t subtype, std::string_view pfx, const std::vector<Bytes> &entries,
                std::optional<uint16_t> announced, uint32_t seq, uint32_t timestamp) {
    Writer w;
    w.u32(seq);
    prefix(w, pfx);
    return mrtRecord(timestamp, T_TABLE_DUMPV2, subtype, ribBody(w, entries, announced));
}

Bytes ribGenericRecord(uint16_t subtype, uint16_t afi, uint8_t safi, const Bytes &encodedPrefix,
                       const std::vector<Bytes> &entries, uint32_t seq, uint32_t timestamp) {
    Writer w;
    w.u32(seq).u16(afi).u8(safi).bytes(encodedPrefix);
    return mrtRecord(timestamp, T_TABLE_DUMPV2, subtype, ribBody(w, entries, std::nullopt));
}

// --- BGP4MP / BGP4MP_ET ---------------------------------------------------------

Bytes bgp4mpBody(const Bgp4mpSpec &def, const Bytes &payload) {
    // These subtypes carry 4-byte ASNs. With IPv4 addresses the header is then 4 + 4 + 2 + 2 + 4 +
    // 4 = 20 bytes, otherwise 16.
    bool as4 = def.subtype == 4 || def.subtype == 5 || def.subtype == 7 || def.subtype == 9 ||
               def.subtype == 11;
    Writer w;
    if (as4)
        w.u32(def.peerAs).u32(def.localAs);
    else
        w.u16(unsigned(def.peerAs)).u16(unsigned(def.localAs));
    // The AFI follows the peer address alone, yet one AFI covers both addresses, so the local
    // address must be of the same family.
    w.u16(def.ifIndex).u16(isV6(def.peerAddr) ? 2 : 1);
    addr(w, def.peerAddr);
    addr(w, def.localAddr);
    w.bytes(payload);
    return w.take();
}

Bytes bgp4mpRecord(const Bgp4mpSpec &def, const Bytes &payload, uint32_t timestamp) {
    return mrtRecord(timestamp, T_BGP4MP, def.subtype, bgp4mpBody(def, payload));
}

Bytes bgp4mpEtRecord(const Bgp4mpSpec &def, const Bytes &payload, uint32_t micro,
                     uint32_t timestamp) {
    return mrtRecordEt(timestamp, micro, T_BGP4MP_ET, def.subtype, bgp4mpBody(def, payload));
}

Bytes bgp4mpEtRecordUncounted(const Bgp4mpSpec &def, const Bytes &payload, uint32_t micro,
                              uint32_t timestamp) {
    return mrtRecordEtUncounted(timestamp, micro, T_BGP4MP_ET, def.subtype,
                                bgp4mpBody(def, payload));
}

Bytes stateChange(uint16_t oldState, uint16_t newState) {
    return Writer().u16(oldState).u16(newState).take();
}

// --- TABLE_DUMP ---------------------------------------------------------------

Bytes tableDumpRecord(const TableDumpSpec &def, uint32_t timestamp) {
    bool v6 = isV6(def.prefix);
    auto slash = def.prefix.find('/');
    if (slash == std::string::npos) throw std::invalid_argument("prefix needs /width");
    Writer w;
    w.u16(def.view).u16(def.seq);
    // The address goes in at full length, 4 or 16 bytes whatever the width, which follows as its
    // own byte.
    addr(w, std::string_view(def.prefix).substr(0, slash));
    w.u8(unsigned(std::stoi(def.prefix.substr(slash + 1)))).u8(def.status).u32(def.originated);
    addr(w, def.peerAddr);
    w.u16(def.peerAs).u16(unsigned(def.attrs.size())).bytes(def.attrs);
    return mrtRecord(timestamp, T_TABLE_DUMP, v6 ? 2 : 1, w.data());
}

// --- Legacy Zebra BGP ---------------------------------------------------------

Bytes zebraRecord(uint16_t subtype, const Bytes &bgpBody, uint16_t peerAs,
                  std::string_view peerAddr, uint16_t localAs, std::string_view localAddr,
                  uint32_t timestamp) {
    Writer w;
    w.u16(peerAs).ipv4(peerAddr).u16(localAs).ipv4(localAddr).bytes(bgpBody);
    return mrtRecord(timestamp, T_BGP, subtype, w.data());
}

// Subtype 3, the state change, has no local AS or address: the two states follow the peer address
// directly, 10 bytes in all.
Bytes zebraStateRecord(uint16_t oldState, uint16_t newState, uint16_t peerAs,
                       std::string_view peerAddr, uint32_t timestamp) {
    Writer w;
    w.u16(peerAs).ipv4(peerAddr).u16(oldState).u16(newState);
    return mrtRecord(timestamp, T_BGP, 3, w.data());
}

// --- In-memory stream -----------------------------------------------------------

static int64_t memRead(void *streamp, void *buf, size_t nbytes) {
    auto *s = static_cast<MemStream *>(streamp);
    s->reads++;
    // Tested before the end of data, so a failAt equal to the size fails where 0 would be
    // returned; a larger one is never reached. It also keeps the subtraction from failAt below
    // from wrapping.
    if (s->failAt && s->pos >= *s->failAt) return -1;
    size_t n = std::min(nbytes, s->data.size() - s->pos);
    if (s->maxChunk) n = std::min(n, s->maxChunk);
    if (s->failAt) n = std::min(n, *s->failAt - s->pos);
    if (n) std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return int64_t(n);
}

// Only reading is provided. The stream pointer passed along with this table must point to a
// MemStream, since memRead casts it unchecked.
const StmOps *MemStream::ops() {
    static const StmOps table = {memRead, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &table;
}

} // namespace fx
