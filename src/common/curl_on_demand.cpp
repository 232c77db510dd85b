// libcurl, loaded when the first request is made rather than when the
// process starts: the library and the dozen it pulls in (TLS, LDAP, SSH,
// SASL) cost the start-up several milliseconds, and no request is made
// before the window shows its page. These are the entry points that
// http_get_curl.cpp calls (easy and multi interface); each forwards to the library's own. When the
// library cannot be loaded, initialisation fails and no handle is made, which
// the callers report as they report any libcurl failure.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

void* library() {
    static void* const handle = [] {
        void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        return h ? h : dlopen("libcurl.so", RTLD_NOW | RTLD_LOCAL);
    }();
    return handle;
}

template <class Fn>
Fn entry(const char* name) {
    void* handle = library();
    return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    static const auto fn = entry<CURLcode (*)(long)>("curl_global_init");
    return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    static const auto fn = entry<CURL* (*)(void)>("curl_easy_init");
    return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    static const auto fn = entry<void (*)(CURL*)>("curl_easy_cleanup");
    if (fn) fn(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
    static const auto fn = entry<CURLcode (*)(CURL*)>("curl_easy_perform");
    return fn ? fn(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    static const auto fn = entry<const char* (*)(CURLcode)>("curl_easy_strerror");
    return fn ? fn(code) : "libcurl cannot be loaded";
}

// libcurl declares these two with an enumeration as the last named
// parameter, as C allows; C++ compilers may warn about va_start after one.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number says the type of its one argument, as libcurl itself
// reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    static const auto fn = entry<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
    if (!fn) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = fn(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = fn(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = fn(curl, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = fn(curl, option, va_arg(args, curl_off_t));
    } else {
        result = fn(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

// Every query's one argument is a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    static const auto fn = entry<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
    if (!fn) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* where = va_arg(args, void*);
    va_end(args);
    return fn(curl, info, where);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
    static const auto fn = entry<CURLcode (*)(CURL*, int)>("curl_easy_pause");
    return fn ? fn(curl, bitmask) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init(void) {
    static const auto fn = entry<CURLM* (*)(void)>("curl_multi_init");
    return fn ? fn() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    static const auto fn = entry<CURLMcode (*)(CURLM*)>("curl_multi_cleanup");
    return fn ? fn(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    static const auto fn = entry<CURLMcode (*)(CURLM*, CURL*)>("curl_multi_add_handle");
    return fn ? fn(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    static const auto fn = entry<CURLMcode (*)(CURLM*, CURL*)>("curl_multi_remove_handle");
    return fn ? fn(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    static const auto fn = entry<CURLMcode (*)(CURLM*, int*)>("curl_multi_perform");
    return fn ? fn(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
    static const auto fn =
        entry<CURLMcode (*)(CURLM*, struct curl_waitfd[], unsigned int, int, int*)>("curl_multi_poll");
    return fn ? fn(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    static const auto fn = entry<CURLMsg* (*)(CURLM*, int*)>("curl_multi_info_read");
    return fn ? fn(multi, queued) : nullptr;
}

}  // extern "C"
