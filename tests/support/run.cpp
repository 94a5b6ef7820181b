/*
 * Launches programs for tests and captures their output, with helpers for the files and text
 * around them. Temporary folders hang off one root, made on first use and removed at exit; run()
 * takes one for its standard input file. It then forks, drains both output pipes until they close,
 * and only afterwards collects the exit status.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fx {

namespace {

struct TempRoot {
    std::filesystem::path path;
    TempRoot() {
        char tmpl[] = "/tmp/kelvra-test-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempRoot() {
        // The error_code overload reports failure without throwing, which would end the process
        // from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A function-local static also serves callers that run while other files' globals are being
// initialized.
TempRoot &root() {
    static TempRoot r;
    return r;
}

} // namespace

std::string tempDir() {
    static int n = 0;
    auto dir = root().path / ("d" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string putText(const std::string &dir, const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The search resumes behind each replacement, so "a" to "aa" ends. `what` must not be empty, as it
// would match forever.
void replaceAll(std::string &text, const std::string &what, const std::string &with) {
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
}

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> programOf(const std::string &listing) {
    std::vector<std::string> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        // Column 9 lies just past "0x", so the space found is the one after the raw word. If there
        // is none, npos + 1 wraps to 0 and the whole line is kept.
        std::istringstream ws(line.substr(line.find(' ', 9) + 1)); // after "NNNNN: 0xWWWW "
        std::string text;
        for (std::string tok; ws >> tok && tok != ";";) {
            if (tok == "|") continue; // block indentation
            if (tok.starts_with("+-")) tok = tok.substr(2);
            if (tok.empty()) continue;
            text += (text.empty() ? "" : " ") + tok;
        }
        out.push_back(text);
    }
    return out;
}

std::string dataDir() {
    std::string dir = KELVRA_TEST_DATA_DIR;
    return std::filesystem::is_directory(dir) ? dir : "";
}

bool inCi() {
    const char *ci = std::getenv("CI");
    return ci && *ci;
}

RunResult run(const std::string &bin, const std::vector<std::string> &args,
              const std::string &input, const std::string &cwd, const std::string &argv0) {
    // Standard input comes from a file so that a program that does not read
    // it cannot block the test.
    std::string inPath = tempDir() + "/stdin";
    {
        std::ofstream f(inPath, std::ios::binary);
        f << input;
    }
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open(inPath.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        // `bin` is executed after this, so a relative path to it resolves against `cwd`. Status
        // 127 can mean a failed chdir or exec.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char *> argv;
        std::string a0 = argv0.empty() ? bin : argv0;
        argv.push_back(a0.data());
        std::vector<std::string> copy(args);
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        unsetenv("TERM");
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(outPipe[1]);
    close(errPipe[1]);

    RunResult r;
    // Both pipes are watched at once: reading one to its end first could hang if the program fills
    // the other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                open--;
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

} // namespace fx
