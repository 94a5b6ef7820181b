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
// off around each compilation.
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

#include "kelvra/cmdline.h"
#include "kelvra/sys/err.h"
#include "tools/mrtsift/mrtsift.h"
#include "tools/mrtsift/mrtsift_compile.h"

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

// Compiles the words into a fresh VM and releases everything again; the
// jump target lives in this frame only while the compiler runs.
void CompileOnce(std::vector<char *> &words) {
    Bgp_InitVm(&S.vm, 8192);
    S.noFilter = false;
    std::jmp_buf here;
    {
        [[maybe_unused]] LeakCheckPause pause;
        if (setjmp(here) == 0) {
            fatalJump = &here;
            Mrtsift_CompileVmProgram(int(words.size()), words.data());
        }
        fatalJump = nullptr;
    }
    Bgp_ClearVm(&S.vm);
    MrtsiftC_FreeTries();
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
    Mrtsift_Setup();
    Sys_SetErrFunc(SysErrorJump, nullptr);
    com_progName = "mrtsift";
    S.noColor = true;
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
