/*
 * Forwards reports about running work to one process-wide sink held in an atomic pointer. A
 * Progress reads that pointer once, when made, so its begin, updates and end reach the same sink
 * even if another is installed meanwhile; that sink must outlive it.
 */
#include "common/progress.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "common/json_member.hpp"

namespace tandrel {

namespace {

std::atomic<ProgressSink*> current_sink{nullptr};

std::string_view text_member(const nlohmann::json& record, std::string_view key) {
  const std::string* text = json_string_member(record, key);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

}  // namespace

ProgressSink* progress_sink() { return current_sink.load(std::memory_order_acquire); }

ScopedProgressSink::ScopedProgressSink(ProgressSink& sink)
    : previous_(current_sink.exchange(&sink, std::memory_order_acq_rel)) {}
// Puts back the sink found at construction, so nested scopes must end in reverse order.
ScopedProgressSink::~ScopedProgressSink() { current_sink.store(previous_, std::memory_order_release); }

Progress::Progress(std::string_view title) : sink_(progress_sink()) {
  if (sink_ != nullptr) work_ = sink_->begin(title);
}

Progress::~Progress() {
  if (sink_ != nullptr) sink_->end(work_);
}

// The callback keeps this, so it must not outlive the Progress. With offset 100, 50 bytes sent are
// reported as 150.
std::function<void(std::uint64_t)> Progress::part_sent(std::uint64_t offset, std::uint64_t total) const {
  if (sink_ == nullptr) return {};
  return [this, offset, total](std::uint64_t sent) { bytes(offset + sent, total); };
}

void Progress::server_state(const nlohmann::json& record) const {
  if (sink_ == nullptr) return;
  ProgressUpdate state{.status = text_member(record, "status"), .phase = text_member(record, "phase")};
  if (const nlohmann::json* percent = json_member(record, "progress"); percent != nullptr && percent->is_number()) {
    state.percent = percent->get<double>();
  }
  sink_->update(work_, state);
}

}  // namespace tandrel
