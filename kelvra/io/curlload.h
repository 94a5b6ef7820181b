// libcurl, loaded when the first URL is read instead of linked: a run on
// files alone then maps none of it (seven more libraries, a few
// milliseconds at every start and megabytes of address space). This module
// defines the few libcurl functions the URL stream calls, each forwarding
// to the loaded library; when it cannot be loaded curl_easy_init returns
// null and Curl_LoadError says why.
#pragma once

// Why libcurl could not be loaded, or null while it could.
const char *Curl_LoadError();
