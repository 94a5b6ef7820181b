// The instruction set of the BGP filter VM: one table of opcodes with their
// mnemonics and operand kinds. The dispatcher, the program listing and the
// code generators all read this table, so they cannot disagree about what an
// opcode is called or how its operand byte is read.
#pragma once

#include <cstdint>
#include <string_view>

// An instruction is one 16-bit word: opcode in the low byte, operand in the
// high byte.
enum : uint8_t {
    BGP_VMOP_NOP = 0,
    BGP_VMOP_LOAD = 1,
    BGP_VMOP_LOADU = 2,
    BGP_VMOP_LOADN = 3,
    BGP_VMOP_LOADK = 4,
    BGP_VMOP_CALL = 5,
    BGP_VMOP_BLK = 6,
    BGP_VMOP_ENDBLK = 7,
    BGP_VMOP_TAG = 8,
    BGP_VMOP_NOT = 9,
    BGP_VMOP_CFAIL = 10,
    BGP_VMOP_CPASS = 11,
    BGP_VMOP_ORFAIL = 12,
    BGP_VMOP_ORPASS = 13,
    BGP_VMOP_JZ = 14,
    BGP_VMOP_JNZ = 15,
    BGP_VMOP_CHKT = 16,
    BGP_VMOP_CHKA = 17,
    BGP_VMOP_EXCT = 18,
    BGP_VMOP_SUPN = 19,
    BGP_VMOP_SUBN = 20,
    BGP_VMOP_RELT = 21,
    BGP_VMOP_ASMTCH = 22,
    BGP_VMOP_COMTCH = 23,
    BGP_VMOP_ACOMTC = 24,
    BGP_VMOP_END = 25,
    BGP_VMOP_LCOMTC = 26,
    BGP_VMOP_ALCOMT = 27,
    BGP_VMOP_XCOMTC = 28,
    BGP_VMOP_RANGE = 29,
    BGP_VMOP_ORIGIN = 30,
    BGP_VMOP_ORIGAS = 31,
    BGP_VMOP_NHOP = 32,
};

// Prefix section operands of EXCT, SUPN, SUBN and RELT.
enum : uint8_t {
    BGP_VMOPA_NLRI = 0,
    BGP_VMOPA_MP_REACH_NLRI = 1, // named, not executable
    BGP_VMOPA_ALL_NLRI = 2,
    BGP_VMOPA_WITHDRAWN = 3,
    BGP_VMOPA_MP_UNREACH_NLRI = 4, // named, not executable
    BGP_VMOPA_ALL_WITHDRAWN = 5,
};

// Quantity operands of RANGE, which tests whether a value of the message
// lies in the range [lo, hi] popped as one cell (lo in the low 32 bits).
// With BGP_VMOPQ_OUTSIDE it tests whether the value lies outside instead;
// a message without the value fails either way.
enum : uint8_t {
    BGP_VMOPQ_PREFIX_LENGTH = 0, // of any announced or withdrawn prefix
    BGP_VMOPQ_PATH_LENGTH = 1,   // of the effective AS path
    BGP_VMOPQ_MED = 2,
    BGP_VMOPQ_LOCAL_PREF = 3,
    BGP_VMOPQ_OUTSIDE = 0x80,
};

// The cell of the range [lo, hi].
constexpr uint64_t Bgp_VmRangeCell(uint32_t lo, uint32_t hi) {
    return lo | (uint64_t(hi) << 32);
}

// How the operand byte of an instruction is read.
enum class Bgpvmoperand : uint8_t {
    NONE,     // ignored
    SIGNED,   // LOAD: two's complement value
    UNSIGNED, // LOADU
    KINDEX,   // LOADK: index into the constant table
    FNINDEX,  // CALL: index into the native function table
    TAG,      // TAG: tag value
    JUMP,     // JZ, JNZ: forward distance
    MSGTYPE,  // CHKT: BGP message type
    ATTRCODE, // CHKA: attribute type code
    SECTION,  // prefix instructions: one of BGP_VMOPA_*
    QUANTITY, // RANGE: one of BGP_VMOPQ_*, maybe with BGP_VMOPQ_OUTSIDE
    ORIGIN,   // ORIGIN: ORIGIN attribute value
};

struct Bgpvmopinfo {
    uint8_t opcode;
    std::string_view mnemonic;
    Bgpvmoperand operand;
};

inline constexpr Bgpvmopinfo bgp_vmOpTab[] = {
    {BGP_VMOP_NOP, "NOP", Bgpvmoperand::NONE},
    {BGP_VMOP_LOAD, "LOAD", Bgpvmoperand::SIGNED},
    {BGP_VMOP_LOADU, "LOADU", Bgpvmoperand::UNSIGNED},
    {BGP_VMOP_LOADN, "LOADN", Bgpvmoperand::NONE},
    {BGP_VMOP_LOADK, "LOADK", Bgpvmoperand::KINDEX},
    {BGP_VMOP_CALL, "CALL", Bgpvmoperand::FNINDEX},
    {BGP_VMOP_BLK, "BLK", Bgpvmoperand::NONE},
    {BGP_VMOP_ENDBLK, "ENDBLK", Bgpvmoperand::NONE},
    {BGP_VMOP_TAG, "TAG", Bgpvmoperand::TAG},
    {BGP_VMOP_NOT, "NOT", Bgpvmoperand::NONE},
    {BGP_VMOP_CFAIL, "CFAIL", Bgpvmoperand::NONE},
    {BGP_VMOP_CPASS, "CPASS", Bgpvmoperand::NONE},
    {BGP_VMOP_ORFAIL, "ORFAIL", Bgpvmoperand::NONE},
    {BGP_VMOP_ORPASS, "ORPASS", Bgpvmoperand::NONE},
    {BGP_VMOP_JZ, "JZ", Bgpvmoperand::JUMP},
    {BGP_VMOP_JNZ, "JNZ", Bgpvmoperand::JUMP},
    {BGP_VMOP_CHKT, "CHKT", Bgpvmoperand::MSGTYPE},
    {BGP_VMOP_CHKA, "CHKA", Bgpvmoperand::ATTRCODE},
    {BGP_VMOP_EXCT, "EXCT", Bgpvmoperand::SECTION},
    {BGP_VMOP_SUPN, "SUPN", Bgpvmoperand::SECTION},
    {BGP_VMOP_SUBN, "SUBN", Bgpvmoperand::SECTION},
    {BGP_VMOP_RELT, "RELT", Bgpvmoperand::SECTION},
    {BGP_VMOP_ASMTCH, "ASMTCH", Bgpvmoperand::NONE},
    {BGP_VMOP_COMTCH, "COMTCH", Bgpvmoperand::NONE},
    {BGP_VMOP_ACOMTC, "ACOMTC", Bgpvmoperand::NONE},
    {BGP_VMOP_END, "END", Bgpvmoperand::NONE},
    {BGP_VMOP_LCOMTC, "LCOMTC", Bgpvmoperand::NONE},
    {BGP_VMOP_ALCOMT, "ALCOMT", Bgpvmoperand::NONE},
    {BGP_VMOP_XCOMTC, "XCOMTC", Bgpvmoperand::NONE},
    {BGP_VMOP_RANGE, "RANGE", Bgpvmoperand::QUANTITY},
    {BGP_VMOP_ORIGIN, "ORIGIN", Bgpvmoperand::ORIGIN},
    {BGP_VMOP_ORIGAS, "ORIGAS", Bgpvmoperand::NONE},
    {BGP_VMOP_NHOP, "NHOP", Bgpvmoperand::NONE},
};

inline constexpr unsigned BGP_VMOP_COUNT = std::size(bgp_vmOpTab);

// The table is indexed by opcode: entry i describes opcode i.
consteval bool Bgp_VmOpTabIsDense() {
    for (unsigned i = 0; i < BGP_VMOP_COUNT; i++)
        if (bgp_vmOpTab[i].opcode != i) return false;
    return true;
}
static_assert(Bgp_VmOpTabIsDense());

// Description of an opcode byte, or null for an illegal one.
constexpr const Bgpvmopinfo *Bgp_VmOpInfo(unsigned opcode) {
    return opcode < BGP_VMOP_COUNT ? &bgp_vmOpTab[opcode] : nullptr;
}

// Names of the prefix section operands, as the listing prints them.
inline constexpr std::string_view bgp_vmSectionNames[] = {
    "NLRI", "MP_REACH_NLRI", "ALL_NLRI", "WITHDRAWN", "MP_UNREACH_NLRI", "ALL_WITHDRAWN",
};

// Names of the quantity operands and of the ORIGIN values.
inline constexpr std::string_view bgp_vmQuantityNames[] = {
    "PREFIX_LENGTH",
    "PATH_LENGTH",
    "MED",
    "LOCAL_PREF",
};
inline constexpr std::string_view bgp_vmOriginNames[] = {"IGP", "EGP", "INCOMPLETE"};

// Instruction words.
constexpr uint16_t Bgp_VmInsn(uint8_t opcode, uint8_t operand = 0) {
    return uint16_t(opcode | (unsigned(operand) << 8));
}
constexpr uint8_t Bgp_VmOpcode(uint16_t word) {
    return uint8_t(word & 0xff);
}
constexpr uint8_t Bgp_VmOperand(uint16_t word) {
    return uint8_t(word >> 8);
}
