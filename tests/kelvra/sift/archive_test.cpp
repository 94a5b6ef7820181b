// Archive selection: which files a window takes at its edges (an update
// file whose interval only touches the window, a RIB exactly at FROM or at
// UNTIL, a fraction of a second), the layouts of both archives, months
// and years crossed, and collectors refused.
#include "kelvra/sift/archive.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t DAY = 86400;
constexpr int64_t T2024 = 1704067200; // 2024-01-01T00:00:00Z

std::vector<std::string> select(std::vector<std::string> collectors, int64_t from, int64_t until,
                                bool ribs, bool updates, uint32_t fromUs = 0,
                                uint32_t untilUs = 0) {
    Archivequery q;
    q.collectors = std::move(collectors);
    q.fromSecs = from;
    q.fromUsecs = fromUs;
    q.untilSecs = until;
    q.untilUsecs = untilUs;
    q.ribs = ribs;
    q.updates = updates;
    q.risBase = "R/";
    q.routeviewsBase = "V";
    std::vector<Archivefile> files;
    std::string why;
    EXPECT_TRUE(Archive_Select(q, &files, &why)) << why;
    std::vector<std::string> names;
    for (const auto &f : files) names.push_back(f.name);
    return names;
}

using Names = std::vector<std::string>;

TEST(Archive, UpdateFilesWhoseIntervalsMeetTheWindow) {
    // 00:04:59 lies in the file of 00:00; UNTIL 00:10 excludes the file of 00:10.
    EXPECT_EQ(select({"rrc00"}, T2024 + 299, T2024 + 600, false, true),
              (Names{"R/rrc00/2024.01/updates.20240101.0000.gz",
                     "R/rrc00/2024.01/updates.20240101.0005.gz"}));
    // A fraction of a second past UNTIL's second reaches the next file.
    EXPECT_EQ(select({"rrc00"}, T2024 + 300, T2024 + 600, false, true, 0, 1),
              (Names{"R/rrc00/2024.01/updates.20240101.0005.gz",
                     "R/rrc00/2024.01/updates.20240101.0010.gz"}));
    // Across a year, RouteViews' 15 minutes.
    EXPECT_EQ(select({"route-views2", "route-views.sydney"}, T2024 - 60, T2024 + 1, false, true),
              (Names{"V/bgpdata/2023.12/UPDATES/updates.20231231.2345.bz2",
                     "V/route-views.sydney/bgpdata/2023.12/UPDATES/updates.20231231.2345.bz2",
                     "V/bgpdata/2024.01/UPDATES/updates.20240101.0000.bz2",
                     "V/route-views.sydney/bgpdata/2024.01/UPDATES/updates.20240101.0000.bz2"}));
}

TEST(Archive, RibsWhoseTimeLiesInTheWindow) {
    // RIS every 8 hours: FROM at a snapshot takes it, UNTIL at one does not.
    EXPECT_EQ(select({"rrc21"}, T2024 + 8 * 3600, T2024 + DAY, true, false),
              (Names{"R/rrc21/2024.01/bview.20240101.0800.gz",
                     "R/rrc21/2024.01/bview.20240101.1600.gz"}));
    // A fraction past the snapshot's second is after it.
    EXPECT_EQ(select({"rrc21"}, T2024, T2024 + 9 * 3600, true, false, 1),
              (Names{"R/rrc21/2024.01/bview.20240101.0800.gz"}));
    // RouteViews every 2 hours; a window between two snapshots has none.
    EXPECT_EQ(select({"route-views2"}, T2024 + 1, T2024 + 7200, true, false), Names{});
    EXPECT_EQ(select({"route-views2"}, T2024 - 1, T2024 + 7201, true, false),
              (Names{"V/bgpdata/2024.01/RIBS/rib.20240101.0000.bz2",
                     "V/bgpdata/2024.01/RIBS/rib.20240101.0200.bz2"}));
}

TEST(Archive, AYearOfOneCollector) {
    const Names year = select({"rrc00"}, T2024, T2024 + 366 * DAY, false, true);
    EXPECT_EQ(year.size(), size_t(366 * 288));
    EXPECT_EQ(year.back(), "R/rrc00/2024.12/updates.20241231.2355.gz");
}

TEST(Archive, UnknownCollectorsAreRefused) {
    for (const char *name : {"rrc", "rrcx1", "route-views/../x", "route-views..", "ris", ""}) {
        Archivequery q;
        q.collectors = {name};
        q.untilSecs = 1;
        std::vector<Archivefile> files;
        std::string why;
        EXPECT_FALSE(Archive_Select(q, &files, &why)) << name;
        EXPECT_EQ(why, std::string("Unknown collector: ") + name +
                           " (RIPE RIS rrcNN or RouteViews route-views...)");
    }
}

} // namespace
