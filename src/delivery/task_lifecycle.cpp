/*
 * Classifies task and job statuses, polls the server until a record ends or time runs out, and
 * words the failures. Both waits go through one loop, which returns the last answer as JSON on
 * success and an error otherwise. observe_generation_task builds on it after a creation: take the
 * ID, wait if needed, then download. The clock and sleeper come from the seams argument, so a
 * caller can replace them.
 */
#include "delivery/task_lifecycle.hpp"

#include <algorithm>

#include "common/outside_text.hpp"
#include "common/progress.hpp"
#include "delivery/owned_delivery.hpp"

#include "common/ascii_text.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;

namespace {

// A missing status becomes an empty string, which matches no known word and so classifies as
// running.
std::string lower_status(const std::optional<std::string>& status) {
  return status ? ascii_lower(*status) : std::string();
}

enum class WaitKind { task, media_job };

// Asks first and sleeps afterwards, so a record that has already ended returns without a sleep. A
// failed request ends the wait at once; this loop does not try it again.
Result<json> poll_until_done(const platform::ApiClient& client, std::string_view id, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds timeout, WaitSeams seams, WaitKind kind) {
  // Checked before the first request. A zero timeout is refused, not treated as a single try.
  if (interval <= std::chrono::nanoseconds::zero() || timeout <= std::chrono::nanoseconds::zero()) {
    return Error("--poll-interval and --timeout must be positive");
  }
  const Clock& clock = seams.clock_or_system();
  Sleeper& sleeper = seams.sleeper_or_system();
  // IDs from server answers go into the path as one encoded segment, like typed ones.
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  const bool task = kind == WaitKind::task;
  const std::string path = (task ? "/api/v1/generation/tasks/" : "/api/v1/media-jobs/") + segment;
  const SteadyTime start = clock.now();
  // Fixed once from the start, so slow answers use up the same allowance as sleeps. Saturating
  // keeps a huge timeout from overflowing the time point.
  const SteadyTime deadline = saturating_deadline(start, timeout);
  // Sleeps are whole milliseconds; a sub-millisecond interval still waits one.
  auto sleep_ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
  // The cast cuts toward zero: 2,700,000 ns becomes 2 ms, while 400,000 ns becomes 0 and is raised
  // to 1. Without this the loop would send requests with no pause.
  if (sleep_ms.count() == 0) sleep_ms = std::chrono::milliseconds(1);
  const Progress progress((task ? "task " : "media job ") + std::string(id));
  while (true) {
    TRY_ASSIGN(json data, platform::request_api_data(client, platform::HttpMethod::Get, path,
                                                     task ? "get task" : "get media job"));
    progress.server_state(data);
    if (task) {
      const GenerationTask record = read_generation_task(data);
      const StatusClass status = classify_task_status(record);
      if (status == StatusClass::succeeded) return data;
      if (status == StatusClass::failed) return Error(generation_task_failure(record, id), ErrorKind::task_failed);
    } else {
      const MediaJob record = read_media_job(data);
      const StatusClass status = classify_media_job_status(record);
      if (status == StatusClass::succeeded) return data;
      if (status == StatusClass::failed) return Error(media_job_failure(record), ErrorKind::task_failed);
    }
    // Tested after the status, so a late answer that shows an ended record still counts. Sleeps
    // are not cut to the time left: with interval 4 s, timeout 10 s and instant answers, requests
    // go out at 0, 4, 8 and 12 s, and the last one times out.
    if (clock.now() >= deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      return Error(std::string(task ? "wait for generation task" : "wait for media job") + ": timed out after " +
                       std::to_string(seconds) + " seconds",
                   ErrorKind::timed_out);
    }
    sleeper.sleep_for(sleep_ms);
  }
}

}  // namespace

StatusClass classify_task_status(const GenerationTask& task) {
  const std::string status = lower_status(task.status);
  if (status == "succeeded" || status == "completed") return StatusClass::succeeded;
  if (status == "failed" || status == "canceled" || status == "cancelled") return StatusClass::failed;
  return StatusClass::running;
}

StatusClass classify_media_job_status(const MediaJob& job) {
  const std::string status = lower_status(job.status);
  if (status == "succeeded" || status == "completed") return StatusClass::succeeded;
  if (status == "failed" || status == "dead" || status == "canceled" || status == "cancelled") {
    return StatusClass::failed;
  }
  return StatusClass::running;
}

StatusClass classify_task_status(const json& task) { return classify_task_status(read_generation_task(task)); }
StatusClass classify_media_job_status(const json& job) { return classify_media_job_status(read_media_job(job)); }

std::string generation_task_failure(const GenerationTask& task, std::string_view id) {
  std::string billing = "unknown";
  std::string refund = "refund status unknown";
  if (task.billing) {
    if (task.billing->status) billing = *task.billing->status;
    // Three cases: true gives "credits returned", false gives "credits not marked returned", and
    // an absent value keeps "refund status unknown".
    if (task.billing->credits_returned) {
      refund = *task.billing->credits_returned ? "credits returned" : "credits not marked returned";
    }
  }
  return "generation task " + std::string(id) + " ended with status " + quote_outside(task.status.value_or("")) +
         "; billing: " + quote_outside(billing) + ", " + refund +
         "; inspect tasks get --task-id TASK --json for details";
}

std::string generation_task_failure(const json& task, std::string_view id) {
  return generation_task_failure(read_generation_task(task), id);
}

std::string media_job_failure(const MediaJob& job) {
  // Pointers spare copies of the optionals. Trimming serves only the blank test, so the chosen
  // text keeps its own spaces. A blank errorMessage with lastError "disk full" gives the latter.
  for (const std::optional<std::string>* text : {&job.error_message, &job.last_error, &job.error_code}) {
    if (*text && !ascii_trimmed(**text).empty()) return quote_outside(**text);
  }
  return "media job failed";
}

std::string media_job_failure(const json& job) { return media_job_failure(read_media_job(job)); }

Result<json> wait_for_generation_task(const platform::ApiClient& client, std::string_view task_id,
                                      std::chrono::nanoseconds poll_interval, std::chrono::nanoseconds timeout,
                                      WaitSeams seams) {
  return poll_until_done(client, task_id, poll_interval, timeout, seams, WaitKind::task);
}

Result<json> wait_for_media_job(const platform::ApiClient& client, std::string_view job_id,
                                std::chrono::nanoseconds poll_interval, std::chrono::nanoseconds timeout,
                                WaitSeams seams) {
  return poll_until_done(client, job_id, poll_interval, timeout, seams, WaitKind::media_job);
}

Result<ObservedTask> observe_generation_task(const platform::ApiClient& client, const json& created,
                                             const ObserveOptions& options, WaitSeams seams) {
  ObservedTask observed;
  const GenerationTask record = read_generation_task(created);
  // Without an ID there is nothing to poll, so this fails even when neither a wait nor a download
  // was asked for.
  if (!record.id) return Error(options.label + " did not return task ID");
  observed.id = *record.id;
  observed.task = created;
  // Delivery needs the finished task, so a download waits even when wait is false. The final task
  // then replaces the creation answer.
  if (options.wait || options.download) {
    TRY_ASSIGN(observed.task,
               wait_for_generation_task(client, observed.id, options.poll_interval, options.timeout, seams));
  }
  if (options.download) {
    DownloadTarget target{options.output, options.overwrite, DirectoryMode::no, options.name_prefix};
    TRY_ASSIGN(observed.saved, deliver_task_results(client, observed.task, target));
  }
  return observed;
}

}  // namespace tandrel::delivery
