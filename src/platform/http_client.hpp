// The one HTTP engine under the API client and the CDN downloads: a blocking libcurl handle that
// keeps its connections for later reads. Time-outs, redirects, proxies and TLS trust are set here
// and nowhere else; callers say only what their request needs. Every request but a GET is sent at
// most once: it goes out on a connection of its own, so libcurl never repeats it by itself. Proxies
// come from the usual environment variables, except for loopback hosts, which are always reached
// directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tandrel::platform {

enum class HttpMethod { Get, Post, Put, Patch, Delete };

std::string_view http_method_name(HttpMethod method);

// How far an exchange has got: bytes sent and received so far, and the totals when known (0 when
// not, as before the answer's length has arrived).
struct TransferCounts {
  std::uint64_t sent = 0;
  std::uint64_t send_total = 0;
  std::uint64_t received = 0;
  std::uint64_t receive_total = 0;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order after libcurl's own; "Name:" removes a header libcurl would add itself.
  std::vector<std::string> headers;
  const std::string* body = nullptr;          // a POST without one sends an empty body
  std::chrono::milliseconds timeout{30'000};  // covers sending and receiving the whole answer
  // 0: a 3xx answer comes back like any other. Otherwise at most this many redirects are followed,
  // and a request that starts on https never follows one to http.
  long max_redirects = 0;
  // Receives the body piece by piece; a failure aborts the transfer and is what perform returns.
  // Without a sink the body is collected in the response, up to `body_limit` bytes.
  std::function<Status(std::string_view)> sink;
  std::size_t body_limit = 64u * 1024u * 1024u;
  // The most libcurl reads from the connection at once, and so the largest piece a sink gets;
  // 0 keeps libcurl's 16 KiB. Large bodies stream with fewer receive and write calls in big blocks.
  std::size_t receive_block = 0;
  // Told how far the exchange has got, often (several times a second and after every block
  // received), so it must be cheap. Without it libcurl keeps no progress callback at all.
  std::function<void(const TransferCounts&)> on_progress;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;     // as the server sent it (may be empty)
  std::string redirect_url;     // where a redirect not followed points, resolved (empty without one)
  std::string body;             // without a sink
  bool body_too_large = false;  // the collected body passed `body_limit`; the transfer was cut
};

class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> create();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // One exchange; returns for every HTTP status. A failure to send or receive is
  // "error sending request for url (URL): CAUSE"; headers too large to take are the cause
  // "response header too large (...)".
  Result<HttpResponse> perform(const HttpRequest& request);

 private:
  explicit HttpClient(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace tandrel::platform
