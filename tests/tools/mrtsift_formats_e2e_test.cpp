// The bgpdump and json formats over every real dump beside the project:
// the bgpdump format against Debian's `bgpdump -m` itself, the json format
// against a JSON parser and against the default format's fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "kelvra/bgp/dump_tessel.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> dumps() {
    std::vector<std::string> v;
    std::string dir = fx::dataDir();
    if (dir.empty()) return v;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() != ".md") v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> v;
    size_t at = 0;
    for (;;) {
        size_t bar = line.find('|', at);
        v.push_back(line.substr(at, bar - at));
        if (bar == std::string::npos) return v;
        at = bar + 1;
    }
}

std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? "|" : "") + v[i];
    return s;
}

bool haveBgpdump() {
    return std::system("command -v bgpdump >/dev/null 2>&1") == 0;
}

// --- The differences from bgpdump -m, as the README lists them ----------------------

// A difference that explains a bgpdump line `b` beside our line `o`: the
// rewrite of `b` into what we print, or nullopt when it does not apply.
struct Rewrite {
    const char *name;
    std::function<std::optional<std::string>(const std::string &b, const std::string &o)> apply;
};

const std::vector<Rewrite> &rewrites() {
    static const std::vector<Rewrite> v = {
        {"legacy BGP lines keep the separator between MED and communities",
         [](const std::string &b, const std::string &o) -> std::optional<std::string> {
             auto f = fields(b), g = fields(o);
             if (f[0] != "BGP" || f[2] != "A" || f.size() != 14 || g.size() != 15 ||
                 !f[10].starts_with(g[10]))
                 return std::nullopt;
             f.insert(f.begin() + 11, f[10].substr(g[10].size()));
             f[10] = g[10];
             return join(f);
         }},
        {"legacy BGP withdrawals show their prefixes, not the peer address",
         [](const std::string &b, const std::string &o) -> std::optional<std::string> {
             auto f = fields(b), g = fields(o);
             if (f[0] != "BGP" || f[2] != "W" || f.size() != 6 || g.size() != 6)
                 return std::nullopt;
             auto slash = f[5].find('/');
             if (f[5].substr(0, slash) != f[3]) return std::nullopt;
             if (f[5].substr(slash) != g[5].substr(g[5].find('/'))) return std::nullopt;
             f[5] = g[5];
             return join(f);
         }},
        {"a four-octet AGGREGATOR of a TABLE_DUMP entry is read as four-octet",
         [](const std::string &b, const std::string &o) -> std::optional<std::string> {
             auto f = fields(b), g = fields(o);
             if (f[0] != "TABLE_DUMP" || f.size() != 15 || g.size() != 15) return std::nullopt;
             f[13] = g[13];
             return join(f);
         }},
    };
    return v;
}

// The record kind, time, line kind and peer of a bgpdump line: the
// message it comes from.
std::string messageOf(const std::string &line) {
    auto f = fields(line);
    f.resize(std::min<size_t>(f.size(), 5));
    return join(f);
}

// bgpdump lines with no counterpart: what bgpdump makes of data mrtsift
// reports as damaged (its diagnostic on stderr names the damage). A run of
// them comes from one message; `prev` is the line mrtsift printed last.
struct Extra {
    const char *name;
    const char *diagnostic;
    std::function<bool(const std::string &b, const std::string &prev)> matches;
};

constexpr const char *addPathRun = "routes of ADD_PATH read as plain ones";

bool isRoute(const std::string &b) {
    auto f = fields(b);
    return f.size() > 2 && (f[2] == "A" || f[2] == "W");
}

const std::vector<Extra> &extras() {
    static const std::vector<Extra> v = {
        {"routes bgpdump decodes from a truncated message", "Truncated BGP message",
         [](const std::string &b, const std::string &) { return isRoute(b); }},
        {"state changes of records too short for their addresses", "Truncated MRT record",
         [](const std::string &b, const std::string &) {
             auto f = fields(b);
             return f.size() == 7 && f[2] == "STATE" && f[3] == "0.0.0.0" && f[4] == "0";
         }},
    };
    return v;
}

TEST(FormatsOnRealDumps, BgpdumpFormatMatchesBgpdumpExceptTheListedDifferences) {
    auto files = dumps();
    if (files.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    if (!haveBgpdump()) GTEST_SKIP() << "bgpdump not installed (scripts/dev deps installs it)";
    std::map<std::string, size_t> used;
    for (const auto &path : files) {
        // Debian's bgpdump reads no xz: listed as a difference, not compared.
        if (path.ends_with(".xz")) continue;
        std::string name = fs::path(path).filename();
        auto ref = fx::run("/bin/sh", {"-c", "exec bgpdump -m \"$0\" 2>/dev/null", path});
        auto ours = fx::run(MRTSIFT_BIN, {"--format", "bgpdump", path});
        auto b = lines(ref.out), o = lines(ours.out);
        size_t i = 0, j = 0;
        while (i < b.size()) {
            if (j < o.size() && b[i] == o[j]) {
                i++, j++;
                continue;
            }
            bool explained = false;
            if (j < o.size()) {
                std::string r = b[i];
                std::vector<const char *> names;
                for (const auto &rw : rewrites())
                    if (auto x = rw.apply(r, o[j]); x && *x != r) {
                        r = *x;
                        names.push_back(rw.name);
                    }
                if (r == o[j]) {
                    for (auto n : names) used[n]++;
                    i++, j++;
                    explained = true;
                }
            }
            // A message whose routes read only as ADD_PATH ones: bgpdump's
            // routes made up of it against ours, run for run.
            if (!explained && j < o.size() &&
                ours.err.find("read as ADD_PATH") != std::string::npos) {
                auto f = fields(b[i]), g = fields(o[j]);
                if (f.size() > 4 && g.size() > 4 && g[0] == f[0] + "_AP" && g[1] == f[1] &&
                    g[2] == f[2] && g[3] == f[3] && g[4] == f[4]) {
                    const std::string theirs = messageOf(b[i]), mine = messageOf(o[j]);
                    while (i < b.size() && messageOf(b[i]) == theirs) i++;
                    while (j < o.size() && messageOf(o[j]) == mine) j++;
                    used[addPathRun]++;
                    explained = true;
                }
            }
            for (const auto &ex : extras()) {
                if (explained) break;
                const std::string prev = j > 0 ? o[j - 1] : "";
                if (ours.err.find(ex.diagnostic) == std::string::npos || !ex.matches(b[i], prev))
                    continue;
                // The run: every line of the message that follows.
                const std::string message = messageOf(b[i]);
                while (i < b.size() && (j >= o.size() || b[i] != o[j]) &&
                       messageOf(b[i]) == message && ex.matches(b[i], prev)) {
                    used[ex.name]++;
                    i++;
                }
                explained = true;
            }
            if (!explained) {
                ADD_FAILURE() << name << ": unexplained difference at bgpdump line " << i + 1
                              << "\n  bgpdump: " << b[i]
                              << "\n  mrtsift: " << (j < o.size() ? o[j] : "(none)");
                break;
            }
        }
        EXPECT_EQ(j, o.size()) << name << ": lines only mrtsift prints, from: "
                               << (j < o.size() ? o[j] : "");
    }
    // Every listed difference still occurs in the real dumps; when one no
    // longer does, its entry (and its README line) should go.
    for (const auto &rw : rewrites()) EXPECT_GT(used[rw.name], 0u) << rw.name;
    for (const auto &ex : extras()) EXPECT_GT(used[ex.name], 0u) << ex.name;
    EXPECT_GT(used[addPathRun], 0u) << addPathRun;
}

// --- json against the default format -------------------------------------------------

const std::map<char, std::string> kinds = {
    {'+', "announce"}, {'-', "withdraw"},     {'=', "rib"},       {'#', "state"},
    {'>', "open"},     {'!', "notification"}, {'@', "keepalive"}, {'^', "route_refresh"},
};

std::string tesselPath(const json &segs) {
    std::string s;
    for (const auto &seg : segs) {
        if (seg["asns"].empty()) continue;
        bool set = seg["type"] == "set";
        if (!s.empty()) s += ' ';
        if (set) s += '{';
        bool first = true;
        for (const auto &a : seg["asns"]) {
            if (!first) s += set ? ',' : ' ';
            first = false;
            s += std::to_string(a.get<uint64_t>());
        }
        if (set) s += '}';
    }
    return s;
}

std::string words(const json &arr, const std::function<std::string(const json &)> &f) {
    std::string s;
    for (const auto &x : arr) s += (s.empty() ? "" : " ") + f(x);
    return s;
}

std::string communityText(const json &c) {
    std::string t = c.get<std::string>();
    auto colon = t.find(':');
    uint32_t v = uint32_t(std::stoul(t.substr(0, colon)) << 16 | std::stoul(t.substr(colon + 1)));
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    uint32_t raw;
    std::memcpy(&raw, b, 4);
    const char *name = CommunityName(raw);
    return name ? name : t;
}

// The default format's line rebuilt from the object, as far as the object
// holds its fields.
std::string tesselOf(const json &j, char kind) {
    std::vector<std::string> f(9);
    f[0] = std::string(1, kind);
    if (j.contains("prefixes"))
        f[1] = words(j["prefixes"], [](auto &x) { return x.template get<std::string>(); });
    if (j.contains("prefix")) f[1] = j["prefix"];
    if (j.contains("as_path")) f[2] = tesselPath(j["as_path"]);
    if (j.contains("next_hops"))
        f[3] = words(j["next_hops"], [](auto &x) { return x.template get<std::string>(); });
    if (j.contains("origin"))
        f[4] = std::string(1, j["origin"] == "IGP" ? 'i' : j["origin"] == "EGP" ? 'e' : '?');
    if (j.contains("atomic_aggregate")) f[5] = "AT";
    if (j.contains("aggregator"))
        f[6] = std::to_string(j["aggregator"]["as"].get<uint64_t>()) + " " +
               j["aggregator"]["address"].get<std::string>();
    if (j.contains("communities")) f[7] = words(j["communities"], communityText);
    if (j.contains("large_communities"))
        f[7] += (f[7].empty() ? "" : " ") + words(j["large_communities"], [](auto &x) {
                    return x.template get<std::string>();
                });
    if (kind == '#')
        f[1] = std::to_string(j["old_state"].get<int>()) + "-" +
               std::to_string(j["new_state"].get<int>());
    std::string peer =
        j["peer"].get<std::string>() + " " + std::to_string(j["peer_as"].get<uint64_t>());
    if (j.contains("path_id")) peer += " " + std::to_string(j["path_id"].get<uint64_t>());
    // The default format shows a RIB entry's originated time.
    std::string time = std::to_string(j[kind == '=' ? "originated_time" : "time"].get<uint64_t>());
    if (j["microseconds"] != 0) {
        char us[8];
        std::snprintf(us, sizeof(us), ".%06u", j["microseconds"].get<unsigned>());
        time += us;
    }
    f[8] = peer + "|" + time + "|" + (j["as4"] == true ? "1" : "0");
    return join(f);
}

// Under the sanitizers the test's own parsing dominates the run: there every
// line is still checked to parse, and every 16th of a large dump compared.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t COMPARE_EVERY = 16;
#else
constexpr size_t COMPARE_EVERY = 1;
#endif

TEST(FormatsOnRealDumps, EveryJsonLineParsesAndAgreesWithTheDefaultFormat) {
    auto files = dumps();
    if (files.empty()) FX_MISSING_DATA(KELVRA_TEST_DATA_DIR);
    for (const auto &path : files) {
        std::string name = fs::path(path).filename();
        auto t = fx::run(MRTSIFT_BIN, {path});
        auto r = fx::run(MRTSIFT_BIN, {"--format", "json", path});
        EXPECT_EQ(r.err, t.err) << name;
        EXPECT_EQ(r.status, t.status) << name;
        auto tl = lines(t.out), jl = lines(r.out);
        ASSERT_EQ(jl.size(), tl.size()) << name;
        const size_t every = jl.size() > 10000 ? COMPARE_EVERY : 1;
        for (size_t i = 0; i < jl.size(); i++) {
            if (i % every != 0) {
                ASSERT_TRUE(json::accept(jl[i])) << name << ": not JSON: " << jl[i];
                continue;
            }
            json j = json::parse(jl[i], nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << name << ": not JSON: " << jl[i];
            const std::string &line = tl[i];
            if (line.starts_with("~CORRUPTED~")) {
                EXPECT_EQ(j["corrupted"], true) << name << ": " << jl[i];
                continue;
            }
            auto k = kinds.find(line[0]);
            ASSERT_NE(k, kinds.end()) << name << ": " << line;
            ASSERT_EQ(j["kind"], k->second) << name << ": " << line;
            // A fault ends the fields of a RIB line without a marker; the
            // object says so all the same.
            bool corrupted = line.find("~CORRUPTED~") != std::string::npos;
            if (line[0] != '=') {
                ASSERT_EQ(j.value("corrupted", false), corrupted) << name << ": " << jl[i];
            }
            if (corrupted || line[0] == '>' || line[0] == '!' || line[0] == '@' || line[0] == '^')
                continue; // fields of these lines: the fixture tests
            std::string expected = line;
            if (line[0] == '-') {
                // The attribute fields of the message, which the withdrawal
                // object leaves out.
                auto f = fields(line);
                for (size_t k = 2; k < 8 && k < f.size(); k++) f[k].clear();
                expected = join(f);
            }
            ASSERT_EQ(tesselOf(j, line[0]), expected) << name << ": " << jl[i];
        }
    }
}

} // namespace
