// AS path segments, the effective AS path (AS_PATH merged with AS4_PATH)
// and the effective aggregator.
#include "kelvra/bgp/aspath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvra/bgp/bgp.h"
#include "kelvra/sys/err.h"
#include "support/fixture.h"

namespace {

using fx::Bytes;
using fx::Writer;

// One segment: type, count, AS numbers of the given width.
Bytes seg(uint8_t type, std::initializer_list<uint32_t> asns, bool wide = false) {
    Writer w;
    // The count byte holds a number of AS numbers, not of bytes, so seq({1, 2}) is 02 02 00 01 00
    // 02, while seq4({1, 2}) has the same first two bytes with eight more after them. Nothing in
    // the segment tells its width, so the reader has to be told.
    w.u8(type).u8(unsigned(asns.size()));
    // A number above 65535 needs the wide form, since the narrow one has only two bytes for it.
    for (uint32_t a : asns) wide ? w.u32(a) : w.u16(a);
    return w.take();
}
Bytes seq(std::initializer_list<uint32_t> asns) {
    return seg(AS_SEQUENCE, asns);
}
Bytes seq4(std::initializer_list<uint32_t> asns) {
    return seg(AS_SEQUENCE, asns, true);
}

// Each element is plain bytes, so a case can put a hand-written damaged segment such as
// {AS_SEQUENCE, 3, 0, 7, 0, 8} next to well-formed ones.
Bytes asPath(std::initializer_list<Bytes> segs) {
    return fx::attribute(0x40, BGP_ATTR_AS_PATH, fx::concat(segs));
}
Bytes as4Path(std::initializer_list<Bytes> segs) {
    return fx::attribute(0xc0, BGP_ATTR_AS4_PATH, fx::concat(segs));
}
// With the address this makes six bytes for a two-octet AS number and eight for a four-octet one.
// The seven-byte values written out by hand further down fit neither width.
Bytes aggregator(uint32_t as, bool wide = false) {
    Writer w;
    wide ? w.u32(as) : w.u16(as);
    return fx::attribute(0xc0, BGP_ATTR_AGGREGATOR, w.ipv4("192.0.2.9").take());
}
Bytes as4Aggregator(uint32_t as) {
    return fx::attribute(0xc0, BGP_ATTR_AS4_AGGREGATOR, Writer().u32(as).ipv4("192.0.2.9").take());
}
// The two-byte length in front covers the attributes only, not itself. Bgp_StartRealAsPath and
// Bgp_GetRealAggregator take a pointer to this length and no size of their own.
Bytes section(const Bytes &attrs) {
    return Writer().u16(unsigned(attrs.size())).bytes(attrs).take();
}

// "2:n" for a two-octet number, "4:n" for a four-octet one.
std::string asnText(Asn a) {
    // The width prefix makes a path comparison tell a number read from two octets from the same
    // number read from four, which shows whether it came from AS_PATH or AS4_PATH on a two-octet
    // session.
    return (Bgp_IsAsn32(a) ? "4:" : "2:") + std::to_string(Bgp_AsnNumber(a));
}

using Path = std::vector<std::string>;

// obj must be the vector type that SetUp registers, as the cast is unchecked. A fault without a
// location or function name is logged with an empty name.
void logFault(int code, Srcloc *loc, void *obj) {
    static_cast<std::vector<std::pair<int, std::string>> *>(obj)->emplace_back(
        code, loc && loc->func ? loc->func : "");
}

// The fixture catches each reported fault in faults_ and gives a test a fresh offset table and a
// message whose bytes it owns. Functions return null, -1 or ASN_NONE, and the tests then read
// status() to learn why.
class AsPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        Bgp_SetErrFunc(logFault, &faults_);
        // The status outlives a single test, so it is cleared here to keep an earlier fault from
        // showing up in this one.
        Bgp_SetErrStat(BGP_ENOERR);
        resetTab();
    }
    // The error function holds a pointer to faults_, which is destroyed with the fixture, so it
    // has to be unregistered first.
    void TearDown() override { Bgp_SetErrFunc(nullptr, nullptr); }

    // Slots hold offsets into one particular section. A test that moves on to another section must
    // call this first, or lookups would be answered with the offsets of the old one.
    void resetTab() {
        for (auto &s : tab_) s = BGP_ATTROFF_UNKNOWN;
    }
    static int status() { return Bgp_GetErrStat(nullptr); }
    std::string lastReporter() const { return faults_.empty() ? "" : faults_.back().second; }

    // The whole effective path, stopping at the end or a fault.
    static Path walk(Aspathiter *it) {
        Path p;
        // ASN_NONE marks both the regular end and a fault, so callers check status() straight
        // after the walk.
        for (Asn a; (a = Bgp_NextAsPath(it)) != ASN_NONE;) p.push_back(asnText(a));
        return p;
    }

    // The message borrows msgBytes_ because of BGPF_UNOWNED, so the bytes are stored in the
    // fixture. Another call replaces them, and attribute pointers taken from the earlier message
    // must not be used after that.
    Bgpmsg *loadUpdate(const Bytes &attrs, unsigned flags) {
        msgBytes_ = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, attrs, {}));
        msg_ = Bgpmsg{};
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a pointer.
        EXPECT_EQ(Bgp_MsgFromBuf(&msg_, msgBytes_.data(), msgBytes_.size(), BGPF_UNOWNED | flags),
                  0);
        return &msg_;
    }

    std::vector<std::pair<int, std::string>> faults_;
    // An array without an initializer: it is usable only because SetUp calls resetTab().
    Bgpattrtab tab_;
    Bytes msgBytes_;
    Bgpmsg msg_{};
};

TEST(AsnValues, NumberAndWidthAreKeptApart) {
    const uint8_t wire[4] = {0x00, 0x03, 0x0d, 0x40}; // 200000
    uint32_t raw;
    // Copying the bytes as they are gives the number in network order on any host. The comparison
    // below then shows that an Asn keeps these wire bytes in its low 32 bits, with ASN_32BIT as a
    // mark of the width.
    std::memcpy(&raw, wire, 4);
    const Asn a = Bgp_MakeAsn(200000, true);
    EXPECT_EQ(a, ASN_32BIT | raw);
    EXPECT_EQ(Bgp_AsnNumber(a), 200000u);
    // AS_TRANS itself can arrive in either width, and the two must not compare equal although
    // their numbers are the same.
    EXPECT_NE(Bgp_MakeAsn(AS_TRANS, false), Bgp_MakeAsn(AS_TRANS, true));
    EXPECT_EQ(Bgp_AsnNumber(Bgp_MakeAsn(AS_TRANS, false)), AS_TRANS);
    EXPECT_FALSE(Bgp_IsAsn32(Bgp_MakeAsn(65000, false)));
}

// --- Segments -------------------------------------------------------------------

TEST_F(AsPathTest, SegmentWalk) {
    // An empty set and the unassigned type 7 are both handed out: the segment walk checks that a
    // segment fits, not what it means.
    const Bytes a = asPath({seq({1, 2}), seg(AS_SET, {}), seg(7, {9})});
    Assegiter it;
    ASSERT_EQ(Bgp_StartAsSegments(&it, reinterpret_cast<const Bgpattr *>(a.data()), false), 0);
    std::vector<std::pair<int, int>> segs; // type, count
    while (const uint8_t *s = Bgp_NextAsSegment(&it)) segs.emplace_back(s[0], s[1]);
    EXPECT_EQ(status(), BGP_ENOERR);
    EXPECT_EQ(segs, (std::vector<std::pair<int, int>>{{2, 2}, {1, 0}, {7, 1}}));

    // Two-octet numbers read as four-octet ones overrun the attribute.
    const Bytes narrow = asPath({seq({1, 2})});
    // The start succeeds because the fault lies in the segment. Two numbers at four bytes need
    // eight, but only four follow the header, so the first step of the walk fails.
    ASSERT_EQ(Bgp_StartAsSegments(&it, reinterpret_cast<const Bgpattr *>(narrow.data()), true), 0);
    EXPECT_EQ(Bgp_NextAsSegment(&it), nullptr);
    EXPECT_EQ(status(), BGP_ETRUNCATTR);
    EXPECT_EQ(lastReporter(), "Bgp_NextAsSegment");
}

TEST_F(AsPathTest, SegmentWalkErrors) {
    // The first segment takes four bytes and is delivered. The single byte left over cannot hold a
    // type and a count, so the second step reports truncation instead of a regular end.
    const Bytes lone = asPath({seq({1}), {AS_SEQUENCE}}); // header cut after the type
    Assegiter it;
    ASSERT_EQ(Bgp_StartAsSegments(&it, reinterpret_cast<const Bgpattr *>(lone.data()), false), 0);
    EXPECT_NE(Bgp_NextAsSegment(&it), nullptr);
    EXPECT_EQ(Bgp_NextAsSegment(&it), nullptr);
    EXPECT_EQ(status(), BGP_ETRUNCATTR);

    // Each start function accepts its own attribute type only, so the two attributes are swapped
    // here before the matching pair is tried.
    const Bytes a4 = as4Path({seq4({1})});
    EXPECT_EQ(Bgp_StartAsSegments(&it, reinterpret_cast<const Bgpattr *>(a4.data()), true), -1);
    EXPECT_EQ(status(), BGP_EBADATTRTYPE);
    EXPECT_EQ(Bgp_StartAs4Segments(&it, reinterpret_cast<const Bgpattr *>(lone.data())), -1);
    EXPECT_EQ(status(), BGP_EBADATTRTYPE);
    ASSERT_EQ(Bgp_StartAs4Segments(&it, reinterpret_cast<const Bgpattr *>(a4.data())), 0);
    // Bgp_StartAs4Segments takes no width argument, since AS4_PATH holds four-octet numbers in any
    // session.
    EXPECT_EQ(it.asn32, 1);
}

// --- The effective path ------------------------------------------------------------

TEST_F(AsPathTest, EffectivePath) {
    // The merge keeps the first positions of AS_PATH, as many as it counts beyond AS4_PATH, and
    // then delivers AS4_PATH whole. For {1, AS_TRANS, AS_TRANS} with {100000, 200000} that is 3 -
    // 2 = 1, giving 1, 100000, 200000. A set counts as one position but yields all its members:
    // {1, 2} as a set, then 3 and AS_TRANS, against one number, keeps 3 - 1 = 2 positions and so
    // delivers 1, 2, 3. A longer AS4_PATH is ignored.
    struct Case {
        const char *name;
        Bytes attrs;
        // Width of the numbers in AS_PATH and AGGREGATOR. It must agree with the helpers used in
        // attrs, seq4 and a wide aggregator going with true.
        bool asn32;
        Path path;
        // Status once the walk has stopped. The numbers before a damaged segment are still
        // delivered, so path and end are checked together.
        int end;
    } cases[] = {
        {"no AS_PATH, AS4_PATH ignored", as4Path({seq4({200000})}), false, {}, BGP_ENOERR},
        {"empty AS_PATH", asPath({}), false, {}, BGP_ENOERR},
        {"two-octet sequence", asPath({seq({1, 2, 3})}), false, {"2:1", "2:2", "2:3"}, BGP_ENOERR},
        {"four-octet session",
         asPath({seq4({1, 4200000000u})}),
         true,
         {"4:1", "4:4200000000"},
         BGP_ENOERR},
        {"empty segment between sequences",
         asPath({seq({1}), seq({}), seq({2})}),
         false,
         {"2:1", "2:2"},
         BGP_ENOERR},
        {"AS_TRANS replaced by AS4_PATH",
         fx::concat({asPath({seq({1, AS_TRANS, AS_TRANS})}), as4Path({seq4({100000, 200000})})}),
         false,
         {"2:1", "4:100000", "4:200000"},
         BGP_ENOERR},
        {"equal counts: all from AS4_PATH",
         fx::concat({asPath({seq({AS_TRANS, 2})}), as4Path({seq4({100000, 2})})}),
         false,
         {"4:100000", "4:2"},
         BGP_ENOERR},
        {"AS4_PATH longer than AS_PATH is ignored",
         fx::concat({asPath({seq({1, AS_TRANS})}), as4Path({seq4({7, 100000, 200000})})}),
         false,
         {"2:1", "2:23456"},
         BGP_ENOERR},
        {"set counts one, kept part ends before it",
         fx::concat(
             {asPath({seq({1, 2}), seg(AS_SET, {3, 4})}), as4Path({seq4({200000, 300000})})}),
         false,
         {"2:1", "4:200000", "4:300000"},
         BGP_ENOERR},
        {"set in the kept part spends one position",
         fx::concat({asPath({seg(AS_SET, {1, 2}), seq({3, AS_TRANS})}), as4Path({seq4({300000})})}),
         false,
         {"2:1", "2:2", "2:3", "4:300000"},
         BGP_ENOERR},
        {"AS4_PATH sets are delivered as they are",
         fx::concat({asPath({seq({1, AS_TRANS, AS_TRANS})}),
                     as4Path({seq4({100000}), seg(AS_SET, {5, 6}, true)})}),
         false,
         {"2:1", "4:100000", "4:5", "4:6"},
         BGP_ENOERR},
        // A confederation segment counts each of its numbers but spends one
        // position in all, so the AS_PATH part keeps more than its share.
        {"confed sequence",
         fx::concat({asPath({seg(AS_CONFED_SEQUENCE, {65001, 65002}), seq({1, AS_TRANS})}),
                     as4Path({seq4({200000})})}),
         false,
         {"2:65001", "2:65002", "2:1", "2:23456", "4:200000"},
         BGP_ENOERR},
        {"confed set: AS_PATH runs out first, AS4_PATH follows it whole",
         fx::concat(
             {asPath({seg(AS_CONFED_SET, {1, 2, 3}), seq({AS_TRANS})}), as4Path({seq4({200000})})}),
         false,
         {"2:1", "2:2", "2:3", "2:23456", "4:200000"},
         BGP_ENOERR},
        {"no aggregators: merged",
         fx::concat({asPath({seq({1, AS_TRANS})}), as4Path({seq4({200000})})}),
         false,
         {"2:1", "4:200000"},
         BGP_ENOERR},
        {"AGGREGATOR 65000 with AS4_AGGREGATOR: AS4_PATH ignored",
         fx::concat({asPath({seq({1, AS_TRANS})}), aggregator(65000), as4Aggregator(65000),
                     as4Path({seq4({200000})})}),
         false,
         {"2:1", "2:23456"},
         BGP_ENOERR},
        {"AGGREGATOR AS_TRANS with AS4_AGGREGATOR: merged",
         fx::concat({asPath({seq({1, AS_TRANS})}), aggregator(AS_TRANS), as4Aggregator(400000),
                     as4Path({seq4({200000})})}),
         false,
         {"2:1", "4:200000"},
         BGP_ENOERR},
        {"AGGREGATOR alone: merged",
         fx::concat({asPath({seq({1, AS_TRANS})}), aggregator(65000), as4Path({seq4({200000})})}),
         false,
         {"2:1", "4:200000"},
         BGP_ENOERR},
        {"four-octet AGGREGATOR not AS_TRANS",
         fx::concat({asPath({seq4({1, AS_TRANS})}), aggregator(65000, true), as4Aggregator(65000),
                     as4Path({seq4({200000})})}),
         true,
         {"4:1", "4:23456"},
         BGP_ENOERR},
        {"damaged second segment",
         asPath({seq({1, 2}), {AS_SEQUENCE, 3, 0, 7, 0, 8}}),
         false,
         {"2:1", "2:2"},
         BGP_ETRUNCATTR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetTab();
        const Bytes sec = section(c.attrs);
        Aspathiter it;
        // Even the case with a damaged second segment starts well: its three numbers need six
        // bytes and have four, which shows only when the walk gets there.
        ASSERT_EQ(Bgp_StartRealAsPath(&it, sec.data(), c.asn32, tab_), 0);
        EXPECT_EQ(walk(&it), c.path);
        EXPECT_EQ(status(), c.end);
        if (c.end == BGP_ENOERR) {
            // 0xFFFF is the index before the first number as well as after the last one.
            EXPECT_EQ(it.asIdx, 0xFFFF);
            EXPECT_EQ(Bgp_NextAsPath(&it), ASN_NONE); // stays at the end
            EXPECT_EQ(status(), BGP_ENOERR);
        }
    }
}

// These faults stop the start itself, because it needs the first segment, the aggregators when
// both are present, and the length of AS4_PATH before it can choose what to deliver. The damaged
// AS4_PATH, for one, claims two numbers, eight bytes, and has a single byte.
TEST_F(AsPathTest, StartFailures) {
    struct Case {
        const char *name;
        Bytes attrs;
        int code;
    } cases[] = {
        {"damaged first segment", asPath({{AS_SEQUENCE, 3, 0, 7, 0, 8}}), BGP_ETRUNCATTR},
        {"seven-byte AGGREGATOR with AS4_AGGREGATOR",
         fx::concat({asPath({seq({1})}),
                     fx::attribute(0xc0, BGP_ATTR_AGGREGATOR, {0, 1, 192, 0, 2, 9, 0}),
                     as4Aggregator(1)}),
         BGP_EBADAGGR},
        {"seven-byte AS4_AGGREGATOR with AGGREGATOR",
         fx::concat({asPath({seq({1})}), aggregator(AS_TRANS),
                     fx::attribute(0xc0, BGP_ATTR_AS4_AGGREGATOR, {0, 1, 0, 0, 192, 0, 2})}),
         BGP_EBADAGGR4},
        {"damaged AS4_PATH", fx::concat({asPath({seq({1, 2})}), as4Path({{AS_SEQUENCE, 2, 0}})}),
         BGP_ETRUNCATTR},
        {"damaged attribute list", fx::concat({asPath({seq({1})}), {0x40, 0x07}}), BGP_ETRUNCMSG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetTab();
        const Bytes sec = section(c.attrs);
        Aspathiter it;
        // After a failure the iterator is not walked; only the status tells what went wrong.
        EXPECT_EQ(Bgp_StartRealAsPath(&it, sec.data(), false, tab_), -1);
        EXPECT_EQ(status(), c.code);
    }
}

TEST_F(AsPathTest, PositionsAndCopies) {
    const Bytes sec = section(fx::concat(
        {asPath({seq({1, AS_TRANS}), seg(AS_SET, {5, 6})}), as4Path({seq4({200000}), seq4({7})})}));
    Aspathiter it;
    ASSERT_EQ(Bgp_StartRealAsPath(&it, sec.data(), false, tab_), 0);
    EXPECT_EQ(it.asIdx, 0xFFFF);
    // AS_PATH counts 1, AS_TRANS and the set as three positions and AS4_PATH has two, so one
    // position of AS_PATH is kept.
    EXPECT_EQ(it.maxCount, 1);
    ASSERT_EQ(asnText(Bgp_NextAsPath(&it)), "2:1");
    EXPECT_EQ(it.asIdx, 0);

    // A copy resumes from the same place, independently.
    Aspathiter mark = it;
    EXPECT_EQ(walk(&it), (Path{"4:200000", "4:7"}));
    EXPECT_EQ(asnText(Bgp_NextAsPath(&mark)), "4:200000");
    // The index runs on across the change from AS_PATH to AS4_PATH: 200000 is the first number of
    // its own segment but the second of the effective path.
    EXPECT_EQ(mark.asIdx, 1);
    EXPECT_EQ(mark.seg[0], AS_SEQUENCE);
}

TEST_F(AsPathTest, SetMembersShareTheirSegment) {
    const Bytes sec = section(asPath({seq({1}), seg(AS_SET, {2, 3})}));
    Aspathiter it;
    ASSERT_EQ(Bgp_StartRealAsPath(&it, sec.data(), false, tab_), 0);
    // seg points at the segment of the number just returned, so its type byte is read after each
    // step and tells a set member from a sequence member.
    std::vector<int> types;
    while (Bgp_NextAsPath(&it) != ASN_NONE) types.push_back(it.seg[0]);
    EXPECT_EQ(types, (std::vector<int>{AS_SEQUENCE, AS_SET, AS_SET}));
}

TEST_F(AsPathTest, MessageFormTakesTheSessionWidth) {
    const Bytes attrs = fx::concat({asPath({seq4({1, 4200000000u})}), as4Path({seq4({9})})});
    Aspathiter it;
    ASSERT_EQ(Bgp_StartMsgRealAsPath(&it, loadUpdate(attrs, BGPF_AS4)), 0);
    // The merge applies on a four-octet session too: two positions against one keep only the 1,
    // and the 9 takes the place of 4200000000.
    EXPECT_EQ(walk(&it), (Path{"4:1", "4:9"}));
    // The table of the message now knows where AS_PATH lies.
    EXPECT_NE(msg_.attrOffs[bgp_attrTabIdx[BGP_ATTR_AS_PATH]], BGP_ATTROFF_UNKNOWN);

    // This assignment replaces the bytes the old message borrowed, so msg_ is loaded anew before
    // it is used.
    msgBytes_ = fx::bgpMessage(fx::KEEPALIVE, {});
    msg_ = Bgpmsg{};
    ASSERT_EQ(Bgp_MsgFromBuf(&msg_, msgBytes_.data(), msgBytes_.size(), BGPF_UNOWNED), 0);
    EXPECT_EQ(Bgp_StartMsgRealAsPath(&it, &msg_), -1);
    EXPECT_EQ(status(), BGP_EBADTYPE);
    EXPECT_EQ(lastReporter(), "Bgp_GetMsgUpdate");
}

// --- The effective aggregator ------------------------------------------------------

TEST_F(AsPathTest, EffectiveAggregator) {
    const Bytes agg7 = fx::attribute(0xc0, BGP_ATTR_AGGREGATOR, {0, 1, 192, 0, 2, 9, 0});
    const Bytes agg4of7 = fx::attribute(0xc0, BGP_ATTR_AS4_AGGREGATOR, {0, 1, 0, 0, 192, 0, 2});
    struct Case {
        const char *name;
        Bytes attrs;
        // Passed in through the flag: whether AGGREGATOR is to be read with a four-octet AS
        // number.
        int asn32;
        int code; // attribute returned, 0 for none
        int flag; // flag afterwards
        int status;
    } cases[] = {
        {"none", asPath({}), 0, 0, 0, BGP_ENOERR},
        {"AS4_AGGREGATOR alone is not used", as4Aggregator(400000), 0, 0, 0, BGP_ENOERR},
        {"AGGREGATOR 65000 stays, AS4_AGGREGATOR present",
         fx::concat({aggregator(65000), as4Aggregator(400000)}), 0, BGP_ATTR_AGGREGATOR, 0,
         BGP_ENOERR},
        {"AGGREGATOR AS_TRANS gives AS4_AGGREGATOR",
         fx::concat({aggregator(AS_TRANS), as4Aggregator(400000)}), 0, BGP_ATTR_AS4_AGGREGATOR, 1,
         BGP_ENOERR},
        {"AGGREGATOR AS_TRANS alone", aggregator(AS_TRANS), 0, BGP_ATTR_AGGREGATOR, 0, BGP_ENOERR},
        {"four-octet AGGREGATOR AS_TRANS",
         fx::concat({aggregator(AS_TRANS, true), as4Aggregator(400000)}), 1,
         BGP_ATTR_AS4_AGGREGATOR, 1, BGP_ENOERR},
        {"seven-byte AS4_AGGREGATOR", fx::concat({aggregator(AS_TRANS), agg4of7}), 0, 0, 0,
         BGP_EBADAGGR4},
        {"seven-byte AGGREGATOR", fx::concat({agg7, as4Aggregator(1)}), 0, 0, 0, BGP_EBADAGGR},
        {"six-byte AGGREGATOR on a four-octet session", aggregator(65000), 1, 0, 1, BGP_EBADAGGR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetTab();
        const Bytes sec = section(c.attrs);
        // The flag goes in as the width of the session and comes out as the width of the attribute
        // returned. It turns from 0 to 1 when AS4_AGGREGATOR is chosen, and keeps its value in the
        // cases that return nothing.
        int flag = c.asn32;
        const Bgpattr *a = Bgp_GetRealAggregator(sec.data(), &flag, tab_);
        EXPECT_EQ(a ? a->code : 0, c.code);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(status(), c.status);
    }
}

TEST_F(AsPathTest, MessageAggregatorReportsWidthOnlyWithAResult) {
    // Neither 0 nor 1, so that a write to the flag can be told from none.
    int flag = 7;
    const Bgpattr *a =
        Bgp_GetRealMsgAggregator(loadUpdate(aggregator(65000, true), BGPF_AS4), &flag);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(flag, 1);
    // The flag pointer may be null, and asking again gives the same attribute inside the message.
    EXPECT_EQ(Bgp_GetRealMsgAggregator(&msg_, nullptr), a);

    flag = 7;
    EXPECT_EQ(Bgp_GetRealMsgAggregator(loadUpdate(asPath({}), 0), &flag), nullptr);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(status(), BGP_ENOERR);

    // Eight bytes are the wrong size without BGPF_AS4, where an AGGREGATOR has six.
    EXPECT_EQ(Bgp_GetRealMsgAggregator(loadUpdate(aggregator(65000, true), 0), &flag), nullptr);
    EXPECT_EQ(status(), BGP_EBADAGGR);
    EXPECT_EQ(lastReporter(), "Bgp_GetRealAggregator");
}

} // namespace
