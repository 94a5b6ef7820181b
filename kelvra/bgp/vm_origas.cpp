// The origin AS table: ranges sorted by their low end and merged; the
// single numbers among them go to a hash set, at most half full, the
// longer ranges stay a sorted list searched by halving. A lookup is one
// probe (and a search when the list has ranges), whether the table came
// from one number or from a hundred thousand.
//
// The origin of a path is its last AS number; when the path ends in an
// AS_SET, any number of that set. Confederation segments describe the
// route's way inside a confederation, not its origin, and are passed over.
#include "kelvra/bgp/vm_origas.h"

#include <algorithm>
#include <vector>

#include "kelvra/bgp/aspath.h"
#include "kelvra/bgp/attribute.h"
#include "kelvra/bgp/vm.h"
#include "kelvra/base/endian.h"
#include "kelvra/sys/err.h"

using namespace vmcore;

namespace {

uint32_t Slot(const Origasprog *prog, uint32_t asn) {
    return (asn * 0x9E3779B1u) >> prog->shift; // Fibonacci hashing
}

// Another multiplier than the slots', so that the filter's bits and the
// slots fall apart.
uint32_t FilterBit(const Origasprog *prog, uint32_t asn) {
    return (asn * 0x85EBCA6Bu) >> prog->filterShift;
}

// Sets of more slots than this (64 KiB of them) get a filter, of two bits
// a slot: a fourth of the size of the slots.
constexpr uint32_t FILTERED_SLOTS = 16384;

} // namespace

Origasprog *Bgp_VmCompileOriginAs(Bgpvm *vm, const Asrange *ranges, size_t n) {
    // Sorted and merged in a scratch copy first, to size the table.
    std::vector<Asrange> r(ranges, ranges + n);
    std::sort(r.begin(), r.end(), [](const Asrange &a, const Asrange &b) { return a.lo < b.lo; });
    size_t kept = 0;
    for (size_t i = 0; i < r.size(); i++) {
        // Overlapping or adjacent: one range (hi + 1 cannot wrap here, as
        // a range reaching the top swallows everything after it).
        if (kept > 0 && (r[kept - 1].hi == UINT32_MAX || r[i].lo <= r[kept - 1].hi + 1)) {
            r[kept - 1].hi = std::max(r[kept - 1].hi, r[i].hi);
            continue;
        }
        r[kept++] = r[i];
    }
    r.resize(kept);
    size_t nsingles = 0;
    for (const Asrange &a : r) nsingles += a.lo == a.hi;
    // At most half full, so that probes stay short.
    uint32_t nslots = 0, bits = 0;
    if (nsingles > 0) {
        bits = 1;
        while ((size_t(1) << bits) < 2 * nsingles) bits++;
        nslots = uint32_t(1) << bits;
    }
    const size_t nranges = kept - nsingles;
    const size_t nfilter = nslots > FILTERED_SLOTS ? nslots * 2 / 64 : 0; // words
    const size_t size = sizeof(Origasprog) + nfilter * sizeof(uint64_t) +
                        nranges * sizeof(Asrange) + nslots * sizeof(uint32_t);
    auto *prog = static_cast<Origasprog *>(Bgp_VmPermAlloc(vm, size));
    if (!prog) return nullptr;
    prog->nranges = uint32_t(nranges);
    prog->nslots = nslots;
    prog->shift = 32 - bits;
    prog->hasZero = 0;
    prog->filter = nfilter ? reinterpret_cast<uint64_t *>(prog + 1) : nullptr;
    prog->filterShift = nfilter ? 32 - (bits + 1) : 0;
    prog->ranges = reinterpret_cast<Asrange *>(reinterpret_cast<uint64_t *>(prog + 1) + nfilter);
    prog->slots = reinterpret_cast<uint32_t *>(prog->ranges + nranges);
    std::fill(prog->filter, prog->filter + nfilter, uint64_t(0));
    std::fill(prog->slots, prog->slots + nslots, 0u);
    size_t nr = 0;
    for (const Asrange &a : r) {
        if (a.lo != a.hi) {
            prog->ranges[nr++] = a;
        } else if (a.lo == 0) {
            prog->hasZero = 1;
        } else {
            uint32_t i = Slot(prog, a.lo);
            while (prog->slots[i] != 0) i = (i + 1) & (nslots - 1);
            prog->slots[i] = a.lo;
            if (prog->filter) {
                const uint32_t b = FilterBit(prog, a.lo);
                prog->filter[b >> 6] |= uint64_t(1) << (b & 63);
            }
        }
    }
    return prog;
}

bool Bgp_OriginAsHas(const Origasprog *prog, uint32_t asn) {
    const uint32_t b = prog->filter ? FilterBit(prog, asn) : 0;
    if (prog->nslots > 0 && asn != 0 && (!prog->filter || (prog->filter[b >> 6] >> (b & 63)) & 1)) {
        for (uint32_t i = Slot(prog, asn);; i = (i + 1) & (prog->nslots - 1)) {
            if (prog->slots[i] == asn) return true;
            if (prog->slots[i] == 0) break;
        }
    }
    if (asn == 0 && prog->hasZero) return true;
    if (prog->nranges == 0) return false;
    const Asrange *first = prog->ranges, *end = first + prog->nranges;
    // The first range starting above asn; the one before may hold it.
    const Asrange *p =
        std::upper_bound(first, end, asn, [](uint32_t v, const Asrange &r) { return v < r.lo; });
    return p != first && asn <= p[-1].hi;
}

namespace {

// The answer for a path read straight from AS_PATH, segment by segment; -1
// when the path must be walked.
int OriginOfPlainPath(Bgpvm *vm, const Origasprog *prog) {
    const uint8_t *p, *end, *origin; // header of the origin's segment
    size_t width;
    const int plain = PlainAsPath(vm, &p, &end, &width, &origin);
    if (plain <= 0) return plain;
    auto asnAt = [width](const uint8_t *q) { return width == 4 ? Ld32be(q) : Ld16be(q); };
    if (!origin) return 0;
    const uint8_t *asn = origin + 2, *const segEnd = asn + origin[1] * width;
    if (origin[0] == AS_SEQUENCE) return Bgp_OriginAsHas(prog, asnAt(segEnd - width));
    for (; asn != segEnd; asn += width)
        if (Bgp_OriginAsHas(prog, asnAt(asn))) return 1;
    return 0;
}

} // namespace

void Bgp_VmDoOrigas(Bgpvm *vm) {
    if (!NeedCells(vm, 1)) return;
    const auto *prog = Bgp_VmCellPtr<const Origasprog>(Pop(vm));
    if (!prog) [[unlikely]] {
        vm->errCode = BGP_EVMBADOP;
        return;
    }
    if (!IsUpdate(vm)) {
        PushNotUpdate(vm);
        return;
    }
    if (int plain = OriginOfPlainPath(vm, prog); plain >= 0) {
        PushUnchecked(vm, plain);
        MakeMatch(vm, nullptr, nullptr, nullptr, plain != 0);
        return;
    }
    if (vm->errCode != BGP_ENOERR) return;
    Aspathiter it;
    if (Bgp_StartMsgRealAsPath(&it, vm->msg) != 0) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return;
    }
    // The segment of the origin so far, and whether that is an AS_SET
    // holding a number of the table.
    const uint8_t *originSeg = nullptr;
    uint32_t last = 0;
    bool setHit = false;
    for (Asn asn; (asn = Bgp_NextAsPath(&it)) != ASN_NONE;) {
        const uint8_t type = it.seg[0];
        if (type != AS_SEQUENCE && type != AS_SET) continue;
        if (it.seg != originSeg) {
            originSeg = it.seg;
            setHit = false;
        }
        last = Bgp_AsnNumber(asn);
        if (type == AS_SET && !setHit) setHit = Bgp_OriginAsHas(prog, last);
    }
    if (Bgp_GetErrStat(nullptr) != BGP_ENOERR) [[unlikely]] {
        vm->errCode = BGP_EVMMSGERR;
        return;
    }
    bool matching = false;
    if (originSeg) matching = originSeg[0] == AS_SET ? setHit : Bgp_OriginAsHas(prog, last);
    PushUnchecked(vm, matching);
    MakeMatch(vm, nullptr, nullptr, originSeg, matching);
}
