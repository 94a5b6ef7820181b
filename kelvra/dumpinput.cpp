#include "kelvra/dumpinput.h"

#include <cstdio>
#include <cstring>

#include "kelvra/bzip2stm.h"
#include "kelvra/dfstring.h"
#include "kelvra/path.h"
#include "kelvra/xzstm.h"
#include "kelvra/zlibstm.h"

namespace {

enum class Codec { Plain, Bzip2, Zlib, Xz };

Codec CodecOf(const char *name) {
    const char *ext = Sys_GetFileExtension(name);
    if (!ext) return Codec::Plain;
    if (Df_stricmp(ext, ".bz2") == 0) return Codec::Bzip2;
    if (Df_stricmp(ext, ".gz") == 0 || Df_stricmp(ext, ".z") == 0) return Codec::Zlib;
    if (Df_stricmp(ext, ".xz") == 0) return Codec::Xz;
    return Codec::Plain;
}

} // namespace

int Dumpinput_Open(const char *name, Stmrdbuf *rdbuf, Dumpinput *in, char *why, size_t whySize) {
    in->streamp = nullptr;
    in->ops = nullptr;
    if (std::strcmp(name, "-") == 0) {
        Stm_InitRdBuf(rdbuf, Stm_FildesHandle(0), Stm_NcFildesOps);
        in->streamp = rdbuf;
        in->ops = Stm_NcRdBufOps;
        return 0;
    }

    Fildes fd = Sys_Fopen(name, FM_READ);
    if (fd == -1) {
        Df_strncpyz(why, "Can't open file", whySize);
        return -1;
    }
    void *file = Stm_FildesHandle(fd);
    switch (CodecOf(name)) {
    case Codec::Plain:
        Stm_InitRdBuf(rdbuf, file, Stm_FildesOps);
        in->streamp = rdbuf;
        in->ops = Stm_RdBufOps;
        return 0;
    case Codec::Bzip2:
        if ((in->streamp = Bzip2_OpenDecompress(file, Stm_FildesOps, nullptr))) {
            in->ops = Bzip2_StmOps;
            return 0;
        }
        std::snprintf(why, whySize, "Can't read Bz2 archive: %s",
                      Bzip2_ErrorString(Bzip2_GetErrStat()));
        break;
    case Codec::Zlib:
        if ((in->streamp = Zlib_InflateOpen(file, Stm_FildesOps, nullptr))) {
            in->ops = Zlib_StmOps;
            return 0;
        }
        std::snprintf(why, whySize, "Can't read Zlib archive: %s",
                      Zlib_ErrorString(Zlib_GetErrStat()));
        break;
    case Codec::Xz:
        if ((in->streamp = Xz_OpenDecompress(file, Stm_FildesOps, nullptr))) {
            in->ops = Xz_StmOps;
            return 0;
        }
        std::snprintf(why, whySize, "Can't read LZMA archive: %s", Xz_ErrorString(Xz_GetErrStat()));
        break;
    }
    // The decompressor never took the descriptor over.
    Sys_Fclose(fd);
    return -1;
}

void Dumpinput_Close(Dumpinput *in) {
    if (in->ops && in->ops->Close) in->ops->Close(in->streamp);
    in->streamp = nullptr;
    in->ops = nullptr;
}
