// Filter VM: hand-assembled programs run against small messages.
#include "kelvra/bgp/vm.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/bgp/patricia.h"
#include "kelvra/bgp/prefix.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/err.h"
#include "run.h"
#include "support/fixture.h"

namespace {

using fx::Bytes;

// Builds one 16-bit instruction word. The listing tests pin the layout: the opcode sits in the low
// byte and the operand in the high byte, so CHKT with operand 2 reads 0x0210. An opcode without an
// operand carries 0 there.
constexpr uint16_t I(uint8_t op, uint8_t arg = 0) {
    return Bgp_VmInsn(op, arg);
}

constexpr uint16_t NOP = I(BGP_VMOP_NOP), LOADN = I(BGP_VMOP_LOADN), BLK = I(BGP_VMOP_BLK),
                   ENDBLK = I(BGP_VMOP_ENDBLK), NOT = I(BGP_VMOP_NOT), CFAIL = I(BGP_VMOP_CFAIL),
                   CPASS = I(BGP_VMOP_CPASS), ORFAIL = I(BGP_VMOP_ORFAIL),
                   ORPASS = I(BGP_VMOP_ORPASS), END = I(BGP_VMOP_END);
// The operand byte is sign-extended when pushed: 0x7F gives 127, but 0xFF gives the 64-bit value
// of -1. Callers pass the raw byte, so -2 is written 0xFE.
constexpr uint16_t LOAD(uint8_t v) {
    return I(BGP_VMOP_LOAD, v);
}
// Zero-extends its operand, unlike LOAD: 0xFF pushes 255.
constexpr uint16_t LOADU(uint8_t v) {
    return I(BGP_VMOP_LOADU, v);
}
constexpr uint16_t LOADK(uint8_t k) {
    return I(BGP_VMOP_LOADK, k);
}
// The operand is an index into vm.funcs. An index at or past nfuncs stops the run with
// BGP_EVMBADFN, whereas a null entry below nfuncs is stepped over without an error.
constexpr uint16_t CALL(uint8_t f) {
    return I(BGP_VMOP_CALL, f);
}
// Writes its operand into the record of the test before it, so it belongs between the test and the
// break that consumes the result. Once that break has run, a TAG no longer reaches the record.
constexpr uint16_t TAG(uint8_t t) {
    return I(BGP_VMOP_TAG, t);
}
// The distance counts words from the one after the jump: JZ(0) goes on with the next word and
// JZ(1) skips one. A taken jump leaves the zero on the stack, an untaken one pops the tested cell.
constexpr uint16_t JZ(uint8_t d) {
    return I(BGP_VMOP_JZ, d);
}
// Mirror of JZ: it jumps on a nonzero cell and keeps that value, not a normalized 1. With 6 on the
// stack, a taken JNZ leaves 6.
constexpr uint16_t JNZ(uint8_t d) {
    return I(BGP_VMOP_JNZ, d);
}
// Pushes 1 or 0 for the comparison with the message type and adds a match record, so a run needs
// heap room for the record as well as the stack cell.
constexpr uint16_t CHKT(uint8_t t) {
    return I(BGP_VMOP_CHKT, t);
}
// Pushes whether an UPDATE carries the attribute code. Other message types give 0 rather than an
// error.
constexpr uint16_t CHKA(uint8_t c) {
    return I(BGP_VMOP_CHKA, c);
}

// --- Messages ------------------------------------------------------------------

Bytes keepalive() {
    // With no body the message is the bare 19-byte BGP header, whose type octet is its last byte.
    // That is why the tests look for ka.at(18).
    return fx::bgpMessage(fx::KEEPALIVE, {});
}

// Encodes to 4 bytes: flags, code, length 1 and the value 0. The match record test relies on this
// size when it expects the attributes to span offsets 23 to 27.
Bytes origin() {
    return fx::attribute(0x40, BGP_ATTR_ORIGIN, {0});
}

// Lays out the attribute value in wire order: AFI 2 (IPv6), SAFI 1 (unicast), a next hop length of
// 16, the next hop itself, one reserved zero byte, then the routes. The routes come last, so a
// test can find them by counting back from the end of the attribute.
Bytes mpReach6(std::initializer_list<const char *> prefixes) {
    fx::Writer w;
    w.u16(2).u8(1).u8(16).ipv6("2001:db8::1").u8(0);
    for (const char *p : prefixes) w.prefix6(p);
    return fx::attribute(0x80, BGP_ATTR_MP_REACH_NLRI, w.take());
}

Bytes prefixes4(std::initializer_list<const char *> prefixes) {
    fx::Writer w;
    for (const char *p : prefixes) w.prefix4(p);
    return w.take();
}

// Sections go in wire order. Each of the first two is preceded by a 2-byte length, so with no
// withdrawn routes the attributes start at 19 + 2 + 2 = 23.
Bytes update(const Bytes &withdrawn, const Bytes &attrs, const Bytes &nlri) {
    return fx::bgpMessage(fx::UPDATE, fx::updateBody(withdrawn, attrs, nlri));
}

// A message loaded in place over bytes the test keeps.
struct Msg {
    // The argument is moved into the member first and the message is then loaded over that member,
    // so record pointers can be compared with at(). BGPF_UNOWNED leaves ownership with bytes: the
    // buffer must neither be resized nor go away while msg is in use. A copied Msg would still
    // point into the bytes of the one it was copied from, which is why the helpers return theirs
    // as a temporary constructed in place.
    explicit Msg(Bytes b, unsigned flags = 0) : bytes(std::move(b)) {
        EXPECT_EQ(Bgp_MsgFromBuf(&msg, bytes.data(), bytes.size(), flags | BGPF_UNOWNED), 0);
    }
    Bytes bytes;
    Bgpmsg msg{};
    const uint8_t *at(size_t off) const { return bytes.data() + off; }
};

// --- Fixture -----------------------------------------------------------------------

class VmTest : public ::testing::Test {
protected:
    // A request of 4096 yields a heap of 8192 bytes. The stack, temporary region and out-of-memory
    // tests below have that number built into their expectations, so changing the request means
    // recomputing them.
    void SetUp() override { ASSERT_EQ(Bgp_InitVm(&vm, 4096), 0); }
    void TearDown() override { Bgp_ClearVm(&vm); }

    // Appends to whatever program is already loaded; a test that wants a new one calls Bgp_ResetVm
    // first. A failed ASSERT here leaves this helper only, not the test that called it.
    void load(std::initializer_list<uint16_t> words) {
        for (uint16_t w : words) ASSERT_EQ(Bgp_VmEmit(&vm, w), 0);
    }
    // Writes the slot directly and returns its index for LOADK. There is no bounds check, so code
    // that adds constants in a loop has to reset the VM between rounds. A pointer stored this way
    // is not owned by the VM and must stay valid for the run.
    uint8_t addConst(uint64_t v) {
        vm.k[vm.nk] = v;
        return uint8_t(vm.nk++);
    }
    // Bgpvmfn takes lambdas without captures, which is why the native functions in these tests
    // hand their findings out through static variables. A null fn is accepted and takes up an
    // index like any other.
    uint8_t addFunc(Bgpvmfn fn) {
        vm.funcs[vm.nfuncs] = fn;
        return vm.nfuncs++;
    }
    // Runs and checks that the status agrees with errCode.
    int exec(Bgpmsg *msg) {
        // Use this instead of Bgp_VmExec where possible: it also checks that the library status
        // equals vm.errCode, including 0 after a run without a fault. For BGP_EVMMSGERR the two
        // are not compared.
        const int r = Bgp_VmExec(&vm, msg);
        if (vm.errCode != BGP_EVMMSGERR) {
            EXPECT_EQ(Bgp_GetErrStat(nullptr), vm.errCode);
        }
        return r;
    }
    // Copies the cells bottom first, so the value pushed last is the last element. The stack is
    // not emptied at the end of a run, which is what makes this look afterwards possible.
    std::vector<uint64_t> stack() {
        const uint64_t *s = Bgp_VmStack(&vm);
        return {s, s + vm.si};
    }

    Bgpvm vm{};
    Msg ka{keepalive()};
};

// --- Building ----------------------------------------------------------------------

TEST(VmInit, HeapSizeIsRequestPlusSlackRounded) {
    // The sizes fit one rule: take the request, but at least 4096, add 4096 and round up to a
    // multiple of 16. So 5000 becomes 9096 and then 9104, 4097 becomes 8193 and then 8208, and
    // both 0 and 4096 end at 8192.
    const struct {
        size_t request;
        uint32_t size;
    } cases[] = {{0, 8192}, {4096, 8192}, {4097, 8208}, {5000, 9104}};
    for (const auto &c : cases) {
        Bgpvm vm;
        ASSERT_EQ(Bgp_InitVm(&vm, c.request), 0);
        EXPECT_EQ(vm.hMemSiz, c.size) << c.request;
        // The two marks bound the free part of the heap. Permanent blocks raise the low mark and
        // temporary ones lower the high mark, so a new VM has them at the two ends.
        EXPECT_EQ(vm.hHighMark, c.size);
        EXPECT_EQ(vm.hLowMark, 0u);
        EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_ENOERR);
        Bgp_ClearVm(&vm);
    }
}

TEST(VmInit, ImpossibleHeapFailsWithoutTouchingTheVm) {
    Bgpvm vm;
    // A marker value: still finding 77 after the failure shows that Bgp_InitVm gives up before it
    // writes to the structure. The request is so close to SIZE_MAX that adding the slack would
    // wrap around. Nothing was allocated, so there is no Bgp_ClearVm call.
    vm.nk = 77;
    EXPECT_NE(Bgp_InitVm(&vm, SIZE_MAX - 8), 0);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_ENOMEM);
    EXPECT_EQ(vm.nk, 77);
}

// Running off the end of a program counts as a pass, and an empty program does so at once. No
// instruction looks at the message, so even a null one is accepted.
TEST_F(VmTest, EmptyProgramPassesEveryMessage) {
    EXPECT_EQ(vm.progLen, 0u);
    EXPECT_EQ(exec(&ka.msg), 1);
    Msg upd{update({}, {}, {})};
    EXPECT_EQ(exec(&upd.msg), 1);
    EXPECT_EQ(exec(nullptr), 1);
}

TEST_F(VmTest, EmitKeepsTheSentinelAndGrowsBy128) {
    // END is the sentinel kept behind the last word and not counted in progLen. Emitting it by
    // hand succeeds but adds nothing, and on a new VM does not even allocate the program buffer.
    EXPECT_EQ(Bgp_VmEmit(&vm, END), 0);
    EXPECT_EQ(vm.progLen, 0u);
    EXPECT_EQ(vm.progCap, 0u);

    for (unsigned n = 1; n <= 300; n++) {
        ASSERT_EQ(Bgp_VmEmit(&vm, NOP), 0);
        ASSERT_EQ(vm.progLen, n);
        ASSERT_EQ(vm.prog[n], END);
        // The 128th word, and then the 256th, need the next chunk.
        ASSERT_EQ(vm.progCap, n < 128 ? 128u : n < 256 ? 256u : 384u) << n;
    }
    // On a program that already has words, END is ignored in the same way: the length stays 300.
    EXPECT_EQ(Bgp_VmEmit(&vm, END), 0);
    EXPECT_EQ(vm.progLen, 300u);
    EXPECT_EQ(exec(&ka.msg), 1);
}

TEST_F(VmTest, PermanentAllocationIsRoundedAndBoundedByTheHeap) {
    // Sizes are rounded up to 16, so 1 byte takes 16 and 17 bytes take 32, which puts the low mark
    // at 48. The first block starts at the beginning of the heap.
    auto *a = static_cast<uint8_t *>(Bgp_VmPermAlloc(&vm, 1));
    ASSERT_EQ(a, vm.heap);
    EXPECT_EQ(vm.hLowMark, 16u);
    auto *b = static_cast<uint8_t *>(Bgp_VmPermAlloc(&vm, 17));
    EXPECT_EQ(b, a + 16);
    EXPECT_EQ(vm.hLowMark, 48u);

    // One byte more than the 8144 still free. The refused request leaves the low mark alone but
    // sets setupFailed, so a program built around a missing block cannot be run by accident.
    EXPECT_EQ(Bgp_VmPermAlloc(&vm, vm.hMemSiz - 48 + 1), nullptr);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_EVMOOM);
    EXPECT_EQ(vm.hLowMark, 48u);
    EXPECT_TRUE(vm.setupFailed);

    // A broken VM refuses to run until it is reset.
    EXPECT_EQ(exec(&ka.msg), 0);
    EXPECT_EQ(vm.errCode, BGP_EVMBROKEN);
    Bgp_ResetVm(&vm);
    EXPECT_EQ(exec(&ka.msg), 1);
    // The whole heap can then be taken, leaving no stack.
    EXPECT_NE(Bgp_VmPermAlloc(&vm, vm.hMemSiz), nullptr);
    // The stack grows up from the low mark. With the low mark at the top of the heap there is no
    // room for a single cell, and the first push overflows.
    load({LOADU(1)});
    EXPECT_EQ(exec(&ka.msg), 0);
    EXPECT_EQ(vm.errCode, BGP_EVMOFLOW);
}

TEST_F(VmTest, ResetForgetsProgramConstantsAndFunctions) {
    addConst(5);
    addFunc([](Bgpvm *) {});
    ASSERT_NE(Bgp_VmPermAlloc(&vm, 100), nullptr);
    load({LOADU(1), CFAIL});
    EXPECT_EQ(exec(&ka.msg), 0);
    // The capacity is compared after the reset because Bgp_ResetVm keeps the program buffer for
    // reuse and drops just its contents.
    const uint32_t cap = vm.progCap;

    Bgp_ResetVm(&vm);
    EXPECT_EQ(vm.progCap, cap);
    EXPECT_EQ(vm.hLowMark, 0u);
    EXPECT_EQ(vm.nk, 0);
    EXPECT_EQ(vm.nfuncs, 0);
    EXPECT_EQ(vm.k[0], 0u);
    EXPECT_EQ(exec(&ka.msg), 1);
    // Slot 0 still exists in vm.k, but nk is back to 0, and the index check goes by nk. A constant
    // from before the reset can therefore not be read.
    load({LOADK(0)});
    EXPECT_EQ(exec(&ka.msg), 0);
    EXPECT_EQ(vm.errCode, BGP_EVMBADK);
}

TEST(VmClear, ClearedVmReportsEmpty) {
    Bgpvm vm;
    ASSERT_EQ(Bgp_InitVm(&vm, 0), 0);
    Bgp_VmEmit(&vm, LOADU(1));
    Bgp_ClearVm(&vm);
    // A cleared VM is told apart from one with an empty program: the former returns 0 and reports
    // BGP_EVMEMPTY, the latter returns 1.
    EXPECT_EQ(Bgp_VmExec(&vm, nullptr), 0);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_EVMEMPTY);
}

// --- Stack and control flow ---------------------------------------------------------

TEST_F(VmTest, LoadsPushTheirValues) {
    const uint8_t k = addConst(0x1122334455667788u);
    // LOAD(0xFF) and LOADU(0xFF) carry the same operand byte and differ in the extension alone:
    // all 64 bits set against 255. LOADN pushes the 0 that stands for a null pointer in other
    // tests.
    load({LOAD(0xFF), LOADU(0xFF), LOAD(0x7F), LOADN, LOADK(k)});
    EXPECT_EQ(exec(&ka.msg), 1);
    EXPECT_EQ(stack(), (std::vector<uint64_t>{uint64_t(-1), 255, 127, 0, 0x1122334455667788u}));
}

// One program with its expected outcome. The result is 1 whenever the run reaches the end,
// whatever is left on the stack; a break at top level or an error ends it earlier.
struct FlowCase {
    const char *name;
    std::vector<uint16_t> prog;
    int result;
    int err;
    std::vector<uint64_t> stack; // left after the run, when no error
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case.
// Without it the report would show the raw bytes of the structure.
void PrintTo(const FlowCase &c, std::ostream *os) {
    *os << c.name;
}

class VmFlow : public VmTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(VmFlow, Runs) {
    const FlowCase &c = GetParam();
    // load() takes an initializer list and cannot be given a vector, so the words are emitted one
    // by one here.
    for (uint16_t w : c.prog) ASSERT_EQ(Bgp_VmEmit(&vm, w), 0);
    EXPECT_EQ(exec(&ka.msg), c.result);
    EXPECT_EQ(vm.errCode, c.err);
    // After an error the cells are whatever the run had reached, so the stack is compared for runs
    // without an error alone.
    if (c.err == 0) {
        EXPECT_EQ(stack(), c.stack);
    }
}

// A taken break replaces the tested cell with its verdict: CFAIL on nonzero and ORFAIL on zero
// leave 0, CPASS on nonzero and ORPASS on zero leave 1. At top level that verdict is the result;
// inside a block the run goes on behind the matching ENDBLK with it on the stack. In AndBlockFails
// the second ORFAIL sees 0, leaves it and skips to LOADU(4), giving {0, 4}. For jumps, JZ(2) at
// index 1 of four words lands on 1 + 1 + 2 = 4, the sentinel, while JZ(3) lands on 5 and is
// refused.
const FlowCase flowCases[] = {
    // Breaks at top level end the run at once.
    {"CfailTrueEnds", {LOADU(1), CFAIL, LOADU(9)}, 0, 0, {0}},
    {"CpassTrueEnds", {LOADU(7), CPASS, LOADU(9)}, 1, 0, {1}},
    {"OrfailFalseEnds", {LOADU(0), ORFAIL, LOADU(9)}, 0, 0, {0}},
    {"OrpassFalseEnds", {LOADU(0), ORPASS}, 1, 0, {1}},
    {"UntakenBreaksPop",
     {LOADU(0), CFAIL, LOADU(0), CPASS, LOADU(2), ORFAIL, LOADU(3), ORPASS},
     1,
     0,
     {}},
    {"NotFlips", {LOADU(5), NOT, LOADU(0), NOT}, 1, 0, {0, 1}},
    // Blocks: a taken break leaves its value and resumes after ENDBLK.
    {"AndBlockFails",
     {BLK, LOADU(1), ORFAIL, LOADU(0), ORFAIL, LOADU(1), ENDBLK, LOADU(4)},
     1,
     0,
     {0, 4}},
    {"AndBlockHolds", {BLK, LOADU(1), ORFAIL, LOADU(1), ENDBLK}, 1, 0, {1}},
    {"OrBlockPasses", {BLK, LOADU(0), CPASS, LOADU(3), CPASS, LOADU(0), ENDBLK}, 1, 0, {1}},
    {"NestedBlocksSkipped",
     {BLK, LOADU(1), CFAIL, BLK, LOADU(8), ENDBLK, BLK, BLK, ENDBLK, ENDBLK, LOADU(8), ENDBLK,
      LOADU(2)},
     1,
     0,
     {0, 2}},
    {"BlockValueTestedAfter",
     {BLK, LOADU(0), ORFAIL, LOADU(1), ENDBLK, ORFAIL, LOADU(9)},
     0,
     0,
     {0}},
    {"UnclosedBlockResumesAtEnd", {BLK, LOADU(1), CFAIL, LOADU(8)}, 1, 0, {0}},
    {"EndblkAtDepthZero", {ENDBLK}, 0, BGP_EVMBADENDBLK, {}},
    {"EndblkAfterClosedBlock", {BLK, ENDBLK, ENDBLK, LOADU(1), CPASS}, 0, BGP_EVMBADENDBLK, {}},
    // Jumps keep the tested cell when taken and pop it when not.
    {"JzTakenKeepsZero", {LOADU(0), JZ(1), LOADU(8), LOADU(3)}, 1, 0, {0, 3}},
    {"JzNotTakenPops", {LOADU(1), JZ(1), LOADU(8)}, 1, 0, {8}},
    {"JnzTakenKeepsValue", {LOADU(6), JNZ(1), LOADU(8)}, 1, 0, {6}},
    {"JnzNotTakenPops", {LOADU(0), JNZ(1), LOADU(8)}, 1, 0, {8}},
    {"JumpOntoSentinel", {LOADU(0), JZ(2), LOADU(0), CFAIL}, 1, 0, {0}},
    {"JumpPastSentinel", {LOADU(0), JZ(3), LOADU(0), CFAIL}, 0, BGP_EVMBADJMP, {}},
    {"JnzPastSentinel", {LOADU(1), JNZ(255)}, 0, BGP_EVMBADJMP, {}},
    {"UntakenJumpPastSentinelIsFine", {LOADU(1), JZ(200)}, 1, 0, {}},
    // Too few cells.
    {"NotUnderflow", {NOT}, 0, BGP_EVMUFLOW, {}},
    {"BreakUnderflow", {ORPASS}, 0, BGP_EVMUFLOW, {}},
    {"JumpUnderflow", {JNZ(0)}, 0, BGP_EVMUFLOW, {}},
    {"PrefixUnderflow", {LOADN, I(BGP_VMOP_EXCT, 0)}, 0, BGP_EVMUFLOW, {}},
    // Bad operands and opcodes.
    {"LoadkBeyondNk", {LOADK(0)}, 0, BGP_EVMBADK, {}},
    {"CallBeyondNfuncs", {CALL(0)}, 0, BGP_EVMBADFN, {}},
    {"OpcodePastTheTableIsIllegal", {I(BGP_VMOP_COUNT)}, 0, BGP_EVMILL, {}},
    {"Opcode255IsIllegal", {LOADU(1), I(255, 7)}, 0, BGP_EVMILL, {}},
    {"ErrorStopsAtOnce", {I(40), LOADU(1), CPASS}, 0, BGP_EVMILL, {}},
};

// The case name becomes part of the test name. GoogleTest accepts letters, digits and underscores
// there and wants the names unique, so new rows need a name of that form.
INSTANTIATE_TEST_SUITE_P(Programs, VmFlow, ::testing::ValuesIn(flowCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VmTest, StackHoldsHeapOverEightCells) {
    // 8192 bytes of heap, nothing permanent: exactly 1024 cells.
    for (int i = 0; i < 1024; i++) Bgp_VmEmit(&vm, LOADU(1));
    // The 1024th cell fills the heap to its last byte and still fits. The extra LOADN fails before
    // it changes the stack, so si is 1024 in both checks.
    EXPECT_EQ(exec(&ka.msg), 1);
    EXPECT_EQ(vm.si, 1024);
    Bgp_VmEmit(&vm, LOADN);
    EXPECT_EQ(exec(&ka.msg), 0);
    EXPECT_EQ(vm.errCode, BGP_EVMOFLOW);
    EXPECT_EQ(vm.si, 1024);
}

TEST_F(VmTest, EveryRunStartsWithEmptyStackAndTemporaryRegion) {
    // Leaves 5000 bytes of the temporary region taken: a second run could
    // not take them again unless the region is emptied in between.
    const uint8_t fn = addFunc([](Bgpvm *vm) {
        EXPECT_NE(Bgp_VmTempAlloc(vm, 5000), nullptr);
        // Pushes the depth it finds. LOADU(1) ran before it, so the value is 1 in both runs; cells
        // left from the first run would make it larger in the second.
        Bgp_VmPush(vm, vm->si);
    });
    // JZ(0) is taken and goes on with the next word, here the sentinel. It is there to leave its 0
    // on the stack, so both runs end with {1, 1, 0}.
    load({LOADU(1), CALL(fn), LOADU(0), JZ(0)});
    for (int run = 0; run < 2; run++) {
        EXPECT_EQ(exec(&ka.msg), 1);
        EXPECT_EQ(stack(), (std::vector<uint64_t>{1, 1, 0}));
    }
}

// --- Native functions -----------------------------------------------------------------

TEST_F(VmTest, NativeFunctionsFollowTheCallContract) {
    static uint32_t pcSeen;
    static Bgpmsg *msgSeen;
    const uint8_t argFn = addFunc([](Bgpvm *vm) {
        // pc has already moved past the CALL when the function runs. The call is at index 2, so 3
        // is seen.
        pcSeen = vm->pc;
        msgSeen = vm->msg;
        // The function overwrites its argument cell with its result, so the stack depth does not
        // change: one cell taken, one given back. ORFAIL then pops the 1.
        uint64_t &arg = Bgp_VmStack(vm)[vm->si - 1];
        arg = *Bgp_VmCellPtr<const int>(arg) == 42;
    });
    const uint8_t nullFn = addFunc(nullptr);
    // Static, so the address kept in the constant stays good for the whole run. The VM stores the
    // pointer as a plain 64-bit cell and does not copy the integer.
    static const int answer = 42;
    const uint8_t k = addConst(Bgp_VmPtrCell(&answer));

    load({CALL(nullFn), LOADK(k), CALL(argFn), ORFAIL, LOADU(3)});
    EXPECT_EQ(exec(&ka.msg), 1);
    EXPECT_EQ(pcSeen, 3u);
    EXPECT_EQ(msgSeen, &ka.msg);
    // The null entry pushed nothing.
    EXPECT_EQ(stack(), std::vector<uint64_t>{3});
}

TEST_F(VmTest, NativeFaultStopsTheRun) {
    // A native function reports a fault by setting errCode; there is no return value for it. The
    // VM looks at it after the call, otherwise the CPASS that follows would end the run with 1.
    const uint8_t fn = addFunc([](Bgpvm *vm) { vm->errCode = BGP_EVMUFLOW; });
    load({CALL(fn), LOADU(1), CPASS});
    EXPECT_EQ(exec(&ka.msg), 0);
    EXPECT_EQ(vm.errCode, BGP_EVMUFLOW);
}

TEST_F(VmTest, TemporaryRegionStaysClearOfTheStack) {
    static std::vector<void *> blocks;
    // The vector is static and would still hold the pointers of an earlier run when the test is
    // repeated in one process.
    blocks.clear();
    // Takes 1000-byte blocks until the region refuses, then frees them all.
    const uint8_t fn = addFunc([](Bgpvm *vm) {
        while (void *p = Bgp_VmTempAlloc(vm, 1000)) blocks.push_back(p);
        EXPECT_EQ(vm->errCode, BGP_EVMOOM);
        // The refused allocation has set errCode, and leaving it set would end the run after this
        // call. Clearing it is what lets the function treat a full region as an ordinary answer.
        vm->errCode = 0;
        // Bgp_VmTempFree takes a size and no pointer: it moves the high mark back up by the
        // rounded size. Blocks are therefore given back last first and with the sizes they were
        // taken with.
        for (size_t i = 0; i < blocks.size(); i++) Bgp_VmTempFree(vm, 1000);
        Bgp_VmPush(vm, 1);
    });
    load({LOADU(1), LOADU(1), CALL(fn)});
    EXPECT_EQ(exec(&ka.msg), 1);
    // 1008-byte blocks above two cells: (8192 - 16) / 1008 = 8 of them,
    // handed out downward from the top.
    ASSERT_EQ(blocks.size(), 8u);
    // The first block starts at 8192 - 1008 = 7184, the eighth at 128. A ninth would reach below
    // the 16 bytes used by the two stack cells.
    EXPECT_EQ(blocks[0], vm.heap + 8192 - 1008);
    EXPECT_EQ(blocks[7], vm.heap + 8192 - 8 * 1008);
    EXPECT_EQ(vm.hHighMark, vm.hMemSiz);
}

TEST_F(VmTest, TemporaryExhaustionIsReportedByTheRun) {
    // The function ignores the null it gets back. The allocation itself sets errCode, so the run
    // still fails.
    const uint8_t fn = addFunc([](Bgpvm *vm) { Bgp_VmTempAlloc(vm, 9000); });
    load({CALL(fn)});
    EXPECT_EQ(exec(&ka.msg), 0);
    EXPECT_EQ(vm.errCode, BGP_EVMOOM);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_EVMOOM);
}

// --- Match records -------------------------------------------------------------------

TEST_F(VmTest, TestsLeaveTaggedMatchRecords) {
    Msg upd{update({}, origin(), {})};
    // The words matter by index, because records store the pc of their test: CHKT is 0, CHKA is 3
    // and the second CHKT is 5. ORFAIL on 1, ORFAIL on 1 and CFAIL on 0 are all untaken, so the
    // run gets to the end.
    load({CHKT(BGP_UPDATE), TAG(7), ORFAIL, CHKA(BGP_ATTR_ORIGIN), ORFAIL, CHKT(BGP_OPEN), TAG(9),
          CFAIL, TAG(5)});
    EXPECT_EQ(exec(&upd.msg), 1);
    ASSERT_EQ(vm.nmatches, 3u);

    // Newest first.
    const Bgpvmmatch *open = vm.matches, *chka = open->next, *chkt = chka->next;
    ASSERT_NE(chkt, nullptr);
    EXPECT_EQ(chkt->next, nullptr);

    EXPECT_EQ(chkt->pc, 0);
    EXPECT_EQ(chkt->tag, 7);
    // isMatching is the answer of the test itself, isPassing whether the break after it let the
    // message through. The OPEN test below shows them apart: it does not match, yet the CFAIL
    // behind it is content with that.
    EXPECT_TRUE(chkt->isMatching);
    EXPECT_TRUE(chkt->isPassing);
    EXPECT_EQ(chkt->base, upd.at(0));
    EXPECT_EQ(chkt->lim, upd.at(19));
    EXPECT_EQ(chkt->pos, upd.at(18));

    // Attributes start after W (2 bytes) and A (2 bytes).
    EXPECT_EQ(chka->pc, 3);
    // For an attribute test, base and lim enclose the whole attribute area and pos points to the
    // first byte of the attribute found. With ORIGIN as the sole attribute, base and pos coincide.
    EXPECT_EQ(chka->base, upd.at(23));
    EXPECT_EQ(chka->lim, upd.at(27));
    EXPECT_EQ(chka->pos, upd.at(23));

    // The break that followed it set the outcome; the TAG after the break
    // went to the discard record.
    EXPECT_EQ(open->pc, 5);
    EXPECT_EQ(open->tag, 9);
    EXPECT_FALSE(open->isMatching);
    EXPECT_TRUE(open->isPassing);
}

TEST_F(VmTest, FailedTestIsNotPassing) {
    // The KEEPALIVE fails the test and ORFAIL ends the run on it. The record is still linked and
    // counted, so a caller can see which test decided.
    load({CHKT(BGP_UPDATE), ORFAIL});
    EXPECT_EQ(exec(&ka.msg), 0);
    ASSERT_EQ(vm.nmatches, 1u);
    EXPECT_FALSE(vm.matches->isMatching);
    EXPECT_FALSE(vm.matches->isPassing);
}

TEST_F(VmTest, MatchRecordNeedsRoomAboveTheStack) {
    // Leave room for the CHKT push but not for its record.
    const uint8_t fn = addFunc([](Bgpvm *vm) { Bgp_VmTempAlloc(vm, vm->hHighMark - 16); });
    load({CALL(fn), CHKT(BGP_KEEPALIVE)});
    EXPECT_EQ(exec(&ka.msg), 0);
    EXPECT_EQ(vm.errCode, BGP_EVMOOM);
    EXPECT_EQ(vm.curMatch, nullptr);
    EXPECT_EQ(vm.si, 1);
}

TEST_F(VmTest, StoreMsgTypeMatchFromANativeFunction) {
    const uint8_t fn = addFunc([](Bgpvm *vm) {
        // Bgp_VmStoreMsgTypeMatch pushes its result, so the function asks for room first. ORFAIL
        // in the program then consumes that cell as it would after CHKT.
        ASSERT_TRUE(Bgp_VmCanPush(vm));
        EXPECT_EQ(Bgp_VmStoreMsgTypeMatch(vm, true), 0);
    });
    load({CALL(fn), ORFAIL});
    EXPECT_EQ(exec(&ka.msg), 1);
    ASSERT_EQ(vm.nmatches, 1u);
    // The record names the CALL at index 0, although vm->pc has already advanced to 1 while the
    // function runs.
    EXPECT_EQ(vm.matches->pc, 0);
    EXPECT_EQ(vm.matches->pos, ka.at(18));
}

// --- Message tests ------------------------------------------------------------------

TEST_F(VmTest, ChktComparesTheTypeOctet) {
    Msg upd{update({}, {}, {})};
    const struct {
        Bgpmsg *msg;
        uint8_t type;
        int result;
    } cases[] = {
        {&ka.msg, BGP_KEEPALIVE, 1}, {&ka.msg, BGP_UPDATE, 0}, {&upd.msg, BGP_UPDATE, 1},
        {&upd.msg, BGP_CLOSE, 0},    {nullptr, BGP_UPDATE, 0},
    };
    for (const auto &c : cases) {
        // Needed in each round: load() appends, so without the reset the earlier tests would run
        // again first and a failed one would decide the result.
        Bgp_ResetVm(&vm);
        load({CHKT(c.type), ORFAIL});
        EXPECT_EQ(exec(c.msg), c.result) << int(c.type);
        EXPECT_EQ(vm.errCode, 0);
    }
}

TEST_F(VmTest, ChkaFindsAttributesOfUpdatesOnly) {
    // LOCAL_PREF stands behind ORIGIN, so finding it means walking past another attribute. The
    // COMMUNITY case walks the whole list without a hit.
    Msg upd{update(
        {}, fx::concat({origin(), fx::attribute(0x40, BGP_ATTR_LOCAL_PREF, {0, 0, 0, 100})}), {})};
    const struct {
        Bgpmsg *msg;
        uint8_t code;
        int result;
    } cases[] = {
        {&upd.msg, BGP_ATTR_ORIGIN, 1},
        {&upd.msg, BGP_ATTR_LOCAL_PREF, 1},
        {&upd.msg, BGP_ATTR_COMMUNITY, 0},
        {&ka.msg, BGP_ATTR_ORIGIN, 0},
    };
    for (const auto &c : cases) {
        Bgp_ResetVm(&vm);
        load({CHKA(c.code), ORFAIL});
        EXPECT_EQ(exec(c.msg), c.result) << int(c.code);
        EXPECT_EQ(vm.errCode, 0);
    }
    // The cached lookup of the first run answers the second.
    EXPECT_EQ(upd.msg.attrOffs[bgp_attrTabIdx[BGP_ATTR_COMMUNITY]], BGP_ATTROFF_ABSENT);
}

TEST_F(VmTest, DamagedPartMatchesNothingAndTheRunGoesOn) {
    // Counts calls of the error handler. Damage in a message is an ordinary 0 to a filter, so the
    // handler must stay silent; it is process-wide, and the test puts the default back before it
    // checks the count.
    static int reports;
    Bgp_SetErrFunc([](int, Srcloc *, void *) { reports++; }, nullptr);
    // An attribute claiming 5 data bytes with 1 present.
    Msg upd{update({}, Bytes{0x40, BGP_ATTR_ORIGIN, 5, 0}, {})};
    const struct {
        const char *what;
        std::initializer_list<uint16_t> prog;
        int result;
    } cases[] = {
        {"test", {CHKA(BGP_ATTR_COMMUNITY), ORFAIL}, 0},
        {"negated", {CHKA(BGP_ATTR_COMMUNITY), NOT, ORFAIL}, 1},
        // The result is an ordinary 0: a later test still decides.
        {"or", {CHKA(BGP_ATTR_ORIGIN), ORPASS, CHKT(BGP_UPDATE), ORFAIL}, 1},
    };
    for (const auto &c : cases) {
        Bgp_ResetVm(&vm);
        load(c.prog);
        // In the negated case the lookup yields 0 and NOT turns it into 1, so a filter with a
        // negated test accepts a damaged message. Both the VM's code and the library status must
        // end at 0.
        EXPECT_EQ(Bgp_VmExec(&vm, &upd.msg), c.result) << c.what;
        EXPECT_EQ(vm.errCode, 0) << c.what;
        EXPECT_EQ(Bgp_GetErrStat(nullptr), 0) << c.what;
    }
    Bgp_SetErrFunc(nullptr, nullptr);
    EXPECT_EQ(reports, 0);
}

// --- Prefix tests --------------------------------------------------------------------

RawPrefix raw(const char *text) {
    // Parses into a local and returns the raw part by value, so nothing refers to the local
    // afterwards. Bad text fails the test but does not stop it.
    Prefix p{};
    EXPECT_EQ(Bgp_StringToPrefix(text, &p), 0) << text;
    return *PfxRaw(&p);
}

// A trie of one family, cleared with the test.
struct Trie {
    // The family is set before the first insert, and the prefix instructions compare it with the
    // slot the trie is passed in. Programs keep a bare pointer to pat, so a Trie has to outlive
    // each run that uses it.
    Trie(Afi afi, std::initializer_list<const char *> prefixes) {
        pat.afi = afi;
        for (const char *p : prefixes) {
            const RawPrefix r = raw(p);
            EXPECT_NE(Pat_Insert(&pat, &r), nullptr);
        }
    }
    ~Trie() { Pat_Clear(&pat); }
    Pat pat{};
};

class VmPrefixTest : public VmTest {
protected:
    // LOADK/LOADN of both tries, then the test.
    void prefixProgram(uint8_t op, uint8_t section, const Pat *v4, const Pat *v6) {
        // The IPv4 trie goes below the IPv6 one on the stack; swapping the two is a BGP_EVMBADOP.
        // A null trie is passed as a 0 cell and means that no prefix of that family can match.
        // ORFAIL turns the answer into the result of the run.
        const uint16_t push4 = v4 ? LOADK(addConst(Bgp_VmPtrCell(v4))) : LOADN;
        const uint16_t push6 = v6 ? LOADK(addConst(Bgp_VmPtrCell(v6))) : LOADN;
        load({push4, push6, I(op, section), ORFAIL});
    }
    int runPrefix(uint8_t op, uint8_t section, const Pat *v4, const Pat *v6, Bgpmsg *msg) {
        // Drops the constants and the program of the previous case, so the pointers always sit in
        // K[0] and K[1] at most. The records of the run stay in vm for the caller to inspect.
        Bgp_ResetVm(&vm);
        prefixProgram(op, section, v4, v6);
        return exec(msg);
    }

    // Withdraws 192.0.2.0/24; announces 10.1.0.0/16 and, through
    // MP_REACH_NLRI, 2001:db8:1::/48.
    Msg upd{update(prefixes4({"192.0.2.0/24"}),
                   fx::concat({origin(), mpReach6({"2001:db8:1::/48"})}),
                   prefixes4({"10.1.0.0/16"}))};
};

TEST_F(VmPrefixTest, SectionsAndRelations) {
    Trie t10{AFI_IP, {"10.0.0.0/8"}};
    Trie t101{AFI_IP, {"10.1.0.0/16"}};
    Trie t1012{AFI_IP, {"10.1.2.0/24"}};
    Trie t192{AFI_IP, {"192.0.2.0/24"}};
    Trie t6{AFI_IP6, {"2001:db8::/32"}};
    Trie t6x{AFI_IP6, {"2001:db8:1::/48"}};
    const struct {
        const char *what;
        uint8_t op, section;
        const Pat *v4, *v6;
        int result;
    } cases[] = {
        {"exact nlri", BGP_VMOP_EXCT, BGP_VMOPA_NLRI, &t101.pat, nullptr, 1},
        {"exact needs equality", BGP_VMOP_EXCT, BGP_VMOPA_NLRI, &t10.pat, nullptr, 0},
        {"nlri is not withdrawn", BGP_VMOP_EXCT, BGP_VMOPA_NLRI, &t192.pat, nullptr, 0},
        {"withdrawn", BGP_VMOP_EXCT, BGP_VMOPA_WITHDRAWN, &t192.pat, nullptr, 1},
        {"all withdrawn", BGP_VMOP_EXCT, BGP_VMOPA_ALL_WITHDRAWN, &t192.pat, nullptr, 1},
        {"plain nlri skips mp", BGP_VMOP_EXCT, BGP_VMOPA_NLRI, nullptr, &t6x.pat, 0},
        {"all nlri reaches mp", BGP_VMOP_EXCT, BGP_VMOPA_ALL_NLRI, nullptr, &t6x.pat, 1},
        {"subnet of /8", BGP_VMOP_SUBN, BGP_VMOPA_NLRI, &t10.pat, nullptr, 1},
        {"not subnet of /24", BGP_VMOP_SUBN, BGP_VMOPA_NLRI, &t1012.pat, nullptr, 0},
        {"supernet of /24", BGP_VMOP_SUPN, BGP_VMOPA_NLRI, &t1012.pat, nullptr, 1},
        {"not supernet of /8", BGP_VMOP_SUPN, BGP_VMOPA_NLRI, &t10.pat, nullptr, 0},
        {"related up", BGP_VMOP_RELT, BGP_VMOPA_NLRI, &t10.pat, nullptr, 1},
        {"related down", BGP_VMOP_RELT, BGP_VMOPA_NLRI, &t1012.pat, nullptr, 1},
        {"unrelated", BGP_VMOP_RELT, BGP_VMOPA_NLRI, &t192.pat, nullptr, 0},
        {"v6 subnet via mp", BGP_VMOP_SUBN, BGP_VMOPA_ALL_NLRI, nullptr, &t6.pat, 1},
        {"both null", BGP_VMOP_RELT, BGP_VMOPA_ALL_NLRI, nullptr, nullptr, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(runPrefix(c.op, c.section, c.v4, c.v6, &upd.msg), c.result) << c.what;
        EXPECT_EQ(vm.errCode, 0) << c.what;
    }
}

TEST_F(VmPrefixTest, MatchRecordPointsAtTheMatchedPrefix) {
    Trie t6{AFI_IP6, {"2001:db8:1::/48"}};
    Trie t4{AFI_IP, {"10.1.0.0/16"}};

    // base and lim describe the section the hit came from, not the whole set searched, so the same
    // ALL_NLRI operand gives different bounds for the IPv4 and the IPv6 hit.
    EXPECT_EQ(runPrefix(BGP_VMOP_EXCT, BGP_VMOPA_ALL_NLRI, &t4.pat, nullptr, &upd.msg), 1);
    ASSERT_EQ(vm.nmatches, 1u);
    const uint8_t *end = upd.at(upd.bytes.size());
    // The NLRI is the last 3 bytes of the message: 16, 10, 1.
    EXPECT_EQ(vm.matches->base, end - 3);
    EXPECT_EQ(vm.matches->lim, end);
    EXPECT_EQ(vm.matches->pos, end - 3);

    // The MP routes are the last 7 bytes of the attributes, just before the NLRI.
    EXPECT_EQ(runPrefix(BGP_VMOP_EXCT, BGP_VMOPA_ALL_NLRI, nullptr, &t6.pat, &upd.msg), 1);
    EXPECT_EQ(vm.matches->base, end - 3 - 7);
    EXPECT_EQ(vm.matches->lim, end - 3);
    EXPECT_EQ(vm.matches->pos, end - 3 - 7);

    // A search without a hit leaves a record too, but there is no section to name, so its pointers
    // are null. Code that reads records has to check isMatching or pos first.
    EXPECT_EQ(runPrefix(BGP_VMOP_EXCT, BGP_VMOPA_ALL_NLRI, nullptr, nullptr, &upd.msg), 0);
    ASSERT_EQ(vm.nmatches, 1u);
    EXPECT_EQ(vm.matches->base, nullptr);
    EXPECT_EQ(vm.matches->pos, nullptr);
    EXPECT_FALSE(vm.matches->isMatching);
}

TEST_F(VmPrefixTest, AddPathPositionIsThePathIdentifier) {
    fx::Writer nlri;
    // With ADD-PATH, a 4-byte path identifier stands before each prefix. The second route takes 4
    // + 3 = 7 bytes, so pos at end - 7 is the identifier, not the length octet at end - 3.
    nlri.u32(1).prefix4("10.0.0.0/8").u32(2).prefix4("10.1.0.0/16");
    // The flag has to be given when the message is loaded. Without it the identifier bytes would
    // be read as prefixes.
    Msg ap{update({}, origin(), nlri.data()), BGPF_ADDPATH};
    Trie t4{AFI_IP, {"10.1.0.0/16"}};
    EXPECT_EQ(runPrefix(BGP_VMOP_EXCT, BGP_VMOPA_NLRI, &t4.pat, nullptr, &ap.msg), 1);
    const uint8_t *end = ap.at(ap.bytes.size());
    EXPECT_EQ(vm.matches->pos, end - 7);
}

TEST_F(VmPrefixTest, NonUpdateGivesZeroWhateverTheSection) {
    for (uint8_t section :
         {uint8_t(BGP_VMOPA_NLRI), uint8_t(BGP_VMOPA_MP_REACH_NLRI), uint8_t(77)}) {
        // Even section 77 raises no error here: the section is not examined for a message that has
        // no routes. The record points at the type octet, as for a CHKT.
        EXPECT_EQ(runPrefix(BGP_VMOP_SUPN, section, nullptr, nullptr, &ka.msg), 0);
        EXPECT_EQ(vm.errCode, 0);
        ASSERT_EQ(vm.nmatches, 1u);
        EXPECT_EQ(vm.matches->pos, ka.at(18));
    }
}

TEST_F(VmPrefixTest, BadOperands) {
    // The first three rows pass null tries, so the section alone can be at fault; the last two use
    // a valid section, so the trie family is.
    Trie t4{AFI_IP, {"10.0.0.0/8"}};
    Trie t6{AFI_IP6, {"::/0"}};
    const struct {
        const char *what;
        uint8_t section;
        const Pat *v4, *v6;
    } cases[] = {
        {"mp reach section", BGP_VMOPA_MP_REACH_NLRI, nullptr, nullptr},
        {"mp unreach section", BGP_VMOPA_MP_UNREACH_NLRI, nullptr, nullptr},
        {"unknown section", 6, nullptr, nullptr},
        {"tries swapped", BGP_VMOPA_NLRI, &t6.pat, &t4.pat},
        {"v4 in v6 slot", BGP_VMOPA_NLRI, nullptr, &t4.pat},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(runPrefix(BGP_VMOP_RELT, c.section, c.v4, c.v6, &upd.msg), 0) << c.what;
        EXPECT_EQ(vm.errCode, BGP_EVMBADOP) << c.what;
    }
    // A wrong family is refused even for a message that is not an UPDATE.
    EXPECT_EQ(runPrefix(BGP_VMOP_RELT, BGP_VMOPA_NLRI, &t6.pat, nullptr, &ka.msg), 0);
    EXPECT_EQ(vm.errCode, BGP_EVMBADOP);
}

TEST_F(VmPrefixTest, DamagedRoutesHoldNothingPastTheDamage) {
    Trie t10{AFI_IP, {"10.0.0.0/8"}};
    Trie t6{AFI_IP6, {"2001:db8::/32"}};
    // 10.0.0.0/8, then a /24 with only two address bytes at the end.
    Msg cut{update({}, origin(), Bytes{8, 10, 24, 10, 1})};
    // MP_REACH_NLRI with an unsupported SAFI, reached after the plain NLRI.
    fx::Writer mp;
    // AFI 2, SAFI 128, an empty next hop and the reserved byte, then a route that would match the
    // IPv6 trie if the SAFI were accepted. The 0 expected for it shows that the walk stops at the
    // SAFI.
    mp.u16(2).u8(128).u8(0).u8(0).prefix6("2001:db8::/32");
    Msg badSafi{update({}, fx::attribute(0x80, BGP_ATTR_MP_REACH_NLRI, mp.data()),
                       prefixes4({"10.0.0.0/8"}))};
    // The NLRI after an attribute list whose last attribute runs past it.
    Msg badAttrs{update({}, Bytes{0x40, BGP_ATTR_ORIGIN, 5, 0}, prefixes4({"10.0.0.0/8"}))};
    // Withdrawn length running past the message.
    Msg overrun{fx::bgpMessage(fx::UPDATE, Bytes{0, 9, 0, 0})};
    const struct {
        const char *what;
        Bgpmsg *msg;
        uint8_t section;
        const Pat *v4, *v6;
        int result;
    } cases[] = {
        {"before a truncated prefix", &cut.msg, BGP_VMOPA_NLRI, &t10.pat, nullptr, 1},
        {"truncated prefix", &cut.msg, BGP_VMOPA_NLRI, nullptr, nullptr, 0},
        {"before a bad mp safi", &badSafi.msg, BGP_VMOPA_ALL_NLRI, &t10.pat, nullptr, 1},
        {"bad mp safi", &badSafi.msg, BGP_VMOPA_ALL_NLRI, nullptr, &t6.pat, 0},
        {"nlri after bad attributes", &badAttrs.msg, BGP_VMOPA_ALL_NLRI, &t10.pat, nullptr, 1},
        {"withdrawn overrun", &overrun.msg, BGP_VMOPA_WITHDRAWN, &t10.pat, &t6.pat, 0},
    };
    // What precedes the damage still counts, what follows it does not, and neither case is an
    // error. Null tries make the walk run on into the truncated prefix, since nothing can match
    // before it. The NLRI behind a broken attribute list is still found, because its place follows
    // from the section length and not from walking the attributes.
    for (const auto &c : cases) {
        EXPECT_EQ(runPrefix(BGP_VMOP_SUBN, c.section, c.v4, c.v6, c.msg), c.result) << c.what;
        EXPECT_EQ(vm.errCode, 0) << c.what;
        EXPECT_EQ(Bgp_GetErrStat(nullptr), 0) << c.what;
    }
}

// --- AS path matching -------------------------------------------------------------

constexpr uint64_t ST = BGP_ASMTCH_START, EN = BGP_ASMTCH_END, ANY = BGP_ASMTCH_ANY,
                   STAR = BGP_ASMTCH_STAR, QUEST = BGP_ASMTCH_QUEST, PLUS = BGP_ASMTCH_PLUS,
                   GRP = BGP_ASMTCH_NEWGRP, ALT = BGP_ASMTCH_ALT, EGRP = BGP_ASMTCH_ENDGRP;
// Token that takes exactly one AS number, and just this one.
constexpr uint64_t A(uint32_t n) {
    return Bgp_AsmtchAsn(n);
}
// Token that takes one AS number other than n. It still needs a number to take, so it fails on an
// empty path.
constexpr uint64_t NA(uint32_t n) {
    return Bgp_AsmtchAsn(n, true);
}

// UPDATE with a four-octet AS_PATH of one AS_SEQUENCE (no AS_PATH at all
// for nullopt).
Msg asPathMsg(std::optional<std::vector<uint32_t>> path) {
    // ORIGIN comes first, so AS_PATH is not at the start of the attributes. An empty vector gives
    // an AS_PATH with no segment at all, which is a different message from the nullopt case
    // without the attribute.
    Bytes attrs = origin();
    if (path) {
        fx::Writer seg;
        if (!path->empty()) {
            // Segment type 2 is AS_SEQUENCE and the count is a single octet, so one call can carry
            // at most 255 numbers.
            seg.u8(2).u8(unsigned(path->size()));
            for (uint32_t asn : *path) seg.u32(asn);
        }
        attrs = fx::concat({attrs, fx::attribute(0x40, BGP_ATTR_AS_PATH, seg.data())});
    }
    // BGPF_AS4 makes the reader take four octets per AS number, matching the u32 written above.
    return Msg{update({}, attrs, {}), BGPF_AS4};
}

class VmAsMatchTest : public VmTest {
protected:
    // Compiles the tokens, runs LOADK + ASMTCH on the message.
    int match(const std::vector<uint64_t> &tokens, Bgpmsg *msg) {
        // Comes before the compilation because the compiled nodes live in the permanent part of
        // the heap, which a reset empties. Resetting later would leave the constant pointing at
        // released memory.
        Bgp_ResetVm(&vm);
        Asmatchnode *prog = Bgp_VmCompileAsMatch(&vm, tokens.data(), tokens.size());
        EXPECT_NE(prog, nullptr);
        load({LOADK(addConst(Bgp_VmPtrCell(prog))), I(BGP_VMOP_ASMTCH), ORFAIL});
        return exec(msg);
    }
};

TEST_F(VmAsMatchTest, Expressions) {
    using P = std::vector<uint32_t>;
    // Matching is a search: without anchors an expression may start and end anywhere in the path,
    // so an empty one matches all paths. Quantifiers follow what they repeat, a token or a whole
    // group. Alternation splits the entire expression unless a group limits it: ST 7 ALT 8 EN
    // means "starts with 7, or ends with 8", so {7, 9} matches, while with the group both anchors
    // apply and it does not.
    const struct {
        const char *what;
        std::vector<uint64_t> tokens;
        std::optional<P> path;
        int result;
    } cases[] = {
        {"start alone, empty path", {ST}, P{}, 1},
        {"start alone, no AS_PATH", {ST}, std::nullopt, 1},
        {"end alone", {EN}, P{1, 2}, 1},
        {"end alone, empty path", {EN}, P{}, 1},
        {"empty expression", {}, P{5}, 1},
        {"anchored first", {ST, A(65000)}, P{65000, 1}, 1},
        {"anchored first, elsewhere", {ST, A(65000)}, P{1, 65000}, 0},
        {"anchored last", {A(65000), EN}, P{1, 65000}, 1},
        {"anchored last, elsewhere", {A(65000), EN}, P{65000, 1}, 0},
        {"negated finds another", {NA(65000)}, P{65000, 1}, 1},
        {"negated on only that", {NA(65000)}, P{65000, 65000}, 0},
        {"negated on empty", {NA(65000)}, P{}, 0},
        {"unanchored middle", {A(2), A(3)}, P{1, 2, 3, 4}, 1},
        {"not adjacent", {A(2), A(3)}, P{2, 1, 3}, 0},
        {"any", {A(1), ANY, A(3)}, P{0, 1, 2, 3}, 1},
        {"any needs an AS", {A(1), ANY, A(3)}, P{1, 3}, 0},
        {"optional absent", {A(1), A(2), QUEST, A(3)}, P{1, 3}, 1},
        {"optional present", {A(1), A(2), QUEST, A(3)}, P{1, 2, 3}, 1},
        {"optional at most once", {ST, A(1), A(2), QUEST, A(3)}, P{1, 2, 2, 3}, 0},
        {"plus needs one", {A(1), A(2), PLUS, A(3)}, P{1, 3}, 0},
        {"plus repeats", {A(1), A(2), PLUS, A(3)}, P{1, 2, 2, 2, 3}, 1},
        {"star of group", {ST, GRP, A(1), A(2), EGRP, STAR, EN}, P{1, 2, 1, 2}, 1},
        {"star of group, broken", {ST, GRP, A(1), A(2), EGRP, STAR, EN}, P{1, 2, 1}, 0},
        {"alternation", {ST, A(7), ALT, A(8), EN}, P{8}, 1},
        {"alternation binds loosest", {ST, A(7), ALT, A(8), EN}, P{7, 9}, 1},
        {"grouped alternation", {ST, GRP, A(7), ALT, A(8), EGRP, EN}, P{7, 9}, 0},
        {"full expression",
         {ST, A(65000), GRP, A(65001), ALT, A(65002), EGRP, STAR, NA(64512), EN},
         P{65000, 65002, 65001, 7},
         1},
        {"full expression, bad last",
         {ST, A(65000), GRP, A(65001), ALT, A(65002), EGRP, STAR, NA(64512), EN},
         P{65000, 65001, 64512},
         0},
        {"start after ASN never matches", {A(1), ST}, P{1, 2}, 0},
    };
    for (const auto &c : cases) {
        Msg m = asPathMsg(c.path);
        EXPECT_EQ(match(c.tokens, &m.msg), c.result) << c.what;
        EXPECT_EQ(vm.errCode, 0) << c.what;
    }
}

TEST_F(VmAsMatchTest, TwoOctetPathComparesByNumber) {
    const Bytes seg = {2, 2, 0xFD, 0xE8, 0x00, 0x07}; // 65000 7
    // No BGPF_AS4 here, so the segment is read with two octets per number. The expression is the
    // same as for four-octet paths; the width on the wire makes no difference to it.
    Msg m{update({}, fx::concat({origin(), fx::attribute(0x40, BGP_ATTR_AS_PATH, seg)}), {})};
    EXPECT_EQ(match({ST, A(65000), A(7), EN}, &m.msg), 1);
}

TEST_F(VmAsMatchTest, CapturesLeftmostLongestMatchAndGroups) {
    Msg m = asPathMsg(std::vector<uint32_t>{9, 1, 2, 2, 3, 4});
    // The record is left in curMatch, not linked: catch it right after.
    const std::vector<uint64_t> tokens = {A(1), GRP, A(2), PLUS, EGRP, ANY};
    Asmatchnode *prog = Bgp_VmCompileAsMatch(&vm, tokens.data(), tokens.size());
    static const Bgpvmmatch *seen;
    const uint8_t fn = addFunc([](Bgpvm *vm) { seen = vm->curMatch; });
    // The CALL stands directly behind ASMTCH to see curMatch while it still is that record. There
    // is no break, so the run ends with 1 whether or not the path matched.
    load({LOADK(addConst(Bgp_VmPtrCell(prog))), I(BGP_VMOP_ASMTCH), CALL(fn)});
    EXPECT_EQ(exec(&m.msg), 1);
    EXPECT_EQ(vm.nmatches, 0u);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->pc, 1);
    EXPECT_TRUE(seen->isMatching);
    EXPECT_EQ(seen->base, m.at(23));
    EXPECT_EQ(seen->lim, m.at(m.bytes.size()));

    const auto *whole = static_cast<const Asmatchcapture *>(seen->pos);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->group, 0);
    // Positions count AS numbers from 0 and the end is exclusive: 1 to 5 covers the four numbers
    // 1, 2, 2, 3. Group 0 is the whole match, and the groups follow it in the chain.
    EXPECT_EQ(whole->startPos, 1);
    EXPECT_EQ(whole->endPos, 5);
    const Asmatchcapture *group = whole->next;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->group, 1);
    EXPECT_EQ(group->startPos, 2);
    EXPECT_EQ(group->endPos, 4);
    EXPECT_EQ(group->next, nullptr);

    // The saved walk resumes at the first AS number of the capture.
    Aspathiter it = group->start;
    EXPECT_EQ(Bgp_AsnNumber(Bgp_NextAsPath(&it)), 2u);
    it = whole->start;
    EXPECT_EQ(Bgp_AsnNumber(Bgp_NextAsPath(&it)), 1u);
}

// Paths longer than the stretch the matcher walks with captures before it
// only tracks which nodes are alive: results and capture records must not
// depend on where a match starts or ends relative to that.
TEST_F(VmAsMatchTest, CaptureRecordsOnLongPaths) {
    using P = std::vector<uint32_t>;
    // Expands pairs of count and AS number, so {40, 65000}, {1, 65001} is a path of 41 numbers.
    auto path = [](std::initializer_list<std::pair<unsigned, uint32_t>> runs) {
        P p;
        for (auto [n, asn] : runs) p.insert(p.end(), n, asn);
        return p;
    };
    struct Capture {
        uint16_t group, start, end;
        bool operator==(const Capture &) const = default;
    };
    // Stands for (65000|65000 65000)* 65001 from the start to the end. A run of 65000s can be cut
    // into ones and twos in a number of ways that grows exponentially with its length, which would
    // overwhelm a matcher that tries them one after another.
    const std::vector<uint64_t> pathological = {ST,       GRP,  A(65000), ALT,      A(65000),
                                                A(65000), EGRP, STAR,     A(65001), EN};
    // Expected positions follow from the runs. In "match starts late" twenty 9s fill indexes 0 to
    // 19, so 1 is at 20, the 2s at 21 and 22, and ANY takes index 23: {0, 20, 24} and {1, 21, 23}.
    // A repeated group reports its last round: over fifty 5s at 2 to 51 that is {1, 51, 52}.
    const struct {
        const char *what;
        std::vector<uint64_t> tokens;
        P path;
        std::vector<Capture> captures; // empty: no match
    } cases[] = {
        // The group's last round is the two-ASN branch, which reaches
        // the group end first at each step.
        {"pathological, match",
         pathological,
         path({{40, 65000}, {1, 65001}}),
         {{0, 0, 41}, {1, 38, 40}}},
        {"pathological, none", pathological, path({{40, 65000}}), {}},
        // Runs of one AS number are taken in whole once their step repeats.
        {"two runs, a group each",
         {ST, GRP, A(1), PLUS, EGRP, GRP, A(2), PLUS, EGRP, EN},
         path({{30, 1}, {30, 2}}),
         {{0, 0, 60}, {1, 0, 30}, {2, 30, 60}}},
        {"group repeated over a run",
         {GRP, A(5), EGRP, STAR, A(6), EN},
         path({{2, 1}, {50, 5}, {1, 6}}),
         {{0, 2, 53}, {1, 51, 52}}},
        {"pathological, wrong last", pathological, path({{40, 65000}, {1, 7}}), {}},
        {"match starts late",
         {A(1), GRP, A(2), PLUS, EGRP, ANY},
         path({{20, 9}, {1, 1}, {2, 2}, {1, 3}, {1, 4}}),
         {{0, 20, 24}, {1, 21, 23}}},
        {"leftmost after a long run",
         {A(7), A(8)},
         path({{30, 7}, {1, 8}, {5, 7}, {1, 8}}),
         {{0, 29, 31}}},
        {"early match grows to the end",
         {ST, A(9), GRP, A(9), PLUS, EGRP},
         path({{30, 9}}),
         {{0, 0, 30}, {1, 1, 30}}},
        {"end anchor only at the end", {A(3), EN}, path({{25, 3}, {1, 4}}), {}},
        {"varied long path, none",
         {ST, ANY, GRP, A(3356), ALT, A(174), EGRP, PLUS, ANY, STAR, EN},
         path({{10, 1}, {10, 2}, {10, 3356}}),
         {}},
    };
    static const Bgpvmmatch *seen;
    for (const auto &c : cases) {
        Msg m = asPathMsg(c.path);
        Bgp_ResetVm(&vm);
        Asmatchnode *prog = Bgp_VmCompileAsMatch(&vm, c.tokens.data(), c.tokens.size());
        ASSERT_NE(prog, nullptr) << c.what;
        // Cleared for each case, so that a CALL that was not reached shows up as null instead of
        // passing with the record of the previous case.
        seen = nullptr;
        const uint8_t fn = addFunc([](Bgpvm *vm) { seen = vm->curMatch; });
        load({LOADK(addConst(Bgp_VmPtrCell(prog))), I(BGP_VMOP_ASMTCH), CALL(fn)});
        exec(&m.msg);
        EXPECT_EQ(vm.errCode, 0) << c.what;
        ASSERT_NE(seen, nullptr) << c.what;
        EXPECT_EQ(seen->isMatching, c.captures.empty() ? 0 : 1) << c.what;
        std::vector<Capture> got;
        for (auto *cap = static_cast<const Asmatchcapture *>(seen->pos); cap; cap = cap->next) {
            got.push_back({cap->group, cap->startPos, cap->endPos});
            // Each saved iterator must deliver the number at startPos. This checks that positions
            // and iterators agree even when the start lies far into the path.
            Aspathiter it = cap->start;
            EXPECT_EQ(Bgp_AsnNumber(Bgp_NextAsPath(&it)), c.path[cap->startPos]) << c.what;
        }
        EXPECT_EQ(got, c.captures) << c.what;
    }

    // Damage far into the path is still found.
    fx::Writer seg;
    // The segment announces 25 numbers and holds 20, so the damage shows up only after twenty
    // numbers have been read.
    seg.u8(2).u8(25);
    for (int i = 0; i < 20; i++) seg.u32(65000);
    Msg cut{
        update({}, fx::concat({origin(), fx::attribute(0x40, BGP_ATTR_AS_PATH, seg.data())}), {}),
        BGPF_AS4};
    EXPECT_EQ(match(pathological, &cut.msg), 0);
    EXPECT_EQ(vm.errCode, 0);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), 0);
}

TEST_F(VmAsMatchTest, MalformedExpressionsLeaveStatusAlone) {
    // Covers unbalanced groups, alternatives with an empty side and a quantifier with nothing
    // before it.
    const std::vector<uint64_t> bad[] = {
        {EGRP},      {GRP, A(1)},  {A(1), EGRP, A(2)},    {ALT},
        {A(1), ALT}, {STAR, A(1)}, {GRP, EGRP, GRP, GRP},
    };
    for (const auto &tokens : bad) {
        Bgp_ResetVm(&vm);
        // The status is set beforehand, so the test can tell that a bad expression is reported in
        // vm.errCode alone. Such a failure also gives back the heap it reserved and does not mark
        // the VM as broken, so the caller may compile another expression.
        Bgp_SetErrStat(BGP_ENOERR);
        EXPECT_EQ(Bgp_VmCompileAsMatch(&vm, tokens.data(), tokens.size()), nullptr);
        EXPECT_EQ(vm.errCode, BGP_EVMBADASMTCH);
        EXPECT_EQ(vm.hLowMark, 0u);
        EXPECT_FALSE(vm.setupFailed);
    }

    // 31 groups compile, 32 do not (on a heap large enough for either).
    Bgpvm big;
    // At six reserved nodes per token, the 93 tokens of 31 groups ask for 558 nodes, more than the
    // fixture's heap is meant for. With room to spare, the failure at 32 groups can come from the
    // group limit alone.
    ASSERT_EQ(Bgp_InitVm(&big, 32768), 0);
    std::vector<uint64_t> groups;
    for (int i = 0; i < 31; i++) groups.insert(groups.end(), {GRP, A(1), EGRP});
    EXPECT_NE(Bgp_VmCompileAsMatch(&big, groups.data(), groups.size()), nullptr);
    groups.insert(groups.end(), {GRP, A(1), EGRP});
    Bgp_ResetVm(&big);
    EXPECT_EQ(Bgp_VmCompileAsMatch(&big, groups.data(), groups.size()), nullptr);
    EXPECT_EQ(big.errCode, BGP_EVMBADASMTCH);
    Bgp_ClearVm(&big);
}

TEST_F(VmAsMatchTest, CompiledProgramIsShrunkAndOutOfRoomBreaksTheVm) {
    const uint64_t tokens[] = {A(1), A(2)};
    ASSERT_NE(Bgp_VmCompileAsMatch(&vm, tokens, 2), nullptr);
    // Three nodes kept of the twelve reserved.
    EXPECT_EQ(vm.hLowMark, 80u);

    // 400 tokens need 6 * 400 nodes, more than the heap holds.
    std::vector<uint64_t> many(400, A(1));
    // Running out of heap is treated more severely than a bad expression: it reaches the library
    // status and sets setupFailed, so the VM refuses to run until it is reset.
    EXPECT_EQ(Bgp_VmCompileAsMatch(&vm, many.data(), many.size()), nullptr);
    EXPECT_EQ(vm.errCode, BGP_EVMOOM);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_EVMOOM);
    EXPECT_TRUE(vm.setupFailed);
}

TEST_F(VmAsMatchTest, RunTimeFaults) {
    // A null program.
    load({LOADN, I(BGP_VMOP_ASMTCH)});
    EXPECT_EQ(exec(&ka.msg), 0);
    EXPECT_EQ(vm.errCode, BGP_EVMBADASMTCH);

    // A path whose segment claims more AS numbers than it holds matches
    // nothing, even where its readable part would.
    const Bytes seg = {2, 3, 0, 1, 0, 2};
    Msg cut{update({}, fx::concat({origin(), fx::attribute(0x40, BGP_ATTR_AS_PATH, seg)}), {})};
    EXPECT_EQ(match({A(1)}, &cut.msg), 0);
    EXPECT_EQ(vm.errCode, 0);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), 0);
}

TEST_F(VmAsMatchTest, NonUpdateGivesZeroWithHeaderRecord) {
    // ST matches any readable path, so the 0 comes from the message type. Unlike the record of a
    // real path match, this one is linked into vm.matches.
    EXPECT_EQ(match({ST}, &ka.msg), 0);
    EXPECT_EQ(vm.errCode, 0);
    ASSERT_EQ(vm.nmatches, 1u);
    EXPECT_EQ(vm.matches->pos, ka.at(18));
}

// Twelve alternatives alive at once: more threads than the first attempt holds.
std::vector<uint64_t> wideAlternation() {
    std::vector<uint64_t> t;
    for (uint32_t i = 1; i <= 12; i++) {
        // ALT goes between alternatives, not before the first, because an empty side is a
        // malformed expression.
        if (i > 1) t.push_back(ALT);
        t.push_back(A(100 + i));
    }
    return t;
}

TEST_F(VmAsMatchTest, WideExpressionNeedsTheLargeRetry) {
    // 112 is the last of the twelve alternatives and is not at the start of the path, so the match
    // is lost if threads are dropped for lack of room. 113 is just outside the range.
    Msg m = asPathMsg(std::vector<uint32_t>{5, 112});
    const std::vector<uint64_t> tokens = wideAlternation();
    // The default heap cannot hold the large thread lists: the retry runs
    // with them on the stack instead of failing.
    EXPECT_EQ(match(tokens, &m.msg), 1);
    EXPECT_EQ(vm.errCode, 0);
    Msg miss = asPathMsg(std::vector<uint32_t>{5, 113});
    EXPECT_EQ(match(tokens, &miss.msg), 0);
    EXPECT_EQ(vm.errCode, 0);

    Bgpvm big;
    // The same expression on a heap large enough for the lists has to give the same answer.
    ASSERT_EQ(Bgp_InitVm(&big, 200000), 0);
    Asmatchnode *prog = Bgp_VmCompileAsMatch(&big, tokens.data(), tokens.size());
    ASSERT_NE(prog, nullptr);
    big.k[big.nk++] = Bgp_VmPtrCell(prog);
    Bgp_VmEmit(&big, LOADK(0));
    Bgp_VmEmit(&big, I(BGP_VMOP_ASMTCH));
    Bgp_VmEmit(&big, ORFAIL);
    EXPECT_EQ(Bgp_VmExec(&big, &m.msg), 1);
    EXPECT_EQ(big.errCode, 0);
    Bgp_ClearVm(&big);
}

// The matcher as documented, step by step and without any shortcut: the
// threads of a list run in order, a split queues a copy at the end of the
// current list, a list keeps one thread per node (an earlier start replaces
// the captures). Slow, and the yardstick of what ASMTCH reports.
struct RefCapture {
    uint16_t group, start, end;
    bool operator==(const RefCapture &) const = default;
};

// Runs over the node graph the real compiler produced, so a comparison with ASMTCH checks the
// matching and not the compilation. The expressions with hand-written results above cover the
// latter. Returns nullopt for no match, otherwise the captures in group order, the whole match
// first.
std::optional<std::vector<RefCapture>> referenceMatch(const Asmatchnode *prog,
                                                      const std::vector<uint32_t> &path) {
    constexpr uint16_t NONE = 0xFFFF;
    // One slot more than there are groups, because slot 0 is the whole match. Slot g uses caps[2 *
    // g] for its start and caps[2 * g + 1] for its end.
    const unsigned slots = prog->ngroups + 1u;
    struct Thread {
        const Asmatchnode *node;
        std::vector<uint16_t> caps;
    };
    auto add = [](std::vector<Thread> &list, const Asmatchnode *node,
                  const std::vector<uint16_t> &caps) {
        // With one thread per node the list cannot outgrow the program, and loops in the graph
        // come to an end. On equal starts the thread that came first keeps its captures, so the
        // order of insertion decides ties.
        for (Thread &t : list) {
            if (t.node == node) {
                if (caps[0] < t.caps[0]) t.caps = caps;
                return;
            }
        }
        list.push_back({node, caps});
    };
    std::vector<Thread> cur, next;
    std::optional<std::vector<uint16_t>> best;
    for (uint16_t pos = 0;; pos++) {
        // A new attempt starts at each position until something has matched; later starts could
        // not be leftmost any more. It is added behind the threads carried over, which all began
        // earlier.
        if (!best) {
            std::vector<uint16_t> fresh(2 * slots, NONE);
            fresh[0] = pos;
            add(cur, prog, fresh);
        }
        const bool atStart = pos == 0, atEnd = pos == path.size();
        next.clear();
        // Indexed on purpose: a split appends to cur while it is being walked, and the new entries
        // have to run at this same position. The captures are copied out because growing the list
        // may move them.
        for (size_t i = 0; i < cur.size(); i++) {
            std::vector<uint16_t> th = cur[i].caps;
            const Asmatchnode *node = cur[i].node;
            while (node) {
                switch (node->kind) {
                case ASMTCH_NODE_SPLIT:
                    // The alternative waits at the end of the list while this thread goes on with
                    // the next node, which gives the next branch precedence on a tie.
                    add(cur, node->alt, th);
                    node = node->next;
                    break;
                case ASMTCH_NODE_GRPSTART:
                    // Entering a group again forgets the end of its previous round, so a repeated
                    // group reports its last round and not a mix of two.
                    th[2 * node->group] = pos;
                    th[2 * node->group + 1] = NONE;
                    node = node->next;
                    break;
                case ASMTCH_NODE_GRPEND:
                    th[2 * node->group + 1] = pos;
                    node = node->next;
                    break;
                case ASMTCH_NODE_START:
                    node = atStart ? node->next : nullptr;
                    break;
                case ASMTCH_NODE_END:
                    node = atEnd ? node->next : nullptr;
                    break;
                case ASMTCH_NODE_MATCH:
                    th[1] = pos;
                    // The smaller start wins, then the larger end. On a full tie the match found
                    // first stays, and with it its group captures.
                    if (!best || th[0] < (*best)[0] || (th[0] == (*best)[0] && th[1] > (*best)[1]))
                        best = th;
                    node = nullptr;
                    break;
                default: {
                    const uint32_t asn = Ntoh32(node->asn);
                    // A plain AS node needs equality and a negated one needs inequality; comparing
                    // the two truth values covers both. Nothing can be taken at the end of the
                    // path.
                    const bool takes =
                        !atEnd && (node->kind == ASMTCH_NODE_ANY ||
                                   (path[pos] == asn) == (node->kind == ASMTCH_NODE_ASN));
                    if (takes) add(next, node->next, th);
                    node = nullptr;
                    break;
                }
                }
            }
        }
        // The position behind the last number is still processed, since end anchors and final
        // match nodes are reached there.
        if (atEnd) break;
        std::swap(cur, next);
        if (best && cur.empty()) break;
    }
    if (!best) return std::nullopt;
    std::vector<RefCapture> caps;
    // Stops at the first group that took no part, so later groups are left out even if they did.
    // In an alternation where the second group matched and the first did not, only the whole match
    // is listed.
    for (unsigned g = 0; g < slots && (*best)[2 * g] != NONE && (*best)[2 * g + 1] != NONE; g++)
        caps.push_back({uint16_t(g), (*best)[2 * g], (*best)[2 * g + 1]});
    return caps;
}

// Random well-formed expressions over three AS numbers, up to 8 groups.
class RandomExpression {
public:
    // The sequence depends on the seed alone, so a failing expression number comes up again in the
    // next run.
    explicit RandomExpression(uint32_t seed) : state_(seed) {}

    std::vector<uint64_t> make() {
        tokens_.clear();
        groups_ = 0;
        if (pick(4) == 0) tokens_.push_back(ST);
        sequence(0);
        if (pick(4) == 0) tokens_.push_back(EN);
        return tokens_;
    }
    std::vector<uint32_t> path() {
        std::vector<uint32_t> p(pick(13));
        // Paths use 1 to 4 while expressions name 1 to 3. The number 4 can therefore be taken by
        // ANY or a negated token alone. Lengths run from 0 to 12.
        for (uint32_t &asn : p) asn = 1 + pick(4);
        return p;
    }

private:
    uint32_t pick(uint32_t n) {
        // A linear congruential step with unsigned wraparound. The low 8 bits are dropped because
        // they repeat with short periods in such a generator.
        state_ = state_ * 1103515245u + 12345u;
        return (state_ >> 8) % n;
    }
    void sequence(unsigned depth) {
        for (uint32_t n = 1 + pick(3); n > 0; n--) item(depth);
    }
    void item(unsigned depth) {
        const uint32_t k = pick(10);
        // A draw of 0 or 1 opens a group, unless the depth or the number of groups is used up, in
        // which case it falls through to ANY. Draws of 4 to 8 give a plain number and 9 a negated
        // one. The bounds keep the recursion finite.
        if (k < 2 && depth < 3 && groups_ < 8) {
            groups_++;
            tokens_.push_back(GRP);
            sequence(depth + 1);
            for (uint32_t alts = pick(3); alts > 0; alts--) {
                tokens_.push_back(ALT);
                sequence(depth + 1);
            }
            tokens_.push_back(EGRP);
        } else if (k < 4) {
            tokens_.push_back(ANY);
        } else {
            const uint32_t asn = 1 + pick(3);
            tokens_.push_back(k == 9 ? NA(asn) : A(asn));
        }
        // Three of the six entries are 0 and add no token, so about half of the items go without a
        // quantifier.
        const uint64_t quantifiers[] = {0, 0, 0, STAR, PLUS, QUEST};
        if (const uint64_t q = quantifiers[pick(6)]) tokens_.push_back(q);
    }

    uint32_t state_;
    unsigned groups_ = 0;
    std::vector<uint64_t> tokens_;
};

// Whatever the expression, ASMTCH finds what the documented matcher finds:
// whether it matches and every capture; compiled without captures, the same
// answer and no capture chain.
TEST_F(VmAsMatchTest, AgreesWithTheDocumentedMatcher) {
    static const Bgpvmmatch *seen;
    // Replaces the fixture's heap by one of at least 65536 bytes, since two programs per
    // expression have to fit. TearDown clears the new one.
    Bgp_ClearVm(&vm);
    ASSERT_EQ(Bgp_InitVm(&vm, 1 << 16), 0);
    RandomExpression gen(20270101);
    for (int e = 0; e < 400; e++) {
        const std::vector<uint64_t> tokens = gen.make();
        Bgp_ResetVm(&vm);
        Asmatchnode *prog = Bgp_VmCompileAsMatch(&vm, tokens.data(), tokens.size());
        // The last argument turns captures off. Both programs come from the same tokens, so a
        // difference between them can come from nothing but that choice.
        Asmatchnode *bare = Bgp_VmCompileAsMatch(&vm, tokens.data(), tokens.size(), false);
        if (!prog || !bare) continue; // beyond the compiler's stacks
        const uint8_t f = addFunc([](Bgpvm *vm) { seen = vm->curMatch; });
        const uint8_t kProg = addConst(Bgp_VmPtrCell(prog)), kBare = addConst(Bgp_VmPtrCell(bare));
        for (int p = 0; p < 25; p++) {
            const std::vector<uint32_t> path = gen.path();
            const auto want = referenceMatch(prog, path);
            Msg m = asPathMsg(path);
            std::string what = "expression " + std::to_string(e) + ", path";
            for (uint32_t asn : path) what += " " + std::to_string(asn);

            for (const uint8_t k : {kProg, kBare}) {
                // There is no reset here, because it would drop the two compiled programs. Each
                // load therefore appends three words, up to 150 per expression, and a run repeats
                // the earlier triples on the new message first. The last CALL overwrites seen, so
                // the checks below look at the triple just added.
                load({LOADK(k), I(BGP_VMOP_ASMTCH), CALL(f)});
                seen = nullptr;
                Bgp_VmExec(&vm, &m.msg);
                ASSERT_EQ(vm.errCode, 0) << what;
                ASSERT_NE(seen, nullptr) << what;
                EXPECT_EQ(seen->isMatching, want ? 1 : 0) << what;
                std::vector<RefCapture> got;
                for (auto *c = static_cast<const Asmatchcapture *>(seen->pos); c; c = c->next)
                    got.push_back({c->group, c->startPos, c->endPos});
                if (k == kBare) {
                    EXPECT_TRUE(got.empty()) << what;
                } else if (want) {
                    EXPECT_EQ(got, *want) << what;
                }
            }
        }
    }
}

// Expressions far larger than usual: only two live sets fit the area kept
// per program, which then starts afresh over and over, or not even those.
TEST_F(VmAsMatchTest, LargeAutomata) {
    Bgpvm big;
    ASSERT_EQ(Bgp_InitVm(&big, 1 << 23), 0);
    for (const uint32_t n : {600u, 6000u}) {
        // (1|2|...|n)+ n+1, so that every AS number has a class of its own:
        // a path matches where n+1 follows a number up to n.
        std::vector<uint64_t> tokens = {GRP};
        for (uint32_t i = 1; i <= n; i++) {
            if (i > 1) tokens.push_back(ALT);
            tokens.push_back(A(i));
        }
        // With n = 600, the group takes numbers 1 to 600, at least one of them, and 601 has to
        // follow.
        tokens.insert(tokens.end(), {EGRP, PLUS, A(n + 1)});
        Bgp_ResetVm(&big);
        Asmatchnode *prog = Bgp_VmCompileAsMatch(&big, tokens.data(), tokens.size());
        ASSERT_NE(prog, nullptr) << n;
        big.k[big.nk++] = Bgp_VmPtrCell(prog);
        Bgp_VmEmit(&big, LOADK(0));
        Bgp_VmEmit(&big, I(BGP_VMOP_ASMTCH));
        Bgp_VmEmit(&big, ORFAIL);
        // The misses differ in kind: no n + 1 at all, n + 1 with nothing before it, and n + 2 in
        // between, which no alternative takes. In {n + 2, n, n + 1} the match has to start at the
        // second number.
        const struct {
            std::vector<uint32_t> path;
            int result;
        } cases[] = {
            {{7, 3, n + 1}, 1},
            {{n, n - 1, 5, 9, 11, 2}, 0},
            {{n + 1}, 0},
            {{4, n + 2, n + 1}, 0},
            {{1, 2, 3, n + 1, 1}, 1},
            {{n + 2, n, n + 1}, 1},
            {{n + 1, n + 1, 5, 5}, 0},
            {{}, 0},
        };
        // The program is compiled once and run on all the paths, so whatever it keeps from one run
        // must not alter the answer of the next.
        for (const auto &c : cases) {
            Msg m = asPathMsg(c.path);
            EXPECT_EQ(Bgp_VmExec(&big, &m.msg), c.result) << n << " " << c.path.size();
            EXPECT_EQ(big.errCode, 0) << n;
        }
    }
    Bgp_ClearVm(&big);
}

// --- Community matching -------------------------------------------------------------

uint16_t net16(uint16_t v) {
    // Swaps the two bytes, which yields network order on a little-endian host: 0x1234 becomes
    // 0x3412. Communitymatch holds its halves the way they stand in the message.
    return uint16_t(v >> 8 | v << 8);
}
// The first two fields mark the high and the low half as wildcards; both are 0 here, so the full
// value has to match.
Communitymatch cm(uint16_t hi, uint16_t lo) {
    return {0, 0, net16(hi), net16(lo)};
}
Communitymatch cmHi(uint16_t hi) {
    return {0, 1, net16(hi), 0};
} // hi:*
Communitymatch cmLo(uint16_t lo) {
    return {1, 0, 0, net16(lo)};
} // *:lo

Msg communityMsg(std::vector<std::pair<uint16_t, uint16_t>> communities) {
    // An empty list still produces a COMMUNITY attribute, one of length 0. That is not the same as
    // a message without the attribute, where even an empty "all of" list is false.
    fx::Writer w;
    for (auto [hi, lo] : communities) w.u16(hi).u16(lo);
    return Msg{
        update({}, fx::concat({origin(), fx::attribute(0xC0, BGP_ATTR_COMMUNITY, w.data())}), {})};
}

class VmCommunityTest : public VmTest {
protected:
    // Compiles into a fresh VM and loads LOADK, COMTCH or ACOMTC by mode, ORFAIL.
    Communitymatchprog *compile(std::vector<Communitymatch> items, int mode) {
        // Resets first because the compiled record lives in the VM's heap. The instruction has to
        // fit the mode, since COMTCH and ACOMTC each refuse the other's records.
        Bgp_ResetVm(&vm);
        Communitymatchprog *prog =
            Bgp_VmCompileCommunityMatch(&vm, items.data(), items.size(), mode);
        EXPECT_NE(prog, nullptr);
        const uint8_t op = mode == BGP_COMTCH_ALL ? BGP_VMOP_ACOMTC : BGP_VMOP_COMTCH;
        load({LOADK(addConst(Bgp_VmPtrCell(prog))), I(op), ORFAIL});
        return prog;
    }
    static std::vector<uint32_t> fulls(const Communitymatchprog *p) {
        return {p->fullList, p->fullList + p->nfull};
    }
};

TEST_F(VmCommunityTest, AnyOfDropsValuesAWildcardCovers) {
    // For "any of", 65000:* already accepts 65000:1000, so the full value is redundant and goes.
    // No bitmap is needed when one hit settles the answer, hence nwords is 0.
    Communitymatchprog *p = compile({cm(65000, 1000), cmHi(65000), cmLo(100)}, BGP_COMTCH_ANY);
    EXPECT_EQ(p->nfull, 0u);
    EXPECT_EQ(p->nhi, 1u);
    EXPECT_EQ(p->nlo, 1u);
    EXPECT_EQ(p->nwords, 0u);

    // 100:65000 has both wildcard numbers in the wrong halves and must not match.
    const struct {
        std::vector<std::pair<uint16_t, uint16_t>> communities;
        int result;
    } cases[] = {{{{65000, 5}}, 1}, {{{1, 1}, {3, 100}}, 1}, {{{1, 1}, {100, 65000}}, 0}, {{}, 0}};
    for (const auto &c : cases) {
        Msg m = communityMsg(c.communities);
        EXPECT_EQ(exec(&m.msg), c.result);
    }
}

TEST_F(VmCommunityTest, AllOfDropsWildcardsAFullValueImplies) {
    // For "all of" the reduction goes the other way: 65000:100 is the stricter demand, so 65000:*
    // and *:100 fall away, while 7:* and *:5 stay. The three remaining entries need three bits, so
    // one word.
    Communitymatchprog *p =
        compile({cmHi(7), cmHi(65000), cmLo(5), cmLo(100), cm(65000, 100)}, BGP_COMTCH_ALL);
    EXPECT_EQ(fulls(p),
              std::vector<uint32_t>{cm(65000, 100).hi | uint32_t(cm(65000, 100).lo) << 16});
    ASSERT_EQ(p->nhi, 1u);
    EXPECT_EQ(p->hiList[0], net16(7));
    ASSERT_EQ(p->nlo, 1u);
    EXPECT_EQ(p->loList[0], net16(5));
    EXPECT_EQ(p->nwords, 1u);

    p = compile({cm(65000, 100), cmHi(65000)}, BGP_COMTCH_ALL);
    EXPECT_EQ(p->nhi, 0u);
    Msg yes = communityMsg({{65000, 100}});
    Msg no = communityMsg({{65000, 200}});
    EXPECT_EQ(exec(&yes.msg), 1);
    EXPECT_EQ(exec(&no.msg), 0);
}

TEST_F(VmCommunityTest, AllOfCountsOneEntryPerCommunity) {
    // Neither wildcard implies the other, so both stay. 65000:100 fits both but is credited to one
    // of them, and a second community has to satisfy the other.
    compile({cmHi(65000), cmLo(100)}, BGP_COMTCH_ALL);
    Msg one = communityMsg({{65000, 100}});
    Msg two = communityMsg({{65000, 1}, {2, 100}});
    EXPECT_EQ(exec(&one.msg), 0);
    EXPECT_EQ(exec(&two.msg), 1);
}

TEST_F(VmCommunityTest, AllOfBitmapSpansWords) {
    // One bit per entry and 32 bits per word: 32 entries fill the first word exactly, and the 33rd
    // needs a second one. Its absence has to be noticed although the first word is complete.
    std::vector<Communitymatch> items;
    std::vector<std::pair<uint16_t, uint16_t>> present;
    for (uint16_t i = 0; i < 33; i++) {
        items.push_back(cm(1, i));
        present.push_back({1, i});
    }
    std::vector<Communitymatch> first32(items.begin(), items.begin() + 32);
    Msg all = communityMsg(present);
    present.pop_back();
    Msg missingLast = communityMsg(present);

    Communitymatchprog *p = compile(first32, BGP_COMTCH_ALL);
    EXPECT_EQ(p->nwords, 1u);
    EXPECT_EQ(exec(&missingLast.msg), 1);

    p = compile(items, BGP_COMTCH_ALL);
    EXPECT_EQ(p->nwords, 2u);
    EXPECT_EQ(exec(&all.msg), 1);
    EXPECT_EQ(exec(&missingLast.msg), 0);
}

TEST_F(VmCommunityTest, DuplicatesCountOnce) {
    // Without merging, the second copy of 1:1 would have an entry of its own that no community of
    // this message could fill.
    Communitymatchprog *p = compile({cm(1, 1), cm(1, 1), cmHi(9), cmHi(9)}, BGP_COMTCH_ALL);
    EXPECT_EQ(p->nfull, 1u);
    EXPECT_EQ(p->nhi, 1u);
    Msg m = communityMsg({{1, 1}, {9, 9}});
    EXPECT_EQ(exec(&m.msg), 1);
    // The record was shrunk to what it uses: 48 + 4 + 4 + 2 bytes.
    EXPECT_EQ(vm.hLowMark, 64u);
}

TEST_F(VmCommunityTest, NoCommunityAttributeIsFalseForBoth) {
    Msg m{update({}, origin(), {})};
    for (int mode : {BGP_COMTCH_ANY, BGP_COMTCH_ALL}) {
        // The empty lists make the point: the missing attribute decides before the list is looked
        // at, and no record is linked.
        compile({}, mode);
        EXPECT_EQ(exec(&m.msg), 0) << mode;
        EXPECT_EQ(vm.errCode, 0);
        EXPECT_EQ(vm.nmatches, 0u);
    }
    // ...while an empty "all of" list holds for a message that has one.
    Msg with = communityMsg({{1, 2}});
    compile({}, BGP_COMTCH_ALL);
    EXPECT_EQ(exec(&with.msg), 1);
}

TEST_F(VmCommunityTest, Faults) {
    Bgp_ResetVm(&vm);
    Bgp_SetErrStat(BGP_ENOERR);
    // A wildcard in both halves would accept every community and is refused as malformed. As with
    // AS expressions, the error is found in vm.errCode alone and the heap is given back.
    const Communitymatch both = {1, 1, 0, 0};
    EXPECT_EQ(Bgp_VmCompileCommunityMatch(&vm, &both, 1, BGP_COMTCH_ANY), nullptr);
    EXPECT_EQ(vm.errCode, BGP_EVMBADCOMTCH);
    EXPECT_EQ(vm.hLowMark, 0u);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), BGP_ENOERR);

    // The instructions look at the mode before anything else.
    Msg m = communityMsg({{1, 1}});
    // Filled by hand with nothing but the mode, which is enough because the instruction is meant
    // to refuse them before it reads the lists.
    Communitymatchprog anyOfRec{}, allOfRec{};
    anyOfRec.mode = BGP_COMTCH_ANY;
    allOfRec.mode = BGP_COMTCH_ALL;
    const Communitymatchprog *anyOf = &anyOfRec, *allOf = &allOfRec;
    const struct {
        const char *what;
        uint8_t op;
        const Communitymatchprog *prog;
    } wrong[] = {
        {"null", BGP_VMOP_COMTCH, nullptr},
        {"all-of record for COMTCH", BGP_VMOP_COMTCH, allOf},
        {"any-of record for ACOMTC", BGP_VMOP_ACOMTC, anyOf},
    };
    for (const auto &c : wrong) {
        Bgp_ResetVm(&vm);
        load({LOADK(addConst(Bgp_VmPtrCell(c.prog))), I(c.op)});
        EXPECT_EQ(exec(&m.msg), 0) << c.what;
        EXPECT_EQ(vm.errCode, BGP_EVMBADCOMTCH) << c.what;
    }

    // A COMMUNITY of 6 bytes: one value, then a truncated one.
    Msg cut{update(
        {}, fx::concat({origin(), fx::attribute(0xC0, BGP_ATTR_COMMUNITY, {0, 2, 0, 2, 0, 3})}),
        {})};
    compile({cm(9, 9)}, BGP_COMTCH_ANY);
    EXPECT_EQ(exec(&cut.msg), 0);
    EXPECT_EQ(vm.errCode, 0);
    EXPECT_EQ(Bgp_GetErrStat(nullptr), 0);

    // A non-UPDATE pushes 0 and records the header.
    compile({cm(9, 9)}, BGP_COMTCH_ALL);
    EXPECT_EQ(exec(&ka.msg), 0);
    EXPECT_EQ(vm.errCode, 0);
    EXPECT_EQ(vm.nmatches, 1u);
}

// --- Real dumps ------------------------------------------------------------------------
//
// Every UPDATE of real BGP4MP dumps must give the same answers through the
// VM as through the message accessors directly.

#ifdef KELVRA_TEST_DATA_DIR

Bytes readDump(const std::string &path) {
    // A file that cannot be opened comes back as an empty buffer, which the caller treats as
    // missing data. The read loop ends on 0 at the end and on the negative value gzread returns
    // for an error.
    Bytes out;
    gzFile f = gzopen(path.c_str(), "rb"); // reads plain files as they are
    if (!f) return out;
    uint8_t chunk[65536];
    int n;
    while ((n = gzread(f, chunk, sizeof(chunk))) > 0) out.insert(out.end(), chunk, chunk + n);
    gzclose(f);
    return out;
}

// What the accessors say about one UPDATE, gathered without the VM. ok is false when any part
// could not be read to its end.
struct DirectView {
    bool ok = true;
    size_t announced = 0, withdrawn = 0;
    std::vector<uint32_t> path;
    std::vector<uint32_t> communities; // wire order
};

DirectView inspect(Bgpmsg *msg) {
    DirectView v;
    Prefixiter it;
    // The iterators return the same end value after the last element and on damage, so the library
    // status is looked at after each loop to tell the two apart.
    if (Bgp_StartAllMsgNlri(&it, msg) != 0) return v.ok = false, v;
    while (Bgp_NextMpPrefix(&it)) v.announced++;
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) v.ok = false;
    if (Bgp_StartAllMsgWithdrawn(&it, msg) != 0) return v.ok = false, v;
    while (Bgp_NextMpPrefix(&it)) v.withdrawn++;
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) v.ok = false;

    Aspathiter ap;
    if (Bgp_StartMsgRealAsPath(&ap, msg) != 0) return v.ok = false, v;
    for (Asn a; (a = Bgp_NextAsPath(&ap)) != ASN_NONE;) v.path.push_back(Bgp_AsnNumber(a));
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) v.ok = false;

    if (const Bgpattr *attr = Bgp_GetMsgAttribute(msg, BGP_ATTR_COMMUNITY)) {
        Communityiter ci;
        Bgp_StartCommunity(&ci, attr);
        while (const uint8_t *c = Bgp_NextCommunity(&ci)) {
            uint32_t w;
            // Copied by memcpy because the value may be unaligned in the message. It is not
            // byte-swapped, and communityMatch splits it again in the same order.
            std::memcpy(&w, c, 4);
            v.communities.push_back(w);
        }
    }
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) v.ok = false;
    return v;
}

class VmRealDumpTest : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        // Each trie holds the default route of its family, of which every prefix is a subnet. SUBN
        // against the pair therefore answers whether a section contains a route at all.
        four.afi = AFI_IP;
        six.afi = AFI_IP6;
        const RawPrefix all4 = raw("0.0.0.0/0"), all6 = raw("::/0");
        Pat_Insert(&four, &all4);
        Pat_Insert(&six, &all6);
    }
    void TearDown() override {
        Pat_Clear(&four);
        Pat_Clear(&six);
        VmTest::TearDown();
    }

    // Runs one program built by `build` on the message; -1 on a VM error.
    template <typename Build> int run(Bgpmsg *msg, Build build) {
        // The reset comes before build, which compiles into the heap and adds constants. The -1
        // cannot be mistaken for a filter result, so a VM fault fails each comparison in check().
        Bgp_ResetVm(&vm);
        build();
        const int r = Bgp_VmExec(&vm, msg);
        EXPECT_EQ(vm.errCode, 0);
        return vm.errCode ? -1 : r;
    }

    int subnetOfDefault(Bgpmsg *msg, uint8_t section) {
        return run(msg, [&] {
            load({LOADK(addConst(Bgp_VmPtrCell(&four))), LOADK(addConst(Bgp_VmPtrCell(&six))),
                  I(BGP_VMOP_SUBN, section), ORFAIL});
        });
    }
    int asMatch(Bgpmsg *msg, const std::vector<uint64_t> &tokens) {
        return run(msg, [&] {
            Asmatchnode *prog = Bgp_VmCompileAsMatch(&vm, tokens.data(), tokens.size());
            load({LOADK(addConst(Bgp_VmPtrCell(prog))), I(BGP_VMOP_ASMTCH), ORFAIL});
        });
    }
    int communityMatch(Bgpmsg *msg, const std::vector<uint32_t> &wire, int mode) {
        return run(msg, [&] {
            std::vector<Communitymatch> items;
            for (uint32_t w : wire) {
                Communitymatch c{};
                // The first two bytes are the high half and the last two the low half. Both stay
                // in network order, and the zeroed flags mean no wildcard.
                std::memcpy(&c.hi, &w, 2);
                std::memcpy(&c.lo, reinterpret_cast<const uint8_t *>(&w) + 2, 2);
                items.push_back(c);
            }
            Communitymatchprog *prog =
                Bgp_VmCompileCommunityMatch(&vm, items.data(), items.size(), mode);
            const uint8_t op = mode == BGP_COMTCH_ALL ? BGP_VMOP_ACOMTC : BGP_VMOP_COMTCH;
            load({LOADK(addConst(Bgp_VmPtrCell(prog))), I(op), ORFAIL});
        });
    }

    void check(Bgpmsg *msg) {
        // The accessors run first and the VM's answers are held against theirs. A failed ASSERT
        // leaves this function alone, which is why the caller asks HasFatalFailure().
        const DirectView v = inspect(msg);
        if (!v.ok) return; // damaged: not what this test is about
        updates++;
        for (uint8_t code : {BGP_ATTR_AS_PATH, BGP_ATTR_COMMUNITY, BGP_ATTR_MP_REACH_NLRI,
                             BGP_ATTR_MP_UNREACH_NLRI, BGP_ATTR_LARGE_COMMUNITY}) {
            const int expected = Bgp_GetMsgAttribute(msg, code) != nullptr;
            ASSERT_EQ(run(msg, [&] { load({CHKA(code), ORFAIL}); }), expected) << int(code);
        }
        ASSERT_EQ(subnetOfDefault(msg, BGP_VMOPA_ALL_NLRI), v.announced > 0);
        ASSERT_EQ(subnetOfDefault(msg, BGP_VMOPA_ALL_WITHDRAWN), v.withdrawn > 0);
        if (Bgp_GetMsgAttribute(msg, BGP_ATTR_MP_REACH_NLRI)) mpReach++;

        const bool hasOther =
            std::any_of(v.path.begin(), v.path.end(), [](uint32_t a) { return a != 0; });
        // NA(0) takes any number but 0, so it matches exactly when the path holds one; an empty
        // path or one of zeros gives false.
        ASSERT_EQ(asMatch(msg, {NA(0)}), hasOther);
        if (!v.path.empty()) {
            paths++;
            // Expressions made from the path itself have to match: its first number at the start,
            // its last at the end, and the first followed by one or more of anything, since the
            // star applies to ANY and allows none.
            ASSERT_EQ(asMatch(msg, {ST, A(v.path.front())}), 1);
            ASSERT_EQ(asMatch(msg, {A(v.path.back()), EN}), 1);
            ASSERT_EQ(asMatch(msg, {ST, A(v.path.front()), ANY, STAR, EN}), 1);
        }
        if (!v.communities.empty()) {
            withCommunities++;
            ASSERT_EQ(communityMatch(msg, {v.communities.back()}, BGP_COMTCH_ANY), 1);
            // A list that repeats a value is no obstacle, because the compiler merges duplicates.
            ASSERT_EQ(communityMatch(msg, v.communities, BGP_COMTCH_ALL), 1);
        }
    }

    Pat four{}, six{};
    size_t updates = 0, mpReach = 0, paths = 0, withCommunities = 0;
};

TEST_F(VmRealDumpTest, AnswersAgreeWithDirectAccess) {
    const std::string dir = KELVRA_TEST_DATA_DIR;
    for (const char *name : {"updates.20160811.1600.gz", "bird6_bgp", "quagga_bgp"}) {
        const Bytes dump = readDump(dir + "/" + name);
        if (dump.empty()) FX_MISSING_DATA(dir + "/" + name);
        for (size_t off = 0; off + MRT_HDRSIZ <= dump.size();) {
            // An MRT header stores the length of what follows it at offset 8, in network order, so
            // the record takes that plus the header. A record cut off at the end of the file ends
            // the loop.
            const size_t size = MRT_HDRSIZ + Ld32be(dump.data() + off + 8);
            if (off + size > dump.size()) break;
            Mrtrecord rec{};
            ASSERT_EQ(Bgp_MrtFromBuf(&rec, dump.data() + off, size), 0);
            const Mrthdr *hdr = Bgp_GetMrtHdr(&rec);
            Bgpmsg msg{};
            // The order matters: the record type decides whether the subtype may be read as a
            // BGP4MP one, and unwrapping is tried last. msg is cleared just when it was filled,
            // and before the record it was taken from.
            if ((hdr->type() == MRT_BGP4MP || hdr->type() == MRT_BGP4MP_ET) &&
                Bgp_IsBgp4mpMessage(hdr->subtype()) &&
                Bgp_UnwrapBgp4mp(&rec, &msg, BGPF_UNOWNED) == 0) {
                if (msg.buf[18] == BGP_UPDATE) check(&msg);
                Bgp_ClearMsg(&msg);
            }
            Bgp_ClearMrt(&rec);
            // Asked after both structures are cleared, so that stopping early leaves nothing
            // behind.
            if (HasFatalFailure()) return;
            off += size;
        }
    }
    // The files hold IPv4 and IPv6 routes, paths and communities.
    EXPECT_GT(updates, 10000u);
    EXPECT_GT(mpReach, 1000u);
    EXPECT_GT(paths, 10000u);
    EXPECT_GT(withCommunities, 1000u);
}

#endif

// --- Listing ----------------------------------------------------------------------------

std::string listing(Bgpvm *vm) {
    // Static because the write callback has no captures and ignores its handle. It is emptied for
    // each listing, and the caller gets a copy.
    static std::string out;
    out.clear();
    // Only the write slot is filled, which suffices for a dump. Returning n reports the whole
    // piece as taken.
    static const StmOps ops = {
        nullptr,
        [](void *, const void *buf, size_t n) -> int64_t {
            out.append(static_cast<const char *>(buf), n);
            return int64_t(n);
        },
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    Bgp_VmDumpProgram(vm, nullptr, &ops);
    return out;
}

std::string pad50(std::string s) {
    // Comments in a listing start behind column 50, and shorter instructions are padded with
    // spaces up to there.
    s.resize(50, ' ');
    return s;
}

TEST_F(VmTest, ListingOfEmptyProgram) {
    // The sentinel is listed like an instruction, so even an empty program has one line. Line
    // numbers start at 1, one more than the index.
    EXPECT_EQ(listing(&vm), "00001: 0x0019 END   \n");
}

TEST_F(VmTest, ListingShowsOperandsAndNames) {
    load({CHKT(2), ORFAIL, CHKA(8), ORFAIL, LOAD(0xFE), LOADU(200), LOADK(3), TAG(0x1f),
          I(BGP_VMOP_RELT, 5), I(BGP_VMOP_EXCT, 9), CHKA(35), I(0xf0, 1)});
    const std::string expected = pad50("00001: 0x0210 CHKT   0x02") + " ; UPDATE\n" +
                                 "00002: 0x000c ORFAIL\n" + pad50("00003: 0x0811 CHKA   0x08") +
                                 " ; COMMUNITY\n" + "00004: 0x000c ORFAIL\n" +
                                 "00005: 0xfe01 LOAD   -2\n"
                                 "00006: 0xc802 LOADU  200\n"
                                 "00007: 0x0304 LOADK  K[3]\n"
                                 "00008: 0x1f08 TAG    0x1f\n" +
                                 pad50("00009: 0x0515 RELT   0x05") + " ; ALL_WITHDRAWN\n" +
                                 "00010: 0x0912 EXCT   0x09\n"
                                 "00011: 0x2311 CHKA   0x23\n"
                                 "00012: 0x01f0 ???   \n"
                                 "00013: 0x0019 END   \n";
    EXPECT_EQ(listing(&vm), expected);
}

TEST_F(VmTest, ListingOfJumps) {
    // JNZ 3 at index 3 of a 10-word program targets line 8.
    load({NOP, NOP, NOP, JNZ(3), JZ(5), JZ(5), NOP, NOP, NOP, NOP});
    const std::string out = listing(&vm);
    EXPECT_NE(out.find(pad50("00004: 0x030f JNZ    3") + " ; to line: 8\n"), std::string::npos);
    // Line 11 is the END line: in bounds; line 12 is not.
    EXPECT_NE(out.find(pad50("00005: 0x050e JZ     5") + " ; to line: 11\n"), std::string::npos);
    EXPECT_NE(
        out.find(pad50("00006: 0x050e JZ     5") + " ; to line: 12 (JUMP TARGET OUT OF BOUNDS!)\n"),
        std::string::npos);
}

TEST_F(VmTest, ListingIndentsBlocksUpToEightLevels) {
    // Nine levels are one more than the listing indents. NOP at depth nine gets eight bars, and
    // the first ENDBLK shows seven bars and its own +- mark, as if it closed the eighth level. The
    // last one is back at the margin.
    for (int i = 0; i < 9; i++) Bgp_VmEmit(&vm, BLK);
    Bgp_VmEmit(&vm, NOP);
    for (int i = 0; i < 9; i++) Bgp_VmEmit(&vm, ENDBLK);
    const std::string out = listing(&vm);
    EXPECT_NE(out.find("00001: 0x0006 BLK   \n00002: 0x0006 | BLK   \n"), std::string::npos);
    std::string eight;
    for (int i = 0; i < 8; i++) eight += "| ";
    EXPECT_NE(out.find("00010: 0x0000 " + eight + "NOP   \n"), std::string::npos);
    EXPECT_NE(out.find("00011: 0x0007 " + eight.substr(0, 14) + "+-ENDBLK\n"), std::string::npos);
    EXPECT_NE(out.find("00019: 0x0007 +-ENDBLK\n00020: 0x0019 END   \n"), std::string::npos);
}

// A named function rather than a lambda, to give the symbol lookup something to find.
void listedFunction(Bgpvm *) {}

TEST_F(VmTest, ListingNamesCalledFunctions) {
    addFunc(listedFunction);
    // CALL(1) has no entry in the table. The run would refuse it, but the listing has to show it
    // without a name and without reading past nfuncs.
    load({CALL(0), CALL(1)});
    const std::string out = listing(&vm);
    const size_t nl = out.find('\n');
    const std::string first = out.substr(0, nl);
    EXPECT_EQ(first.substr(0, 50), pad50("00001: 0x0005 CALL   FN[0]"));
    // Whatever the symbol lookup says, it is a comment of at most 67 characters.
    if (first.size() > 50) {
        EXPECT_EQ(first.substr(50, 3), " ; ");
        EXPECT_LE(first.size() - 53, 67u);
    }
    EXPECT_EQ(out.substr(nl + 1), "00002: 0x0105 CALL   FN[1]\n00003: 0x0019 END   \n");
}

} // namespace
