#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "common/ascii_text.hpp"
#include "common/outside_text.hpp"
#include "platform/url.hpp"

namespace tandrel::platform {

namespace {

void ensure_curl_global() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The headers of one answer together may hold this much; a real API or CDN answer sends a few
// KiB. (libcurl refuses one header line over CURL_MAX_HTTP_HEADER on its own, and calls that
// "Out of memory".)
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  std::optional<Error> sink_failure;
  std::size_t header_bytes = 0;  // of the answer being read
  bool headers_done = false;
  bool headers_too_large = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each answer of the exchange (an interim 1xx, each redirect followed) starts with its status line.
  if (line.starts_with("HTTP/")) {
    transfer->header_bytes = 0;
    transfer->headers_done = false;
  }
  transfer->header_bytes += line.size();
  if (transfer->header_bytes > kMaxHeaderBytes) {
    transfer->headers_too_large = true;
    return 0;  // aborts the transfer
  }
  if (line == "\r\n" || line == "\n") transfer->headers_done = true;
  return line.size();
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->request->sink) {
    Status written = transfer->request->sink(std::string_view(data, bytes));
    if (!written) {
      transfer->sink_failure = std::move(written).error();
      return 0;  // aborts the transfer
    }
    return bytes;
  }
  HttpResponse& response = *transfer->response;
  if (response.body.size() + bytes > transfer->request->body_limit) {
    response.body_too_large = true;
    return 0;  // aborts the transfer
  }
  response.body.append(data, bytes);
  return bytes;
}

int on_transfer(void* user, curl_off_t receive_total, curl_off_t received, curl_off_t send_total, curl_off_t sent) {
  const auto count = [](curl_off_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{0}; };
  static_cast<Transfer*>(user)->request->on_progress(
      TransferCounts{count(sent), count(send_total), count(received), count(receive_total)});
  return 0;  // go on
}

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
};

}  // namespace

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

Result<std::unique_ptr<HttpClient>> HttpClient::create() {
  ensure_curl_global();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return Error("cannot initialise libcurl");
  return std::unique_ptr<HttpClient>(new HttpClient(handle));
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) {
  CURL* handle = static_cast<CURL*>(handle_);
  // Reset forgets the previous request's options but keeps open connections for reuse.
  curl_easy_reset(handle);
  HttpResponse response;
  Transfer transfer{&request, &response, std::nullopt};
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  const std::string& url = request.url;

  SlistGuard headers;
  for (const auto& header : request.headers) headers.list = curl_slist_append(headers.list, header.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  headers.list = curl_slist_append(headers.list, "Expect:");
  if (headers.list == nullptr) return Error("cannot build request headers");

  // A request that starts on https stays on https through every redirect.
  const bool secure = ascii_lower(url).starts_with("https://");
  const bool follow = request.max_redirects > 0;
  const auto ms = std::max<std::chrono::milliseconds::rep>(request.timeout.count(), 1);
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data()));
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L));
  if (follow) {
    set(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects));
    set(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https"));
  }
  set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(ms)));
  // libcurl sends a request again, on a new connection, when a reused connection closes before
  // any byte of answer. The server may well have acted on the first one, so a request that can
  // create or change something never goes out on a reused connection: there libcurl does not
  // repeat it, and a lost answer is the caller's error to report.
  if (request.method != HttpMethod::Get) set(curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list));
  if (request.receive_block > 0) {
    set(curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_block)));
  }
  set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_data));
  set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
  if (request.on_progress) {
    set(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_transfer));
    set(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer));
  }
  // libcurl takes proxies from the environment (http_proxy, https_proxy, ALL_PROXY, NO_PROXY). A
  // loopback host is never reached through one: a plain-http loopback API would hand its bearer
  // token to the proxy in clear, and no proxy is needed to reach this machine.
  if (names_loopback_host(url)) set(curl_easy_setopt(handle, CURLOPT_PROXY, ""));
  // libcurl uses its built-in bundle path; the OpenSSL variables that name another store
  // (corporate roots, test authorities) are honoured as other OpenSSL programs honour them.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    set(curl_easy_setopt(handle, CURLOPT_CAINFO, file));
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    set(curl_easy_setopt(handle, CURLOPT_CAPATH, dir));
  }
  switch (request.method) {
    case HttpMethod::Get:
      set(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
      break;
    case HttpMethod::Post:
      set(curl_easy_setopt(handle, CURLOPT_POST, 1L));
      break;
    default:
      set(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, http_method_name(request.method).data()));
      break;
  }
  if (request.body != nullptr) {
    set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data()));
    set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())));
  } else if (request.method == HttpMethod::Post) {
    set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, ""));
    set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
  }
  if (!ok) return Error("cannot build request for " + quote_outside(url));

  const CURLcode rc = curl_easy_perform(handle);
  if (transfer.sink_failure) return std::move(*transfer.sink_failure);
  if (response.body_too_large) return response;
  if (rc != CURLE_OK) {
    std::string message;
    if (transfer.headers_too_large) {
      message = "response header too large (the headers passed " + std::to_string(kMaxHeaderBytes / 1024) + " KiB)";
    } else if (rc == CURLE_OUT_OF_MEMORY && !transfer.headers_done) {
      message =
          "response header too large (a header line passed " + std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB)";
    } else if (follow && rc == CURLE_TOO_MANY_REDIRECTS) {
      message = "more than " + std::to_string(request.max_redirects) + " redirects";
    } else if (follow && rc == CURLE_UNSUPPORTED_PROTOCOL && secure) {
      message = "redirect away from https refused";
    } else {
      message = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : std::string(curl_easy_strerror(rc));
      while (!message.empty() && (message.back() == '\n' || message.back() == '.')) message.pop_back();
    }
    // The URL may come from an answer (a result's address), and libcurl's text may quote it.
    return Error("error sending request for url (" + quote_outside(url) + "): " + quote_outside(message));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  char* type = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    response.content_type = type;
  }
  char* location = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    response.redirect_url = location;
  }
  return response;
}

}  // namespace tandrel::platform
