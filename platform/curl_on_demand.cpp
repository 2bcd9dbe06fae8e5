// libcurl, opened on the first request (Linux). Linked, Debian's libcurl
// brings OpenSSL, GnuTLS (through librtmp; it sets itself up when loaded),
// Kerberos, LDAP, libssh2 and more into every start: about 5 MB of the window
// at rest, which makes no request. These definitions stand in for the
// library's functions the program calls; the first one opens libcurl.so.4 and
// runs its global set-up. Windows links libcurl statically (Schannel) and
// does not build this file.
//
// A function the program starts to call fails to link until it is added here.
#define CURL_DISABLE_TYPECHECK  // the real names, not the checking macros
#include <curl/curl.h>

#include "platform/library_on_demand.h"

#include <atomic>
#include <cstdarg>
#include <string>

#define SENDEFANG_CURL_FUNCTIONS(X) \
    X(curl_global_init) \
    X(curl_version_info) \
    X(curl_free) \
    X(curl_strequal) \
    X(curl_slist_append) \
    X(curl_slist_free_all) \
    X(curl_easy_init) \
    X(curl_easy_cleanup) \
    X(curl_easy_setopt) \
    X(curl_easy_getinfo) \
    X(curl_easy_perform) \
    X(curl_easy_strerror) \
    X(curl_multi_init) \
    X(curl_multi_cleanup) \
    X(curl_multi_add_handle) \
    X(curl_multi_remove_handle) \
    X(curl_multi_perform) \
    X(curl_multi_poll) \
    X(curl_multi_info_read) \
    X(curl_multi_strerror) \
    X(curl_url) \
    X(curl_url_cleanup) \
    X(curl_url_set) \
    X(curl_url_get)

namespace {

struct Library {
#define SENDEFANG_FIELD(name) decltype(&::name) name = nullptr;
    SENDEFANG_CURL_FUNCTIONS(SENDEFANG_FIELD)
#undef SENDEFANG_FIELD
};

// What curl_global_init was asked for; the set-up runs when the library is
// opened, which libcurl 7.84 and later allow on any thread.
std::atomic<long> g_init_flags{CURL_GLOBAL_DEFAULT};
// Why the library is missing, for curl_easy_strerror.
std::string g_failure;

// The opened library, or null when it cannot be opened or set up; the first
// caller opens it, the others wait for that.
const Library* library() {
    static const Library* const opened = []() -> const Library* {
        static platform::LibraryOnDemand curl("libcurl.so.4");
        static Library lib;
#define SENDEFANG_FIND(name) curl.find(lib.name, #name);
        SENDEFANG_CURL_FUNCTIONS(SENDEFANG_FIND)
#undef SENDEFANG_FIND
        if (!curl.ok()) {
            g_failure = curl.failure();
            return nullptr;
        }
        if (lib.curl_global_init(g_init_flags.load()) != CURLE_OK) {
            g_failure = "libcurl could not be set up";
            return nullptr;
        }
        return &lib;
    }();
    return opened;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    g_init_flags.store(flags);
    return CURLE_OK;
}

curl_version_info_data* curl_version_info(CURLversion age) {
    const Library* l = library();
    return l ? l->curl_version_info(age) : nullptr;
}

void curl_free(void* p) {
    if (p) library()->curl_free(p);  // only the library hands out what it frees
}

int curl_strequal(const char* s1, const char* s2) {
    const Library* l = library();
    return l ? l->curl_strequal(s1, s2) : 0;
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
    const Library* l = library();
    return l ? l->curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (list) library()->curl_slist_free_all(list);
}

CURL* curl_easy_init() {
    const Library* l = library();
    return l ? l->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    if (curl) library()->curl_easy_cleanup(curl);
}

// An option's number tells the type of its one argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const Library* l = library();
    if (!l) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc = CURLE_UNKNOWN_OPTION;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = l->curl_easy_setopt(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = l->curl_easy_setopt(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using Function = void (*)();
        rc = l->curl_easy_setopt(curl, option, va_arg(args, Function));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = l->curl_easy_setopt(curl, option, va_arg(args, curl_off_t));
    } else if (option < CURLOPTTYPE_BLOB + 10000) {
        rc = l->curl_easy_setopt(curl, option, va_arg(args, curl_blob*));
    }
    va_end(args);
    return rc;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const Library* l = library();
    if (!l) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode rc = l->curl_easy_getinfo(curl, info, va_arg(args, void*));
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
    const Library* l = library();
    return l ? l->curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    const Library* l = library();
    return l ? l->curl_easy_strerror(code) : g_failure.c_str();
}

CURLM* curl_multi_init() {
    const Library* l = library();
    return l ? l->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const Library* l = library();
    return l ? l->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    const Library* l = library();
    return l ? l->curl_multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    const Library* l = library();
    return l ? l->curl_multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const Library* l = library();
    return l ? l->curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms, int* ready) {
    const Library* l = library();
    return l ? l->curl_multi_poll(multi, extra, count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    const Library* l = library();
    return l ? l->curl_multi_info_read(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
    const Library* l = library();
    return l ? l->curl_multi_strerror(code) : g_failure.c_str();
}

CURLU* curl_url() {
    const Library* l = library();
    return l ? l->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    if (url) library()->curl_url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    const Library* l = library();
    return l ? l->curl_url_set(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    const Library* l = library();
    return l ? l->curl_url_get(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
