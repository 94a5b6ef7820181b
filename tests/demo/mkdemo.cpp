// Writes a small, gzip-compressed sample dump for the quick start: a RIB
// snapshot (peer index table, IPv4 and IPv6 entries) followed by a few
// BGP4MP updates, withdrawals and a state change.
#include <cstdio>
#include <exception>

#include "compress.h"
#include "fixture.h"
#include "mrtfixture.h"

using fx::Bytes;

namespace {

// Flags 0xc0 (optional, transitive) and type 8 make this a COMMUNITIES attribute. Each value is
// four bytes with the AS in the upper half, so 0xfbf00001 reads as 64496:1.
Bytes communities(std::initializer_list<uint32_t> values) {
    fx::Writer w;
    for (uint32_t v : values) w.u32(v);
    return fx::attribute(0xc0, 8, w.data());
}

Bytes demoDump() {
    const uint32_t t0 = 1735689600; // 2025-01-01 00:00:00 UTC
    std::vector<fx::PeerSpec> peers = {
        {"192.0.2.1", 64496, true, "192.0.2.1"},
        {"198.51.100.7", 4200000001u, true, "198.51.100.7"},
        {"2001:db8::1", 65551, true, "192.0.2.9"},
    };
    // The peer argument is a position in peers, so reordering that list reassigns the routes.
    // Routes date from an hour before the snapshot; an empty extra adds no attribute.
    auto v4 = [&](uint16_t peer, std::vector<uint32_t> path, const char *nh, Bytes extra = {}) {
        return fx::ribEntry(
            {peer, t0 - 3600, std::nullopt,
             fx::concat({fx::origin(0), fx::asPath4(path), fx::nextHop(nh), extra})});
    };
    // IPv6 entries carry their next hop inside the MP_REACH_NLRI attribute, so there is no
    // separate next hop attribute here.
    auto v6 = [&](uint16_t peer, std::vector<uint32_t> path, const char *nh) {
        return fx::ribEntry(
            {peer, t0 - 7200, std::nullopt,
             fx::concat({fx::origin(0), fx::asPath4(path), fx::mpReachAbbrev(fx::addr6(nh))})});
    };
    // The peer table comes first because the entries after it refer to peers by index. Subtype 2
    // is IPv4 unicast and 4 is IPv6 unicast; the sequence numbers run 0, 1, 2.
    Bytes rib = fx::concat({
        fx::peerIndexTable(peers, "demo", std::nullopt, t0),
        fx::ribRecord(2, "203.0.113.0/24",
                      {v4(0, {64496, 64511}, "192.0.2.1", communities({0xfbf00001, 0xffffff01})),
                       v4(1, {4200000001u, 3356, 64511}, "198.51.100.7")},
                      std::nullopt, 0, t0),
        fx::ribRecord(2, "198.18.0.0/15", {v4(0, {64496, 64500, 64500, 64502}, "192.0.2.1")},
                      std::nullopt, 1, t0),
        fx::ribRecord(4, "2001:db8:100::/40", {v6(2, {65551, 64499}, "2001:db8::1")}, std::nullopt,
                      2, t0),
    });

    fx::Bgp4mpSpec spec; // AS4 message from 192.0.2.1
    spec.peerAs = 64496;
    fx::Writer nlri;
    // The first prefix is new, while the second replaces peer 0's snapshot route: its path changes
    // from 64496 64511 to 64496 64510.
    nlri.prefix4("192.0.2.128/25").prefix4("203.0.113.0/24");
    Bytes announce = fx::bgpMessage(
        fx::UPDATE,
        fx::updateBody({},
                       fx::concat({fx::origin(0), fx::asPath4({64496, 64510}),
                                   fx::nextHop("192.0.2.1"), communities({0xfde80064})}),
                       nlri.data()));
    // Withdraws a prefix that the snapshot holds from this same peer.
    fx::Writer gone;
    gone.prefix4("198.18.0.0/15");
    Bytes withdraw = fx::bgpMessage(fx::UPDATE, fx::updateBody(gone.data(), {}, {}));
    // Subtype 5 is a state change with four-byte AS numbers; 6 to 1 below means Established to
    // Idle.
    fx::Bgp4mpSpec state = spec;
    state.subtype = 5;
    Bytes updates = fx::concat({
        fx::bgp4mpRecord(spec, announce, t0 + 15),
        fx::bgp4mpRecord(spec, withdraw, t0 + 42),
        fx::bgp4mpRecord(state, fx::stateChange(6, 1), t0 + 60),
    });
    return fx::concat({rib, updates});
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkdemo OUTPUT.gz\n");
        return 2;
    }
    try {
        // The dump is built and compressed in memory before writeFile is called, so an exception
        // in those steps leaves the output path untouched.
        fx::writeFile(argv[1], fx::gzip(demoDump()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mkdemo: %s\n", e.what());
        return 1;
    }
    return 0;
}
