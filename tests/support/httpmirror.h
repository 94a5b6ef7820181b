// The local HTTP(S) server of the URL tests (httpmirror.py beside this
// file): started on 127.0.0.1 on a free port when constructed, stopped
// when destroyed. See the script for the fault paths.
#pragma once

#include <string>
#include <sys/types.h>

namespace fx {

class HttpMirror {
public:
    // Serves `root`; with `cert` and `key` (PEM files) over TLS.
    explicit HttpMirror(const std::string &root, const std::string &cert = "",
                        const std::string &key = "");
    ~HttpMirror();
    HttpMirror(const HttpMirror &) = delete;
    HttpMirror &operator=(const HttpMirror &) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (or https) followed by `path`.
    std::string url(const std::string &path) const;
    // The requests so far, one "PATH RANGE" line each ("-" without Range).
    std::string requests() const;

private:
    pid_t pid_ = -1;
    int control_ = -1; // the server's standard input; closing it stops it
    int port_ = 0;
    bool tls_;
    std::string log_;
};

} // namespace fx
