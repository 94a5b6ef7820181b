#include "kelvra/text/suggest.h"

#include <gtest/gtest.h>
#include <vector>

#include "run.h"

namespace {

TEST(Suggest, NearestWord) {
    const std::vector<const char *> terms = {"-type",   "-peer",      "-communities",
                                             "-origin", "-origin-as", "-all-communities"};
    struct Case {
        const char *word;
        const char *nearest; // null: none
    } cases[] = {
        {"-typ", "-type"},
        {"-TYPE", "-type"},           // case is ignored
        {"-tpye", "-type"},           // a swap is one edit
        {"--peer", "-peer"},          // and so are the dashes
        {"-origin-a", "-origin-as"},  // nearer than the earlier -origin
        {"-comm", "-communities"},    // an abbreviation
        {"-peer-as", "-peer"},        // a name with something added
        {"-all", "-all-communities"}, // three letters are enough for one
        {"-ty", nullptr},             // two are not
        {"-x", nullptr},
        {"-", nullptr},
        {"-banana", nullptr},
    };
    for (const auto &c : cases) {
        const char *got = Com_Nearest(c.word, terms);
        EXPECT_STREQ(got ? got : "(none)", c.nearest ? c.nearest : "(none)") << c.word;
    }
}

// Every word comes back whole from a shell, and a plain one is left as it is.
TEST(Suggest, ShellWordsReadBackWhole) {
    const std::vector<const char *> words = {
        "a.mrt", "^6908 2914", "it's", "", "a\"b", "$HOME", "*", "(", "-x=1,2", "\\n", "''"};
    std::string cmd = "printf '[%s]\\n'", want;
    for (const char *w : words) {
        cmd.push_back(' ');
        Com_AppendShellWord(cmd, w);
        want += std::string("[") + w + "]\n";
    }
    auto r = fx::run("/bin/sh", {"-c", cmd});
    EXPECT_EQ(r.out, want) << cmd;
    EXPECT_EQ(r.status, 0);

    std::string plain;
    Com_AppendShellWord(plain, "--format=json");
    EXPECT_EQ(plain, "--format=json");
}

} // namespace
