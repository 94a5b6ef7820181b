// MRT records one by one, each in a buffer of exactly its size, through the
// record accessors, the RIB entry walks and rebuild, the embedded messages
// and every print operation. The input is a run of records; the latest peer
// index table serves the RIB records after it, as in the tools.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/walk.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/bgp/rib.h"

namespace {

using fuzzwalk::Bound;
using fuzzwalk::Discard;
using fuzzwalk::discardOps;
using fuzzwalk::Printed;
using fuzzwalk::Touch;

// Cache of attribute offsets, handed to the iterators and printers. Every slot starts as unknown,
// so that no lookup takes a leftover value for an offset; a table belongs to one attribute block
// and must not be carried over to another.
struct Table {
    Bgpattrtab t;
    Table() {
        for (auto &slot : t) slot = BGP_ATTROFF_UNKNOWN;
    }
};

// Header plus the length the header states, so a record with an empty body still counts its
// header. The main loop advances by this, and the walks take it as the limit for their step count.
size_t RecordSize(const Mrtrecord *rec) {
    return MRT_HDRSIZ + Bgp_GetMrtHdr(rec)->length();
}

void PeerTable(Mrtrecord *rec) {
    if (const uint8_t *p = Bgp_GetMrtNbrdump(rec)) Touch(p, 6);
    size_t count = 0, size;
    if (!Bgp_GetMrtNbrdumpPeers(rec, &count, &size)) return;
    Mrtpeeriterv2 it;
    if (Bgp_StartMrtPeersv2(&it, rec) == 0) {
        Bound b{RecordSize(rec)};
        while (const Mrtpeerentv2 *p = Bgp_NextMrtPeerv2(&it)) b.Step(), Touch(p, p->size());
    }
    // Lookups out of order, so that the offset cache is both filled and hit.
    uint16_t order[] = {uint16_t(count / 2), 0, uint16_t(count - 1), uint16_t(count), 1};
    // With 5 peers the order is 2, 0, 4, 5, 1, where 5 is one past the last. With no peers, count
    // - 1 wraps to 65535. Indexes outside the table are asked for on purpose, hence the null
    // check.
    for (uint16_t idx : order)
        if (const Mrtpeerentv2 *p = Bgp_GetMrtPeerByIndex(rec, idx)) Touch(p, p->size());
}

// A rebuilt RIB entry, read like any UPDATE.
void Rebuilt(const Prefix &pfx, const uint8_t *attrField, unsigned flags) {
    // The same entry is rebuilt three times, once for each treatment of unreachable routes and
    // once with neither flag, each time into a fresh message.
    for (unsigned unreach : {unsigned(BGPF_CLEARUNREACH), unsigned(BGPF_STRIPUNREACH), 0u}) {
        Bgpmsg msg{};
        if (Bgp_RebuildMsgFromRib(&pfx, attrField, &msg, flags | unreach | BGPF_EXTMSG) != 0)
            continue;
        fuzzwalk::Message(&msg);
        Bgp_ClearMsg(&msg);
    }
}

// One table serves all three lookups, so the later ones start from whatever offsets the earlier
// ones left in it.
void RibAttributes(const Mrtrecord *rec, const uint8_t *attrField, size_t limit) {
    Table tab;
    Nexthopiter nh;
    if (Bgp_StartAllRibv2NextHops(&nh, rec->buf, attrField, tab.t) == 0) {
        Bound b{limit};
        while (Ipadr *a = Bgp_NextNextHop(&nh)) b.Step(), Touch(a, sizeof(*a));
    }
    Aspathiter ap;
    if (Bgp_StartRealAsPath(&ap, attrField, true, tab.t) == 0) {
        Bound b{limit};
        while (Bgp_NextAsPath(&ap) != ASN_NONE) b.Step();
    }
    // TABLE_DUMP_V2 stores AS numbers in four bytes, whatever the peer negotiated.
    int asn32 = 1;
    if (const Bgpattr *ag = Bgp_GetRealAggregator(attrField, &asn32, tab.t))
        Touch(Bgp_AttrData(ag), Bgp_AttrLen(ag));
}

void Ribv2(Mrtrecord *rec, Mrtrecord *peers) {
    const Mrthdr *hdr = Bgp_GetMrtHdr(rec);
    size_t hdrSize, entriesSize;
    const Mrtribhdrv2 *rib = Bgp_GetMrtRibHdrv2(rec, &hdrSize);
    if (!rib || !Bgp_GetMrtRibEntriesv2(rec, &entriesSize)) return;
    unsigned subtype = hdr->subtype();
    bool generic = Bgp_IsRibv2Generic(subtype), addPath = Bgp_IsRibv2AddPath(subtype);
    Prefix pfx{};
    pfx.isAddPath = addPath;
    // Generic subtypes carry AFI and SAFI in the record itself; for the others the subtype alone
    // tells them.
    if (generic) {
        pfx.afi = Bgp_WireAfi(rib->afi());
        pfx.safi = rib->safi();
    } else {
        pfx.afi = Bgp_IsRibv2Ipv6(subtype) ? AFI_IP6 : AFI_IP;
        pfx.safi = Bgp_IsRibv2Multicast(subtype) ? SAFI_MULTICAST : SAFI_UNICAST;
    }
    pfx.width = uint8_t(rib->width(generic));
    std::memcpy(pfx.bytes, rib->prefixBytes(generic), PfxLen(pfx.width));

    Mrtribiterv2 it;
    if (Bgp_StartMrtRibEntriesv2(&it, rec) != 0) return;
    Bound b{RecordSize(rec)};
    while (const Mrtribentv2 *ent = Bgp_NextRibEntryv2(&it)) {
        b.Step();
        RibAttributes(rec, ent->attrField(addPath), RecordSize(rec));
        // The prefix is shared by all entries of the record but the path identifier is not, so it
        // must be refreshed before each rebuild.
        if (addPath) std::memcpy(&pfx.pathId, ent->pathId(), 4);
        Rebuilt(pfx, ent->attrField(addPath), BGPF_RIBV2);
        const Mrtpeerentv2 *peer =
            peers->buf ? Bgp_GetMrtPeerByIndex(peers, ent->peerIndex()) : nullptr;
        // Until a peer index table has been seen, or when the index is not in it, the entry is
        // still walked and rebuilt; only the printing needs a peer.
        if (!peer) continue;
        Table tab;
        Printed([&](Discard *d) {
            return Bgp_TesselFmt->DumpRibv2(hdr, peer, ent, d, &discardOps, tab.t);
        });
    }
}

void TableDump(Mrtrecord *rec) {
    const Mrtribent *ent = Bgp_GetMrtRibHdr(rec);
    if (!ent) return;
    const Mrthdr *hdr = Bgp_GetMrtHdr(rec);
    bool ipv6 = hdr->subtype() == 2;
    Table tab;
    Printed([&](Discard *d) { return Bgp_TesselFmt->DumpRib(hdr, ent, d, &discardOps, tab.t); });
    Prefix pfx{};
    pfx.afi = ipv6 ? AFI_IP6 : AFI_IP;
    pfx.safi = SAFI_UNICAST;
    pfx.width = uint8_t(ent->width(ipv6));
    // Copies the whole address field, not just the bytes the prefix width covers.
    std::memcpy(pfx.bytes, ent->prefix(), Mrtribent::AddrSize(ipv6));
    Rebuilt(pfx, ent->attrField(ipv6), 0);
}

void Bgp4mp(Mrtrecord *rec) {
    size_t hdrSize;
    if (!Bgp_GetBgp4mpHdr(rec, &hdrSize)) return;
    const Mrthdr *hdr = Bgp_GetMrtHdr(rec);
    Table tab;
    Printed([&](Discard *d) { return Bgp_TesselFmt->DumpBgp4mp(hdr, d, &discardOps, tab.t); });
    Bgpmsg msg{};
    // Printing comes first because it needs only the record: one that yields no BGP message is
    // still printed, then left here.
    if (Bgp_UnwrapBgp4mp(rec, &msg, BGPF_EXTMSG) != 0) return;
    fuzzwalk::Message(&msg);
    Bgp_ClearMsg(&msg);
}

void Zebra(Mrtrecord *rec) {
    size_t hdrSize;
    if (!Bgp_GetZebraHdr(rec, &hdrSize)) return;
    Table tab;
    Printed([&](Discard *d) {
        return Bgp_TesselFmt->DumpZebra(Bgp_GetMrtHdr(rec), d, &discardOps, tab.t);
    });
    Bgpmsg msg{};
    if (Bgp_UnwrapZebra(rec, &msg, BGPF_EXTMSG) != 0) return;
    fuzzwalk::Message(&msg);
    Bgp_ClearMsg(&msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Mrtrecord peers{}, rec{};
    while (size >= MRT_HDRSIZ) {
        if (Bgp_MrtFromBuf(&rec, data, size) != 0) break;
        size_t used = RecordSize(&rec);
        data += used;
        size -= used;
        const Mrthdr *hdr = Bgp_GetMrtHdr(&rec);
        switch (hdr->type()) {
        case MRT_TABLE_DUMPV2:
            if (hdr->subtype() == PEER_INDEX_TABLE) {
                PeerTable(&rec);
                // The old table is released before it is overwritten. The record then passes to
                // `peers`, and `rec` is emptied so that the two never own the same buffer;
                // `continue` skips the release below.
                Bgp_ClearMrt(&peers);
                peers = rec;
                rec = Mrtrecord{};
                continue;
            }
            Ribv2(&rec, &peers);
            break;
        case MRT_TABLE_DUMP:
            TableDump(&rec);
            break;
        case MRT_BGP4MP:
        case MRT_BGP4MP_ET:
            Bgp4mp(&rec);
            break;
        case MRT_BGP:
            Zebra(&rec);
            break;
        }
        Bgp_ClearMrt(&rec);
    }
    // Also reached by the break after a failed load.
    Bgp_ClearMrt(&rec);
    Bgp_ClearMrt(&peers);
    return 0;
}
