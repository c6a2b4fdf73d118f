/*
 * Implements the media job commands and the shared flow that submits a media tool's job. Looking
 * up, waiting for and downloading a job start from an ID the user gives and send no new
 * submission. Submission runs in a fixed order: option checks, canvas receipt, one POST, then
 * optional waiting, saving and the canvas report. Both download paths pass the job through the
 * same result check before owned delivery fetches anything.
 */
#include "delivery/media_commands.hpp"

#include <cmath>
#include <system_error>

#include "common/file_io.hpp"
#include "common/json_member.hpp"
#include "common/text_table.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/task_lifecycle.hpp"
#include "delivery/task_records.hpp"
#include "output/notice.hpp"

#include "common/ascii_text.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Returns the trimmed ID, which callers must use in place of the raw option; nothing means the ID
// breaks the rule.
std::optional<std::string> checked_job_id(std::string_view job_id) {
  std::string id = ascii_trimmed(job_id);
  if (!is_ascii_id(id)) return std::nullopt;
  return id;
}

constexpr std::string_view kJobIdRule = "--job-id must contain only letters, digits, underscores or hyphens";

// JSON output passes the job through unchanged, while the text form escapes the ID and status
// taken from the answer and fills in missing ones.
CommandOutput job_output(const json& job, bool as_json) {
  if (as_json) return json_output(job);
  const MediaJob record = read_media_job(job);
  std::string text = "Media job: " + escape_table_cell(record.id.value_or("")) +
                     "\nStatus: " + escape_table_cell(record.status.value_or("unknown")) + "\n";
  return text_output(std::move(text));
}

}  // namespace

// Four of the types return the job untouched. A frame sample is compared with the resource's
// current metadata, because its frame URL belongs to the latest sampled frame and may no longer be
// the one this job asked for.
Result<json> check_media_job_result(const json& job) {
  const MediaJob record = read_media_job(job);
  if (!record.type) return Error("media job has no type");
  const std::string& kind = *record.type;
  if (kind != "video.trim" && kind != "video.frame_sample" && kind != "audio.process" &&
      kind != "image.pixel_target_project" && kind != "image.pixel_standardize") {
    return Error("media job type " + kind + " has no supported downloadable output");
  }
  if (kind != "video.frame_sample") return job;
  // The first listed result wins, then the job's single resource; with neither, entry is null and
  // the missing timestamp is reported below.
  const ResultResource* entry = record.result_resources && !record.result_resources->empty()
                                    ? &record.result_resources->front()
                                : record.resource ? &*record.resource
                                                  : nullptr;
  std::optional<double> requested = record.payload ? record.payload->requested_seconds() : std::nullopt;
  if (!requested) return Error("frame job lacks its requested timestamp");
  std::optional<double> sampled =
      entry && entry->metadata ? entry->metadata->last_frame_at_seconds : std::optional<double>();
  if (!sampled) return Error("frame resource lacks its sampled timestamp");
  // The finite checks come first because a comparison with NaN is false and would let the job
  // pass. The tolerance absorbs rounding: 2.5 against 2.5000004 passes, 2.5 against 2.6 is
  // refused.
  if (!std::isfinite(*requested) || !std::isfinite(*sampled) || std::fabs(*requested - *sampled) > 1e-6) {
    return Error(
        "source video's latest frame no longer matches this job's timestamp; refusing to download a different frame");
  }
  // Entry and its metadata exist here, since the sampled time was read from them.
  const std::optional<std::string>& url = entry->metadata->last_frame_url;
  if (!url || url->empty()) return Error("frame result has no owned frame URL");
  // Works on a copy whose result list is replaced by the one frame, so delivery sees an ordinary
  // JPEG resource and the caller's job keeps its original results.
  json checked = job;
  // The entry's id goes on as the answer gave it, whatever its type.
  checked["resultResources"] =
      json::array({json{{"id", entry->given("id")}, {"mimeType", "image/jpeg"}, {"cdnUrl", *url}}});
  return checked;
}

// Without an end only the start is checked. The end must be strictly greater, so 3 to 3 fails
// while 0 to 0.5 passes; NaN and infinity fail in either place.
Status check_time_range(double start, std::optional<double> end) {
  bool ok = std::isfinite(start) && start >= 0.0;  // -0.0 compares equal to 0
  if (end) ok = ok && std::isfinite(*end) && *end > start;
  if (!ok) return Error("times must be finite and satisfy 0 <= start < end");
  return ok_status();
}

// The ID is checked and encoded before the API context is opened, so a malformed one fails without
// a request.
Result<CommandOutput> get_media_job(const args::JobArgs& options) {
  auto id = checked_job_id(options.job_id);
  if (!id) return Error(std::string(kJobIdRule));
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(*id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  TRY_ASSIGN(json job, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                  "/api/v1/media-jobs/" + segment, "get media job"));
  return job_output(job, options.json_session.json);
}

Result<CommandOutput> wait_media_job(const args::media_jobs::JobWaitArgs& wait) {
  const args::JobArgs& options = wait.job;
  auto id = checked_job_id(options.job_id);
  if (!id) return Error(std::string(kJobIdRule));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  auto job = wait_for_media_job(context.client, *id, wait.poll_interval.to_chrono(), wait.timeout.to_chrono());
  if (!job) {
    // The wait's error is wrapped with the job ID, so the user can pick up the same job again
    // instead of submitting another.
    return Error("media job " + *id + ": " + job.error().full() + "; resume using the same --job-id");
  }
  return job_output(*job, options.json_session.json);
}

Result<CommandOutput> download_media_job(const args::media_jobs::JobDownloadArgs& download) {
  const args::JobArgs& options = download.job;
  const fs::path& output_dir = download.output_dir;
  // Checked before any request, so an unusable directory costs no network call; delivery checks
  // again just before creating it.
  if (entry_exists(output_dir)) {
    return Error("output directory already exists; choose a new directory");
  }
  auto id = checked_job_id(options.job_id);
  if (!id) return Error("invalid job ID");
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(*id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  TRY_ASSIGN(json job, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                  "/api/v1/media-jobs/" + segment, "get media job"));
  auto checked = check_media_job_result(job);
  if (!checked) return Error("media job " + *id + ": " + checked.error().full());
  // Directory mode puts even a single result into a new directory with a manifest. The "media"
  // prefix has no effect here, as it only shapes default names and an output path is given.
  TRY_ASSIGN(OwnedResults results, deliver_owned_results(context.client, *checked,
                                                         DownloadTarget{output_dir, false, DirectoryMode::yes, "media"},
                                                         ResultKind::media_job));
  const std::string directory = results.path.string();
  if (options.json_session.json) {
    return json_output(json{{"jobId", *id}, {"directory", directory}, {"files", std::move(results.files)}});
  }
  return text_output("Downloaded media job " + *id + " to " + directory + "\n");
}

namespace {

// Local checks that need no API. The suffix is compared without its dot and in lower case: for
// ".png", out.PNG passes and out.jpg fails, while for ".jpg" both jpg and jpeg pass. An output
// with no suffix fails whenever one is expected.
Status check_media_job_options(const args::ResourceToolArgs& options, std::string_view label,
                               std::string_view extension) {
  if (ascii_trimmed(options.resource_id).empty()) return Error("--resource-id is required");
  TRY(preflight_output(options.task_output.output, options.task_output.overwrite));
  if (options.task_output.output) {
    std::string wanted(extension);
    while (wanted.starts_with('.')) wanted.erase(0, 1);
    // has_extension guards the substr(1) that drops the dot, since substr(1) on an empty string
    // throws.
    const std::string suffix = options.task_output.output->has_extension()
                                   ? ascii_lower(options.task_output.output->extension().string().substr(1))
                                   : "";
    if (suffix != wanted && !(wanted == "jpg" && suffix == "jpeg")) {
      return Error(std::string(label) + " output must use " + std::string(extension));
    }
  }
  return ok_status();
}

}  // namespace

Result<CommandOutput> run_media_job(const args::ResourceToolArgs& options, std::string_view label, json body,
                                    std::string_view extension, std::string_view path, JobMember job_member,
                                    const args::CanvasArgs* canvas) {
  // Checked here as well as in the overload below, so that bad options are reported before a
  // context is opened.
  TRY(check_media_job_options(options, label, extension));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.session));
  return run_media_job(context, options, label, std::move(body), extension, path, job_member, canvas);
}

Result<CommandOutput> run_media_job(const platform::ApiContext& context, const args::ResourceToolArgs& options,
                                    std::string_view label, json body, std::string_view extension,
                                    std::string_view path, JobMember job_member, const args::CanvasArgs* canvas) {
  TRY(check_media_job_options(options, label, extension));
  const std::string name(label);
  std::optional<PersistedOperation> operation;
  // The target is fetched and the receipt saved before the POST: an unsupported operation or a
  // failed receipt write stops the command while no job exists yet.
  if (canvas != nullptr && !canvas->no_attach) {
    TRY_ASSIGN(CanvasTarget target, fetch_canvas_target(context, canvas->project_id, std::nullopt));
    bool supported = false;
    for (const auto& op : target.media_job_operations) supported = supported || op == name;
    if (!supported) return Error("API does not support " + name + " canvas delivery; no job was created");
    TRY_ASSIGN(operation, persist_operation_kind(target, std::nullopt, std::nullopt, "media_job"));
    add_canvas_delivery_member(body, operation);
  }
  TRY_ASSIGN(json data, platform::request_api_data(context.client, platform::HttpMethod::Post, path, body, name));
  json job = job_member == JobMember::job ? member_or_null(data, "job") : data;
  const std::optional<std::string> id_member = read_media_job(job).id;
  if (!id_member) return Error(name + " did not return a media job ID");
  const std::string id = *id_member;
  // The ID reaches standard error before the receipt is touched, so a failing receipt write
  // never hides the accepted job.
  print_notice("Media job: " + id + "\n");
  // The receipt is tied to the job before waiting starts, so an interrupted wait still leaves that
  // link recorded.
  if (operation) TRY(record_receipt_source_job(*operation, id));
  // Options imply one another: an output path means delivery, and delivery means waiting, because
  // results can only be saved from a finished job.
  const bool deliver = options.task_output.download || options.task_output.output.has_value();
  const bool wait = deliver || options.task_output.wait;
  if (wait) {
    TRY_ASSIGN(job, wait_for_media_job(context.client, id, options.task_output.poll_interval.to_chrono(),
                                       options.task_output.timeout.to_chrono()));
  }
  std::optional<fs::path> saved;
  if (deliver) {
    // The checked copy is used for saving alone; the printed JSON below still shows the job as the
    // API returned it.
    auto checked = check_media_job_result(job);
    if (!checked) {
      return Error("media job " + id + ": " + checked.error().full() + "; query this ID before retrying");
    }
    TRY_ASSIGN(saved, deliver_media_job_results(context.client, *checked, options.task_output.output,
                                                options.task_output.overwrite, DirectoryMode::no));
  }
  WaitRule rule{wait, options.task_output.poll_interval.to_millis(), options.task_output.timeout.to_millis()};
  // The canvas report comes after the local save, so a failure here leaves the saved file in
  // place. Without an operation the call still runs and its empty report is printed as null.
  TRY_ASSIGN(std::optional<json> report, report_canvas_delivery(context.client, operation, rule));
  if (options.task_output.json) {
    return json_output(json{{"job", job},
                            {"jobId", id},
                            {"path", saved ? json(saved->string()) : json(nullptr)},
                            {"canvas", report ? *report : json(nullptr)}});
  }
  std::string text =
      "Media job: " + id + "\nStatus: " + escape_table_cell(read_media_job(job).status.value_or("queued")) + "\n";
  if (saved) text += "Saved to: " + saved->string() + "\n";
  return text_output(std::move(text));
}

// Parameters that are not an object, such as null, are replaced by an empty one, and a resourceId
// already present is overwritten. The tool name doubles as the label, so it is also what the
// canvas support check looks for; video.trim posts to /api/v1/tools/video.trim/run.
Result<CommandOutput> run_media_tool(const args::ResourceToolArgs& options, std::string_view tool, json params,
                                     std::string_view extension, const args::CanvasArgs* canvas) {
  if (!params.is_object()) params = json::object();
  params["resourceId"] = ascii_trimmed(options.resource_id);
  return run_media_job(options, tool, std::move(params), extension, "/api/v1/tools/" + std::string(tool) + "/run",
                       JobMember::job, canvas);
}

}  // namespace tandrel::delivery
