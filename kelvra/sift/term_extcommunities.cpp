/*
 * Translates each listed extended community into one or two 64-bit values and compiles them into a
 * match record for the XCOMTC instruction. The list reader calls ParseItem once per text with the
 * value vector as its opaque object; raw items branch to ParseRaw, the named kinds are encoded in
 * place. After reading, the term stores the record's pointer as a VM constant and emits LOADK
 * followed by XCOMTC.
 */
#include "kelvra/sift/term_extcommunities.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvra/base/endian.h"
#include "kelvra/base/ip.h"
#include "kelvra/base/numlib.h"
#include "kelvra/sys/err.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"
#include "kelvra/sift/termlist.h"

namespace {

// Types (RFC 4360, RFC 5668) and subtypes (route target, route origin) of
// the transitive forms.
constexpr uint8_t TYPE_AS2 = 0x00, TYPE_IPV4 = 0x01, TYPE_AS4 = 0x02;
constexpr uint8_t SUBTYPE_RT = 0x02, SUBTYPE_SOO = 0x03;

// Type in the top byte, subtype in the next, and `rest` in the low 48 bits. Nothing is masked, so
// a wider `rest` would spill into the subtype.
constexpr uint64_t Value(uint8_t type, uint8_t subtype, uint64_t rest) {
    return uint64_t(type) << 56 | uint64_t(subtype) << 48 | rest;
}

// Hexadecimal digits only, at most `maxDigits` of them.
bool ParseHex(const char *s, size_t maxDigits, uint64_t *v) {
    const size_t n = std::strlen(s);
    // The digit limit also keeps the shifts from overflowing: 4 digits fill 16 bits, 12 fill 48.
    if (n == 0 || n > maxDigits) return false;
    *v = 0;
    for (size_t i = 0; i < n; i++) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            return false;
        *v = *v << 4 | d;
    }
    return true;
}

// Short fields are padded with zeros on the left: "0x2:64" gives type 0, subtype 2 and value 0x64.
// The caller has already matched the leading "0x".
void ParseRaw(std::vector<uint64_t> &values, const char *text, Lex *lex) {
    const char *colon = std::strchr(text + 2, ':');
    const std::string head(text + 2, colon ? size_t(colon - text - 2) : std::strlen(text + 2));
    uint64_t typeSub, rest;
    if (!colon || !ParseHex(head.c_str(), 4, &typeSub))
        MrtsiftC_BadItem(
            text, lex, "Expected '0xTTSS:HEX' with 1 to 4 hexadecimal digits of type and subtype");
    const char *hex = colon + 1;
    // The value may carry its own "0x", which does not count towards the 12 digits.
    if (hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex += 2;
    if (!ParseHex(hex, 12, &rest))
        MrtsiftC_BadItem(text, lex, "Expected 1 to 12 hexadecimal digits of value after ':'");
    values.push_back(typeSub << 48 | rest);
}

void ParseItem(void *obj, const char *text, Lex *lex) {
    auto &values = *static_cast<std::vector<uint64_t> *>(obj);
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        ParseRaw(values, text, lex);
        return;
    }
    uint8_t subtype;
    const char *rest;
    if (strncasecmp(text, "rt:", 3) == 0) {
        subtype = SUBTYPE_RT;
        rest = text + 3;
    } else if (strncasecmp(text, "soo:", 4) == 0) {
        subtype = SUBTYPE_SOO;
        rest = text + 4;
    } else {
        MrtsiftC_BadItem(text, lex, "Expected 'rt:', 'soo:' or '0x' extended community");
    }
    // The last colon separates the number; an earlier one stays in the administrator text and has
    // to pass its parser.
    const char *colon = std::strrchr(rest, ':');
    if (!colon || colon == rest)
        MrtsiftC_BadItem(text, lex, "Expected 'ASN:N' or 'IPv4:N' after the community kind");
    const std::string admin(rest, size_t(colon - rest));
    unsigned long long number;
    // A dot selects the IPv4 form, so an ASN in dotted notation is read as an address.
    if (admin.find('.') != std::string::npos) {
        Ipv4adr addr;
        if (Ipv4_StringToAdr(admin.c_str(), &addr) != 0)
            MrtsiftC_BadItem(text, lex, "Bad IPv4 address of the global administrator");
        if (!MrtsiftC_ParseNumber(colon + 1, 0xFFFF, &number))
            MrtsiftC_BadItem(text, lex, "Expected a number below 65536 after an IPv4 address");
        values.push_back(Value(TYPE_IPV4, subtype, uint64_t(Ld32be(addr.bytes)) << 16 | number));
        return;
    }
    unsigned long long asn;
    if (!MrtsiftC_ParseNumber(admin.c_str(), 0xFFFFFFFF, &asn))
        MrtsiftC_BadItem(text, lex, "Bad ASN of the global administrator");
    if (!MrtsiftC_ParseNumber(colon + 1, 0xFFFFFFFF, &number))
        MrtsiftC_BadItem(text, lex, "Expected a number below 4294967296 after the ASN");
    // The six bytes split as 2+4 or 4+2, so at least one of the two numbers must fit 16 bits.
    if (asn > 0xFFFF && number > 0xFFFF)
        MrtsiftC_BadItem(text, lex, "Expected a number below 65536 after a four-octet ASN");
    // Either or both lines apply, for soo as well as rt. "rt:65000:100" yields 0x0002FDE800000064
    // and 0x02020000FDE80064, "rt:65000:100000" only the first form, "rt:70000:100" only the
    // second.
    if (asn <= 0xFFFF) values.push_back(Value(TYPE_AS2, subtype, asn << 32 | number));
    if (number <= 0xFFFF) values.push_back(Value(TYPE_AS4, subtype, asn << 16 | number));
}

} // namespace

MrtsiftTermCode MrtsiftC_ExtCommunitiesTerm(Mrtsiftfilter &filter) {
    std::vector<uint64_t> values;
    MrtsiftTermCode tc{};
    // With no items to read, the term is just the constant 0 and no record is compiled.
    if (!MrtsiftC_ReadItems(ParseItem, &values)) {
        tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_LOADU, 0);
        return tc;
    }
    Bgpvm &vm = filter.vm;
    Extcommunitymatchprog *prog = Bgp_VmCompileExtCommunityMatch(&vm, values.data(), values.size());
    // A null record means compilation failed, with the reason in the VM's error code.
    if (!prog) Mrtsift_Fatal("%s: %s", MrtsiftC_CurTerm(), Bgp_ErrorString(vm.errCode));
    const unsigned k =
        MrtsiftC_AddConstant(vm, Bgp_VmPtrCell(prog), "BGP filter variables limit hit");
    tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_LOADK, uint8_t(k));
    tc.words[tc.n++] = Bgp_VmInsn(BGP_VMOP_XCOMTC);
    return tc;
}
