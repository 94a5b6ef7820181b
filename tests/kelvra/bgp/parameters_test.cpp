// OPEN optional parameters and capabilities.
#include "kelvra/bgp/parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvra/bgp/bgp.h"
#include "kelvra/sys/err.h"
#include "support/fixture.h"

namespace {

using fx::Bytes;
using Codes = std::vector<int>;

std::string g_reporter; // function that reported the latest fault

void noteFault(int, Srcloc *loc, void *) {
    g_reporter = loc && loc->func ? loc->func : "";
}

class ParmsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_reporter.clear();
        Bgp_SetErrFunc(noteFault, nullptr);
    }
    void TearDown() override { Bgp_SetErrFunc(nullptr, nullptr); }
};

Bytes openMessage(const Bytes &parms) {
    fx::Writer w;
    w.u8(4).u16(64496).u16(90).ipv4("192.0.2.1").u8(unsigned(parms.size())).bytes(parms);
    return fx::bgpMessage(fx::OPEN, w.data());
}

// A parameter or capability: type or code, length, value.
Bytes tlv(uint8_t type, const Bytes &value) {
    fx::Writer w;
    w.u8(type).begin(1).bytes(value).end();
    return w.take();
}

Bytes caps(std::initializer_list<Bytes> list) {
    return tlv(2, fx::concat(list));
}

struct Walked {
    Codes items;
    int status;
    std::string reporter;
};

Walked walkParms(Bgpmsg *msg) {
    Walked w;
    Bgpparmiter it;
    EXPECT_EQ(Bgp_StartMsgParms(&it, msg), 0);
    while (const uint8_t *p = Bgp_NextParm(&it)) w.items.push_back(Bgp_ParmType(p));
    w.status = Bgp_GetErrStat(nullptr);
    w.reporter = w.status ? g_reporter : "";
    if (w.status) {
        // A fault repeats; it never turns into an end of the walk.
        EXPECT_EQ(Bgp_NextParm(&it), nullptr);
        EXPECT_EQ(Bgp_GetErrStat(nullptr), w.status);
    }
    return w;
}

Walked walkCaps(Bgpmsg *msg) {
    Walked w;
    Bgpcapiter it;
    EXPECT_EQ(Bgp_StartMsgCaps(&it, msg), 0);
    while (const uint8_t *c = Bgp_NextCap(&it)) w.items.push_back(Bgp_CapCode(c));
    w.status = Bgp_GetErrStat(nullptr);
    w.reporter = w.status ? g_reporter : "";
    if (w.status) {
        EXPECT_EQ(Bgp_NextCap(&it), nullptr);
        EXPECT_EQ(Bgp_GetErrStat(nullptr), w.status);
    }
    return w;
}

TEST_F(ParmsTest, WalksOverParametersAndCapabilities) {
    const Bytes mp = tlv(1, {0, 2, 0, 1});
    const Bytes as4 = tlv(65, {0, 0, 0xFB, 0xF0});
    const Bytes addPath = tlv(69, {0, 1, 1, 3});

    struct Case {
        const char *name;
        Bytes parms;
        Codes parmTypes;
        int parmStatus;
        std::string parmReporter;
        Codes capCodes;
        int capStatus;
        std::string capReporter;
    } cases[] = {
        {"no parameters", {}, {}, BGP_ENOERR, "", {}, BGP_ENOERR, ""},
        {"capabilities across parameters 2, 5, 2",
         fx::concat({caps({mp, as4}), tlv(5, {1, 2}), caps({addPath})}),
         {2, 5, 2},
         BGP_ENOERR,
         "",
         {1, 65, 69},
         BGP_ENOERR,
         ""},
        {"empty Capabilities parameter",
         fx::concat({caps({}), caps({tlv(2, {})})}),
         {2, 2},
         BGP_ENOERR,
         "",
         {2},
         BGP_ENOERR,
         ""},
        {"only other parameters", tlv(1, {0xAA}), {1}, BGP_ENOERR, "", {}, BGP_ENOERR, ""},
        {"capability runs past its parameter",
         fx::concat({tlv(2, {1, 0, 65, 4, 0}), tlv(5, {0, 0, 0, 0})}),
         {2, 5},
         BGP_ENOERR,
         "",
         {1},
         BGP_ETRUNCMSG,
         "Bgp_NextCap"},
        {"capability header cut",
         tlv(2, {1}),
         {2},
         BGP_ENOERR,
         "",
         {},
         BGP_ETRUNCMSG,
         "Bgp_NextCap"},
        {"parameter runs past the field",
         fx::concat({caps({mp}), Bytes{2, 6, 1, 0}}),
         {2},
         BGP_ETRUNCMSG,
         "Bgp_NextParm",
         {1},
         BGP_ETRUNCMSG,
         "Bgp_NextParm"},
        {"one stray byte after the parameters",
         fx::concat({caps({mp}), Bytes{2}}),
         {2},
         BGP_ETRUNCMSG,
         "Bgp_NextParm",
         {1},
         BGP_ETRUNCMSG,
         "Bgp_NextParm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes open = openMessage(c.parms);
        Bgpmsg msg{};
        ASSERT_EQ(Bgp_MsgFromBuf(&msg, open.data(), open.size(), BGPF_UNOWNED), 0);

        Walked p = walkParms(&msg);
        EXPECT_EQ(p.items, c.parmTypes);
        EXPECT_EQ(p.status, c.parmStatus);
        EXPECT_EQ(p.reporter, c.parmReporter);

        Walked k = walkCaps(&msg);
        EXPECT_EQ(k.items, c.capCodes);
        EXPECT_EQ(k.status, c.capStatus);
        EXPECT_EQ(k.reporter, c.capReporter);
    }
}

TEST_F(ParmsTest, CutParametersNeverReadOutside) {
    const Bytes parms = fx::concat({caps({tlv(1, {0, 1, 0, 1}), tlv(65, {0, 0, 0xFB, 0xF0})}),
                                    tlv(5, {9}), caps({tlv(69, {0, 1, 1, 3})})});
    for (size_t k = 0; k <= parms.size(); k++) {
        SCOPED_TRACE(k);
        // An exact-size heap copy, so that reading past the cut is caught.
        const Bytes cut(parms.begin(), parms.begin() + k);
        std::vector<uint8_t> field = fx::concat({Bytes{uint8_t(k)}, cut});
        field.shrink_to_fit();

        Bgpparmiter pi;
        Bgp_StartParms(&pi, field.data());
        size_t n = 0;
        while (const uint8_t *p = Bgp_NextParm(&pi)) {
            EXPECT_LE(p + 2 + Bgp_ParmLength(p), field.data() + field.size());
            ASSERT_LT(++n, 10u);
        }
        Bgpcapiter ci;
        Bgp_StartCaps(&ci, field.data());
        n = 0;
        while (const uint8_t *c = Bgp_NextCap(&ci)) {
            EXPECT_LE(c + 2 + Bgp_CapLength(c), field.data() + field.size());
            ASSERT_LT(++n, 10u);
        }
        // Only a cut at an item boundary ends normally.
        bool atBoundary = k == 0 || k == 14 || k == 17 || k == parms.size();
        EXPECT_EQ(Bgp_GetErrStat(nullptr), atBoundary ? BGP_ENOERR : BGP_ETRUNCMSG);
    }
}

TEST_F(ParmsTest, CapabilityFieldsPointIntoTheMessage) {
    const Bytes open = openMessage(caps({tlv(65, {0, 0, 0xFB, 0xF0})}));
    Bgpcapiter it;
    Bgp_StartCaps(&it, open.data() + 28);
    const uint8_t *cap = Bgp_NextCap(&it);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap, open.data() + 31);
    EXPECT_EQ(Bgp_CapLength(cap), 4);
    EXPECT_EQ(Bytes(Bgp_CapValue(cap), Bgp_CapValue(cap) + 4), (Bytes{0, 0, 0xFB, 0xF0}));
    EXPECT_EQ(Bgp_NextCap(&it), nullptr);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_ENOERR);
}

TEST_F(ParmsTest, MessageStartsNeedAConsistentOpen) {
    const Bytes update = fx::bgpMessage(fx::UPDATE, fx::updateBody({}, {}, {}));
    Bytes longOpen = fx::concat({openMessage({}), {0}});
    longOpen[17] = uint8_t(longOpen.size());

    struct Case {
        const char *name;
        Bytes message;
        int code;
    } cases[] = {
        {"UPDATE", update, BGP_EBADTYPE},
        {"OPEN longer than its parameters", longOpen, BGP_EBADOPENLEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bgpmsg msg{};
        ASSERT_EQ(Bgp_MsgFromBuf(&msg, c.message.data(), c.message.size(), BGPF_UNOWNED), 0);
        Bgpparmiter pi;
        EXPECT_EQ(Bgp_StartMsgParms(&pi, &msg), -1);
        EXPECT_EQ(Bgp_GetErrStat(nullptr), c.code);
        Bgpcapiter ci;
        EXPECT_EQ(Bgp_StartMsgCaps(&ci, &msg), -1);
        EXPECT_EQ(Bgp_GetErrStat(nullptr), c.code);
        EXPECT_EQ(g_reporter, "Bgp_GetMsgOpen");
    }
}

} // namespace
