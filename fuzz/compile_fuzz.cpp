// Arbitrary bytes as the filter words of mrtsift: the input is split into
// words at NUL and newline bytes and compiled, with every term parser, the
// lexer over AS path words and term files, and the peephole pass. Bytes
// after a line "--" are the contents of a term file, which the word "@"
// names, so that the lexer meets arbitrary file text as well.
//
// The compiler ends the program on every error (Mrtsift_Fatal and the
// lexer's fatal callback call exit). So that one process can run input
// after input with its coverage intact, this target defines exit() itself:
// during a compilation it jumps back here, otherwise it is the C library's.
// System errors get a handler that jumps back the same way. The program's
// own build is untouched.
//
// A fatal path abandons what the compiler had allocated for the term in
// hand (the process would have ended there), so leak checking is switched
// off around each compilation, and under the sanitizer's allocator every
// block this thread allocates during a compilation is noted and, when still
// held once the compiler's state is released, freed: memory stays flat
// however long the run.
#include <dlfcn.h>
#include <unistd.h>

#include <fcntl.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/text/cmdline.h"
#include "kelvra/base/mem.h"
#include "kelvra/sys/err.h"
#include "kelvra/sift/context.h"
#include "kelvra/sift/compile.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KELVRA_FUZZ_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVRA_FUZZ_LSAN 1
#endif
#ifdef KELVRA_FUZZ_LSAN
#include <sanitizer/lsan_interface.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#define KELVRA_FUZZ_HELD 1
#endif
#endif

namespace {

std::jmp_buf *fatalJump;

[[noreturn]] void JumpBack() {
    std::jmp_buf *j = fatalJump;
    fatalJump = nullptr;
    std::longjmp(*j, 1);
}

void SysErrorJump(int, const char *, Srcloc *, void *) {
    if (fatalJump) JumpBack();
}

struct LeakCheckPause {
#ifdef KELVRA_FUZZ_LSAN
    LeakCheckPause() {
        __lsan_disable();
    }
    ~LeakCheckPause() {
        __lsan_enable();
    }
#endif
};

#ifdef KELVRA_FUZZ_HELD
// Blocks allocated by the compiling thread and not yet freed, in an open
// addressing table (the hooks must not allocate). Freed slots become
// tombstones until the table is emptied after each compilation.
class HeldBlocks {
public:
    void Start() {
        owner_ = pthread_self();
        tracking_ = true;
    }
    // Frees what the compilation left behind and empties the table.
    void Release() {
        tracking_ = false;
        for (size_t k = 0; k < used_; k++) {
            const volatile void *&slot = slots_[touched_[k]];
            if (slot != TOMB) std::free(const_cast<void *>(slot));
            slot = nullptr;
        }
        used_ = 0;
    }
    void Allocated(const volatile void *p) {
        if (!Mine() || !p || used_ == MAXUSED) return; // a leak beats a slow full table
        for (size_t i = Hash(p);; i = (i + 1) % SLOTS) {
            if (slots_[i] == nullptr || slots_[i] == TOMB) {
                if (slots_[i] == nullptr) touched_[used_++] = uint32_t(i);
                slots_[i] = p;
                return;
            }
        }
    }
    void Freed(const volatile void *p) {
        if (!Mine() || !p) return;
        for (size_t i = Hash(p); slots_[i] != nullptr; i = (i + 1) % SLOTS) {
            if (slots_[i] == p) {
                slots_[i] = TOMB;
                return;
            }
        }
    }

private:
    static constexpr size_t SLOTS = size_t(1) << 18, MAXUSED = SLOTS / 2;
    static inline const volatile void *const TOMB = reinterpret_cast<const void *>(1);
    bool Mine() const { return tracking_ && pthread_equal(owner_, pthread_self()); }
    static size_t Hash(const volatile void *p) {
        return size_t((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15u >> 46) % SLOTS;
    }
    const volatile void *slots_[SLOTS] = {};
    uint32_t touched_[MAXUSED] = {}; // slots taken since the table was emptied
    size_t used_ = 0;
    pthread_t owner_{};
    bool tracking_ = false;
} held;

// Abandoned blocks come from malloc and operator new alike; free() serves
// both in the sanitizer's allocator, whose mismatch report would stop the
// run.
extern "C" const char *__asan_default_options() {
    return "alloc_dealloc_mismatch=0";
}

extern "C" void HeldMalloc(const volatile void *p, size_t) {
    held.Allocated(p);
}
extern "C" void HeldFree(const volatile void *p) {
    held.Freed(p);
}
#endif

// Compiles the words into a fresh VM and releases everything again; the
// jump target lives in this frame only while the compiler runs.
void CompileOnce(std::vector<char *> &words) {
#ifdef KELVRA_FUZZ_HELD
    held.Start();
#endif
    Mrtsiftfilter filter;
    Bgp_InitVm(&filter.vm, 8192);
    std::jmp_buf here;
    {
        [[maybe_unused]] LeakCheckPause pause;
        if (setjmp(here) == 0) {
            fatalJump = &here;
            Mrtsift_CompileVmProgram(filter, int(words.size()), words.data(), true, false);
        }
        fatalJump = nullptr;
    }
    Bgp_ClearVm(&filter.vm);
    MrtsiftC_FreeTries(filter);
#ifdef KELVRA_FUZZ_HELD
    held.Release();
#endif
}

// The term file of the current input, at one path for the whole run.
std::string termFile;

void WriteTermFile(std::string_view contents) {
    int fd = open(termFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    while (!contents.empty()) {
        ssize_t n = write(fd, contents.data(), contents.size());
        if (n <= 0) std::abort();
        contents.remove_prefix(size_t(n));
    }
    close(fd);
}

bool Init() {
    const char *tmp = std::getenv("TMPDIR");
    termFile = std::string(tmp && *tmp ? tmp : "/tmp") + "/compile_fuzz." +
               std::to_string(getpid()) + ".terms";
    // The compiler's BGP errors go to the main thread's context, as in the
    // program.
    static Mrtsiftconf conf;
    static BgpbufStorage<4096> arena;
    static Mrtsiftstate S(conf, arena.get());
    Mrtsift_Setup(S);
#ifdef KELVRA_FUZZ_HELD
    __sanitizer_install_malloc_and_free_hooks(HeldMalloc, HeldFree);
#endif
    Sys_SetErrFunc(SysErrorJump, nullptr);
    com_progName = "mrtsift";
    return true;
}

} // namespace

extern "C" void exit(int status) noexcept {
    if (fatalJump) JumpBack();
    using ExitFn = void (*)(int);
    static auto realExit = reinterpret_cast<ExitFn>(dlsym(RTLD_NEXT, "exit"));
    if (realExit) realExit(status);
    _exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = Init();
    (void)ready;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t sep = in.find("\n--\n");
    bool hasFile = sep != std::string_view::npos;
    if (hasFile) {
        WriteTermFile(in.substr(sep + 4));
        in = in.substr(0, sep);
    }
    // Words at NUL and newline bytes; the copy keeps them writable, as argv is.
    std::vector<char> text(in.begin(), in.end());
    text.push_back('\0');
    std::vector<char *> words;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\0' && text[i] != '\n') continue;
        text[i] = '\0';
        if (i > start || i + 1 < text.size())
            words.push_back(hasFile && std::string_view(&text[start]) == "@" ? termFile.data()
                                                                             : &text[start]);
        start = i + 1;
    }
    CompileOnce(words);
    if (hasFile) unlink(termFile.c_str());
    return 0;
}
