// Filter terms whose parsers have not landed yet: they are refused before
// any input is read, instead of being ignored.
#include "tools/mrtsift/mrtsift.h"
#include "tools/mrtsift/mrtsift_compile.h"
#include "tools/mrtsift/mrtsift_terms.h"

namespace {

[[noreturn]] MrtsiftTermCode NotSupported() {
    Mrtsift_Fatal("%s: this filter term is not supported yet", MrtsiftC_CurTerm());
}

} // namespace

MrtsiftTermCode MrtsiftC_PeerTerm() {
    NotSupported();
}
MrtsiftTermCode MrtsiftC_TimestampTerm() {
    NotSupported();
}

// Never called while their terms are refused.
void MrtsiftF_PeerAddrMatch(Bgpvm *vm) {
    Bgp_VmPush(vm, 0);
}
void MrtsiftF_TimestampCompare(Bgpvm *vm) {
    Bgp_VmPush(vm, 0);
}
