/*
 * Turns fixture bytes into compressed ones, in memory through the library's streams or through a
 * shell command and files. The in-memory functions differ only in the open, write, finish and
 * close calls they hand to one shared template, which collects the output in a Bytes.
 */
#include "compress.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kelvra/io/bzip2stm.h"
#include "kelvra/io/stm.h"
#include "kelvra/io/xzstm.h"
#include "kelvra/io/zlibstm.h"
#include "kelvra/io/zstdstm.h"
#include "run.h"

namespace fx {

namespace {

// Takes the whole buffer each time and reports n, so the compressor never sees a short write from
// its sink.
int64_t AppendWrite(void *streamp, const void *buf, size_t n) {
    auto *out = static_cast<Bytes *>(streamp);
    auto *p = static_cast<const uint8_t *>(buf);
    out->insert(out->end(), p, p + n);
    return int64_t(n);
}

constexpr StmOps appendOps = {nullptr, AppendWrite, nullptr, nullptr, nullptr, nullptr};

// The stream appends to out through a pointer, so out must outlive it. Empty data skips the loop
// but still goes through finish.
template <class Open, class Write, class Finish, class Close>
Bytes Compress(const Bytes &data, Open open, Write write, Finish finish, Close close) {
    Bytes out;
    void *stm = open(&out, &appendOps);
    if (!stm) throw std::runtime_error("cannot open compressor");
    size_t done = 0;
    while (done < data.size()) {
        int64_t n = write(stm, data.data() + done, data.size() - done);
        // Zero counts as failure too, since done would not advance and the loop would never end.
        if (n <= 0) throw std::runtime_error("compressor write failed");
        done += size_t(n);
    }
    if (finish(stm) != 0) throw std::runtime_error("compressor finish failed");
    close(stm);
    return out;
}

} // namespace

Bytes gzip(const Bytes &data) {
    return Compress(
        data, [](void *s, const StmOps *o) { return Zlib_DeflateOpen(s, o, nullptr); }, Zlib_Write,
        Zlib_Finish, Zlib_Close);
}

Bytes bzip2(const Bytes &data) {
    return Compress(
        data, [](void *s, const StmOps *o) { return Bzip2_OpenCompress(s, o, nullptr); },
        Bzip2_Write, Bzip2_Finish, Bzip2_Close);
}

Bytes xz(const Bytes &data) {
    return Compress(
        data, [](void *s, const StmOps *o) { return Xz_OpenCompress(s, o, nullptr); }, Xz_Write,
        Xz_Finish, Xz_Close);
}

Bytes zstd(const Bytes &data) {
    return Compress(
        data, [](void *s, const StmOps *o) { return Zstd_OpenCompress(s, o, nullptr); }, Zstd_Write,
        Zstd_Finish, Zstd_Close);
}

// The redirections follow cmd, so in a pipeline they would bind to its last command only.
Bytes viaTool(const std::string &cmd, const Bytes &data) {
    std::string dir = tempDir();
    writeFile(dir + "/in", data);
    if (std::system((cmd + " < " + dir + "/in > " + dir + "/out 2>/dev/null").c_str()) != 0)
        return {};
    std::string s = readFile(dir + "/out");
    return Bytes(s.begin(), s.end());
}

} // namespace fx
