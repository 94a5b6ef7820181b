// Output formats: a constant table of print operations, one per kind of MRT
// data, each writing complete text lines to a stream. A format owns nothing;
// every operation formats into a buffered writer on its own stack and
// flushes it once before returning.
#pragma once

#include <cstdint>

#include "kelvra/bgp/bgp.h"
#include "kelvra/bgp/mrt.h"
#include "kelvra/io/stm.h"

// Each operation returns the result of its final flush: the bytes written to
// the stream, or -1 after a write error. `tab` is the attribute offset table
// to use and fill while reading attributes; it must be valid whenever the
// data holds an UPDATE or a RIB entry and may be null otherwise.
struct Bgpdumpfmt {
    // A whole BGP message in memory (header first); `flags` selects
    // BGPF_AS4 and BGPF_ADDPATH. No peer, no time.
    int64_t (*DumpMsg)(const void *msg, unsigned flags, void *streamp, const StmOps *ops,
                       Bgpattrtab tab);
    // One RIB entry of a TABLE_DUMPV2 record, with the peer entry it names.
    int64_t (*DumpRibv2)(const Mrthdr *rec, const Mrtpeerentv2 *peer, const Mrtribentv2 *entry,
                         void *streamp, const StmOps *ops, Bgpattrtab tab);
    // The entry of a TABLE_DUMP record (the bytes after the common header).
    int64_t (*DumpRib)(const Mrthdr *rec, const Mrtribent *entry, void *streamp, const StmOps *ops,
                       Bgpattrtab tab);
    // The state change or message of a BGP4MP or BGP4MP_ET record.
    int64_t (*DumpBgp4mp)(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab);
    // The state change or message of a legacy BGP (Zebra) record.
    int64_t (*DumpZebra)(const Mrthdr *rec, void *streamp, const StmOps *ops, Bgpattrtab tab);
};
