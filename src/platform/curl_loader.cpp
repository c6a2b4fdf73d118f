// libcurl is opened on first use instead of at program start. Linking it directly loads it and
// some thirty libraries it depends on into every process, which costs more CPU than a local
// command or `--version` needs in total. These definitions stand in for the libcurl functions the
// program calls and forward to the real ones; the process resolves them once, from "libcurl.so.4".
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "common/dynamic_library.hpp"

namespace {

// The real functions, resolved together; an unusable library leaves every pointer empty, so each
// call below fails the way libcurl reports failures.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

const CurlLibrary& curl() {
  // Lazy binding: binding every function of libcurl and its thirty libraries up front cost more
  // CPU than a whole generation command spends otherwise; the few functions used are bound below.
  return tandrel::load_library<CurlLibrary>(
      "libcurl.so.4",
      [](tandrel::LibraryFunctions& lib, CurlLibrary& f) {
        lib.bind("curl_global_init", f.global_init)
            .bind("curl_easy_init", f.easy_init)
            .bind("curl_easy_cleanup", f.easy_cleanup)
            .bind("curl_easy_reset", f.easy_reset)
            .bind("curl_easy_setopt", f.easy_setopt)
            .bind("curl_easy_perform", f.easy_perform)
            .bind("curl_easy_getinfo", f.easy_getinfo)
            .bind("curl_easy_strerror", f.easy_strerror)
            .bind("curl_slist_append", f.slist_append)
            .bind("curl_slist_free_all", f.slist_free_all);
      },
      RTLD_LAZY);
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().global_init ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return curl().easy_init ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (curl().easy_cleanup) curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (curl().easy_reset) curl().easy_reset(handle);
}

// The option number says what its one argument is, exactly as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  auto real = curl().easy_setopt;
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Function = void (*)(void);
    rc = real(handle, option, va_arg(args, Function));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl().easy_perform ? curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  auto real = curl().easy_getinfo;
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode rc = real(handle, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().easy_strerror ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().slist_append ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().slist_free_all) curl().slist_free_all(list);
}

}  // extern "C"
