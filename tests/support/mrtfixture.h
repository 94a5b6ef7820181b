// MRT record fixtures on top of the fixture writer: peer index tables, RIB
// records of every subtype and their entries (with and without path ids),
// BGP4MP/BGP4MP_ET messages and state changes, TABLE_DUMP entries and
// legacy Zebra records, the path attributes RIB tests need, and an
// in-memory stream to read records from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"

struct StmOps;

namespace fx {

// --- MRT type numbers (fixtures spell the wire values out themselves) ---------

enum : uint16_t {
    T_BGP = 5,
    T_TABLE_DUMP = 12,
    T_TABLE_DUMPV2 = 13,
    T_BGP4MP = 16,
    T_BGP4MP_ET = 17
};

// --- Path attributes --------------------------------------------------------

Bytes origin(uint8_t value);                                      // flags 0x40
Bytes asPath4(const std::vector<uint32_t> &sequence);             // one AS_SEQUENCE, 4-byte ASNs
Bytes asPath2(const std::vector<uint16_t> &sequence);             // one AS_SEQUENCE, 2-byte ASNs
Bytes nextHop(std::string_view ipv4);                             // flags 0x40
Bytes mpReachAbbrev(const Bytes &nextHops, uint8_t flags = 0x80); // RIB form: N, next hops
// Full UPDATE form: AFI, SAFI, N, next hops, reserved, NLRI.
Bytes mpReachFull(uint16_t afi, uint8_t safi, const Bytes &nextHops, const Bytes &nlri,
                  uint8_t flags = 0x80);
Bytes mpUnreach(uint16_t afi, uint8_t safi, const Bytes &withdrawn, uint8_t flags = 0x80);
Bytes addr6(std::string_view text); // 16 address bytes
Bytes addr4(std::string_view text); // 4 address bytes

// --- TABLE_DUMPV2 -------------------------------------------------------------

struct PeerSpec {
    std::string addr; // IPv6 when it holds ':'
    uint32_t asn;
    bool as4 = true;
    std::string bgpId = "10.0.0.1";
};

Bytes peerEntry(const PeerSpec &peer);

// Whole PEER_INDEX_TABLE record. `announced` overrides the peer count.
Bytes peerIndexTable(const std::vector<PeerSpec> &peers, std::string_view view = "",
                     std::optional<uint16_t> announced = std::nullopt, uint32_t timestamp = 1000);

struct RibEntrySpec {
    uint16_t peerIndex = 0;
    uint32_t originated = 0;
    std::optional<uint32_t> pathId; // ADD_PATH subtypes only
    Bytes attrs;                    // attribute bytes (the 2-byte length is added)
};

Bytes ribEntry(const RibEntrySpec &entry);

// RIB record of a non-generic subtype; the prefix is "addr/width".
Bytes ribRecord(uint16_t subtype, std::string_view prefix, const std::vector<Bytes> &entries,
                std::optional<uint16_t> announced = std::nullopt, uint32_t seq = 1,
                uint32_t timestamp = 1000);

// RIB_GENERIC (6) or RIB_GENERIC_ADDPATH (12): AFI and SAFI in the header,
// the prefix given already encoded (width byte and address bytes).
Bytes ribGenericRecord(uint16_t subtype, uint16_t afi, uint8_t safi, const Bytes &encodedPrefix,
                       const std::vector<Bytes> &entries, uint32_t seq = 1,
                       uint32_t timestamp = 1000);

// --- BGP4MP / BGP4MP_ET ---------------------------------------------------------

struct Bgp4mpSpec {
    uint16_t subtype = 4;
    uint32_t peerAs = 64500;
    uint32_t localAs = 64501;
    uint16_t ifIndex = 0;
    std::string peerAddr = "192.0.2.1"; // IPv6 when it holds ':'
    std::string localAddr = "192.0.2.2";
};

// The type-specific data: header plus `payload` (a BGP message, or for the
// state-change subtypes the 4 state bytes).
Bytes bgp4mpBody(const Bgp4mpSpec &def, const Bytes &payload);
Bytes bgp4mpRecord(const Bgp4mpSpec &def, const Bytes &payload, uint32_t timestamp = 1000);
Bytes bgp4mpEtRecord(const Bgp4mpSpec &def, const Bytes &payload, uint32_t micro,
                     uint32_t timestamp = 1000);
// Its length leaving the microseconds out (fx::mrtRecordEtUncounted).
Bytes bgp4mpEtRecordUncounted(const Bgp4mpSpec &def, const Bytes &payload, uint32_t micro,
                              uint32_t timestamp = 1000);
Bytes stateChange(uint16_t oldState, uint16_t newState);

// --- TABLE_DUMP ---------------------------------------------------------------

struct TableDumpSpec {
    std::string prefix = "10.0.0.0/8"; // IPv6 (subtype 2) when it holds ':'
    uint16_t view = 0;
    uint16_t seq = 0;
    uint8_t status = 1;
    uint32_t originated = 0;
    std::string peerAddr = "192.0.2.1"; // same family as the prefix
    uint16_t peerAs = 64500;
    Bytes attrs;
};

Bytes tableDumpRecord(const TableDumpSpec &def, uint32_t timestamp = 1000);

// --- Legacy Zebra BGP ---------------------------------------------------------

// Message subtypes: peer AS, peer address, local AS, local address, then
// the BGP body without its 19-byte header.
Bytes zebraRecord(uint16_t subtype, const Bytes &bgpBody, uint16_t peerAs = 64500,
                  std::string_view peerAddr = "192.0.2.1", uint16_t localAs = 64501,
                  std::string_view localAddr = "192.0.2.2", uint32_t timestamp = 1000);
Bytes zebraStateRecord(uint16_t oldState, uint16_t newState, uint16_t peerAs = 64500,
                       std::string_view peerAddr = "192.0.2.1", uint32_t timestamp = 1000);

// --- In-memory stream -----------------------------------------------------------

// Read-only stream over bytes. `maxChunk` caps what one Read delivers
// (0: no cap); `failAt` makes a Read fail once that many bytes were read.
struct MemStream {
    Bytes data;
    size_t pos = 0;
    size_t maxChunk = 0;
    std::optional<size_t> failAt;
    size_t reads = 0; // Read calls made

    explicit MemStream(Bytes d) : data(std::move(d)) {}
    static const StmOps *ops();
};

} // namespace fx
