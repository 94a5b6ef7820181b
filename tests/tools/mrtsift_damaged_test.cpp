// Damaged messages under filters: a term reads what can be read of a
// message, a part that cannot be decoded holds nothing that matches, and
// the filter reports nothing of the damage. A message that passes is
// printed and reported as printing alone does it, so a term and its
// negation split the unfiltered lines and diagnostics between them, and a
// filter that is always true prints, reports and exits as no filter does.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "mrtfixture.h"
#include "run.h"

namespace {

using fx::Bytes;

fx::RunResult sift(const std::string &path, const std::vector<std::string> &filter) {
    std::vector<std::string> args = {path};
    args.insert(args.end(), filter.begin(), filter.end());
    auto r = fx::run(MRTSIFT_BIN, args, "", "", "mrtsift");
    fx::replaceAll(r.err, path, "DUMP");
    return r;
}

Bytes update(const Bytes &withdrawn, const Bytes &attrs, const Bytes &nlri) {
    return fx::bgpMessage(fx::UPDATE, fx::updateBody(withdrawn, attrs, nlri));
}

Bytes nlri4(std::initializer_list<const char *> prefixes) {
    fx::Writer w;
    for (const char *p : prefixes) w.prefix4(p);
    return w.take();
}

Bytes attrs(const std::vector<uint32_t> &path, const Bytes &extra = {}) {
    return fx::concat({fx::origin(0), fx::asPath4(path), fx::nextHop("192.0.2.1"), extra});
}

// UPDATEs with every kind of damage, a sound one and a state change.
const std::string &updatesPath() {
    static const std::string path = [] {
        fx::Bgp4mpSpec spec; // AS4 messages from 192.0.2.1 AS 64500
        fx::Bgp4mpSpec state = spec;
        state.subtype = 5;
        // VPNv4 (SAFI 128) in MP_REACH_NLRI, after a plain prefix.
        const Bytes vpn = fx::mpReachFull(1, 128, fx::addr4("192.0.2.1"), Bytes{88, 0, 0, 1});
        // A /33 after a sound prefix, in the NLRI and in the withdrawn routes.
        const Bytes badNlri = fx::concat({nlri4({"10.2.0.0/16"}), Bytes{33, 10, 9, 9, 9, 9}});
        const Bytes badWithdrawn = fx::concat({nlri4({"10.3.0.0/16"}), Bytes{33, 10, 9, 9, 9, 9}});
        // An AS_SEQUENCE claiming three AS numbers and holding two.
        const Bytes cutPath = fx::concat(
            {fx::origin(0), fx::attribute(0x40, 2, Bytes{2, 3, 0, 0, 0xFB, 0xF4, 0, 0, 0xFB, 0xF5}),
             fx::nextHop("192.0.2.1")});
        std::string p = fx::tempDir() + "/updates.mrt";
        fx::writeFile(
            p, fx::concat({
                   fx::bgp4mpRecord(state, fx::stateChange(3, 6), 1600000000),
                   fx::bgp4mpRecord(spec, update({}, attrs({64500}, vpn), nlri4({"10.1.0.0/16"})),
                                    1600000001),
                   fx::bgp4mpRecord(spec, update({}, attrs({64500}), badNlri), 1600000002),
                   fx::bgp4mpRecord(spec, update(badWithdrawn, attrs({64501}), {}), 1600000003),
                   fx::bgp4mpRecord(spec, update({}, cutPath, nlri4({"10.4.0.0/16"})), 1600000004),
                   fx::bgp4mpRecord(
                       spec,
                       update({},
                              attrs({3356, 64500},
                                    fx::attribute(0xC0, 8, Bytes{0xFF, 0xFF, 0xFF, 0x01})),
                              nlri4({"10.5.0.0/16"})),
                       1600000005),
               }));
        return p;
    }();
    return path;
}

// RIB entries of the same kinds, an IPv6 one whose list is cut before its
// MP_REACH_NLRI, and a sound one.
const std::string &ribPath() {
    static const std::string path = [] {
        const Bytes cutPath = fx::concat(
            {fx::origin(0), fx::attribute(0x40, 2, Bytes{2, 3, 0, 0, 0xFB, 0xF4, 0, 0, 0xFB, 0xF5}),
             fx::nextHop("192.0.2.1")});
        // COMMUNITY of one value and half of another.
        const Bytes cutCommunity = fx::attribute(0xC0, 8, Bytes{0, 2, 0, 2, 0, 3});
        // LOCAL_PREF claiming 9 bytes at the end of the list.
        const Bytes cutList = Bytes{0x40, 5, 9, 0};
        auto entry = [](uint32_t t, const Bytes &a) { return fx::ribEntry({0, t, {}, a}); };
        std::string p = fx::tempDir() + "/rib.mrt";
        fx::writeFile(
            p,
            fx::concat({
                fx::peerIndexTable({{"192.0.2.1", 64500}}),
                fx::ribRecord(2, "10.1.0.0/16", {entry(1600000001, cutPath)}),
                fx::ribRecord(2, "10.2.0.0/16", {entry(1600000002, attrs({64500}, cutCommunity))}),
                fx::ribRecord(2, "10.3.0.0/16", {entry(1600000003, attrs({64500}, cutList))}),
                fx::ribRecord(4, "2001:db8::/32",
                              {entry(1600000004, fx::concat({fx::origin(0), fx::asPath4({64500}),
                                                             Bytes{0x80, 14, 20}}))}),
                fx::ribRecord(
                    2, "10.5.0.0/16",
                    {entry(1600000005,
                           attrs({3356, 64500},
                                 fx::attribute(0xC0, 8, Bytes{0xFF, 0xFF, 0xFF, 0x01})))}),
            }));
        return p;
    }();
    return path;
}

// What printing alone shows of each message or entry of a dump: its line
// and the warning of its damage. Message i (from 1) has the timestamp
// 160000000i.
struct Shown {
    std::string line, warning;
};
struct Dump {
    std::string path;
    std::string head; // lines printed whatever the filter
    std::vector<Shown> shown;
};

const std::string truncAttr =
    "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Truncated BGP attribute\n";
const std::string truncMsg = "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Truncated BGP message\n";
const std::string badWidth = "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Bad prefix width\n";
const std::string sound5 = "3356 64500|192.0.2.1|i|||NO_EXPORT|192.0.2.1 64500|1600000005|1\n";

const Dump &updates() {
    static const Dump d{
        updatesPath(),
        "#|3-6|||||||192.0.2.1 64500|1600000000|1\n",
        {
            {"+|10.1.0.0/16~CORRUPTED~192.0.2.1 64500|1600000001|1\n",
             "mrtsift: DUMP: WARNING: CORRUPT BGP MESSAGE: Unsupported Subsequent Address Family "
             "Identifier\n"},
            {"+|10.2.0.0/16~CORRUPTED~192.0.2.1 64500|1600000002|1\n", badWidth},
            {"-|10.3.0.0/16~CORRUPTED~192.0.2.1 64500|1600000003|1\n", badWidth},
            {"+|10.4.0.0/16|~CORRUPTED~192.0.2.1 64500|1600000004|1\n", truncAttr},
            {"+|10.5.0.0/16|" + sound5, ""},
        }};
    return d;
}

const Dump &rib() {
    static const Dump d{
        ribPath(),
        "",
        {
            {"=|10.1.0.0/16|||||||192.0.2.1 64500|1600000001|1\n", truncAttr},
            {"=|10.2.0.0/16|64500|192.0.2.1|i|||2:2|192.0.2.1 64500|1600000002|1\n", truncAttr},
            {"=|10.3.0.0/16|||||||192.0.2.1 64500|1600000003|1\n", truncMsg},
            {"=|2001:db8::/32|||||||192.0.2.1 64500|1600000004|1\n", truncMsg},
            {"=|10.5.0.0/16|" + sound5, ""},
        }};
    return d;
}

// Checks a run against what printing shows of the messages in `passing`.
void expectShown(const Dump &d, const fx::RunResult &r, const std::vector<int> &passing,
                 const std::string &what) {
    std::string out = d.head, err;
    for (int i : passing) {
        out += d.shown[size_t(i - 1)].line;
        err += d.shown[size_t(i - 1)].warning;
    }
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, err) << what;
    EXPECT_EQ(r.status, err.empty() ? 0 : 1) << what;
}

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

TEST(MrtsiftDamaged, TermsReadWhatCanBeReadAndNegationsTakeTheRest) {
    const struct {
        const Dump &dump;
        std::vector<std::string> term;
        std::vector<int> passing;
    } cases[] = {
        {updates(), {}, {1, 2, 3, 4, 5}},
        // Prefixes in front of the damage are seen, those in it are not.
        {updates(), {"-exact", "10.2.0.0/16"}, {2}},
        {updates(), {"-related", "10.3.0.0/16"}, {3}},
        {updates(), {"-subnet", "10.0.0.0/8"}, {1, 2, 3, 4, 5}},
        {updates(), {"-supernet", "10.9.9.0/24"}, {}},
        // A path that cannot be decoded holds no AS number.
        {updates(), {"-aspath", "64500"}, {1, 2, 5}},
        {updates(), {"-bogon-asn"}, {1, 2, 3, 5}},
        {updates(), {"-loops"}, {}},
        {updates(), {"-attr", "COMMUNITY"}, {5}},
        {updates(), {"-communities", "NO_EXPORT"}, {5}},
        {updates(), {"-peer", "192.0.2.1"}, {1, 2, 3, 4, 5}},
        // An entry's prefix comes from the record, whatever its attributes.
        {rib(), {}, {1, 2, 3, 4, 5}},
        {rib(), {"-exact", "2001:db8::/32"}, {4}},
        {rib(), {"-subnet", "10.0.0.0/8"}, {1, 2, 3, 5}},
        // Attributes in front of the damage are seen.
        {rib(), {"-aspath", "64500"}, {2, 3, 4, 5}},
        {rib(), {"-attr", "COMMUNITY"}, {2, 5}},
        {rib(), {"-communities", "NO_EXPORT"}, {5}},
        {rib(), {"-communities", "2:2"}, {2}},
        {rib(), {"-loops", "-or", "-bogon-asn"}, {2, 3, 4, 5}},
    };
    for (const auto &c : cases) {
        expectShown(c.dump, sift(c.dump.path, c.term), c.passing, joined(c.term));
        if (c.term.empty()) continue;
        std::vector<int> rest;
        for (int i = 1; i <= int(c.dump.shown.size()); i++)
            if (std::find(c.passing.begin(), c.passing.end(), i) == c.passing.end())
                rest.push_back(i);
        std::vector<std::string> negated = {"!", "("};
        negated.insert(negated.end(), c.term.begin(), c.term.end());
        negated.push_back(")");
        expectShown(c.dump, sift(c.dump.path, negated), rest, joined(negated));
    }
}

TEST(MrtsiftDamaged, AlwaysTrueFiltersShowWhatNoFilterShows) {
    const std::vector<std::vector<std::string>> alwaysTrue = {
        {"-timestamp", ">=0"},
        {"-subnet", "10.9.0.0/16", "-or", "!", "-subnet", "10.9.0.0/16"},
        {"(", "-aspath", "64500", "-or", "!", "-aspath", "64500", ")", "-and", "-timestamp",
         "<=4294967295"},
        {"-not", "(", "-loops", "-and", "!", "-loops", ")"},
        {"-attr", "COMMUNITY", "-or", "!", "-attr", "COMMUNITY"},
    };
    for (const Dump *d : {&updates(), &rib()})
        for (const auto &filter : alwaysTrue)
            expectShown(*d, sift(d->path, filter), {1, 2, 3, 4, 5}, joined(filter));
}

} // namespace
