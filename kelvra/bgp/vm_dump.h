// The listing of a filter VM program: one line per instruction with its
// operand decoded, blocks indented and a comment naming what the operand
// refers to.
#pragma once

struct Bgpvm;
struct StmOps;

// Program listing, one Write per line.
void Bgp_VmDumpProgram(Bgpvm *vm, void *streamp, const StmOps *ops);
