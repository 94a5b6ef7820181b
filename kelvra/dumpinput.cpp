/*
 * Builds the stream that records are read from as a stack of layers: the descriptor, a
 * decompressor when the extension names one, and the caller's read buffer on top. Dumpinput_Close
 * calls only the top layer's Close, which reaches the layers below. `in` points into `rdbuf`, so
 * the caller must keep that buffer alive and in place until the close.
 */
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

// The extension is compared with its dot and without regard to case, so "rib.GZ" gives Zlib; a
// name without an extension is Plain.
Codec CodecOf(const char *name) {
    const char *ext = Sys_GetFileExtension(name);
    if (!ext) return Codec::Plain;
    if (Df_stricmp(ext, ".bz2") == 0) return Codec::Bzip2;
    if (Df_stricmp(ext, ".gz") == 0 || Df_stricmp(ext, ".z") == 0) return Codec::Zlib;
    if (Df_stricmp(ext, ".xz") == 0) return Codec::Xz;
    return Codec::Plain;
}

// The record reader asks for a 12-byte header, then a body: through the
// buffered reader those small reads do not each cost a decoder call. Its
// Close closes the decompressor, which closes the file.
int Buffered(Stmrdbuf *rdbuf, Dumpinput *in, void *streamp, const StmOps *ops) {
    Stm_InitRdBuf(rdbuf, streamp, ops);
    in->streamp = rdbuf;
    in->ops = Stm_RdBufOps;
    return 0;
}

} // namespace

int Dumpinput_Open(const char *name, Stmrdbuf *rdbuf, Dumpinput *in, char *why, size_t whySize) {
    // Cleared first, so that Dumpinput_Close does nothing after a failed open.
    in->streamp = nullptr;
    in->ops = nullptr;
    in->fd = -1;
    if (std::strcmp(name, "-") == 0) {
        in->fd = 0;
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
    // For compressed input this descriptor's offset counts compressed bytes, not decoded ones.
    in->fd = fd;
    switch (CodecOf(name)) {
    case Codec::Plain:
        Stm_InitRdBuf(rdbuf, file, Stm_FildesOps);
        in->streamp = rdbuf;
        in->ops = Stm_RdBufOps;
        return 0;
    case Codec::Bzip2:
        if (void *z = Bzip2_OpenDecompress(file, Stm_FildesOps, nullptr))
            return Buffered(rdbuf, in, z, Bzip2_StmOps);
        std::snprintf(why, whySize, "Can't read Bz2 archive: %s",
                      Bzip2_ErrorString(Bzip2_GetErrStat()));
        break;
    case Codec::Zlib:
        if (void *z = Zlib_InflateOpen(file, Stm_FildesOps, nullptr))
            return Buffered(rdbuf, in, z, Zlib_StmOps);
        std::snprintf(why, whySize, "Can't read Zlib archive: %s",
                      Zlib_ErrorString(Zlib_GetErrStat()));
        break;
    case Codec::Xz:
        if (void *z = Xz_OpenDecompress(file, Stm_FildesOps, nullptr))
            return Buffered(rdbuf, in, z, Xz_StmOps);
        std::snprintf(why, whySize, "Can't read LZMA archive: %s", Xz_ErrorString(Xz_GetErrStat()));
        break;
    }
    // The decompressor never took the descriptor over.
    Sys_Fclose(fd);
    // Set before the switch, so it must be reset here, or the caller would keep the number of a
    // closed descriptor.
    in->fd = -1;
    return -1;
}

// Clearing the fields makes a second call do nothing.
void Dumpinput_Close(Dumpinput *in) {
    if (in->ops && in->ops->Close) in->ops->Close(in->streamp);
    in->streamp = nullptr;
    in->ops = nullptr;
    in->fd = -1;
}
