// The comparison terms and -origin. "-prefix-length", "-path-length",
// "-med" and "-local-pref" take "OP N" (OP one of =, !=, <, <=, >, >= or
// -eq, -ne, -lt, -le, -gt, -ge), a range "N-M" (also after = and !=), or a
// plain N; each compiles to one range test. "-origin" takes igp, egp or
// incomplete.
#pragma once

#include "kelvra/sift/terms.h"

MrtsiftTermCode MrtsiftC_PrefixLengthTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_PathLengthTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_MedTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_LocalPrefTerm(Mrtsiftfilter &filter);
MrtsiftTermCode MrtsiftC_OriginTerm(Mrtsiftfilter &filter);
