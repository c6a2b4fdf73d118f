// The fake platform: an HTTP server on 127.0.0.1 (a free port) that answers with scripted replies
// per method and path and records every request. Tests keep whatever state a flow needs in their
// handlers; the server itself only routes and records.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::test {

// One part of a multipart/form-data body (the server parses such bodies itself and leaves `body`
// empty).
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query, form-decoded ("%XX" and "+" for a space)
  std::string query;   // raw, without "?"
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<FormPart> form_parts;  // ordered by part name
  bool reused_connection = false;    // an earlier request came on the same connection

  // First value of a header, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // Announces the whole body's length but closes the connection after this many bytes of it, as
  // a connection that breaks mid-answer does; `on_cut` runs once they are sent.
  std::optional<std::size_t> cut_after;
  std::function<void()> on_cut;
  // Sends this many bytes of the body, then runs `on_pause` before the rest: a transfer that
  // stands still for as long as the test needs (until the client shows what it waits for).
  std::optional<std::size_t> pause_after;
  std::function<void()> on_pause;

  static Reply json(int status, std::string body);
  // {"success":true,"data":DATA}
  static Reply ok(std::string data_json);
  // {"success":false,"error":{"code":CODE,"message":MESSAGE}}
  static Reply fail(int status, std::string_view code, std::string_view message);
};

using Handler = std::function<Reply(const RecordedRequest&)>;
using Hook = std::function<void(const RecordedRequest&)>;

class FakeServer {
 public:
  // Listening on 127.0.0.1 once constructed: on `port`, or on a free one when it is 0.
  explicit FakeServer(int port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:PORT
  std::string api_url() const;   // http://127.0.0.1:PORT/api/v1

  // Routes: `path` matches exactly, or as a prefix when it ends in "*". The latest route that
  // matches wins, so a test can override an earlier one.
  void on(std::string method, std::string path, Handler handler);
  void reply(std::string method, std::string path, Reply r);
  // Replies in turn; the last one repeats.
  void script(std::string method, std::string path, std::vector<Reply> replies);
  // Answers requests that match no route (default: 404 with an error envelope).
  void fallback(Handler handler);
  // The next request to `method` `path` (exact) is taken and recorded, then its connection is
  // closed without a byte of answer, as a server or network that loses the answer does. Once.
  void drop_connection(std::string method, std::string path);
  // Runs `hook` with every request that matches (as routes match) once it is recorded, before it
  // is answered: the client is then waiting for this answer, so a test can act on it at a chosen
  // request (link a file it is about to rewrite, or kill it).
  void before(std::string method, std::string path, Hook hook);

  // Waits (up to ten seconds) until no request is being handled: a request whose client was
  // killed at a hook is still handled after the client has ended.
  void settle() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_log();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tandrel::test
