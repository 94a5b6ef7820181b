// The listing of a filter VM program. Every line is built in a fixed
// buffer and written with one Write, so a listing allocates nothing.
#include "kelvra/bgp/vm_dump.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/bgp/vmops.h"
#include "kelvra/io/stm.h"
#include "kelvra/sys/backtrace.h"

namespace {

// Null for an unknown type, in which case the listing shows the operand's hex value alone.
const char *MsgTypeName(uint8_t type) {
    switch (type) {
    case BGP_OPEN:
        return "OPEN";
    case BGP_UPDATE:
        return "UPDATE";
    case BGP_NOTIFICATION:
        return "NOTIFICATION";
    case BGP_KEEPALIVE:
        return "KEEPALIVE";
    case BGP_ROUTE_REFRESH:
        return "ROUTE_REFRESH";
    case BGP_CLOSE:
        return "CLOSE";
    default:
        return nullptr;
    }
}

// One listing line under construction; long enough for the widest line
// (50 columns, separator, a 67-character comment).
class Line {
public:
    void printf(const char *fmt, auto... args) {
        const int n = std::snprintf(buf_ + len_, sizeof(buf_) - len_, fmt, args...);
        // snprintf returns the length the full text would have had, so a cut piece must be
        // clamped: with 180 characters held and 30 more wanted, len_ becomes 191, not 210. A
        // negative result leaves the line as it was.
        if (n > 0) len_ = std::min(len_ + size_t(n), sizeof(buf_) - 1);
    }
    // Adds nothing when the text already reaches `col`. The padding drops the terminator, which
    // the next printf puts back.
    void padTo(size_t col) {
        while (len_ < col && len_ < sizeof(buf_) - 1) buf_[len_++] = ' ';
    }
    void write(void *streamp, const StmOps *ops) {
        // len_ is at most 191 here, so the newline fits, in place of the terminator. It can bring
        // len_ to 192, so nothing may be appended after write.
        buf_[len_++] = '\n';
        ops->Write(streamp, buf_, len_);
    }

private:
    char buf_[192];
    size_t len_ = 0;
};

constexpr size_t COMMENT_COL = 50;
constexpr size_t COMMENT_MAX = 66;
constexpr int MAX_INDENT = 8;

} // namespace

// Lists progLen + 1 words, the bound being inclusive, so `prog` must hold that many.
void Bgp_VmDumpProgram(Bgpvm *vm, void *streamp, const StmOps *ops) {
    int depth = 0;
    for (uint32_t i = 0; i <= vm->progLen; i++) {
        const uint16_t word = vm->prog[i];
        const uint8_t opcode = Bgp_VmOpcode(word);
        const uint8_t arg = Bgp_VmOperand(word);
        const Bgpvmopinfo *info = Bgp_VmOpInfo(opcode);

        Line line;
        line.printf("%05u: 0x%04x ", unsigned(i + 1), unsigned(word));
        // Unmatched block ends can make depth negative; the loop below then draws no bars.
        const int groups = std::min(depth, MAX_INDENT);
        for (int g = 0; g < groups; g++)
            line.printf("%s", opcode == BGP_VMOP_ENDBLK && g == groups - 1 ? "+-" : "| ");
        const std::string_view mnemonic = info ? info->mnemonic : std::string_view("???");
        // The precision comes from the view's size, so the mnemonic needs no terminator.
        line.printf("%-6.*s", int(mnemonic.size()), mnemonic.data());

        char comment[160] = "";
        // An unknown opcode is treated as having no operand, so the other cases can use `info`
        // unchecked.
        switch (info ? info->operand : Bgpvmoperand::NONE) {
        case Bgpvmoperand::SIGNED:
            // The operand byte is reread as signed: 0xff prints as -1.
            line.printf(" %d", int(int8_t(arg)));
            break;
        case Bgpvmoperand::UNSIGNED:
            line.printf(" %u", unsigned(arg));
            break;
        case Bgpvmoperand::JUMP: {
            line.printf(" %u", unsigned(arg));
            const uint64_t target = uint64_t(i) + arg + 2;
            std::snprintf(comment, sizeof(comment), "to line: %llu%s",
                          static_cast<unsigned long long>(target),
                          target > uint64_t(vm->progLen) + 1 ? " (JUMP TARGET OUT OF BOUNDS!)"
                                                             : "");
            break;
        }
        case Bgpvmoperand::KINDEX:
            line.printf(" K[%u]", unsigned(arg));
            break;
        case Bgpvmoperand::FNINDEX:
            line.printf(" FN[%u]", unsigned(arg));
            if (arg < vm->nfuncs && arg < BGP_VMMAXFUNCS && vm->funcs[arg]) {
                if (const char *sym = Sys_GetSymbolName(reinterpret_cast<void *>(vm->funcs[arg])))
                    std::snprintf(comment, sizeof(comment), "%s", sym);
            }
            break;
        case Bgpvmoperand::MSGTYPE:
        case Bgpvmoperand::ATTRCODE:
        case Bgpvmoperand::SECTION:
        case Bgpvmoperand::TAG: {
            line.printf(" 0x%02x", unsigned(arg));
            const char *label = nullptr;
            if (info->operand == Bgpvmoperand::MSGTYPE) label = MsgTypeName(arg);
            if (info->operand == Bgpvmoperand::ATTRCODE) label = Bgp_AttrName(arg);
            if (info->operand == Bgpvmoperand::SECTION && arg < std::size(bgp_vmSectionNames))
                label = bgp_vmSectionNames[arg].data();
            if (label) std::snprintf(comment, sizeof(comment), "%s", label);
            break;
        }
        case Bgpvmoperand::QUANTITY: {
            line.printf(" 0x%02x", unsigned(arg));
            // The flag bit is masked off to index the name table, then shown as a suffix.
            const unsigned q = arg & ~BGP_VMOPQ_OUTSIDE;
            if (q < std::size(bgp_vmQuantityNames))
                std::snprintf(comment, sizeof(comment), "%s%s", bgp_vmQuantityNames[q].data(),
                              (arg & BGP_VMOPQ_OUTSIDE) ? " outside" : "");
            break;
        }
        case Bgpvmoperand::ORIGIN:
            line.printf(" 0x%02x", unsigned(arg));
            if (arg < std::size(bgp_vmOriginNames))
                std::snprintf(comment, sizeof(comment), "%s", bgp_vmOriginNames[arg].data());
            break;
        case Bgpvmoperand::NONE:
            break;
        }

        if (comment[0]) {
            line.padTo(COMMENT_COL);
            // Over 66 characters, the first 64 are kept and the dots make 67.
            if (std::strlen(comment) > COMMENT_MAX) std::strcpy(comment + COMMENT_MAX - 2, "...");
            line.printf(" ; %s", comment);
        }
        line.write(streamp, ops);

        // Depth changes only after the line is written, so a block's opening line stays outside
        // its own bar and its closing line still has one to turn into "+-".
        if (opcode == BGP_VMOP_BLK) depth++;
        if (opcode == BGP_VMOP_ENDBLK) depth--;
    }
}
