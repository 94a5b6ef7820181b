/*
 * Runs a Python web server as a child process for the life of the object. Two pipes join them: the
 * constructor waits on one for a line with the port number, and the destructor closes the other to
 * ask the child to end. The request log sits in a fresh temporary folder and is reread on each
 * requests() call.
 */
#include "httpmirror.h"

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "run.h"

namespace fx {

HttpMirror::HttpMirror(const std::string &root, const std::string &cert, const std::string &key)
    : tls_(!cert.empty()), log_(tempDir() + "/requests") {
    putText(log_.substr(0, log_.rfind('/')), "requests", "");
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Otherwise the child would hold the write end of its own standard input and never see it
        // close.
        close(in[1]);
        close(out[0]);
        std::string script = std::string(KELVRA_SOURCE_DIR) + "/tests/support/httpmirror.py";
        std::string logArg = "--log=" + log_;
        std::string certArg = "--cert=" + cert, keyArg = "--key=" + key;
        std::string rootArg = root;
        char python[] = "/usr/bin/python3";
        // Without a certificate the nullptr in the fifth slot ends the list early, so keyArg is
        // not passed either.
        char *argv[] = {python,
                        script.data(),
                        rootArg.data(),
                        logArg.data(),
                        tls_ ? certArg.data() : nullptr,
                        keyArg.data(),
                        nullptr};
        execv(python, argv);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    control_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // A child that exits without writing leaves the line empty, which gives 0 and the throw below.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the test server did not start");
}

HttpMirror::~HttpMirror() {
    close(control_);
    int st;
    // The server ends when its standard input closes; a stalled answer
    // might keep it, so it gets a moment and then the signal.
    for (int i = 0; i < 50; i++) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) return;
        usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
}

std::string HttpMirror::url(const std::string &path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpMirror::requests() const {
    return readFile(log_);
}

} // namespace fx
