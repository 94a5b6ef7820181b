// Record dispatch: turns each MRT record into BGP messages, filters and
// prints them.
#include "tools/mrtsift/mrtsift.h"

void MrtsiftD_Bgp4mp() {}
void MrtsiftD_Zebra() {}
void MrtsiftD_TableDumpv2() {}
void MrtsiftD_TableDump() {}
