// Placeholder until the error-status module lands.
#include "kelvra/sys/err.h"

thread_local BgpErrStat bgp_errStat;
thread_local SysErrStat sys_errStat;
