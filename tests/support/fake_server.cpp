/*
 * Runs an HTTP server on its own thread and sends the requests of six methods through one
 * function, which records a request, picks its handler, runs the hooks and turns the Reply into an
 * answer. One mutex guards routes, hooks, drops and the log, and is held only while a request is
 * matched. Handlers and hooks therefore run unlocked and may call back into the server, but they
 * can run at the same time on several threads and must guard their own state.
 */
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

namespace tandrel::test {
namespace {

// The casts matter: std::tolower is undefined for negative values, which bytes above 127 are where
// char is signed.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Escapes just the quote and the backslash, so the text must hold no control characters: a raw
// newline would make the JSON invalid.
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool path_matches(std::string_view pattern, std::string_view p) {
  if (!pattern.empty() && pattern.back() == '*') return p.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == p;
}

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  bool matches(std::string_view m, std::string_view p) const { return method == m && path_matches(path, p); }
};

struct HookRoute {
  std::string method;
  std::string path;
  Hook hook;
};

// Other families, such as Unix sockets, give -1, which equals no real port, so the search passes
// over them.
int inet_port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Closes the server side of the connection between the two ports (both ends in this process's
// view: local is the server's, remote the client's). httplib keeps its sockets to itself, so the
// socket is found among the process's descriptors.
void shut_down_connection(int local_port, int remote_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::abort();
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    // atoi turns "." and ".." into 0, so the test that spares the standard streams skips them too.
    if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // A listening socket has no peer, so getpeername fails on it and it is passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    // A client in this same process has a socket with the two ports swapped, so the order of the
    // comparison picks the server's end. It is shut down and not closed because httplib still owns
    // the descriptor and will close it itself.
    if (inet_port(local) == local_port && inet_port(peer) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      ::closedir(dir);
      return;
    }
  }
  ::closedir(dir);
  std::abort();  // the connection of a request being handled must exist
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The data is inserted as it is and must already be valid JSON: ok("[1]") gives
// {"success":true,"data":[1]}.
Reply Reply::ok(std::string data_json) { return json(200, "{\"success\":true,\"data\":" + data_json + "}"); }

Reply Reply::fail(int status, std::string_view code, std::string_view message) {
  return json(status, "{\"success\":false,\"error\":{\"code\":" + json_text(code) +
                          ",\"message\":" + json_text(message) + "}}");
}

struct FakeServer::Impl {
  httplib::Server server;
  std::thread thread;
  // Ends the constructor's wait when listening returns without the server ever having been seen
  // running.
  std::atomic<bool> listen_ended{false};
  mutable std::mutex mu;
  std::vector<Route> routes;
  Handler fallback;
  std::vector<RecordedRequest> log;
  std::vector<std::pair<std::string, std::string>> drops;
  std::vector<HookRoute> hooks;
  // The client's port stands for its connection.
  std::map<int, int> requests_by_client_port;
  std::atomic<int> handling{0};

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Counted from before the request is logged until its handler has run, so that a test can
    // wait for what a request does to the fakes' state even when its client is already gone.
    handling.fetch_add(1);
    // The destructor lowers the count on every way out, early returns and exceptions included; a
    // missed one would make settle() wait its full ten seconds.
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{handling};
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    // The query is split off before decoding, so an encoded "?" stays in the path. Without a query
    // q is npos, and substr(0, q) takes the whole target.
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    // The platform reads the IDs in its paths form-encoded: "+" is a space there too.
    rec.path = httplib::detail::decode_url(req.target.substr(0, q), true);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    for (const auto& [name, file] : req.files) {
      rec.form_parts.push_back({file.name, file.filename, file.content_type, file.content});
    }
    Handler h;
    bool drop = false;
    std::vector<Hook> matching_hooks;
    {
      std::lock_guard lock(mu);
      // The old count is compared, so a port's first request sees 0 and is not marked as reused;
      // the second sees 1 and is.
      rec.reused_connection = requests_by_client_port[req.remote_port]++ > 0;
      log.push_back(rec);
      // One entry is used up per request, so registering the same path twice drops two requests.
      for (auto it = drops.begin(); it != drops.end(); ++it) {
        if (it->first == rec.method && it->second == rec.path) {
          drops.erase(it);
          drop = true;
          break;
        }
      }
      // Searched from the newest back. The handler is copied so that it can run after the lock is
      // released.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->matches(rec.method, rec.path)) {
          h = it->handler;
          break;
        }
      }
      if (!h) h = fallback;
      for (const auto& hook : hooks) {
        if (hook.method == rec.method && path_matches(hook.path, rec.path)) matching_hooks.push_back(hook.hook);
      }
    }
    // Run outside the lock, because a hook or handler that calls on() or requests() would
    // otherwise deadlock on the mutex. A dropped request still runs its hooks, but not its
    // handler.
    for (const auto& hook : matching_hooks) hook(rec);
    if (drop) {
      // httplib's attempt to answer then fails on the closed socket and ends the connection.
      shut_down_connection(req.local_port, req.remote_port);
      return;
    }
    Reply r = h ? h(rec) : Reply::fail(404, "NOT_FOUND", "no fake route for " + rec.method + " " + rec.path);
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    // Checked before cut_after, which has no effect on a reply that sets both.
    if (r.pause_after) {
      // httplib calls the provider after this function has returned, so the body and the flag are
      // shared with it instead of living on this stack.
      auto body = std::make_shared<std::string>(std::move(r.body));
      const std::size_t pause = std::min(*r.pause_after, body->size());
      auto paused = std::make_shared<bool>(false);
      res.set_content_provider(
          body->size(), r.content_type,
          [body, pause, paused, on_pause = r.on_pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // With a body of 10 bytes and a pause after 4, the first call sends bytes 0 to 3; the
            // next, at offset 4, runs on_pause and sends the other 6.
            if (offset < pause) return sink.write(body->data() + offset, pause - offset);
            if (!*paused) {
              *paused = true;
              if (on_pause) on_pause();
            }
            return sink.write(body->data() + offset, body->size() - offset);
          });
      return;
    }
    if (!r.cut_after) {
      res.set_content(r.body, r.content_type);
      return;
    }
    // The provider's refusal after the first bytes makes httplib drop the connection.
    auto body = std::make_shared<std::string>(std::move(r.body));
    const std::size_t cut = std::min(*r.cut_after, body->size());
    res.set_content_provider(body->size(), r.content_type,
                             [body, cut, on_cut = r.on_cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // A failed write returns before on_cut, which thus runs only once
                               // the bytes are written. With a cut at 0 no byte of the body is
                               // sent.
                               if (offset < cut && !sink.write(body->data() + offset, cut - offset)) return false;
                               if (on_cut) on_cut();
                               return false;
                             });
  }
};

FakeServer::FakeServer(int port) : impl_(std::make_unique<Impl>()) {
  // One catch-all pattern per method leaves the routing to handle(), so routes can be added while
  // the server runs.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", h);
  impl_->server.Post(".*", h);
  impl_->server.Put(".*", h);
  impl_->server.Patch(".*", h);
  impl_->server.Delete(".*", h);
  impl_->server.Options(".*", h);
  // Headers and body leave in separate writes; without this each answer waits for a delayed ACK.
  impl_->server.set_tcp_nodelay(true);
  if (port == 0) {
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // Covers both ways to fail: bind_to_any_port returns a negative number, and a refused fixed port
  // leaves port_ at 0. Throwing here comes before the thread exists; destroying a joinable thread
  // would end the process.
  if (port_ <= 0) {
    throw std::runtime_error("fake server cannot bind 127.0.0.1" + (port == 0 ? "" : ":" + std::to_string(port)));
  }
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->listen_ended = true;
  });
  // stop() is lost on a server that has not begun listening, and the join in the destructor would
  // then wait for ever; a test that ends at once would hit that.
  while (!impl_->server.is_running() && !impl_->listen_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The join must finish before impl_ is destroyed, since the thread is using it.
FakeServer::~FakeServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeServer::api_url() const { return base_url() + "/api/v1"; }

void FakeServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeServer::reply(std::string method, std::string path, Reply r) {
  on(std::move(method), std::move(path), [r = std::move(r)](const RecordedRequest&) { return r; });
}

void FakeServer::script(std::string method, std::string path, std::vector<Reply> replies) {
  // With no replies, size() - 1 below would wrap around to a huge index.
  if (replies.empty()) throw std::invalid_argument("script needs at least one reply");
  // handle() copies the handler for each request, so the position is shared between the copies; a
  // mutex could not be copied anyway.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  on(std::move(method), std::move(path), [replies = std::move(replies), state](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    // With two replies, requests one, two and three get indexes 0, 1 and 1.
    std::size_t i = std::min(state->second, replies.size() - 1);
    ++state->second;
    return replies[i];
  });
}

void FakeServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

void FakeServer::before(std::string method, std::string path, Hook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks.push_back({std::move(method), std::move(path), std::move(hook)});
}

void FakeServer::drop_connection(std::string method, std::string path) {
  std::lock_guard lock(impl_->mu);
  impl_->drops.emplace_back(std::move(method), std::move(path));
}

// Gives up silently at the time limit, and does not wait for a request that has yet to reach
// handle(). Calling it from a hook or handler would use up the whole limit, as that request is
// itself counted.
void FakeServer::settle() const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (impl_->handling.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Compares with the decoded path, exactly: a star has no special meaning here.
std::size_t FakeServer::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->log) n += (r.method == method && r.path == path) ? 1 : 0;
  return n;
}

// Clears the log alone: routes, pending drops and the connection counts stay, so the next request
// on an open connection is still marked as reused.
void FakeServer::clear_log() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace tandrel::test
