// URL streams.
//
// One thread per stream runs libcurl's transfer; its write callback copies
// the body into a ring of RING_SIZE bytes and waits while the ring is full,
// the reader copies out and waits while it is empty. A transfer is a
// sequence of attempts: the first asks for the whole body, each next one
// (after a break: a cut connection, a stall, a body shorter than its
// Content-Length, a 5xx answer) for the rest, from the byte reached, with
// Range. A resumed answer must be a 206 whose Content-Range starts at that
// byte: anything else would splice the wrong bytes in, so it ends the
// stream. The stall timeout is measured from the last byte that came while
// the ring had room, so a slow reader never counts as a stalled server.
//
// A body longer than its Content-Length: libcurl stops at the length and
// mentions the excess only in its informational text, so that text is
// watched for it.
#include "kelvra/io/urlstm.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kelvra/base/dfstring.h"
#include "kelvra/io/curlload.h"

namespace {

constexpr size_t RING_SIZE = size_t(4) << 20;
constexpr long MAX_REDIRECTS = 10;

Urlopts options;
std::mutex optionsMu; // a library caller may set them while inputs open

using Clock = std::chrono::steady_clock;

std::once_flag curlInit;

struct Urlstm {
    std::string url;
    Urlopts opts;
    CURL *curl = nullptr;
    std::thread thread;

    std::mutex m;
    std::condition_variable cv;
    std::unique_ptr<unsigned char[]> ring;
    size_t head = 0, len = 0; // first byte held, bytes held
    bool readerWaits = false, writerWaits = false;
    bool answered = false; // a body byte came or the transfer is over
    bool done = false;     // the thread has ended the transfer
    bool failed = false;
    bool closing = false;
    std::string fault;

    // The thread's own, except `received`.
    std::atomic<uint64_t> received{0};
    std::atomic<int64_t> total{-1};
    long status = 0;
    std::string reason; // of the last status line
    int64_t contentLength = -1;
    int64_t rangeStart = -1; // of a Content-Range answer
    int64_t rangeTotal = -1;
    bool ranged = false; // this attempt asked for the rest
    bool final = false;  // the headers of the last answer are complete
    bool excess = false;
    bool stalled = false;
    std::string abortWhy; // set when a callback stopped the transfer
    Clock::time_point lastByte;
    char errbuf[CURL_ERROR_SIZE] = "";

    // What the first answer named its version by, so that a resumed
    // request asks for the rest of the same file (If-Range).
    std::string validator;
    curl_slist *ifRange = nullptr;

    // The cache file being written, removed unless complete.
    int cacheFd = -1;
    std::string cachePath, cacheTemp;

    ~Urlstm() {
        if (curl) curl_easy_cleanup(curl);
        curl_slist_free_all(ifRange);
    }
};

// Copies into the ring, waiting for room; false when the stream closes.
bool push(Urlstm *u, const char *p, size_t n) {
    std::unique_lock lk(u->m);
    while (n > 0) {
        while (u->len == RING_SIZE && !u->closing) {
            u->writerWaits = true;
            u->cv.wait(lk);
            u->writerWaits = false;
        }
        if (u->closing) return false;
        const size_t tail = (u->head + u->len) % RING_SIZE;
        const size_t k = std::min({n, RING_SIZE - u->len, RING_SIZE - tail});
        std::memcpy(u->ring.get() + tail, p, k);
        u->len += k;
        p += k;
        n -= k;
        u->answered = true;
        if (u->readerWaits) u->cv.notify_all();
    }
    return true;
}

void cacheWrite(Urlstm *u, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(u->cacheFd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A full disk costs the cache entry, never the input.
            close(u->cacheFd);
            u->cacheFd = -1;
            unlink(u->cacheTemp.c_str());
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

// Starts the cache file of a body that begins now.
void cacheBegin(Urlstm *u) {
    if (!u->opts.cacheDir) return;
    std::string rel;
    const char *why;
    if (!Urlstm_CacheName(u->url.c_str(), &rel, &why)) return;
    std::string path = std::string(u->opts.cacheDir) + "/" + rel;
    for (size_t at = std::strlen(u->opts.cacheDir) + 1; (at = path.find('/', at)) != path.npos;
         at++)
        mkdir(path.substr(0, at).c_str(), 0777);
    std::string temp = path + ".partXXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return;
    u->cacheFd = fd;
    u->cachePath = std::move(path);
    u->cacheTemp = std::move(temp);
}

void cacheEnd(Urlstm *u, bool complete) {
    if (u->cacheFd < 0) return;
    const bool ok = complete && fsync(u->cacheFd) == 0;
    close(u->cacheFd);
    u->cacheFd = -1;
    if (!ok || rename(u->cacheTemp.c_str(), u->cachePath.c_str()) != 0)
        unlink(u->cacheTemp.c_str());
}

size_t onBody(char *p, size_t size, size_t n, void *obj) {
    auto *u = static_cast<Urlstm *>(obj);
    n *= size;
    if (u->status < 200 || u->status >= 300) return n; // the text of an error page
    const uint64_t got = u->received.load(std::memory_order_relaxed);
    if (got + n > u->opts.maxBytes) {
        char text[96];
        std::snprintf(text, sizeof(text), "Body longer than %llu bytes",
                      (unsigned long long)u->opts.maxBytes);
        u->abortWhy = text;
        return 0;
    }
    if (got == 0 && u->cacheFd < 0) cacheBegin(u);
    if (u->cacheFd >= 0) cacheWrite(u, p, n);
    if (!push(u, p, n)) return 0;
    u->received.store(got + n, std::memory_order_relaxed);
    u->lastByte = Clock::now();
    return n;
}

int64_t headerNumber(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    if (p == end || *p < '0' || *p > '9') return -1;
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        if (v > (INT64_MAX - 9) / 10) return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

bool headerIs(const char *p, size_t n, const char *name) {
    const size_t k = std::strlen(name);
    return n > k && strncasecmp(p, name, k) == 0;
}

// Checks the headers of the answer that carries the body.
void onFinalHeaders(Urlstm *u) {
    u->final = true;
    if (u->status < 200 || u->status >= 300) return;
    const uint64_t got = u->received.load(std::memory_order_relaxed);
    if (!u->ranged) {
        if (u->status == 200 && u->contentLength >= 0) u->total = u->contentLength;
        return;
    }
    char text[160];
    if (u->status != 206) {
        std::snprintf(text, sizeof(text),
                      "Can't resume at byte %llu: the server answered HTTP %ld, not a range",
                      (unsigned long long)got, u->status);
        u->abortWhy = text;
    } else if (u->rangeStart != int64_t(got)) {
        std::snprintf(text, sizeof(text),
                      "Can't resume at byte %llu: the server's range starts at byte %lld",
                      (unsigned long long)got, (long long)u->rangeStart);
        u->abortWhy = text;
    } else if (u->rangeTotal >= 0) {
        u->total = u->rangeTotal;
    }
}

size_t onHeader(char *p, size_t size, size_t n, void *obj) {
    auto *u = static_cast<Urlstm *>(obj);
    n *= size;
    const char *end = p + n;
    u->lastByte = Clock::now();
    if (n >= 5 && std::memcmp(p, "HTTP/", 5) == 0) {
        // A new answer (after a redirect or a 100 Continue).
        const char *s = static_cast<const char *>(std::memchr(p, ' ', n));
        u->status = s ? long(headerNumber(s, end)) : 0;
        u->reason.clear();
        if (s && (s = static_cast<const char *>(std::memchr(s + 1, ' ', size_t(end - s - 1)))))
            u->reason.assign(s + 1, end);
        while (!u->reason.empty() && (u->reason.back() == '\r' || u->reason.back() == '\n'))
            u->reason.pop_back();
        u->contentLength = u->rangeStart = u->rangeTotal = -1;
        u->final = false;
        if (!u->ranged) u->validator.clear(); // of a redirect
    } else if (headerIs(p, n, "content-length:")) {
        u->contentLength = headerNumber(p + 15, end);
    } else if (!u->ranged && (headerIs(p, n, "etag:") || headerIs(p, n, "last-modified:"))) {
        // A strong ETag wins; a weak one cannot be used with If-Range.
        const bool etag = (p[0] | 0x20) == 'e';
        const char *v = static_cast<const char *>(std::memchr(p, ':', n)) + 1;
        while (v < end && *v == ' ') v++;
        std::string value(v, end);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        if (etag ? !value.empty() && value[0] == '"' : u->validator.empty())
            u->validator = std::move(value);
    } else if (headerIs(p, n, "content-range:")) {
        const char *q = p + 14;
        while (q < end && *q == ' ') q++;
        if (end - q > 6 && strncasecmp(q, "bytes ", 6) == 0) {
            u->rangeStart = headerNumber(q + 6, end);
            if (const char *slash = static_cast<const char *>(std::memchr(q, '/', size_t(end - q))))
                u->rangeTotal = headerNumber(slash + 1, end);
        }
    } else if ((n == 2 && p[0] == '\r') || (n == 1 && p[0] == '\n')) {
        const bool redirect = u->status >= 300 && u->status < 400;
        if (u->status >= 200 && !redirect)
            onFinalHeaders(u);
        else if (redirect)
            u->final = false;
        if (!u->abortWhy.empty()) return 0;
    }
    return n;
}

int onProgress(void *obj, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *u = static_cast<Urlstm *>(obj);
    {
        std::lock_guard lk(u->m);
        if (u->closing) return 1;
    }
    if (Clock::now() - u->lastByte > std::chrono::seconds(u->opts.stallTimeout)) {
        u->stalled = true;
        return 1;
    }
    return 0;
}

int onDebug(CURL *, curl_infotype type, char *text, size_t n, void *obj) {
    static constexpr char EXCESS[] = "Excess found";
    if (type == CURLINFO_TEXT && n >= sizeof(EXCESS) - 1 &&
        std::memcmp(text, EXCESS, sizeof(EXCESS) - 1) == 0)
        static_cast<Urlstm *>(obj)->excess = true;
    return 0;
}

bool setup(Urlstm *u) {
    CURL *c = u->curl;
    bool ok = curl_easy_setopt(c, CURLOPT_URL, u->url.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (u->opts.cacert) ok &= curl_easy_setopt(c, CURLOPT_CAINFO, u->opts.cacert) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, u->opts.connectTimeout) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 262144L) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_ERRORBUFFER, u->errbuf) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_WRITEDATA, u) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_HEADERDATA, u) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_XFERINFODATA, u) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_DEBUGDATA, u) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_VERBOSE, 1L) == CURLE_OK;
    // Bytes as the server stores them: the compression is the file's own.
    ok &= curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_USERAGENT, "mrtsift") == CURLE_OK;
    return ok;
}

// Bytes after the end of a body on a connection kept open: libcurl stops
// reading at the Content-Length and says nothing about the rest unless it
// came in the same read. Over TLS, records that are not data may follow,
// so only plain connections are looked at.
bool moreOnWire(Urlstm *u) {
    if (u->total < 0 || strncasecmp(u->url.c_str(), "http://", 7) != 0) return false;
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(u->curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK ||
        sock == CURL_SOCKET_BAD)
        return false;
    char byte;
    return recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

void finish(Urlstm *u, const std::string &why) {
    cacheEnd(u, why.empty());
    std::lock_guard lk(u->m);
    u->failed = !why.empty();
    u->fault = why;
    u->done = true;
    u->answered = true;
    u->cv.notify_all();
}

// Waits out the backoff; false when the stream closes meanwhile.
bool pause(Urlstm *u, double secs) {
    std::unique_lock lk(u->m);
    return !u->cv.wait_for(lk, std::chrono::duration<double>(secs), [u] { return u->closing; });
}

// For answers without a reason phrase (HTTP/2 has none).
constexpr struct {
    long status;
    const char *reason;
} REASONS[] = {
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

std::string httpError(const Urlstm *u) {
    std::string text = "HTTP " + std::to_string(u->status);
    if (!u->reason.empty()) return text + " " + u->reason;
    for (const auto &r : REASONS)
        if (r.status == u->status) return text + " " + r.reason;
    return text;
}

void transfer(Urlstm *u) {
    double delay = u->opts.backoff;
    for (int attempt = 0;; attempt++) {
        const uint64_t got = u->received.load(std::memory_order_relaxed);
        u->ranged = got > 0;
        char range[32];
        std::snprintf(range, sizeof(range), "%llu-", (unsigned long long)got);
        curl_easy_setopt(u->curl, CURLOPT_RANGE, u->ranged ? range : nullptr);
        if (u->ranged && !u->validator.empty() && !u->ifRange) {
            u->ifRange = curl_slist_append(nullptr, ("If-Range: " + u->validator).c_str());
            curl_easy_setopt(u->curl, CURLOPT_HTTPHEADER, u->ifRange);
        }
        u->status = 0;
        u->final = u->excess = u->stalled = false;
        u->abortWhy.clear();
        u->errbuf[0] = '\0';
        u->lastByte = Clock::now();
        const CURLcode rc = curl_easy_perform(u->curl);
        {
            std::lock_guard lk(u->m);
            if (u->closing) return finish(u, "Closed");
        }
        const uint64_t now = u->received.load(std::memory_order_relaxed);
        char at[64];
        std::snprintf(at, sizeof(at), "at byte %llu", (unsigned long long)now);
        if (!u->abortWhy.empty()) return finish(u, u->abortWhy);
        std::string why;
        bool retry = false;
        if (rc == CURLE_OK && u->final && u->status >= 300) {
            why = httpError(u);
            retry = u->status >= 500;
        } else if (rc == CURLE_OK && (u->excess || moreOnWire(u))) {
            return finish(u, "Body longer than its Content-Length (" +
                                 std::to_string(u->total.load()) + " bytes)");
        } else if (rc == CURLE_OK && u->total >= 0 && now != uint64_t(u->total.load())) {
            why = std::string("Body shorter than its Content-Length, ") + at;
            retry = true;
        } else if (rc == CURLE_OK) {
            return finish(u, "");
        } else {
            why = u->stalled     ? "No data for " + std::to_string(u->opts.stallTimeout) + " s"
                  : u->errbuf[0] ? std::string(u->errbuf)
                                 : std::string(curl_easy_strerror(rc));
            // A break once the body's answer came is resumed; a failure to
            // reach the server, a refused scheme or certificate is final.
            retry = u->final && u->status >= 200 && u->status < 300;
            if (u->stalled) retry = true;
            if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL) retry = false;
            if (now > 0 || retry) why = "Transfer broken " + std::string(at) + ": " + why;
        }
        if (!retry || attempt >= u->opts.retries) {
            // An HTTP status stays in its own words, retried or not.
            if (retry && attempt > 0 && u->status < 300)
                why += " (after " + std::to_string(attempt) + " retries)";
            return finish(u, why);
        }
        if (!pause(u, delay)) return finish(u, "Closed");
        delay *= 2;
    }
}

} // namespace

void Urlstm_SetOptions(const Urlopts &opts) {
    std::lock_guard lock(optionsMu);
    options = opts;
}

Urlopts Urlstm_Options() {
    std::lock_guard lock(optionsMu);
    return options;
}

bool Urlstm_IsUrl(const char *name) {
    const char *p = name;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
           *p == '+' || *p == '-' || *p == '.')
        p++;
    return p[0] == ':' && p[1] == '/' && p[2] == '/';
}

std::string Urlstm_PathOf(const char *url) {
    const char *p = std::strstr(url, "://");
    p = p ? p + 3 : url;
    const char *path = p + std::strcspn(p, "/?#");
    return std::string(path, std::strcspn(path, "?#"));
}

bool Urlstm_CacheName(const char *url, std::string *rel, const char **why) {
    *why = "Not an http or https URL";
    if (!Urlstm_IsUrl(url)) return false;
    const char *p = std::strstr(url, "://") + 3;
    std::string authority(p, std::strcspn(p, "/?#"));
    if (const size_t at = authority.rfind('@'); at != authority.npos) authority.erase(0, at + 1);
    if (authority.empty()) {
        *why = "URL without a host";
        return false;
    }
    std::string host;
    for (char c : authority) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c == ':') c = '_';
        if (c == '/' || c == '\\') {
            *why = "Unusable host name";
            return false;
        }
        host.push_back(c);
    }
    if (host == "." || host == "..") {
        *why = "Unusable host name";
        return false;
    }
    const std::string path = Urlstm_PathOf(url);
    std::string out = host;
    size_t segments = 0;
    for (size_t at = 0; at < path.size();) {
        size_t next = path.find('/', at);
        if (next == path.npos) next = path.size();
        const std::string seg = path.substr(at, next - at);
        at = next + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == ".." || seg.find('\0') != seg.npos || Df_stricmp(seg.c_str(), "%2e%2e") == 0 ||
            seg.find("%00") != seg.npos) {
            *why = "URL path leaves the cache folder";
            return false;
        }
        out += "/" + seg;
        segments++;
    }
    if (segments == 0 || path.empty() || path.back() == '/') {
        *why = "URL names no file";
        return false;
    }
    *rel = std::move(out);
    return true;
}

void *Urlstm_Open(const char *url, char *why, size_t whySize) {
    if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0) {
        std::snprintf(why, whySize, "Unsupported URL scheme (only http and https are read)");
        return nullptr;
    }
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<Urlstm> u(new (std::nothrow) Urlstm);
    if (u) u->ring.reset(new (std::nothrow) unsigned char[RING_SIZE]);
    if (!u || !u->ring) {
        Df_strncpyz(why, "Out of memory", whySize);
        return nullptr;
    }
    u->url = url;
    u->opts = Urlstm_Options();
    u->curl = curl_easy_init();
    if (!u->curl && Curl_LoadError()) {
        Df_strncpyz(why, Curl_LoadError(), whySize);
        return nullptr;
    }
    if (!u->curl || !setup(u.get())) {
        Df_strncpyz(why, "Can't set up the transfer", whySize);
        return nullptr;
    }
    try {
        u->thread = std::thread(transfer, u.get());
    } catch (...) {
        Df_strncpyz(why, "Can't start the transfer thread", whySize);
        return nullptr;
    }
    std::unique_lock lk(u->m);
    u->cv.wait(lk, [&] { return u->answered; });
    const bool nothing = u->failed && u->len == 0 && u->received == 0;
    if (nothing) Df_strncpyz(why, u->fault.c_str(), whySize);
    lk.unlock();
    if (nothing) {
        Urlstm_Close(u.release());
        return nullptr;
    }
    return u.release();
}

int64_t Urlstm_Read(void *stm, void *buf, size_t n) {
    auto *u = static_cast<Urlstm *>(stm);
    std::unique_lock lk(u->m);
    while (u->len == 0 && !u->done && !u->closing) {
        u->readerWaits = true;
        u->cv.wait(lk);
        u->readerWaits = false;
    }
    if (u->len == 0) return u->failed || !u->done ? -1 : 0;
    const size_t k = std::min({n, u->len, RING_SIZE - u->head});
    std::memcpy(buf, u->ring.get() + u->head, k);
    u->head = (u->head + k) % RING_SIZE;
    u->len -= k;
    if (u->writerWaits) u->cv.notify_all();
    return int64_t(k);
}

const char *Urlstm_Fault(void *stm) {
    auto *u = static_cast<Urlstm *>(stm);
    std::lock_guard lk(u->m);
    return u->fault.c_str();
}

uint64_t Urlstm_Received(void *stm) {
    return static_cast<Urlstm *>(stm)->received.load(std::memory_order_relaxed);
}

int64_t Urlstm_Size(void *stm) {
    return static_cast<Urlstm *>(stm)->total.load(std::memory_order_relaxed);
}

void Urlstm_Cancel(void *stm) {
    auto *u = static_cast<Urlstm *>(stm);
    std::lock_guard lk(u->m);
    u->closing = true;
    u->cv.notify_all();
}

void Urlstm_Close(void *stm) {
    auto *u = static_cast<Urlstm *>(stm);
    Urlstm_Cancel(u);
    if (u->thread.joinable()) u->thread.join();
    delete u;
}

namespace {
constexpr StmOps urlOps{Urlstm_Read, nullptr, nullptr, nullptr, nullptr, Urlstm_Close};
}
const StmOps *const Urlstm_StmOps = &urlOps;
