// Waiting for generation tasks and media jobs, and the common step after a task was created:
// wait when asked, then hand the finished task to owned delivery. The loops print nothing; the
// task or job ID is already on standard error, so an interrupted wait resumes with `tasks wait`
// or `media-jobs wait`.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"  // WaitSeams, the clock and sleeper of every wait
#include "delivery/task_records.hpp"
#include "platform/transport.hpp"

namespace tandrel::delivery {

enum class StatusClass { succeeded, failed, running };

// One rule for every reader of a status, compared in ASCII lower case: "succeeded" and
// "completed" are success; "failed", "canceled" and "cancelled" (and for media jobs "dead") are
// failure; anything else, a missing status included, is still running.
StatusClass classify_task_status(const GenerationTask& task);
StatusClass classify_media_job_status(const MediaJob& job);
StatusClass classify_task_status(const nlohmann::json& task);
StatusClass classify_media_job_status(const nlohmann::json& job);

Result<nlohmann::json> wait_for_generation_task(const platform::ApiClient& client, std::string_view task_id,
                                                std::chrono::nanoseconds poll_interval,
                                                std::chrono::nanoseconds timeout, WaitSeams seams = {});

Result<nlohmann::json> wait_for_media_job(const platform::ApiClient& client, std::string_view job_id,
                                          std::chrono::nanoseconds poll_interval, std::chrono::nanoseconds timeout,
                                          WaitSeams seams = {});

// "generation task {id} ended with status {status}; billing: ..., ...; inspect tasks get ...".
std::string generation_task_failure(const GenerationTask& task, std::string_view id);
std::string generation_task_failure(const nlohmann::json& task, std::string_view id);
// The first non-blank of errorMessage, lastError and errorCode, else "media job failed".
std::string media_job_failure(const MediaJob& job);
std::string media_job_failure(const nlohmann::json& job);

struct ObserveOptions {
  std::chrono::nanoseconds poll_interval{};
  std::chrono::nanoseconds timeout{};
  std::string name_prefix;  // "image", "animation", ...
  std::string label;        // the creating request, for "{label} did not return task ID"
  std::optional<std::filesystem::path> output;
  bool wait = false;
  bool download = false;
  bool overwrite = false;
};

// The observation of a creating command, from the wait and output options its record shares with
// every other creating command (poll_interval, timeout, output, wait, download, overwrite): a given
// output implies the download.
template <class Options>
ObserveOptions observe_options(const Options& o, std::string name_prefix, std::string label) {
  ObserveOptions observe;
  observe.poll_interval = o.poll_interval.to_chrono();
  observe.timeout = o.timeout.to_chrono();
  observe.name_prefix = std::move(name_prefix);
  observe.label = std::move(label);
  observe.output = o.output;
  observe.wait = o.wait;
  observe.download = o.download || o.output.has_value();
  observe.overwrite = o.overwrite;
  return observe;
}

struct ObservedTask {
  std::string id;
  std::optional<std::filesystem::path> saved;
  nlohmann::json task;  // the final task after a wait, else the creation answer
};

Result<ObservedTask> observe_generation_task(const platform::ApiClient& client, const nlohmann::json& created,
                                             const ObserveOptions& options, WaitSeams seams = {});

}  // namespace tandrel::delivery
