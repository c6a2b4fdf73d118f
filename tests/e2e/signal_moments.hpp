// For tests that end the program by a signal at a chosen moment: a flag a fake server hook can
// wait on, a watcher that sends the signal once something appears on disk, and the names a run
// must never leave behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child.hpp"

namespace tandrel::test {

// Set once from any thread; waiters give up after a minute, so a failing test cannot hang.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void wait() const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::minutes(1), [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// A run on another thread, let go on and joined however the test ends.
class RunBeside {
 public:
  RunBeside(Flag& go_on, std::function<void()> run) : go_on_(go_on), thread_(std::move(run)) {}
  ~RunBeside() { join(); }
  RunBeside(const RunBeside&) = delete;
  RunBeside& operator=(const RunBeside&) = delete;
  void join() {
    go_on_.set();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Flag& go_on_;
  std::thread thread_;
};

// Sends `signal` to the running child as soon as `reached` holds (polled), once.
class SignalWhen {
 public:
  SignalWhen(int signal, std::function<bool()> reached)
      : thread_([this, signal, reached = std::move(reached)] {
          while (!stop_) {
            if (reached()) {
              signal_running_child(signal);
              sent_ = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~SignalWhen() { stop(); }
  SignalWhen(const SignalWhen&) = delete;
  SignalWhen& operator=(const SignalWhen&) = delete;

  // Whether the signal went out; call after the run.
  bool stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> sent_{false};
  std::thread thread_;
};

// Whether a file or directory whose name starts with `prefix` is anywhere below `dir`.
inline bool appears_below(const std::filesystem::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// Everything below `dir` named as the program names its temporaries and backups.
inline std::vector<std::string> temporaries_below(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool temporary = name.ends_with(".tmp") || name.ends_with(".bak");
    for (const char* prefix : {".tandrel-", ".delivery-", "tandrel-export-", ".canvas-model-"}) {
      temporary = temporary || name.starts_with(prefix);
    }
    if (temporary) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace tandrel::test
