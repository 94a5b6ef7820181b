#include "kelvra/sys/backtrace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// External names, so that the symbolic descriptions carry them.
extern "C" {

[[gnu::noinline]] uint32_t bt_captureHere(void **dst, size_t n) {
    uint32_t got = Sys_GetBacktrace(dst, n);
    asm volatile("");
    return got;
}

[[gnu::noinline]] void *bt_callee() {
    void *p = Sys_GetCaller();
    asm volatile("");
    return p;
}

[[gnu::noinline]] void *bt_caller() {
    void *p = bt_callee();
    asm volatile("");
    return p;
}

#define BT_LONG_NAME                                                                               \
    bt_a_function_whose_name_is_long_enough_that_its_symbolic_description_must_be_cut_short_by_the_\
lookup_because_the_buffer_holds_only_one_hundred_and_twenty_eight_bytes_including_the_end_marker

[[gnu::noinline]] void *BT_LONG_NAME() {
    void *frames[1];
    uint32_t got = Sys_GetBacktrace(frames, 1);
    asm volatile("");
    return got ? frames[0] : nullptr;
}
}

namespace {

std::string symbolOf(void *addr) {
    const char *s = Sys_GetSymbolName(addr);
    return s ? s : "(null)";
}

bool mentions(void *addr, const char *name) {
    return symbolOf(addr).find(name) != std::string::npos;
}

TEST(SysGetBacktrace, StartsInTheCallerAndHonoursTheLimit) {
    void *frames[64];
    uint32_t got = bt_captureHere(frames, 64);
    ASSERT_GT(got, 2u);
    EXPECT_TRUE(mentions(frames[0], "bt_captureHere")) << symbolOf(frames[0]);

    void *one[1];
    EXPECT_EQ(bt_captureHere(one, 1), 1u);
    EXPECT_EQ(one[0], frames[0]);
    EXPECT_EQ(bt_captureHere(one, 0), 0u);

    // More slots than any local buffer: the same frames, nothing lost.
    std::vector<void *> many(5000);
    uint32_t all = bt_captureHere(many.data(), many.size());
    ASSERT_EQ(all, got);
    // Only the return address into this test body differs between the calls.
    EXPECT_EQ(many[0], frames[0]);
    EXPECT_TRUE(std::equal(frames + 2, frames + got, many.begin() + 2));
}

TEST(SysGetCaller, IsInsideTheCallersCaller) {
    void *p = bt_caller();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(mentions(p, "bt_caller")) << symbolOf(p);
    EXPECT_FALSE(mentions(p, "bt_callee")) << symbolOf(p);
}

TEST(SysGetSymbolName, LongDescriptionsAreCut) {
    void *inLong = BT_LONG_NAME();
    ASSERT_NE(inLong, nullptr);
    char **full = backtrace_symbols(&inLong, 1);
    ASSERT_NE(full, nullptr);
    std::string desc = full[0];
    free(full);
    ASSERT_GE(desc.size(), 200u);

    std::string got = symbolOf(inLong);
    EXPECT_EQ(got.size(), 127u);
    EXPECT_EQ(got, desc.substr(0, 124) + "...");

    // Short ones come back whole.
    void *frames[1];
    ASSERT_EQ(bt_captureHere(frames, 1), 1u);
    full = backtrace_symbols(frames, 1);
    EXPECT_EQ(symbolOf(frames[0]), full[0]);
    free(full);
}

TEST(SysDumpBacktrace, OneLinePerFrame) {
    void *frames[16];
    uint32_t got = bt_captureHere(frames, 16);
    FILE *f = tmpfile();
    Sys_DumpBacktrace(fileno(f), frames, got);
    Sys_DumpBacktrace(fileno(f), frames, 0);
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), got);
    EXPECT_NE(text.substr(0, text.find('\n')).find("bt_captureHere"), std::string::npos) << text;
}

} // namespace
