// Path attribute walks, the offset cache, MP attribute fields, next hops and
// communities.
#include "kelvra/bgp/attribute.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/base/ip.h"
#include "kelvra/sys/err.h"
#include "support/fixture.h"

namespace {

using fx::Bytes;
using fx::Writer;

constexpr uint8_t TRANSITIVE = 0x40;
constexpr uint8_t OPTIONAL = 0x80;
// With this bit the length field has two bytes instead of one, which makes the attribute header
// four bytes long.
constexpr uint8_t EXTENDED = 0x10;

// A value over 255 bytes needs EXTENDED in flags, because the plain length field is a single byte.
Bytes attr(uint8_t code, const Bytes &value, uint8_t flags = TRANSITIVE) {
    return fx::attribute(flags, code, value);
}

// Attribute section: 2-byte length, then the attributes.
Bytes section(const Bytes &attrs) {
    // Offsets in a Bgpattrtab count from behind this length, so the first attribute has offset 0
    // and lies at sec.data() + 2.
    return Writer().u16(unsigned(attrs.size())).bytes(attrs).take();
}

Bytes v4(std::string_view a) {
    return Writer().ipv4(a).take();
}
Bytes v6(std::string_view a) {
    return Writer().ipv6(a).take();
}

Bytes nextHopAttr(std::string_view a) {
    return attr(BGP_ATTR_NEXT_HOP, v4(a));
}

// Full MP_REACH_NLRI data: AFI, SAFI, N, next hops, reserved byte, NLRI.
Bytes mpReachData(uint16_t afi, uint8_t safi, const Bytes &hops, const Bytes &nlri = {}) {
    // The routes begin after 3 bytes of family, the length byte, the next hops and the reserved
    // byte. With one IPv6 next hop that is 3 + 1 + 16 + 1 = 21, the offset expected by the
    // accessor test.
    return Writer()
        .u16(afi)
        .u8(safi)
        .u8(unsigned(hops.size()))
        .bytes(hops)
        .u8(0)
        .bytes(nlri)
        .take();
}
Bytes mpReach(uint16_t afi, uint8_t safi, const Bytes &hops, const Bytes &nlri = {}) {
    return attr(BGP_ATTR_MP_REACH_NLRI, mpReachData(afi, safi, hops, nlri), OPTIONAL);
}
// The abbreviated form inside TABLE_DUMPV2 entries: N, then the next hops.
Bytes mpReachAbbrev(const Bytes &hops) {
    // There is no family and no reserved byte here, so the family has to come from the enclosing
    // RIB record. The first byte is N, such as 16, where the full form has the high byte of the
    // AFI, 0 for IPv4 and IPv6.
    return attr(BGP_ATTR_MP_REACH_NLRI, Writer().u8(unsigned(hops.size())).bytes(hops).take(),
                OPTIONAL);
}

Bytes originAttr(uint8_t v) {
    return attr(BGP_ATTR_ORIGIN, {v});
}

void logFault(int code, Srcloc *loc, void *obj) {
    // The cast relies on SetUp having registered a vector of exactly this type. A missing location
    // or function name becomes an empty string.
    static_cast<std::vector<std::pair<int, std::string>> *>(obj)->emplace_back(
        code, loc && loc->func ? loc->func : "");
}

// The fixture records each fault with the function that reported it and holds one message with its
// bytes. A test either calls loadUpdate() or fills msgBytes_ itself and calls load(), which allows
// messages that are not well-formed updates.
class AttrTest : public ::testing::Test {
protected:
    void SetUp() override {
        Bgp_SetErrFunc(logFault, &faults_);
        Bgp_SetErrStat(BGP_ENOERR);
    }
    // The registered pointer leads to faults_, so it must be withdrawn before the fixture is
    // destroyed.
    void TearDown() override { Bgp_SetErrFunc(nullptr, nullptr); }

    static int status() { return Bgp_GetErrStat(nullptr); }
    // The log grows over the whole test unless it is cleared, so this is meaningful only right
    // after a call that is expected to fail.
    std::string lastReporter() const { return faults_.empty() ? "" : faults_.back().second; }

    // Loads an UPDATE (borrowing its bytes) with the given attribute bytes.
    Bgpmsg *loadUpdate(const Bytes &attrs, const Bytes &nlri = {}, unsigned flags = 0) {
        msgBytes_ = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, attrs, nlri));
        return load(flags);
    }
    Bgpmsg *load(unsigned flags = 0) {
        // Starting from a fresh struct keeps anything of the previous message, its offset table
        // included, from reaching the next one.
        msg_ = Bgpmsg{};
        // BGPF_UNOWNED makes the message borrow msgBytes_, which therefore must not change while
        // msg_ or a pointer into it is in use.
        EXPECT_EQ(Bgp_MsgFromBuf(&msg_, msgBytes_.data(), msgBytes_.size(), BGPF_UNOWNED | flags),
                  0);
        return &msg_;
    }

    std::vector<std::pair<int, std::string>> faults_;
    Bytes msgBytes_;
    Bgpmsg msg_{};
};

// Type codes a walk returns, and the status it ends with.
struct WalkResult {
    std::vector<int> codes;
    // A null return ends the walk for damage as well as at the regular end; this status tells the
    // two apart.
    int end;
};

// Without a table the walk goes through Bgp_NcNextAttribute, which needs none; with one it uses
// Bgp_NextAttribute, which records offsets as it goes.
WalkResult walk(const Bytes &sec, Bgpattrtab tab = nullptr) {
    Attriter it;
    Bgp_StartUpdateAttributes(&it, sec.data(), tab);
    WalkResult r;
    while (const Bgpattr *a = tab ? Bgp_NextAttribute(&it) : Bgp_NcNextAttribute(&it))
        r.codes.push_back(a->code);
    // The status is read straight after the null return, before another library call can change
    // it.
    r.end = Bgp_GetErrStat(nullptr);
    return r;
}

// --- The attribute walk -------------------------------------------------------------

TEST_F(AttrTest, WalkReturnsFirstOccurrencesAndStopsAtDamage) {
    // 300 bytes do not fit a one-byte length, so this attribute forces the extended header.
    const Bytes ext300 = attr(BGP_ATTR_COMMUNITY, Bytes(300, 7), OPTIONAL | EXTENDED);
    // A repeated ordinary attribute is skipped in silence, while a second MP_REACH_NLRI or
    // MP_UNREACH_NLRI ends the walk with a fault. The damaged lists each break a different check:
    // two bytes lack the length, a NEXT_HOP claims four bytes and has three, and an extended
    // header has three of its four bytes.
    struct Case {
        const char *name;
        Bytes attrs;
        // Type codes in wire order: those before the damage are still delivered.
        std::vector<int> codes;
        int end;
    } cases[] = {
        {"empty list", {}, {}, BGP_ENOERR},
        {"plain list",
         fx::concat(
             {originAttr(0), nextHopAttr("192.0.2.1"), attr(BGP_ATTR_LOCAL_PREF, {0, 0, 0, 100})}),
         {1, 3, 5},
         BGP_ENOERR},
        {"extended length", fx::concat({ext300, originAttr(1)}), {8, 1}, BGP_ENOERR},
        {"later copies are invisible",
         fx::concat({originAttr(0), originAttr(2), nextHopAttr("192.0.2.1"), originAttr(1)}),
         {1, 3},
         BGP_ENOERR},
        {"two stray bytes", fx::concat({originAttr(0), {0x40, 0x01}}), {1}, BGP_ETRUNCMSG},
        {"data past the end",
         fx::concat({originAttr(0), {0x40, 0x03, 0x04, 1, 2, 3}}),
         {1},
         BGP_ETRUNCMSG},
        {"extended header cut",
         fx::concat({originAttr(0), {0x50, 0x08, 0x00}}),
         {1},
         BGP_ETRUNCMSG},
        {"duplicate MP_REACH_NLRI",
         fx::concat(
             {mpReach(1, 1, v4("192.0.2.1")), originAttr(0), mpReach(1, 1, v4("192.0.2.2"))}),
         {14, 1},
         BGP_EDUPNLRI},
        {"duplicate MP_UNREACH_NLRI",
         fx::concat({attr(15, {0, 2, 1}, OPTIONAL), attr(15, {0, 2, 1}, OPTIONAL)}),
         {15},
         BGP_EDUPNLRI},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sec = section(c.attrs);
        WalkResult r = walk(sec);
        EXPECT_EQ(r.codes, c.codes);
        EXPECT_EQ(r.end, c.end);
        // faults_ is not cleared between cases, so the reporter is looked at only where a new
        // fault has just been logged.
        if (c.end != BGP_ENOERR) {
            EXPECT_EQ(lastReporter(), "Bgp_NcNextAttribute");
        }
    }
}

TEST_F(AttrTest, FailedWalkDoesNotAdvance) {
    const Bytes sec = section(fx::concat({originAttr(0), {0x40, 0x01}}));
    Attriter it;
    Bgp_StartUpdateAttributes(&it, sec.data(), nullptr);
    ASSERT_NE(Bgp_NcNextAttribute(&it), nullptr);
    EXPECT_EQ(Bgp_NcNextAttribute(&it), nullptr);
    EXPECT_EQ(status(), BGP_ETRUNCMSG);
    // The iterator still stands at the two stray bytes, so another call meets the same fault
    // instead of reading on behind them.
    EXPECT_EQ(Bgp_NcNextAttribute(&it), nullptr);
    EXPECT_EQ(status(), BGP_ETRUNCMSG);
}

TEST_F(AttrTest, ExtendedLengthAttributeExposesItsData) {
    const Bytes sec = section(attr(BGP_ATTR_COMMUNITY, Bytes(300, 7), OPTIONAL | EXTENDED));
    Attriter it;
    Bgp_StartUpdateAttributes(&it, sec.data(), nullptr);
    const Bgpattr *a = Bgp_NcNextAttribute(&it);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Bgp_AttrHdrSize(a), 4u);
    EXPECT_EQ(Bgp_AttrLen(a), 300u);
    // Two bytes of section length and the four of the extended header lie in front of the data.
    EXPECT_EQ(Bgp_AttrData(a), sec.data() + 2 + 4);
}

TEST_F(AttrTest, MessageWalkChecksTheMessage) {
    Attriter it;
    msgBytes_ = fx::bgpMessage(fx::KEEPALIVE, {});
    EXPECT_EQ(Bgp_StartMsgAttributes(&it, load()), -1);
    EXPECT_EQ(status(), BGP_EBADTYPE);
    EXPECT_EQ(lastReporter(), "Bgp_GetMsgUpdate");

    // A BGP header has 19 bytes and an UPDATE needs two more length fields of two bytes each, 23
    // in all, so this one is a byte short.
    msgBytes_ = fx::bgpMessage(fx::UPDATE, {0, 0, 0}); // 22 bytes
    EXPECT_EQ(Bgp_StartMsgAttributes(&it, load()), -1);
    EXPECT_EQ(status(), BGP_ETRUNCMSG);

    // Attribute length claiming more than the message holds.
    msgBytes_ = fx::bgpMessage(fx::UPDATE, {0, 0, 0, 9, 0x40, 1, 1, 0});
    // The attribute length says 9 and only 4 bytes follow. The start checks this, so the walk can
    // rely on the section lying inside the message.
    EXPECT_EQ(Bgp_StartMsgAttributes(&it, load()), -1);
    EXPECT_EQ(status(), BGP_ETRUNCMSG);

    loadUpdate(fx::concat({originAttr(2), nextHopAttr("192.0.2.1")}));
    ASSERT_EQ(Bgp_StartMsgAttributes(&it, &msg_), 0);
    const Bgpattr *a = Bgp_NextAttribute(&it);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Bgp_AttrData(a)[0], 2);
    // The message walk records into the message's own table.
    EXPECT_EQ(msg_.attrOffs[bgp_attrTabIdx[BGP_ATTR_ORIGIN]], 0);
}

// --- The cached lookup -----------------------------------------------------------

class LookupTest : public AttrTest {
protected:
    void SetUp() override {
        // The base part registers the error function; without it faults_ would stay empty and the
        // reporter checks would fail.
        AttrTest::SetUp();
        for (auto &slot : tab_) slot = BGP_ATTROFF_UNKNOWN;
    }
    // Slots are numbered through bgp_attrTabIdx, not by type code, so tab_ must not be indexed
    // with a code directly.
    uint16_t slot(uint8_t code) const { return tab_[bgp_attrTabIdx[code]]; }

    Bgpattrtab tab_;
};

TEST_F(LookupTest, EmptySectionMarksEverySlotAbsent) {
    const Bytes sec = section({});
    EXPECT_EQ(Bgp_GetUpdateAttribute(sec.data(), BGP_ATTR_AS_PATH, tab_), nullptr);
    EXPECT_EQ(status(), BGP_ENOERR);
    // The lookup walked to the regular end without finding anything, so the absence of each
    // attribute is known, not only that of AS_PATH.
    for (uint16_t s : tab_) EXPECT_EQ(s, BGP_ATTROFF_ABSENT);
}

TEST_F(LookupTest, MissFillsTheWholeTable) {
    // ORIGIN at 0, AS_PATH at 4, MED at 11, NEXT_HOP at 18.
    const Bytes attrs = fx::concat({originAttr(0), attr(BGP_ATTR_AS_PATH, {2, 1, 0, 1}),
                                    attr(BGP_ATTR_MULTI_EXIT_DISC, {0, 0, 0, 5}, OPTIONAL),
                                    nextHopAttr("192.0.2.1")});
    // Each header here has three bytes, so the offsets are 0, then 3 + 1 = 4, then 4 + 3 + 4 = 11,
    // then 11 + 3 + 4 = 18.
    const Bytes sec = section(attrs);
    const Bgpattr *med = Bgp_GetUpdateAttribute(sec.data(), BGP_ATTR_MULTI_EXIT_DISC, tab_);
    ASSERT_NE(med, nullptr);
    EXPECT_EQ(status(), BGP_ENOERR);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(med), sec.data() + 2 + 11);
    // The one walk records what lies after the match too, and the rest is absent.
    EXPECT_EQ(slot(BGP_ATTR_ORIGIN), 0);
    EXPECT_EQ(slot(BGP_ATTR_AS_PATH), 4);
    EXPECT_EQ(slot(BGP_ATTR_NEXT_HOP), 18);
    EXPECT_EQ(slot(BGP_ATTR_COMMUNITY), BGP_ATTROFF_ABSENT);
    EXPECT_EQ(slot(BGP_ATTR_AS4_PATH), BGP_ATTROFF_ABSENT);
    // This slot was marked absent by the same single walk, so the lookup is answered without
    // another one.
    EXPECT_EQ(Bgp_GetUpdateAttribute(sec.data(), BGP_ATTR_LARGE_COMMUNITY, tab_), nullptr);
}

// Damage after the wanted attribute does not spoil its lookup; whoever asks
// for what lies beyond meets the fault, reported by the attribute walk.
TEST_F(LookupTest, DamageAfterTheMatchIsMetByLaterLookups) {
    // The list is cut before section() measures it. The section length is therefore right, and the
    // damage is in the last attribute alone.
    Bytes attrs = fx::concat({originAttr(0), nextHopAttr("192.0.2.1"),
                              attr(BGP_ATTR_COMMUNITY, {0, 1, 0, 2}, OPTIONAL)});
    attrs.resize(attrs.size() - 1); // COMMUNITY claims a byte more than is left
    const Bytes sec = section(attrs);
    // The first round has to walk and runs into the damage behind ORIGIN; the second finds the
    // offset in the table. Both must give the same answer and report no fault.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const Bgpattr *origin = Bgp_GetUpdateAttribute(sec.data(), BGP_ATTR_ORIGIN, tab_);
        ASSERT_NE(origin, nullptr);
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(origin), sec.data() + 2);
        EXPECT_EQ(status(), BGP_ENOERR);
        // The error function must not be called either: a clear status alone would not show a
        // fault that was reported and then withdrawn.
        EXPECT_TRUE(faults_.empty());
    }
    EXPECT_EQ(slot(BGP_ATTR_NEXT_HOP), 4);
    EXPECT_EQ(slot(BGP_ATTR_COMMUNITY), BGP_ATTROFF_UNKNOWN);

    // AS_PATH is nowhere in the list, but since the walk cannot reach the end, its absence cannot
    // be known. It therefore fails like the damaged COMMUNITY instead of being answered as
    // missing.
    for (uint8_t code : {BGP_ATTR_COMMUNITY, BGP_ATTR_AS_PATH}) {
        faults_.clear();
        EXPECT_EQ(Bgp_GetUpdateAttribute(sec.data(), code, tab_), nullptr);
        EXPECT_EQ(status(), BGP_ETRUNCMSG);
        EXPECT_EQ(lastReporter(), "Bgp_NcNextAttribute");
        // The slot stays unknown, so a later lookup walks again and reports the fault again.
        // Marking it absent would turn damage into a plain "not there".
        EXPECT_EQ(slot(code), BGP_ATTROFF_UNKNOWN);
    }
}

TEST_F(LookupTest, CachedAnswersComeFromTheTable) {
    const Bytes sec = section(fx::concat({originAttr(0), nextHopAttr("192.0.2.1")}));
    // A table that says otherwise than the bytes wins: no walk happens.
    tab_[bgp_attrTabIdx[BGP_ATTR_NEXT_HOP]] = 0;
    // The bytes have ORIGIN at 0 and NEXT_HOP at 4, while the table now sends NEXT_HOP to 0 and
    // denies ORIGIN. Only an answer taken from the table can match what is expected below.
    tab_[bgp_attrTabIdx[BGP_ATTR_ORIGIN]] = BGP_ATTROFF_ABSENT;
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(
                  Bgp_GetUpdateAttribute(sec.data(), BGP_ATTR_NEXT_HOP, tab_)),
              sec.data() + 2);
    EXPECT_EQ(Bgp_GetUpdateAttribute(sec.data(), BGP_ATTR_ORIGIN, tab_), nullptr);
}

TEST_F(LookupTest, DuplicateIsNeverTheAnswer) {
    const Bytes sec = section(fx::concat({originAttr(0), originAttr(2)}));
    const Bgpattr *a = Bgp_GetUpdateAttribute(sec.data(), BGP_ATTR_ORIGIN, tab_);
    ASSERT_NE(a, nullptr);
    // The value 0 belongs to the first copy; the second has 2.
    EXPECT_EQ(Bgp_AttrData(a)[0], 0);
    EXPECT_EQ(slot(BGP_ATTR_ORIGIN), 0);
}

TEST_F(LookupTest, DamagedListFailsWithoutMarkingAbsence) {
    const Bytes sec = section(fx::concat(
        {originAttr(0), mpReach(2, 1, v6("2001:db8::1")), mpReach(2, 1, v6("2001:db8::2"))}));
    // The search for COMMUNITY has to go through the whole list and stops at the second
    // MP_REACH_NLRI. What it passed on the way keeps its offset, and what it did not meet remains
    // unknown.
    EXPECT_EQ(Bgp_GetUpdateAttribute(sec.data(), BGP_ATTR_COMMUNITY, tab_), nullptr);
    EXPECT_EQ(status(), BGP_EDUPNLRI);
    EXPECT_EQ(slot(BGP_ATTR_ORIGIN), 0);
    EXPECT_EQ(slot(BGP_ATTR_MP_REACH_NLRI), 4);
    EXPECT_EQ(slot(BGP_ATTR_COMMUNITY), BGP_ATTROFF_UNKNOWN);
    // Attributes before the damage are still found, from the table.
    EXPECT_NE(Bgp_GetUpdateAttribute(sec.data(), BGP_ATTR_MP_REACH_NLRI, tab_), nullptr);
}

TEST_F(LookupTest, MessageLookupUsesTheMessageTable) {
    loadUpdate(fx::concat({originAttr(1), nextHopAttr("192.0.2.1")}));
    const Bgpattr *nh = Bgp_GetMsgAttribute(&msg_, BGP_ATTR_NEXT_HOP);
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->code, BGP_ATTR_NEXT_HOP);
    // ORIGIN takes three header bytes and one of data, which puts NEXT_HOP at 4.
    EXPECT_EQ(msg_.attrOffs[bgp_attrTabIdx[BGP_ATTR_NEXT_HOP]], 4);

    msgBytes_ = fx::bgpMessage(fx::NOTIFICATION, {6, 2});
    // Only an UPDATE has path attributes, so null comes with a type error here, unlike the null
    // for an attribute that is merely absent.
    EXPECT_EQ(Bgp_GetMsgAttribute(load(), BGP_ATTR_ORIGIN), nullptr);
    EXPECT_EQ(status(), BGP_EBADTYPE);
}

TEST(AttrNames, KnownCodesHaveTheirNames) {
    EXPECT_STREQ(Bgp_AttrName(BGP_ATTR_AS_PATH), "AS_PATH");
    EXPECT_STREQ(Bgp_AttrName(BGP_ATTR_LARGE_COMMUNITY), "LARGE_COMMUNITY");
    EXPECT_STREQ(Bgp_AttrName(BGP_ATTR_SET), "SET");
    // A code without a name gives null, so a caller has to check before printing it.
    EXPECT_EQ(Bgp_AttrName(30), nullptr);
    EXPECT_EQ(Bgp_AttrName(35), nullptr);
}

// --- MP_REACH_NLRI / MP_UNREACH_NLRI fields ---------------------------------------

TEST_F(AttrTest, MpAccessorsCheckTypeAndSize) {
    // One length byte and the four bytes that a /32 needs, five in all, which is the routes length
    // expected below.
    const Bytes nlri = Writer().prefix6("2001:db8::/32").take();
    struct Case {
        const char *name;
        Bytes attr;
        // The three accessors need different amounts of data, so each has its own status. The
        // family takes 3 bytes, the next hop also the length byte and the bytes it announces, and
        // the routes of MP_REACH_NLRI the reserved byte after that. A value that ends right after
        // the next hop therefore passes the first two and fails the last.
        int family;    // expected status of Bgp_GetMpFamily
        int routes;    // of Bgp_GetMpRoutes
        size_t offset; // routes offset from the data, on success
        size_t count;  // routes length, on success
        int nextHop;   // of Bgp_GetMpNextHop
    } cases[] = {
        {"full reach", mpReach(2, 1, v6("2001:db8::1"), nlri), BGP_ENOERR, BGP_ENOERR, 21, 5,
         BGP_ENOERR},
        {"reach without routes", mpReach(2, 1, v6("2001:db8::1")), BGP_ENOERR, BGP_ENOERR, 21, 0,
         BGP_ENOERR},
        {"reach of 3 bytes", attr(14, {0, 2, 1}, OPTIONAL), BGP_ENOERR, BGP_ETRUNCATTR, 0, 0,
         BGP_ETRUNCATTR},
        {"reach cut in the next hop", attr(14, {0, 2, 1, 16, 1, 2, 3}, OPTIONAL), BGP_ENOERR,
         BGP_ETRUNCATTR, 0, 0, BGP_ETRUNCATTR},
        {"reach without reserved byte", attr(14, {0, 1, 1, 4, 1, 2, 3, 4}, OPTIONAL), BGP_ENOERR,
         BGP_ETRUNCATTR, 0, 0, BGP_ENOERR},
        {"unreach", attr(15, fx::concat({{0, 2, 1}, nlri}), OPTIONAL), BGP_ENOERR, BGP_ENOERR, 3, 5,
         BGP_EBADATTRTYPE},
        {"unreach of 2 bytes", attr(15, {0, 2}, OPTIONAL), BGP_ETRUNCATTR, BGP_ETRUNCATTR, 0, 0,
         BGP_EBADATTRTYPE},
        {"not an MP attribute", originAttr(0), BGP_EBADATTRTYPE, BGP_EBADATTRTYPE, 0, 0,
         BGP_EBADATTRTYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The attribute is a view over the raw bytes of the case, so returned pointers can be
        // compared with positions in them.
        const auto *a = reinterpret_cast<const Bgpattr *>(c.attr.data());
        const uint8_t *data = Bgp_AttrData(a);

        const uint8_t *fam = Bgp_GetMpFamily(a);
        EXPECT_EQ(status(), c.family);
        EXPECT_EQ(fam, c.family == BGP_ENOERR ? data : nullptr);

        // A value no case expects, so that a success which leaves the length unwritten is noticed.
        // An attribute without routes must set it to 0.
        size_t n = 999;
        const uint8_t *routes = Bgp_GetMpRoutes(a, &n);
        EXPECT_EQ(status(), c.routes);
        if (c.routes == BGP_ENOERR) {
            EXPECT_EQ(routes, data + c.offset);
            EXPECT_EQ(n, c.count);
        } else {
            EXPECT_EQ(routes, nullptr);
        }

        size_t nh = 999;
        const uint8_t *hop = Bgp_GetMpNextHop(a, &nh);
        // This can be clear although the routes call just before failed: a successful call resets
        // the status and leaves no earlier fault behind.
        EXPECT_EQ(status(), c.nextHop);
        if (c.nextHop == BGP_ENOERR) {
            EXPECT_EQ(hop, data + 4);
            EXPECT_EQ(nh, data[3]);
        } else {
            EXPECT_EQ(hop, nullptr);
        }
    }
}

TEST_F(AttrTest, MpPrefixWalkContinuesPastTheNextHop) {
    // Two next hops make a field of 32 bytes. The walk must skip all of it and the reserved byte
    // to find the first route. The default route is a single zero byte and tests that a prefix
    // without address bytes is delivered too.
    const Bytes mp = mpReach(2, 1, fx::concat({v6("2001:db8::1"), v6("fe80::1")}),
                             Writer().prefix6("2001:db8:1::/48").prefix6("::/0").take());
    // The message has routes in its NLRI field as well as in the attribute. The walk gives the
    // NLRI field first, though the attribute comes earlier on the wire.
    loadUpdate(fx::concat({originAttr(0), mp}), Writer().prefix4("192.0.2.0/24").take());
    Prefixiter it;
    ASSERT_EQ(Bgp_StartAllMsgNlri(&it, &msg_), 0);
    std::vector<std::string> seen;
    while (const Prefix *p = Bgp_NextMpPrefix(&it)) {
        char buf[PFX_STRLEN];
        // The family is taken from each prefix, because one walk mixes IPv4 and IPv6.
        Bgp_PrefixToString(p->afi, PfxRaw(p), buf);
        seen.push_back(buf);
    }
    EXPECT_EQ(status(), BGP_ENOERR);
    EXPECT_EQ(seen, (std::vector<std::string>{"192.0.2.0/24", "2001:db8:1::/48", "::/0"}));
}

// --- Next hops -------------------------------------------------------------------

std::string addrText(const Ipadr *a) {
    char buf[IPV6_STRLEN];
    // The buffer is sized for IPv6 text, which leaves room for IPv4 as well.
    Ip_AdrToString(a, buf);
    return (a->family == IP6 ? "6:" : "4:") + std::string(buf);
}

// Every address a next-hop walk yields ("4:a.b.c.d" / "6:addr"), and the
// status it ends with.
struct HopResult {
    std::vector<std::string> addrs;
    int end;
};

HopResult hops(Nexthopiter *it) {
    HopResult r;
    while (const Ipadr *a = Bgp_NextNextHop(it)) r.addrs.push_back(addrText(a));
    // Tells a finished walk from one cut short by a fault, since both end in null.
    r.end = Bgp_GetErrStat(nullptr);
    return r;
}

struct HopCase {
    const char *name;
    Bytes attrs;
    std::vector<std::string> addrs;
    int end;
};

TEST_F(AttrTest, NextHopsOfUpdates) {
    const Bytes g = v6("2001:db8::1"), ll = v6("fe80::1");
    // NEXT_HOP is delivered before the MP next hops, even where MP_REACH_NLRI comes first in the
    // list. The size of the MP field decides how it is read: for IPv4 routes, 4 or 8 bytes are
    // IPv4 addresses and 16 or 32 are IPv6. With 24 bytes for IPv6 the first 16 give an address
    // and the other 8 are a fault; with 6 for IPv4 the first 4 do and 2 are left.
    const HopCase cases[] = {
        {"no next hop", originAttr(0), {}, BGP_ENOERR},
        {"NEXT_HOP", nextHopAttr("192.0.2.1"), {"4:192.0.2.1"}, BGP_ENOERR},
        {"NEXT_HOP of 5 bytes", attr(BGP_ATTR_NEXT_HOP, {192, 0, 2, 1, 0}), {}, BGP_ETRUNCATTR},
        {"IPv6 global", mpReach(2, 1, g), {"6:2001:db8::1"}, BGP_ENOERR},
        {"IPv6 global and link-local",
         mpReach(2, 1, fx::concat({g, ll})),
         {"6:2001:db8::1", "6:fe80::1"},
         BGP_ENOERR},
        {"IPv6 field of 24 bytes",
         mpReach(2, 1, fx::concat({g, Bytes(8, 0)})),
         {"6:2001:db8::1"},
         BGP_ETRUNCATTR},
        {"NEXT_HOP then MP",
         fx::concat({mpReach(2, 1, g), nextHopAttr("192.0.2.1")}),
         {"4:192.0.2.1", "6:2001:db8::1"},
         BGP_ENOERR},
        {"IPv4 MP, two IPv4 addresses",
         mpReach(1, 2, fx::concat({v4("192.0.2.1"), v4("192.0.2.2")})),
         {"4:192.0.2.1", "4:192.0.2.2"},
         BGP_ENOERR},
        {"IPv4 MP, 6 bytes", mpReach(1, 1, {192, 0, 2, 1, 0, 0}), {"4:192.0.2.1"}, BGP_ETRUNCATTR},
        // RFC 8950: IPv4 routes with IPv6 next hops.
        {"IPv4 MP, IPv6 global", mpReach(1, 1, g), {"6:2001:db8::1"}, BGP_ENOERR},
        {"IPv4 MP, IPv6 global and link-local",
         mpReach(1, 1, fx::concat({g, ll})),
         {"6:2001:db8::1", "6:fe80::1"},
         BGP_ENOERR},
        {"unknown family", mpReach(25, 65, v4("192.0.2.1")), {}, BGP_EAFIUNSUP},
        // Flowspec routes carry no next hop at all.
        {"empty next-hop field",
         fx::concat({nextHopAttr("192.0.2.1"), mpReach(1, 133, {})}),
         {"4:192.0.2.1"},
         BGP_ENOERR},
        {"MP cut in the next hop",
         attr(14, {0, 2, 1, 16, 1, 2, 3, 4}, OPTIONAL),
         {},
         BGP_ETRUNCATTR},
        {"MP of 3 bytes", attr(14, {0, 2, 1}, OPTIONAL), {}, BGP_ETRUNCATTR},
    };
    for (const HopCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sec = section(c.attrs);
        Bgpattrtab tab;
        // The array starts with indeterminate values, and any of them could be taken for an
        // offset, so each slot is set before the table is passed on.
        for (auto &s : tab) s = BGP_ATTROFF_UNKNOWN;
        Nexthopiter it;
        // The start succeeds even where a next hop is malformed or of an unknown family; those
        // faults come out of the walk.
        ASSERT_EQ(Bgp_StartAllNextHops(&it, sec.data(), tab), 0);
        HopResult r = hops(&it);
        EXPECT_EQ(r.addrs, c.addrs);
        EXPECT_EQ(r.end, c.end);
    }
}

TEST_F(AttrTest, NextHopFaultsNameTheirReporter) {
    loadUpdate(attr(BGP_ATTR_NEXT_HOP, {192, 0, 2, 1, 0}));
    Nexthopiter it;
    ASSERT_EQ(Bgp_StartAllMsgNextHops(&it, &msg_), 0);
    EXPECT_EQ(Bgp_NextNextHop(&it), nullptr);
    // The attribute is checked when the walk moves to it, so the helper that does this reports the
    // fault and not the function the caller used.
    EXPECT_EQ(lastReporter(), "Bgp_SwitchNextHop");

    // Twenty bytes hold one IPv6 address and four bytes over, so the first step succeeds and the
    // second meets the remainder.
    loadUpdate(mpReach(2, 1, Bytes(20, 0)));
    ASSERT_EQ(Bgp_StartAllMsgNextHops(&it, &msg_), 0);
    ASSERT_NE(Bgp_NextNextHop(&it), nullptr);
    EXPECT_EQ(Bgp_NextNextHop(&it), nullptr);
    EXPECT_EQ(status(), BGP_ETRUNCATTR);
    EXPECT_EQ(lastReporter(), "Bgp_NextNextHop");
}

TEST_F(AttrTest, NextHopStartFailsOnDamagedList) {
    // Finding the attributes takes a walk over the list, so a repeated MP_REACH_NLRI already stops
    // the start, unlike a malformed next hop.
    loadUpdate(fx::concat({mpReach(2, 1, v6("::1")), mpReach(2, 1, v6("::2"))}));
    Nexthopiter it;
    EXPECT_EQ(Bgp_StartAllMsgNextHops(&it, &msg_), -1);
    EXPECT_EQ(status(), BGP_EDUPNLRI);

    msgBytes_ = fx::bgpMessage(fx::KEEPALIVE, {});
    EXPECT_EQ(Bgp_StartAllMsgNextHops(&it, load()), -1);
    EXPECT_EQ(status(), BGP_EBADTYPE);
}

// TABLE_DUMPV2 RIB record header (the body only matters for RIB_GENERIC,
// whose AFI and SAFI follow the sequence number).
Bytes ribRecordHeader(uint16_t subtype, uint16_t afi = 0, uint8_t safi = 0) {
    Writer body;
    // The sequence number; its value plays no part in these tests.
    body.u32(1);
    // Subtypes 6 and 12 are RIB_GENERIC without and with ADD_PATH. The other subtypes imply the
    // family by their number and have no such fields.
    if (subtype == 6 || subtype == 12) body.u16(afi).u8(safi);
    body.u8(0);
    return fx::mrtRecord(1000, 13, subtype, body.take());
}

TEST_F(AttrTest, NextHopsOfRibEntries) {
    const Bytes g = v6("2001:db8::1"), ll = v6("fe80::1");
    struct RibCase {
        const char *name;
        // Chooses the family: 2 and 3 are IPv4 unicast and multicast, 4 and 5 the same for IPv6,
        // and 8 to 11 repeat these four with ADD_PATH.
        uint16_t subtype;
        // Written into the record for subtypes 6 and 12 only, so the other cases leave both family
        // fields at 0.
        uint16_t afi;
        uint8_t safi;
        Bytes attrs;
        std::vector<std::string> addrs;
        int end;
    } cases[] = {
        {"IPv6 unicast, abbreviated", 4, 0, 0, mpReachAbbrev(g), {"6:2001:db8::1"}, BGP_ENOERR},
        {"IPv6 unicast, abbreviated pair",
         4,
         0,
         0,
         mpReachAbbrev(fx::concat({g, ll})),
         {"6:2001:db8::1", "6:fe80::1"},
         BGP_ENOERR},
        {"IPv6 unicast, full form", 4, 0, 0, mpReach(2, 1, g), {"6:2001:db8::1"}, BGP_ENOERR},
        {"IPv6 multicast ADD_PATH, abbreviated",
         11,
         0,
         0,
         mpReachAbbrev(g),
         {"6:2001:db8::1"},
         BGP_ENOERR},
        {"IPv6 multicast, full unicast form read abbreviated",
         5,
         0,
         0,
         attr(14, fx::concat({{16}, g, {0}}), OPTIONAL),
         {"6:2001:db8::1"},
         BGP_ENOERR},
        {"IPv4 unicast, NEXT_HOP", 2, 0, 0, nextHopAttr("192.0.2.1"), {"4:192.0.2.1"}, BGP_ENOERR},
        {"IPv4 multicast, abbreviated",
         3,
         0,
         0,
         mpReachAbbrev(v4("192.0.2.1")),
         {"4:192.0.2.1"},
         BGP_ENOERR},
        {"IPv4 unicast, two IPv4",
         8,
         0,
         0,
         mpReachAbbrev(fx::concat({v4("192.0.2.1"), v4("192.0.2.2")})),
         {"4:192.0.2.1", "4:192.0.2.2"},
         BGP_ENOERR},
        // RFC 8950 in the abbreviated form.
        {"IPv4 unicast, IPv6 next hop", 2, 0, 0, mpReachAbbrev(g), {"6:2001:db8::1"}, BGP_ENOERR},
        {"IPv4 unicast, IPv6 pair",
         9,
         0,
         0,
         mpReachAbbrev(fx::concat({g, ll})),
         {"6:2001:db8::1", "6:fe80::1"},
         BGP_ENOERR},
        {"generic IPv6", 6, 2, 1, mpReachAbbrev(g), {"6:2001:db8::1"}, BGP_ENOERR},
        {"generic unknown family", 12, 25, 65, mpReachAbbrev(v4("192.0.2.1")), {}, BGP_EAFIUNSUP},
        {"abbreviated length too long",
         4,
         0,
         0,
         attr(14, fx::concat({{17}, g}), OPTIONAL),
         {},
         BGP_ETRUNCATTR},
        {"empty MP_REACH_NLRI", 4, 0, 0, attr(14, {}, OPTIONAL), {}, BGP_ETRUNCATTR},
    };
    for (const RibCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes rec = ribRecordHeader(c.subtype, c.afi, c.safi);
        const Bytes sec = section(c.attrs);
        Bgpattrtab tab;
        for (auto &s : tab) s = BGP_ATTROFF_UNKNOWN;
        Nexthopiter it;
        // The record supplies the family that the abbreviated attribute lacks, so it is passed
        // along with the attribute section. An attribute in the full form is accepted here as
        // well. A bad length, such as 17 with 16 bytes behind it, is left for the walk to report.
        ASSERT_EQ(Bgp_StartAllRibv2NextHops(&it, rec.data(), sec.data(), tab), 0);
        EXPECT_EQ(it.isRibv2, 1);
        HopResult r = hops(&it);
        EXPECT_EQ(r.addrs, c.addrs);
        EXPECT_EQ(r.end, c.end);
    }
}

TEST_F(AttrTest, RibNextHopsNeedARibRecord) {
    // The attributes are in order, so a failure can only come from the record in front of them.
    const Bytes sec = section(nextHopAttr("192.0.2.1"));
    const Bytes records[] = {
        fx::mrtRecord(1000, 16, 4, {}),              // BGP4MP
        fx::mrtRecord(1000, 13, 1, {}),              // PEER_INDEX_TABLE
        fx::mrtRecord(1000, 13, 7, {}),              // not a RIB subtype
        fx::mrtRecord(1000, 13, 13, {}),             // beyond the RIB subtypes
        fx::mrtRecord(1000, 13, 6, {0, 0, 0, 1, 0}), // RIB_GENERIC without its family
    };
    // Matched to records by position, so an entry added to one array needs its partner in the
    // other. The last record has the right type but only one of the three family bytes after its
    // sequence number, hence truncation instead of a wrong type.
    const int codes[] = {BGP_EBADMRTTYPE, BGP_EBADMRTTYPE, BGP_EBADMRTTYPE, BGP_EBADMRTTYPE,
                         BGP_ETRUNCMRT};
    for (size_t i = 0; i < std::size(records); i++) {
        SCOPED_TRACE(i);
        Nexthopiter it;
        EXPECT_EQ(Bgp_StartAllRibv2NextHops(&it, records[i].data(), sec.data(), nullptr), -1);
        EXPECT_EQ(status(), codes[i]);
    }
}

// --- Communities -----------------------------------------------------------------

using Walker = const uint8_t *(*)(Communityiter *);

size_t valueSize(Walker w) {
    // Any walker other than the first two is taken for the large one, so a new kind of community
    // needs its own branch here.
    if (w == Bgp_NextCommunity) return 4;
    return w == Bgp_NextExtendedCommunity ? 8 : 12;
}

TEST_F(AttrTest, CommunityWalks) {
    struct Case {
        const char *name;
        Bytes attr;
        Walker next;
        // Whole values delivered before the end. A remainder is a fault only once they are used
        // up: 6 bytes give one community and leave 2, 12 give one extended community and leave 4,
        // and 13 give one large community and leave 1.
        size_t values;
        int end;
    } cases[] = {
        {"two communities", attr(8, {0xfd, 0xf4, 0, 100, 0xff, 0xff, 0xff, 0x01}, OPTIONAL),
         Bgp_NextCommunity, 2, BGP_ENOERR},
        {"empty community", attr(8, {}, OPTIONAL), Bgp_NextCommunity, 0, BGP_ENOERR},
        {"community of 6 bytes", attr(8, {0, 1, 0, 2, 0, 3}, OPTIONAL), Bgp_NextCommunity, 1,
         BGP_ETRUNCATTR},
        {"two extended", attr(16, Bytes(16, 1), OPTIONAL), Bgp_NextExtendedCommunity, 2,
         BGP_ENOERR},
        {"extended of 12 bytes", attr(16, Bytes(12, 1), OPTIONAL), Bgp_NextExtendedCommunity, 1,
         BGP_ETRUNCATTR},
        {"two large", attr(32, Bytes(24, 2), OPTIONAL), Bgp_NextLargeCommunity, 2, BGP_ENOERR},
        {"large of 13 bytes", attr(32, Bytes(13, 2), OPTIONAL), Bgp_NextLargeCommunity, 1,
         BGP_ETRUNCATTR},
        {"large walker on COMMUNITY", attr(8, Bytes(12, 0), OPTIONAL), Bgp_NextLargeCommunity, 0,
         BGP_EBADATTRTYPE},
        {"community walker on LARGE_COMMUNITY", attr(32, Bytes(12, 0), OPTIONAL), Bgp_NextCommunity,
         0, BGP_EBADATTRTYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto *a = reinterpret_cast<const Bgpattr *>(c.attr.data());
        Communityiter it;
        // The start accepts each of the three community attributes and does not know which walker
        // will follow. A walker that does not fit the attribute is found at its first step, before
        // any value is returned.
        ASSERT_EQ(Bgp_StartCommunity(&it, a), 0);
        size_t n = 0;
        // Values are pointers into the attribute itself, one directly behind the other, so the
        // expected address moves on by the size of a value.
        const uint8_t *expect = Bgp_AttrData(a);
        while (const uint8_t *v = c.next(&it)) {
            EXPECT_EQ(v, expect);
            expect += valueSize(c.next);
            n++;
        }
        EXPECT_EQ(n, c.values);
        EXPECT_EQ(status(), c.end);
        if (c.end != BGP_ENOERR) {
            // The three walkers share one stepping function, and that is the name a fault carries
            // whichever of them was called.
            EXPECT_EQ(lastReporter(), "Bgp_DoNextCommunity");
        }
    }
}

TEST_F(AttrTest, CommunityValuesAreWireForm) {
    const Bytes large = attr(32, Writer().u32(64500).u32(1).u32(4200000000u).take(), OPTIONAL);
    Communityiter it;
    ASSERT_EQ(Bgp_StartCommunity(&it, reinterpret_cast<const Bgpattr *>(large.data())), 0);
    const uint8_t *v = Bgp_NextLargeCommunity(&it);
    ASSERT_NE(v, nullptr);
    uint32_t parts[3];
    // A value may lie at any address, so the bytes are copied out instead of being read through a
    // uint32_t pointer. They are still in network order, hence ntohl below.
    std::memcpy(parts, v, sizeof(parts));
    EXPECT_EQ(ntohl(parts[0]), 64500u);
    EXPECT_EQ(ntohl(parts[1]), 1u);
    EXPECT_EQ(ntohl(parts[2]), 4200000000u);
    // One value of 12 bytes uses up the attribute, and the clear status shows a regular end.
    EXPECT_EQ(Bgp_NextLargeCommunity(&it), nullptr);
    EXPECT_EQ(status(), BGP_ENOERR);
}

TEST_F(AttrTest, CommunityWalkRejectsOtherAttributes) {
    const Bytes asPath = attr(BGP_ATTR_AS_PATH, {});
    Communityiter it;
    // An attribute that holds no communities is refused at the start, even though its empty value
    // would have given a walk nothing to misread.
    EXPECT_EQ(Bgp_StartCommunity(&it, reinterpret_cast<const Bgpattr *>(asPath.data())), -1);
    EXPECT_EQ(status(), BGP_EBADATTRTYPE);
}

} // namespace
