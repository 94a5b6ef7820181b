// Reading an http:// or https:// URL as a stream: libcurl downloads on a
// thread of its own into a bounded ring, so that the transfer overlaps the
// decoding of what has arrived, and nothing is written to disk unless a
// cache folder is set. Redirects are followed (at most 10, only to http
// and https), certificates are verified, a broken transfer is resumed
// from the byte reached with a Range request, and a transfer that fails
// for good ends the stream with a reason naming the byte it reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelvra/io/stm.h"

// Settings of the transfers opened from then on.
struct Urlopts {
    long connectTimeout = 30;       // seconds to set up the connection
    long stallTimeout = 60;         // seconds without a byte before a transfer counts as broken
    int retries = 5;                // resumptions after breaks and retried server errors
    double backoff = 1.0;           // seconds before the first retry, doubled for each next one
    uint64_t maxBytes = 1ull << 36; // a body longer than this is an error (an endless body)
    const char *cacert = nullptr;   // a CA certificate file trusted besides the system's
    const char *cacheDir = nullptr; // keep complete downloads here and reuse them
};

void Urlstm_SetOptions(const Urlopts &opts);
Urlopts Urlstm_Options();

// True for names of the form "scheme://...": such a name is a URL, never
// a file, and only http and https are read.
bool Urlstm_IsUrl(const char *name);

// The part of `url` that names the file (the path, without query or
// fragment), for recognising the compression by extension.
std::string Urlstm_PathOf(const char *url);

// The name under the cache folder that `url` is kept as ("HOST/PATH", or
// "HOST_PORT/PATH"); false with the reason when none is safe: a ".."
// segment, a NUL, no host, or a path naming a folder.
bool Urlstm_CacheName(const char *url, std::string *rel, const char **why);

// Starts the transfer and waits for its answer: null with the reason in
// `why` ("HTTP 404 Not Found", a refused scheme, a failed connection or
// TLS check) when no body comes.
void *Urlstm_Open(const char *url, char *why, size_t whySize);

// Same contract as a descriptor's read; after -1, Urlstm_Fault words why.
int64_t Urlstm_Read(void *stm, void *buf, size_t n);
const char *Urlstm_Fault(void *stm);
// Bytes of the body received so far (for a progress meter); the size of
// the whole body, or -1 when the server did not tell.
uint64_t Urlstm_Received(void *stm);
int64_t Urlstm_Size(void *stm);

// Makes a waiting or later Urlstm_Read return -1 at once (for a reader
// on another thread that is about to be stopped).
void Urlstm_Cancel(void *stm);
// Stops the transfer (within about a second) and frees the stream; an
// unfinished cache file is removed.
void Urlstm_Close(void *stm);

extern const StmOps *const Urlstm_StmOps;
