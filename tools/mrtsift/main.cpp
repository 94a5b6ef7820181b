#include "tools/mrtsift/mrtsift.h"

int main(int argc, char **argv) {
    return Mrtsift_Main(argc, argv);
}
