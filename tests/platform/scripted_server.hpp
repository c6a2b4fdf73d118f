// A small HTTP server on 127.0.0.1 for transport tests: per method and path a queue of scripted
// answers (the last one repeats), and a log of every request as received.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tandrel::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ReceivedRequest {
  std::string method;
  std::string path;  // with the query, as sent
  std::string body;
  // Lookup ignores case, as HTTP header names do, and repeated headers are all kept.
  std::multimap<std::string, std::string, httplib::detail::ci> headers;

  // An absent header and an empty one both give an empty string; has_header tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// Requests are served on threads other than the test's, so the scripts, handlers and log are
// shared under mutex_. Tests can add answers or read the log while the server runs. Keys are the
// method, a space and the exact path with its query.
class ScriptedServer {
 public:
  using Handler = std::function<ScriptedAnswer(const ReceivedRequest&)>;

  ScriptedServer() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    const char* pattern = ".*";
    server_.Get(pattern, route);
    server_.Post(pattern, route);
    server_.Put(pattern, route);
    server_.Patch(pattern, route);
    server_.Delete(pattern, route);
    // Binding comes before the thread starts, so port() and base_url() are valid as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Started in the constructor body, when all members exist, since serve uses the mutex and maps
    // declared after thread_.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    // Stopping makes listen_after_bind return; without that the join would wait forever, and
    // destroying an unjoined thread would end the process.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

  // Answers for METHOD PATH (path with query) in order; the last one repeats.
  void script(const std::string& method, const std::string& path, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier script for the same key.
    scripts_[method + " " + path] = std::deque<ScriptedAnswer>(answers.begin(), answers.end());
  }
  void handle(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method + " " + path] = std::move(handler);
  }

  std::vector<ReceivedRequest> requests() const {
    // Returns a copy, so the caller can walk it while new requests are being logged.
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : log_) n += (r.method == method && r.path == path) ? 1 : 0;
    return n;
  }

 private:
  // Logs the request first, then picks the answer: a handler wins over a script, and a request
  // with neither gets the 404 below.
  void serve(const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest received;
    received.method = req.method;
    received.path = req.target.empty() ? req.path : req.target;
    received.body = req.body;
    for (const auto& [k, v] : req.headers) received.headers.emplace(k, v);
    ScriptedAnswer answer{404, R"({"success":false,"error":{"code":"NOT_FOUND","message":"no script"}})"};
    // The handler is copied out and called after the lock is released, so it may itself call
    // requests(), count() or script() without deadlock.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(received);
      auto key = received.method + " " + received.path;
      if (auto h = handlers_.find(key); h != handlers_.end()) {
        handler = h->second;
      } else if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
        answer = it->second.front();
        // The last answer stays in the queue: with A and B scripted, three requests get A, B and
        // B.
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    if (handler) answer = handler(received);
    // Sleeping outside the lock delays this response only; others can still be served and logged.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    res.set_content(answer.body, answer.content_type);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
  std::map<std::string, Handler> handlers_;
  std::vector<ReceivedRequest> log_;
};

}  // namespace tandrel::testing
