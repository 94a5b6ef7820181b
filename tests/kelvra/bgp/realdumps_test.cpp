// Every record of every real dump, walked with the library's accessors:
// peer index tables (walk and lookup by index), every RIB entry and its
// rebuilt UPDATE, every BGP message with its routes, attributes, next hops,
// communities and effective AS path. Sound data must decode without a
// single fault; the few files that really hold damaged data name the
// records and the codes they must produce.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/base/mem.h"
#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/bgp/rib.h"
#include "kelvra/io/dumpinput.h"
#include "kelvra/sys/err.h"
#include "run.h"

namespace {

int status() {
    return Bgp_GetErrStat(nullptr);
}

struct Fault {
    size_t record; // 0-based record number in the file
    int code;
    bool operator==(const Fault &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Fault &f) {
    return os << "{record " << f.record << ", " << Bgp_ErrorString(f.code) << " (" << f.code
              << ")}";
}

struct Counts {
    size_t records = 0;
    size_t peers = 0;
    size_t ribEntries = 0;
    size_t messages = 0; // BGP messages unwrapped or rebuilt
    size_t updates = 0;
    size_t prefixes = 0;     // routes of unwrapped messages, withdrawn and announced
    size_t stateChanges = 0; // BGP4MP and Zebra state changes
    size_t asns = 0;
    size_t ribMismatches = 0; // rebuilt messages not announcing exactly the entry's prefix
    std::vector<Fault> faults;
    std::string firstFaultStage;
};

// One record's walk; a failed step returns its BGP status and names itself.
struct Walker {
    Counts &c;
    const char *stage = "";

    int fail(const char *where) {
        stage = where;
        return status();
    }

    bool counting = true; // count routes (not for rebuilt RIB entries)

    int prefixes(Prefixiter &it, const char *where) {
        while (Bgp_NextMpPrefix(&it))
            if (counting) c.prefixes++;
        return status() ? fail(where) : 0;
    }

    // A rebuilt message withdraws nothing and announces the entry's prefix alone.
    bool announcesOnly(Bgpmsg *msg, const Prefix &pfx) {
        Prefixiter it;
        if (Bgp_StartAllMsgWithdrawn(&it, msg) || Bgp_NextMpPrefix(&it) || status()) return false;
        if (Bgp_StartAllMsgNlri(&it, msg)) return false;
        const Prefix *got = Bgp_NextMpPrefix(&it);
        if (!got || got->afi != pfx.afi || got->safi != pfx.safi || got->width != pfx.width ||
            std::memcmp(got->bytes, pfx.bytes, PfxLen(pfx.width)) != 0)
            return false;
        if (pfx.isAddPath && std::memcmp(PfxApRaw(got), PfxApRaw(&pfx), 4) != 0) return false;
        return !Bgp_NextMpPrefix(&it) && !status();
    }

    int community(Bgpmsg *msg, uint8_t code, const uint8_t *(*next)(Communityiter *)) {
        const Bgpattr *attr = Bgp_GetMsgAttribute(msg, code);
        if (!attr) return status() ? fail("community lookup") : 0;
        Communityiter it;
        if (Bgp_StartCommunity(&it, attr)) return fail("community start");
        while (next(&it)) {
        }
        return status() ? fail("community walk") : 0;
    }

    int message(Bgpmsg *msg) {
        c.messages++;
        switch (msg->buf[18]) {
        case BGP_OPEN:
            return Bgp_GetMsgOpen(msg) ? 0 : fail("OPEN");
        case BGP_NOTIFICATION:
            return Bgp_GetNotification(msg) ? 0 : fail("NOTIFICATION");
        case BGP_UPDATE:
            break;
        default:
            return 0;
        }
        c.updates++;
        Prefixiter pit;
        if (Bgp_StartAllMsgWithdrawn(&pit, msg)) return fail("withdrawn start");
        if (int e = prefixes(pit, "withdrawn")) return e;
        if (Bgp_StartAllMsgNlri(&pit, msg)) return fail("NLRI start");
        if (int e = prefixes(pit, "NLRI")) return e;

        Attriter ait;
        if (Bgp_StartMsgAttributes(&ait, msg)) return fail("attributes start");
        while (Bgp_NextAttribute(&ait)) {
        }
        if (status()) return fail("attributes");

        Nexthopiter nit;
        if (Bgp_StartAllMsgNextHops(&nit, msg)) return fail("next hops start");
        while (Bgp_NextNextHop(&nit)) {
        }
        if (status()) return fail("next hops");

        if (int e = community(msg, BGP_ATTR_COMMUNITY, Bgp_NextCommunity)) return e;
        if (int e = community(msg, BGP_ATTR_EXTENDED_COMMUNITY, Bgp_NextExtendedCommunity))
            return e;
        if (int e = community(msg, BGP_ATTR_LARGE_COMMUNITY, Bgp_NextLargeCommunity)) return e;

        Aspathiter asit;
        if (Bgp_StartMsgRealAsPath(&asit, msg)) return fail("AS path start");
        while (Bgp_NextAsPath(&asit) != ASN_NONE) c.asns++;
        return status() ? fail("AS path") : 0;
    }

    // Rebuilds into `msg` and walks it.
    int rebuilt(const Prefix &pfx, const uint8_t *attrField, unsigned flags, Bgpmsg *msg) {
        if (Bgp_RebuildMsgFromRib(&pfx, attrField, msg, flags | BGPF_EXTMSG))
            return fail("rebuild");
        if (!announcesOnly(msg, pfx)) c.ribMismatches++;
        counting = false;
        int e = message(msg);
        counting = true;
        Bgp_ClearMsg(msg);
        return e;
    }

    int peerTable(Mrtrecord *rec) {
        Mrtpeeriterv2 it;
        if (Bgp_StartMrtPeersv2(&it, rec)) return fail("peer table");
        uint16_t idx = 0;
        while (const Mrtpeerentv2 *p = Bgp_NextMrtPeerv2(&it)) {
            c.peers++;
            if (Bgp_GetMrtPeerByIndex(rec, idx++) != p) return fail("peer by index");
        }
        return status() ? fail("peer walk") : 0;
    }

    int ribv2(Mrtrecord *rec, Mrtrecord *peers, Bgpmsg *msg) {
        unsigned subtype = Bgp_GetMrtHdr(rec)->subtype();
        size_t hdrSize;
        const Mrtribhdrv2 *hdr = Bgp_GetMrtRibHdrv2(rec, &hdrSize);
        if (!hdr) return fail("RIB header");
        Mrtribiterv2 it;
        if (Bgp_StartMrtRibEntriesv2(&it, rec)) return fail("RIB entries");

        bool generic = Bgp_IsRibv2Generic(subtype);
        Prefix pfx{};
        pfx.isAddPath = it.isAddPath;
        pfx.afi = generic ? Bgp_WireAfi(hdr->afi()) : (Bgp_IsRibv2Ipv6(subtype) ? AFI_IP6 : AFI_IP);
        pfx.safi =
            generic ? hdr->safi() : (Bgp_IsRibv2Multicast(subtype) ? SAFI_MULTICAST : SAFI_UNICAST);
        pfx.width = uint8_t(hdr->width(generic));
        std::memcpy(pfx.bytes, hdr->prefixBytes(generic), PfxLen(pfx.width));

        while (const Mrtribentv2 *e = Bgp_NextRibEntryv2(&it)) {
            c.ribEntries++;
            if (!peers->buf) return fail("no peer table");
            if (!Bgp_GetMrtPeerByIndex(peers, e->peerIndex())) return fail("entry peer");
            if (it.isAddPath) std::memcpy(&pfx.pathId, e->pathId(), 4);

            const uint8_t *attrField = e->attrField(it.isAddPath);
            Nexthopiter nit;
            Bgpattrtab tab;
            std::fill(std::begin(tab), std::end(tab), BGP_ATTROFF_UNKNOWN);
            if (Bgp_StartAllRibv2NextHops(&nit, rec->buf, attrField, tab))
                return fail("RIB next hops start");
            while (Bgp_NextNextHop(&nit)) {
            }
            if (status()) return fail("RIB next hops");

            if (int err = rebuilt(pfx, attrField, BGPF_RIBV2 | BGPF_CLEARUNREACH, msg)) return err;
        }
        return status() ? fail("RIB entry walk") : 0;
    }

    int tableDump(Mrtrecord *rec, Bgpmsg *msg) {
        const Mrtribent *e = Bgp_GetMrtRibHdr(rec);
        if (!e) return fail("TABLE_DUMP entry");
        c.ribEntries++;
        bool ipv6 = Bgp_GetMrtHdr(rec)->subtype() == 2;
        Prefix pfx{};
        pfx.afi = ipv6 ? AFI_IP6 : AFI_IP;
        pfx.safi = SAFI_UNICAST;
        pfx.width = uint8_t(e->width(ipv6));
        if (pfx.width > (ipv6 ? 128 : 32)) return fail("TABLE_DUMP width");
        std::memcpy(pfx.bytes, e->prefix(), PfxLen(pfx.width));
        return rebuilt(pfx, e->attrField(ipv6), BGPF_CLEARUNREACH, msg);
    }

    int bgp4mp(Mrtrecord *rec, Bgpmsg *msg) {
        unsigned subtype = Bgp_GetMrtHdr(rec)->subtype();
        if (subtype == 2 || subtype == 3 || subtype > 11) return 0; // no message here
        if (!Bgp_GetBgp4mpHdr(rec, nullptr)) return fail("BGP4MP header");
        if (Bgp_IsBgp4mpStateChange(subtype)) {
            c.stateChanges++;
            return 0;
        }
        if (Bgp_UnwrapBgp4mp(rec, msg, BGPF_UNOWNED | BGPF_EXTMSG)) return fail("unwrap");
        int e = message(msg);
        Bgp_ClearMsg(msg);
        return e;
    }

    int zebra(Mrtrecord *rec, Bgpmsg *msg) {
        if (!Bgp_GetZebraHdr(rec, nullptr)) return fail("Zebra header");
        unsigned subtype = Bgp_GetMrtHdr(rec)->subtype();
        if (subtype == ZEBRA_STATE_CHANGE) c.stateChanges++;
        if (subtype != ZEBRA_UPDATE && subtype != ZEBRA_OPEN && subtype != ZEBRA_NOTIFY &&
            subtype != ZEBRA_KEEPALIVE)
            return 0;
        if (Bgp_UnwrapZebra(rec, msg, BGPF_EXTMSG)) return fail("Zebra unwrap");
        int e = message(msg);
        Bgp_ClearMsg(msg);
        return e;
    }
};

static BgpbufStorage<262144> arena;

Counts walkFile(const std::string &path) {
    Counts c;
    Stmrdbuf rdbuf;
    Dumpinput in;
    char why[256];
    if (Dumpinput_Open(path.c_str(), &rdbuf, &in, why, sizeof(why))) {
        ADD_FAILURE() << path << ": " << why;
        return c;
    }
    Mrtrecord rec{nullptr, arena.get(), Mem_BgpBufOps, nullptr};
    Mrtrecord peers{nullptr, arena.get(), Mem_BgpBufOps, nullptr};
    Bgpmsg msg{};
    msg.allocp = arena.get();
    msg.memOps = Mem_BgpBufOps;

    for (;;) {
        int r = Bgp_ReadMrt(&rec, in.streamp, in.ops);
        if (r) {
            if (status() == BGP_ENOERR) break;
            c.faults.push_back({c.records, status()});
            if (c.firstFaultStage.empty()) c.firstFaultStage = "read";
            if (status() != BGP_ETRUNCMRT) break; // the stream cannot be trusted further
            c.records++;
            continue;
        }
        Walker w{c};
        int err = 0;
        const Mrthdr *hdr = Bgp_GetMrtHdr(&rec);
        switch (hdr->type()) {
        case MRT_TABLE_DUMPV2:
            if (hdr->subtype() == PEER_INDEX_TABLE) {
                err = w.peerTable(&rec);
                Bgp_ClearMrt(&peers);
                peers = rec; // keep it for the RIB records that follow
                rec.buf = nullptr;
                rec.peerOffTab = nullptr;
            } else if (Bgp_IsRibv2Subtype(hdr->subtype())) {
                err = w.ribv2(&rec, &peers, &msg);
            }
            break;
        case MRT_TABLE_DUMP:
            err = w.tableDump(&rec, &msg);
            break;
        case MRT_BGP4MP:
        case MRT_BGP4MP_ET:
            err = w.bgp4mp(&rec, &msg);
            break;
        case MRT_BGP:
            err = w.zebra(&rec, &msg);
            break;
        default:
            break;
        }
        if (err) {
            c.faults.push_back({c.records, err});
            if (c.firstFaultStage.empty()) c.firstFaultStage = w.stage;
        }
        Bgp_ClearMsg(&msg);
        Bgp_ClearMrt(&rec);
        c.records++;
    }
    Bgp_ClearMrt(&rec);
    Bgp_ClearMrt(&peers);
    Dumpinput_Close(&in);
    return c;
}

struct Expect {
    const char *file;
    size_t records;    // records read whole
    size_t ribEntries; // RIB entries walked (TABLE_DUMPV2 and TABLE_DUMP)
    size_t updates;    // UPDATE messages walked, rebuilt ones included
    // Lines of the independent reference decoder (Debian bgpdump -m, one per
    // route, state change or RIB entry), where it reads the data as we do.
    std::optional<size_t> bgpdumpLines;
    std::vector<Fault> faults;
};

std::vector<Fault> each(std::initializer_list<size_t> records, int code) {
    std::vector<Fault> out;
    for (size_t r : records) out.push_back({r, code});
    return out;
}

// updates.20001104.0124.gz: 21 groups of shortened Zebra-era BGP4MP records
// (intact framing, odd bodies): an 8-byte state change with AFI 4, a
// 33-byte message with AFI 65535 and no addresses, and an 8-byte state
// change with AFI 1 too short for its header.
std::vector<Fault> shortenedBgp4mp() {
    std::vector<Fault> out;
    for (size_t last : {36,  92,  142, 188, 289, 336, 380,  453,  532,  583, 646,
                        690, 754, 819, 864, 945, 999, 1038, 1109, 1200, 1254}) {
        out.push_back({last - 2, BGP_EAFIUNSUP});
        out.push_back({last - 1, BGP_EAFIUNSUP});
        out.push_back({last, BGP_ETRUNCMRT});
    }
    return out;
}

std::vector<Expect> expectations() {
    return {
        {"routeviews.route-views.jinx.ribs.1401487200.bz2", 497408, 503590, 503590, 503590, {}},
        {"routeviews.route-views.jinx.ribs.1401487200.xz", 497408, 503590, 503590, 503590, {}},
        {"rrc01.updates.20241001.0055.gz", 94824, 0, 93166, 185198, {}},
        {"updates.et-header.2015.gz", 89686, 0, 89679, 577744, {}},
        {"bview.20020722.2337.gz", 115521, 115521, 115521, 115521, {}},
        {"updates.19991214.1621.gz", 18203, 0, 18054, 55516, {}},
        {"updates.20020722.2238.gz", 1121, 0, 393, 3337, {}},
        {"updates.20100722.2015.gz", 2193, 0, 1822, 5654, {}},
        {"updates.20160811.1600.gz", 17406, 0, 17216, 41234, {}},
        {"updates.20160811.1600.xz", 17406, 0, 17216, 41234, {}},
        {"updates.20161101.0000.bz2", 2623, 0, 0, 5762, {}},
        {"ris.rrc06.updates.1401488100.gz", 1561, 0, 0, 3833, {}},
        {"updates.bz2", 85, 0, 0, 268, {}},
        {"bview.ipv4_unicast_add_path.gz", 32, 62, 62, 62, {}},
        {"bview.64k_stream_overflow.gz", 2, 23, 23, 23, {}},
        {"updates.long_withdrawal.gz", 1, 0, 1, 4096, {}},
        {"bird-mrtdump_rib", 14, 18, 18, 18, {}},
        {"bird-mrtdump_bgp", 27, 0, 6, 24, {}},
        {"quagga_rib", 7, 9, 9, 9, {}},
        {"openbgpd_rib_table", 31, 31, 31, 31, {}},
        {"openbgpd_rib_table-mp", 31, 0, 0, 0, {}}, // BGP4MP_ENTRY only: nothing to walk
        // Sound data in a family the prefix walks do not support: VPNv4
        // (SAFI 128) routes in MP_REACH_NLRI and in RIB_GENERIC records.
        {"quagga_bgp", 67, 0, 24, 38, each({10, 11, 13, 51, 52, 54}, BGP_ESAFIUNSUP)},
        {"openbgpd_bgp", 87, 0, 48, 109, each({14, 15, 41, 42, 64, 65}, BGP_ESAFIUNSUP)},
        {"openbgpd_rib_table-v2", 24, 31, 31, 31, each({22, 23}, BGP_ESAFIUNSUP)},
        // Damaged data.
        // ADD_PATH routes (path id before each prefix) in MP_REACH_NLRI of
        // plain BGP4MP_MESSAGE_AS4 records: read without path ids, the path
        // id bytes become widths and the walk meets an impossible one.
        {"bird6_bgp", 29, 0, 8, {}, each({7, 8, 10, 24, 25, 27}, BGP_EBADPFXWIDTH)},
        // Cut bzip2 stream: the last record is incomplete.
        {"rib6.20151101.0600_firstMB.bz2", 6871, 149578, 149578, 149578, {{6871, BGP_EIO}}},
        // Torn writes: record 4's UPDATE body is unparsable, record 5 is
        // garbage framed as type 32305, record 6 announces 3694573824 bytes,
        // far beyond any real record.
        {"updates.20000325.0345.gz", 6, 0, 4, {}, {{4, BGP_ETRUNCMSG}, {6, BGP_EMRTOVRSIZ}}},
        {"updates.20001104.0124.gz", 1286, 0, 266, {}, shortenedBgp4mp()},
    };
}

class RealDump : public ::testing::TestWithParam<Expect> {};

TEST_P(RealDump, WalksEveryRecord) {
    const Expect &x = GetParam();
    std::string dir = KELVRA_TEST_DATA_DIR;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) FX_MISSING_DATA(dir);
    std::string path = dir + "/" + x.file;
    if (stat(path.c_str(), &st) != 0) FX_MISSING_DATA(path);

    Counts c = walkFile(path);
    EXPECT_EQ(c.faults, x.faults) << "first fault in stage: " << c.firstFaultStage;
    EXPECT_EQ(c.records, x.records);
    EXPECT_EQ(c.ribEntries, x.ribEntries);
    EXPECT_EQ(c.ribMismatches, 0u);
    std::printf("%s: routes+states %zu ribEntries %zu\n", x.file, c.prefixes + c.stateChanges,
                c.ribEntries);
    if (x.updates) {
        EXPECT_EQ(c.updates, x.updates);
    }
}

INSTANTIATE_TEST_SUITE_P(Dumps, RealDump, ::testing::ValuesIn(expectations()),
                         [](const auto &info) {
                             std::string n = info.param.file;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

} // namespace
