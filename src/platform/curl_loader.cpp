// libcurl is opened on first use instead of at program start. Linking it directly loads it and
// some thirty libraries it depends on into every process, which costs more CPU than a local
// command or `--version` needs in total. These definitions stand in for the libcurl functions the
// program calls and forward to the real ones; the process resolves them once, from "libcurl.so.4".
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>

namespace {

// The real functions, resolved together; an unusable library leaves every pointer empty, so each
// call below fails the way libcurl reports failures.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_duphandle) easy_duphandle = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_easy_unescape) easy_unescape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_mime_init) mime_init = nullptr;
  decltype(&::curl_mime_free) mime_free = nullptr;
  decltype(&::curl_mime_addpart) mime_addpart = nullptr;
  decltype(&::curl_mime_name) mime_name = nullptr;
  decltype(&::curl_mime_filename) mime_filename = nullptr;
  decltype(&::curl_mime_type) mime_type = nullptr;
  decltype(&::curl_mime_data) mime_data = nullptr;
  decltype(&::curl_mime_filedata) mime_filedata = nullptr;
  decltype(&::curl_mime_data_cb) mime_data_cb = nullptr;
  decltype(&::curl_mime_headers) mime_headers = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_dup) url_dup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_version) version = nullptr;
};

template <class F>
bool resolve(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

CurlLibrary open_curl() {
  CurlLibrary lib;
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return lib;
  bool ok =
      resolve(handle, "curl_global_init", lib.global_init) &&
      resolve(handle, "curl_global_cleanup", lib.global_cleanup) && resolve(handle, "curl_easy_init", lib.easy_init) &&
      resolve(handle, "curl_easy_cleanup", lib.easy_cleanup) && resolve(handle, "curl_easy_reset", lib.easy_reset) &&
      resolve(handle, "curl_easy_duphandle", lib.easy_duphandle) &&
      resolve(handle, "curl_easy_setopt", lib.easy_setopt) && resolve(handle, "curl_easy_perform", lib.easy_perform) &&
      resolve(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
      resolve(handle, "curl_easy_strerror", lib.easy_strerror) &&
      resolve(handle, "curl_easy_escape", lib.easy_escape) &&
      resolve(handle, "curl_easy_unescape", lib.easy_unescape) && resolve(handle, "curl_free", lib.free) &&
      resolve(handle, "curl_slist_append", lib.slist_append) &&
      resolve(handle, "curl_slist_free_all", lib.slist_free_all) && resolve(handle, "curl_mime_init", lib.mime_init) &&
      resolve(handle, "curl_mime_free", lib.mime_free) && resolve(handle, "curl_mime_addpart", lib.mime_addpart) &&
      resolve(handle, "curl_mime_name", lib.mime_name) && resolve(handle, "curl_mime_filename", lib.mime_filename) &&
      resolve(handle, "curl_mime_type", lib.mime_type) && resolve(handle, "curl_mime_data", lib.mime_data) &&
      resolve(handle, "curl_mime_filedata", lib.mime_filedata) &&
      resolve(handle, "curl_mime_data_cb", lib.mime_data_cb) &&
      resolve(handle, "curl_mime_headers", lib.mime_headers) && resolve(handle, "curl_url", lib.url) &&
      resolve(handle, "curl_url_cleanup", lib.url_cleanup) && resolve(handle, "curl_url_dup", lib.url_dup) &&
      resolve(handle, "curl_url_get", lib.url_get) && resolve(handle, "curl_url_set", lib.url_set) &&
      resolve(handle, "curl_url_strerror", lib.url_strerror) && resolve(handle, "curl_version", lib.version);
  if (!ok) return CurlLibrary{};
  return lib;  // the library stays open for the life of the process
}

const CurlLibrary& curl() {
  static const CurlLibrary lib = open_curl();
  return lib;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().global_init ? curl().global_init(flags) : CURLE_FAILED_INIT; }

void curl_global_cleanup(void) {
  if (curl().global_cleanup) curl().global_cleanup();
}

CURL* curl_easy_init(void) { return curl().easy_init ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (curl().easy_cleanup) curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (curl().easy_reset) curl().easy_reset(handle);
}

CURL* curl_easy_duphandle(CURL* handle) { return curl().easy_duphandle ? curl().easy_duphandle(handle) : nullptr; }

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

char* curl_easy_escape(CURL* handle, const char* text, int length) {
  return curl().easy_escape ? curl().easy_escape(handle, text, length) : nullptr;
}

char* curl_easy_unescape(CURL* handle, const char* text, int length, int* out_length) {
  return curl().easy_unescape ? curl().easy_unescape(handle, text, length, out_length) : nullptr;
}

void curl_free(void* p) {
  if (curl().free) curl().free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().slist_append ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().slist_free_all) curl().slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* handle) { return curl().mime_init ? curl().mime_init(handle) : nullptr; }

void curl_mime_free(curl_mime* mime) {
  if (curl().mime_free) curl().mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) { return curl().mime_addpart ? curl().mime_addpart(mime) : nullptr; }

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  return curl().mime_name ? curl().mime_name(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
  return curl().mime_filename ? curl().mime_filename(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
  return curl().mime_type ? curl().mime_type(part, type) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  return curl().mime_data ? curl().mime_data(part, data, size) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filedata(curl_mimepart* part, const char* path) {
  return curl().mime_filedata ? curl().mime_filedata(part, path) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                           curl_free_callback free_fn, void* arg) {
  return curl().mime_data_cb ? curl().mime_data_cb(part, size, read, seek, free_fn, arg) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_headers(curl_mimepart* part, curl_slist* headers, int take_ownership) {
  return curl().mime_headers ? curl().mime_headers(part, headers, take_ownership) : CURLE_FAILED_INIT;
}

CURLU* curl_url(void) { return curl().url ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (curl().url_cleanup) curl().url_cleanup(handle);
}

CURLU* curl_url_dup(CURLU* handle) { return curl().url_dup ? curl().url_dup(handle) : nullptr; }

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return curl().url_get ? curl().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return curl().url_set ? curl().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  return curl().url_strerror ? curl().url_strerror(code) : "libcurl could not be loaded";
}

char* curl_version(void) {
  static char unavailable[] = "libcurl could not be loaded";
  return curl().version ? curl().version() : unavailable;
}

}  // extern "C"
