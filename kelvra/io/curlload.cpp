/*
 * Defines the libcurl functions the program calls as forwarders, so that the library is opened
 * with dlopen at run time. Whichever function needs the library first goes through Load, which
 * fills one shared table of function pointers that the later calls reuse. A failed load shows up
 * as a null handle from curl_easy_init, and the functions that take a handle rely on the caller
 * having stopped there.
 */
#include "kelvra/io/curlload.h"

#include <curl/curl.h>

#include <cstdarg>
#include <dlfcn.h>
#include <mutex>

namespace {

// The soname of libcurl4 (both its OpenSSL and GnuTLS builds).
constexpr const char *CURL_SONAME = "libcurl.so.4";

struct Api {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    const char *error = nullptr;
};

// F is deduced from the table field, so the cast gives the symbol the type that curl.h declares
// for it.
template <typename F> bool Bind(void *lib, const char *name, F *f) {
    *f = reinterpret_cast<F>(dlsym(lib, name));
    return *f != nullptr;
}

const Api &Load() {
    static Api api;
    static std::once_flag once;
    // The first caller loads while concurrent ones wait. A failure also counts as done, so it is
    // not retried.
    std::call_once(once, [] {
        // RTLD_NOW makes unresolved symbols fail here, where the error can be reported, rather
        // than in a later call.
        void *lib = dlopen(CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            api.error = dlerror();
            return;
        }
        if (!Bind(lib, "curl_global_init", &api.global_init) ||
            !Bind(lib, "curl_easy_init", &api.easy_init) ||
            !Bind(lib, "curl_easy_setopt", &api.easy_setopt) ||
            !Bind(lib, "curl_easy_perform", &api.easy_perform) ||
            !Bind(lib, "curl_easy_getinfo", &api.easy_getinfo) ||
            !Bind(lib, "curl_easy_cleanup", &api.easy_cleanup) ||
            !Bind(lib, "curl_easy_strerror", &api.easy_strerror) ||
            !Bind(lib, "curl_slist_append", &api.slist_append) ||
            !Bind(lib, "curl_slist_free_all", &api.slist_free_all)) {
            // The chain stops at the first missing symbol, so this message is about that one.
            api.error = dlerror();
            // It may be bound already when a later name is missing. Clearing it keeps handles from
            // being created, which the unchecked calls below depend on.
            api.easy_init = nullptr;
        }
    });
    return api;
}

} // namespace

const char *Curl_LoadError() {
    return Load().error;
}

extern "C" {

CURLcode curl_global_init(long flags) {
    const Api &a = Load();
    return a.global_init ? a.global_init(flags) : CURLE_FAILED_INIT;
}

CURL *curl_easy_init() {
    const Api &a = Load();
    return a.easy_init ? a.easy_init() : nullptr;
}

// Only reached with a handle, so the library is loaded. The argument is
// passed on with the type that the option's number range gives it, as
// libcurl reads it.
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    const Api &a = Load();
    // For example, CURLOPT_TIMEOUT (13) is read as a long, CURLOPT_URL (10002) and
    // CURLOPT_WRITEFUNCTION (20011) as pointers, and CURLOPT_INFILESIZE_LARGE (30115) as a
    // curl_off_t.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = a.easy_setopt(curl, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = a.easy_setopt(curl, option, va_arg(ap, void *));
    else if (option < CURLOPTTYPE_BLOB)
        rc = a.easy_setopt(curl, option, va_arg(ap, curl_off_t));
    else
        rc = a.easy_setopt(curl, option, va_arg(ap, void *));
    va_end(ap);
    return rc;
}

CURLcode curl_easy_perform(CURL *curl) {
    return Load().easy_perform(curl);
}

CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    void *out = va_arg(ap, void *); // every CURLINFO takes a pointer
    va_end(ap);
    return Load().easy_getinfo(curl, info, out);
}

void curl_easy_cleanup(CURL *curl) {
    // A null handle returns without triggering a load.
    if (curl) Load().easy_cleanup(curl);
}

const char *curl_easy_strerror(CURLcode code) {
    const Api &a = Load();
    // Needs no handle, so it can be reached after a failed load and has its own text for that.
    return a.easy_strerror ? a.easy_strerror(code) : "libcurl is not loaded";
}

curl_slist *curl_slist_append(curl_slist *list, const char *text) {
    const Api &a = Load();
    return a.slist_append ? a.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist *list) {
    if (list) Load().slist_free_all(list);
}

} // extern "C"
