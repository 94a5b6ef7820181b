// The comparison terms and -origin. "-prefix-length", "-path-length",
// "-med" and "-local-pref" take "OP N" (OP one of =, !=, <, <=, >, >= or
// -eq, -ne, -lt, -le, -gt, -ge), a range "N-M" (also after = and !=), or a
// plain N; each compiles to one range test. "-origin" takes igp, egp or
// incomplete.
#pragma once

#include "tools/mrtsift/mrtsift_terms.h"

MrtsiftTermCode MrtsiftC_PrefixLengthTerm();
MrtsiftTermCode MrtsiftC_PathLengthTerm();
MrtsiftTermCode MrtsiftC_MedTerm();
MrtsiftTermCode MrtsiftC_LocalPrefTerm();
MrtsiftTermCode MrtsiftC_OriginTerm();
