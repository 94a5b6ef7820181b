// The input's name on every output line (mrtsift --source): a stream put in
// front of the one a format writes to, which adds the name to each line on
// its way through, so that the formats themselves never know of it. A text
// line gets "|NAME" before its newline, as a last field; a JSON object gets
// ,"source":"NAME" as its last key. The name's text is made once per
// input: in a text line '%', '|' and control bytes become %XX; in JSON it is
// escaped as JSON text, each byte that is not UTF-8 becoming U+FFFD.
#pragma once

#include <string>

#include "kelvra/io/stm.h"

struct Dumpsource {
    void *streamp = nullptr; // where the lines go
    const StmOps *ops = nullptr;
    const char *name = nullptr; // the input the text was made for
    bool json = false;
    std::string text;    // what goes into each line
    std::string scratch; // the lines of one write with the text in them
};

// Makes the text of `name` for lines of JSON (`json`) or of text, unless it
// is made already.
void Bgp_SetDumpSource(Dumpsource *src, const char *name, bool json);

// Write takes whole lines, as the formats write them; the handle is the
// Dumpsource, whose stream receives one write for each.
extern const StmOps *const Bgp_DumpSourceOps;
