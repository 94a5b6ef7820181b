// Filter compiler entry point.
#include "tools/mrtsift/mrtsift.h"

// With no words, sets S.noFilter and returns; otherwise ends the program, naming the first word.
void Mrtsift_CompileVmProgram(int argc, char **argv) {
    if (argc == 0) {
        S.noFilter = true;
        return;
    }
    Mrtsift_Fatal("Filter terms are not supported yet: %s", argv[0]);
}
