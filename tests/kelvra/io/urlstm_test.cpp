// The names of URL inputs: what counts as a URL, the path that gives the
// compression, and the cache file names, which must never leave the cache
// folder. The transfers themselves are tested end to end against a local
// server (tests/tools/urls_e2e_test.cpp).
#include "kelvra/io/urlstm.h"

#include <gtest/gtest.h>

namespace {

TEST(Urlstm, NamesThatAreUrls) {
    const struct {
        const char *name;
        bool url;
    } cases[] = {
        {"https://data.ris.ripe.net/x.gz", true},
        {"http://h/x", true},
        {"ftp://h/x", true},
        {"file:///etc/passwd", true},
        {"git+ssh://h/x", true},
        {"dumps/x.gz", false},
        {"./https://x", false},
        {"https:/x", false},
        {"-", false},
        {"1http://x", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(Urlstm_IsUrl(c.name), c.url) << c.name;
}

TEST(Urlstm, PathGivesTheExtension) {
    EXPECT_EQ(Urlstm_PathOf("https://h:8080/a/b.bz2?x=1.gz#c.xz"), "/a/b.bz2");
    EXPECT_EQ(Urlstm_PathOf("https://h"), "");
    EXPECT_EQ(Urlstm_PathOf("https://h?q=a/b.gz"), "");
}

TEST(Urlstm, CacheNamesStayInTheFolder) {
    const struct {
        const char *url;
        const char *rel; // null: refused
        const char *why;
    } cases[] = {
        {"https://Data.RIS.ripe.net/rrc00/2024.01/bview.20240101.0000.gz",
         "data.ris.ripe.net/rrc00/2024.01/bview.20240101.0000.gz", nullptr},
        {"http://127.0.0.1:8080//a/./b.gz?x=1", "127.0.0.1_8080/a/b.gz", nullptr},
        {"http://user@h/a", "h/a", nullptr},
        {"http://h/a/../../etc/passwd", nullptr, "URL path leaves the cache folder"},
        {"http://h/a/%2E%2e/b", nullptr, "URL path leaves the cache folder"},
        {"http://h/a%00b", nullptr, "URL path leaves the cache folder"},
        {"http://../a", nullptr, "Unusable host name"},
        {"http:///a", nullptr, "URL without a host"},
        {"http://h/", nullptr, "URL names no file"},
        {"http://h/a/", nullptr, "URL names no file"},
        {"http://h", nullptr, "URL names no file"},
        {"/etc/passwd", nullptr, "Not an http or https URL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string rel;
        const char *why = nullptr;
        const bool ok = Urlstm_CacheName(c.url, &rel, &why);
        EXPECT_EQ(ok, c.rel != nullptr);
        if (c.rel)
            EXPECT_EQ(rel, c.rel);
        else
            EXPECT_STREQ(why, c.why);
    }
}

} // namespace
