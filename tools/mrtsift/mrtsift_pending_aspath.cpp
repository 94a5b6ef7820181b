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

MrtsiftTermCode MrtsiftC_AsPathTerm() {
    NotSupported();
}
MrtsiftTermCode MrtsiftC_CommunitiesTerm() {
    NotSupported();
}
MrtsiftTermCode MrtsiftC_AllCommunitiesTerm() {
    NotSupported();
}
