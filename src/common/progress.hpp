// Progress of long work for whoever watches the program run. The layers that do the work say what
// they know (a server's status, bytes moved, items done) through the process's ProgressSink; the
// front end decides whether and how it is shown. With no sink installed, which is the case in tests
// and whenever nobody watches on a terminal, a report costs one branch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tandrel {

// What one piece of work knows about itself at a moment; every member may be left out. The texts
// are only read during the call.
struct ProgressUpdate {
  // A wait on the server: the status, phase and percentage it reports.
  std::string_view status;
  std::string_view phase;
  std::optional<double> percent;
  // Work that counts: bytes moved when `unit` is empty, else items of `unit` ("tiles written").
  std::string_view unit;
  std::optional<std::uint64_t> done;
  std::optional<std::uint64_t> total;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Work named `title` ("download result.png", "task 42") begins; the handle names it later.
  virtual std::uint64_t begin(std::string_view title) = 0;
  virtual void update(std::uint64_t work, const ProgressUpdate& update) = 0;
  // The work is over, done or failed.
  virtual void end(std::uint64_t work) = 0;
};

// The sink put in place with ScopedProgressSink, or null.
ProgressSink* progress_sink();

// Makes `sink` the process's progress_sink() while it lives.
class ScopedProgressSink {
 public:
  explicit ScopedProgressSink(ProgressSink& sink);
  ~ScopedProgressSink();
  ScopedProgressSink(const ScopedProgressSink&) = delete;
  ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;

 private:
  ProgressSink* previous_;
};

// One piece of work for as long as it lives: begun when made, ended when dropped, so a failure
// that returns early ends it too. Reports may come from any thread.
class Progress {
 public:
  explicit Progress(std::string_view title);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Whether anyone watches: work may skip measuring what nobody sees.
  bool watched() const { return sink_ != nullptr; }

  void update(const ProgressUpdate& update) const {
    if (sink_ != nullptr) sink_->update(work_, update);
  }
  void bytes(std::uint64_t done, std::optional<std::uint64_t> total) const {
    if (sink_ != nullptr) sink_->update(work_, ProgressUpdate{.done = done, .total = total});
  }
  void items(std::string_view unit, std::uint64_t done, std::optional<std::uint64_t> total) const {
    if (sink_ != nullptr) sink_->update(work_, ProgressUpdate{.unit = unit, .done = done, .total = total});
  }
  // Reports the bytes a request has sent of one part of a larger transfer, which starts at `offset`
  // of `total`; empty when nobody watches, so the request keeps no progress callback.
  std::function<void(std::uint64_t sent)> part_sent(std::uint64_t offset, std::uint64_t total) const;
  // The "status", "phase" and "progress" members of a server record (a task, job or resource).
  void server_state(const nlohmann::json& record) const;

 private:
  ProgressSink* sink_;
  std::uint64_t work_ = 0;
};

}  // namespace tandrel
