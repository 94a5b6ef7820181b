// The texts of mrtsift's --help: the compact list of filter terms printed
// after the options. A new term gets its line here and its entry in the
// FILTER EXPRESSIONS section of doc/mrtsift.1 (a test checks both agree).
#pragma once

extern const char *const mrtsiftHelpNotes;
