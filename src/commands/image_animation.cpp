#include "commands/image_animation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "commands/animation_processing.hpp"
#include "common/ascii_text.hpp"
#include "common/child_process.hpp"
#include "common/file_group_path.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/file_group.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/local_delivery.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/result_downloads.hpp"
#include "delivery/task_lifecycle.hpp"
#include "generation/image_commands.hpp"
#include "generation/video_commands.hpp"
#include "local/animation_frames.hpp"
#include "local/local_image.hpp"
#include "local/video_frames.hpp"
#include "output/notice.hpp"
#include "output/public_output.hpp"
#include "platform/atomic_file.hpp"
#include "platform/project_context.hpp"

namespace tandrel::commands {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using args::image::SequenceAnimationArgs;

constexpr std::string_view kWorkflow = "image_animation_quick_app";

ProcessingTiming timing_of(const SequenceAnimationArgs& o) {
  return ProcessingTiming{o.poll_interval.to_millis(), o.timeout.to_millis()};
}

ResumeOptions resume_of(const SequenceAnimationArgs& o) { return ResumeOptions{o.canvas, o.session}; }

// ---------------------------------------------------------------------------------------------
// Frames of a generated video

// What the frame half gets of the local route.
struct AnimationFinishContext {
  const std::optional<delivery::LocalDeliveryContext>& delivery;
  std::string video_url;
  fs::path staging;
  const SequenceAnimationArgs& options;
  const platform::ApiClient& client;
  const json& task;
  std::string task_id;
  const json& quote;

  fs::path source_video() const { return staging / "source.mp4"; }
  fs::path raw_frames_dir() const { return staging / "raw-frames"; }
  fs::path stage_dir() const { return staging / "frames"; }
};

Result<std::vector<std::string>> staged_frames(const fs::path& dir, const std::string& format) {
  std::vector<std::string> frames;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return os_error(ec.value()).context("read extracted frames in " + dir.string());
  for (const auto& entry : it) {
    if (entry.path().extension() == "." + format) frames.push_back(entry.path().string());
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

std::string crop_text(const local::StageCrop& c) {
  return std::to_string(c.left) + "," + std::to_string(c.top) + "," + std::to_string(c.right) + "," +
         std::to_string(c.bottom);
}

Result<CommandOutput> finish_sequence_animation(const AnimationFinishContext& c) {
  const SequenceAnimationArgs& o = c.options;
  TRY(delivery::download_output(c.video_url, c.source_video(), false, "video", "mp4"));

  args::video::VideoExtractFramesArgs extraction;
  extraction.input = c.source_video();
  extraction.output = c.raw_frames_dir();
  extraction.fps = o.fps;
  extraction.format = "png";
  extraction.canvas.no_attach = true;
  TRY(local::extract_video_frames(extraction, local::LocalDeliveryArgs{true, nullptr}));

  TRY_ASSIGN(local::RawFrames raw, local::list_raw_frames(c.raw_frames_dir().string()));
  TRY_ASSIGN(local::StageCrop crop, local::choose_stage_crop(raw, o.fixed_crop));
  const std::string format = ascii_lower(o.format);
  TRY(local::write_stage_frames(raw, crop, std::array<std::uint32_t, 2>{o.width, o.height}, format, c.stage_dir(),
                                o.overwrite));
  const fs::path output = *o.output;
  json document = {{"quote", public_quote_view(c.quote)},
                   {"stageCrop", local::stage_crop_json(crop)},
                   {"task", c.task},
                   {"taskId", c.task_id}};
  const std::string head =
      "Video sequence animation succeeded. Task: " + c.task_id + "\nStage crop: " + crop_text(crop) + "\n";

  if (!o.remove_background) {
    TRY(local::install_staged_directory(c.stage_dir(), output, o.overwrite));
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec)) ++count;
    if (ec) return os_error(ec.value()).context("read animation output directory " + output.string());
    TRY_ASSIGN(std::optional<json> canvas, deliver_animation_directory(c.delivery, output, format, o.fps));
    if (!o.json) return text_output(head + "Saved " + std::to_string(count) + " frames to: " + output.string() + "\n");
    document["frameCount"] = count;
    document["path"] = output.string();
    if (canvas) document["canvas"] = std::move(*canvas);
    return json_output(std::move(document));
  }

  TRY_ASSIGN(std::vector<std::string> frames, staged_frames(c.stage_dir(), format));
  ProcessingPlan plan;
  plan.route = ProcessingRoute::video;
  for (std::string& frame : frames) plan.frames.push_back(FrameSource{std::nullopt, std::move(frame)});
  plan.format = format;
  plan.output = output;
  plan.overwrite = o.overwrite;
  plan.fps = o.fps;
  plan.source_task_id = c.task_id;
  plan.staging = c.staging;
  TRY_ASSIGN(ProcessedAnimation done,
             process_animation(c.client, c.delivery, plan, timing_of(o), resume_of(o), c.staging / "processed"));
  if (!o.json) return text_output(head + "Saved to: " + done.path.string() + "\n");
  document["path"] = done.path.string();
  document["postProcess"] = std::move(done.post_process);
  if (done.canvas) document["canvas"] = std::move(*done.canvas);
  return json_output(std::move(document));
}

// ---------------------------------------------------------------------------------------------
// The local route

std::string video_prompt(const SequenceAnimationArgs& o, std::string_view prompt) {
  std::string text = std::string(prompt) +
                     "\n\nlocked camera, fixed framing, fixed scale, no zoom, no pan, no reframing, same character "
                     "identity, same outfit and hairstyle, same feet baseline, no shadow, no scenery, no text, no "
                     "extra character, no camera motion";
  if (ascii_iequals(o.fixed_crop, "auto") || o.remove_background) text += ", solid #FF00FF background for matting only";
  return text + ".";
}

// The output as it is renamed into place: "frames/" names the directory frames, not a place
// inside it.
std::optional<fs::path> without_trailing_separators(const std::optional<fs::path>& output) {
  if (!output) return output;
  std::string text = output->string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Refused before anything is paid for: the frames are moved into place under the output's own
// name, and its path is recorded as text in receipts and results.
Status check_output_name(const fs::path& output) {
  const std::string name = output.filename().string();
  if (name.empty() || name == "." || name == "..") return Error("output must name a directory: " + output.string());
  return local::require_utf8_path(output.string(), "--output");
}

Result<CommandOutput> run_local_route(const SequenceAnimationArgs& o,
                                      const std::vector<delivery::ReferenceInput>& references) {
  // 1-7: nothing is sent before these pass.
  if (o.wait || o.download) return Error("--wait and --download are implicit with --local; omit them");
  if (o.first_frame_file || o.first_frame_resource || o.last_frame_file || o.last_frame_resource) {
    return Error("--local cannot be combined with --first-frame-* or --last-frame-*");
  }
  if (!o.model || trim_ascii_space(*o.model).empty()) return Error("--model is required with --local");
  if (!o.output) return Error("--output is required with --local");
  const std::string prompt(trim_unicode_space(o.prompt));
  if (prompt.empty()) return Error("--prompt is required");
  const fs::path output = *o.output;
  if (path_exists(output)) {
    if (!fs::is_directory(output)) return Error("animation output must be a directory: " + output.string());
    if (!o.overwrite) return Error("output directory already exists: " + output.string() + " (use --overwrite)");
  }
  TRY(check_output_name(output));
  TRY(delivery::check_idempotency_key(o.idempotency_key));
  const auto ffmpeg = find_on_path("ffmpeg");
  if (!ffmpeg || !run_captured(*ffmpeg, {"-version"})) {
    return Error("ffmpeg is required for video frame extraction; install it and ensure it is on PATH");
  }
  if (!o.canvas.no_attach && o.fps - std::trunc(o.fps) != 0) {
    return Error(
        "canvas animation file groups currently require a whole-number --fps; use --no-attach for local-only "
        "fractional FPS");
  }

  // 8-12.
  TRY_ASSIGN(std::optional<delivery::LocalDeliveryContext> delivery,
             delivery::open_file_group_delivery(o.session, o.canvas, {"image"}));
  args::video::VideoGenerateArgs video;
  video.canvas.no_attach = true;  // the clip itself never goes to the canvas
  video.session = o.session;
  video.model = *o.model;
  video.prompt = video_prompt(o, prompt);
  video.reference_files = o.reference_files;
  video.reference_resources = o.reference_resources;
  video.ratio = o.ratio;
  video.resolution = o.resolution;
  video.duration_seconds = o.duration_seconds;
  video.generate_audio = o.generate_audio;
  video.performance_tier = o.performance_tier;
  video.task_output.poll_interval = o.poll_interval;
  video.task_output.timeout = o.timeout;
  video.idempotency_key = o.idempotency_key;
  const generation::TypedMediaReferences no_media = [](std::string_view) {
    return Result<std::vector<delivery::ReferenceInput>>(std::vector<delivery::ReferenceInput>{});
  };
  TRY_ASSIGN(generation::VideoGenerationOutcome outcome, generation::run_video_generation(video, references, no_media));
  const std::string* id = json_string_member(outcome.task, "id");
  if (id == nullptr) return Error("create video task response does not contain task ID");
  const std::string task_id = *id;
  TRY_ASSIGN(json task, delivery::wait_for_generation_task(outcome.client, task_id, o.poll_interval.to_chrono(),
                                                           o.timeout.to_chrono()));
  const std::optional<std::string> url = delivery::first_result_url(task);
  if (!url) return Error("completed video task does not contain a downloadable URL");

  // 13. Staging beside the output, so every later move stays on one file system; private.
  const fs::path staging = output.parent_path() / ("tandrel-cli-animation-stage-" + uuid_v4());
  std::error_code ec;
  if (!staging.parent_path().empty()) fs::create_directories(staging.parent_path(), ec);
  if (ec || ::mkdir(staging.c_str(), 0700) != 0) {
    return last_os_error().context("create animation staging directory " + staging.string());
  }
  const json metadata = {{"quote", public_quote_view(outcome.quote)}, {"task", task}, {"taskId", task_id}};
  if (Status written = platform::write_json_atomic(staging / "task.json", metadata); !written) {
    print_notice("Animation staging preserved at " + staging.string() + "\n");
    return std::move(written).error().context("write animation staging metadata in " + staging.string());
  }

  // 14-15.
  Result<CommandOutput> finished = finish_sequence_animation(
      AnimationFinishContext{delivery, *url, staging, o, outcome.client, task, task_id, outcome.quote});
  if (!finished) {
    print_notice("Animation staging preserved at " + staging.string() + "\n");
    return finished;
  }
  fs::remove_all(staging, ec);
  return finished;
}

// ---------------------------------------------------------------------------------------------
// The server route

bool is_animation_file_group(const json& task) {
  const json* results = json_member(task, "resultResources");
  if (results == nullptr || !results->is_array()) return false;
  for (const json& entry : *results) {
    const json* metadata = json_member(entry, "metadata");
    const json* group = metadata != nullptr ? json_member(*metadata, "fileGroup") : nullptr;
    const json* kind = group != nullptr ? json_member(*group, "kind") : nullptr;
    if (kind != nullptr && *kind == "animation") return true;
  }
  return false;
}

bool positive_count(const json* value, std::uint64_t max) {
  return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= 1 &&
         value->get<std::uint64_t>() <= max;
}

// The checks of a server animation file group before any frame is paid for; its frames' resource
// IDs in frame order.
Result<ProcessingPlan> plan_file_group_processing(const platform::ApiClient& client, const json& task) {
  const json* results = json_member(task, "resultResources");
  if (results == nullptr || !results->is_array()) return Error("animation has no owned results");
  if (results->size() != 1) return Error("animation requires one formal file-group root; source task is preserved");
  std::optional<std::string> root;
  for (const char* name : {"resourceId", "id"}) {
    if (const std::string* value = json_string_member((*results)[0], name); value != nullptr && !root) root = *value;
  }
  if (!root) return Error("animation root has no resource ID");

  TRY_ASSIGN(delivery::FileGroup group, delivery::fetch_file_group(client, *root));
  const json& manifest = group.manifest;
  const json* schema = json_member(manifest, "schemaVersion");
  const json* kind = json_member(manifest, "kind");
  if (schema == nullptr || !schema->is_number_integer() || *schema != 1 || kind == nullptr || *kind != "animation") {
    return Error("source is not a supported animation file group");
  }
  const json* animation = json_member(manifest, "animation");
  const json empty = json::object();
  const json& playback = animation != nullptr && animation->is_object() ? *animation : empty;
  const json* loop = json_member(playback, "loop");
  if (!positive_count(json_member(playback, "fps"), 60) ||
      !positive_count(json_member(playback, "width"), 0xFFFFFFFFu) ||
      !positive_count(json_member(playback, "height"), 0xFFFFFFFFu) || loop == nullptr || !loop->is_boolean()) {
    return Error("animation file group has invalid playback metadata");
  }

  const json* files = json_member(manifest, "files");
  if (files == nullptr || !files->is_array()) return Error("animation group has no members");
  std::map<std::string, const json*> members;
  for (const json& member : *files) {
    const std::string* path = json_string_member(member, "path");
    if (path == nullptr) return Error("animation member has no path");
    TRY(check_file_group_path(*path));
    if (!members.emplace(*path, &member).second) return Error("animation group has duplicate paths");
  }
  const std::string* entry_path = json_string_member(manifest, "entryPath");
  if (entry_path == nullptr) return Error("animation group has no entry path");
  auto entry = members.find(*entry_path);
  const std::string* entry_resource =
      entry != members.end() ? json_string_member(*entry->second, "resourceId") : nullptr;
  if (entry_resource == nullptr || *entry_resource != *root)
    return Error("animation file-group root identity mismatch");

  const json* frames = json_member(playback, "frames");
  if (frames == nullptr || !frames->is_array()) return Error("animation group has no frame timings");
  if (frames->empty() || frames->size() > 4095) return Error("animation requires 1..4095 frames");
  ProcessingPlan plan;
  plan.route = ProcessingRoute::file_group;
  plan.source_animation = playback;
  for (const json& frame : *frames) {
    const json* duration = json_member(frame, "durationMs");
    if (duration == nullptr || !duration->is_number() || !(duration->get<double>() > 0) ||
        !std::isfinite(duration->get<double>())) {
      return Error("animation frame has invalid duration");
    }
    const std::string* path = json_string_member(frame, "path");
    if (path == nullptr) return Error("animation frame has no path");
    auto member = members.find(*path);
    if (member == members.end()) return Error("animation frame is missing from its file group");
    const json* role = json_member(*member->second, "role");
    if (role == nullptr || *role != "frame")
      return Error("animation frame points to a preview or non-frame attachment");
    const std::string* resource_id = json_string_member(*member->second, "resourceId");
    if (resource_id == nullptr) return Error("animation frame has no owned resource ID");
    auto resource = group.resources.find(*resource_id);
    if (resource == group.resources.end()) return Error("animation frame resource is unavailable");
    const json& record = resource->second;
    const std::string* mime = json_string_member(record, "mimeType");
    const json* member_mime = json_member(*member->second, "mimeType");
    const bool still = mime != nullptr && (*mime == "image/png" || *mime == "image/webp" || *mime == "image/jpeg");
    if (json_member(record, "type") == nullptr || record["type"] != "image" ||
        json_member(record, "status") == nullptr || record["status"] != "available" || !still ||
        member_mime == nullptr || *member_mime != *mime) {
      return Error("animation frame " + *resource_id + " is not an available still image");
    }
    plan.frames.push_back(FrameSource{*resource_id, std::nullopt});
  }
  return plan;
}

Result<CommandOutput> run_server_route(const SequenceAnimationArgs& o) {
  // 1-4: nothing is sent before these pass.
  if (o.output && path_exists(*o.output) && (!fs::is_directory(*o.output) || !o.overwrite)) {
    return Error("animation output must be a new directory, or use --overwrite with an existing directory");
  }
  if (o.output) TRY(check_output_name(*o.output));
  TRY(delivery::check_idempotency_key(o.idempotency_key));
  if (!ascii_iequals(o.fixed_crop, "none")) return Error("--fixed-crop is only supported with --local");
  const std::string prompt(trim_unicode_space(o.prompt));
  if (prompt.empty()) return Error("--prompt is required");
  if (o.frame_count % 4 != 1) return Error("--frame-count must be 5, 9, 13, ... or 121");

  // 5-7.
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(o.session));
  const platform::ApiClient& client = context.client;
  std::optional<delivery::LocalDeliveryContext> delivery;
  std::optional<delivery::CanvasTarget> target;
  if (o.remove_background) {
    TRY_ASSIGN(delivery, delivery::open_file_group_delivery(o.session, o.canvas, {"image"}));
  } else if (!o.canvas.no_attach) {
    TRY_ASSIGN(target, delivery::fetch_canvas_target(context, o.canvas.project_id, std::nullopt));
    if (std::find(target->workflow_tasks.begin(), target->workflow_tasks.end(), kWorkflow) ==
        target->workflow_tasks.end()) {
      return Error("API does not support " + std::string(kWorkflow) + " canvas delivery; no workflow task was created");
    }
  }
  const auto poll = o.poll_interval.to_millis();
  const auto timeout = o.timeout.to_millis();
  TRY_ASSIGN(std::string first,
             generation::resolve_frame_reference(client, o.first_frame_file, o.first_frame_resource, poll, timeout));
  TRY_ASSIGN(std::string last,
             generation::resolve_frame_reference(client, o.last_frame_file, o.last_frame_resource, poll, timeout));

  // 8-11. The one workflow request.
  const std::string key = o.idempotency_key ? *o.idempotency_key : delivery::new_idempotency_key();
  json body = {{"idempotencyKey", key},
               {"parameters",
                {{"first_image_url", first},
                 {"frame_count", o.frame_count},
                 {"height", o.height},
                 {"last_image_url", last},
                 {"prompt", prompt},
                 {"width", o.width}}}};
  delivery::announce_idempotency_key(key);
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation, delivery::persist_keyed_operation(target, key));
  delivery::add_canvas_delivery_member(body, operation);
  const delivery::PaidRequest paid{.path = "/api/v1/comfyui/workflows/" + std::string(kWorkflow) + "/tasks",
                                   .label = "create sequence animation",
                                   .key = key,
                                   .announce_key = false,
                                   .operation = operation};
  // With a canvas operation the refusal names the operation that recovers the task.
  const delivery::TaskWords words{.notice = {"Animation task: ", "; resume using this task ID"},
                                  .missing = delivery::MissingId::after_receipt,
                                  .missing_message = "sequence animation response does not contain task ID"};
  TRY_ASSIGN(json created, delivery::create_paid_task(client, paid, body, words));
  const std::string task_id = created["id"].get<std::string>();

  // 12-16.
  const bool save = o.output || o.download || o.remove_background;
  json task = created;
  if (save || o.wait) {
    TRY_ASSIGN(task,
               delivery::wait_for_generation_task(client, task_id, o.poll_interval.to_chrono(), o.timeout.to_chrono()));
  }
  if (o.remove_background) {
    const bool group = is_animation_file_group(task);
    ProcessingPlan plan;
    if (group || delivery) {
      TRY_ASSIGN(plan, plan_file_group_processing(client, task));
    } else {
      const auto downloads = delivery::list_result_downloads(task);
      if (downloads.empty()) return Error("completed sequence animation task does not contain downloadable frames");
      plan.route = ProcessingRoute::frames;
      for (std::size_t i = 0; i < downloads.size(); ++i) {
        if (!downloads[i].second) {
          return Error("animation frame " + std::to_string(i + 1) +
                       " does not include an owned resource ID; cannot remove its background without re-uploading");
        }
        plan.frames.push_back(FrameSource{*downloads[i].second, std::nullopt});
      }
    }
    plan.format = ascii_lower(o.format);
    if (o.output) {
      plan.output = *o.output;
    } else {
      plan.output = plan.route == ProcessingRoute::file_group ? fs::path("output") / ("animation-" + uuid_v4())
                                                              : delivery::default_animation_directory();
    }
    plan.overwrite = o.overwrite;
    plan.source_task_id = created["id"];
    TRY_ASSIGN(ProcessedAnimation done, process_animation(client, delivery, plan, timing_of(o), resume_of(o)));
    if (plan.route == ProcessingRoute::file_group) {
      if (!o.json) {
        return text_output("Sequence animation processed. Task: " + created["id"].dump() +
                           "\nSaved to: " + done.path.string() + "\n");
      }
      json document = {{"path", done.path.string()},
                       {"postProcess", std::move(done.post_process)},
                       {"processingReceipt", done.receipt.string()},
                       {"task", std::move(task)},
                       {"taskId", task_id}};
      if (done.canvas) document["canvas"] = std::move(*done.canvas);
      return json_output(std::move(document));
    }
    if (!o.json) {
      return text_output("Sequence animation succeeded. Task: " + task_id + "\nSaved to: " + done.path.string() + "\n");
    }
    return json_output(json{{"path", done.path.string()},
                            {"postProcess", std::move(done.post_process)},
                            {"task", std::move(task)},
                            {"taskId", task_id}});
  }

  std::optional<fs::path> saved;
  if (save && operation) {
    TRY_ASSIGN(saved, delivery::deliver_task_results(
                          client, task,
                          delivery::DownloadTarget{o.output, o.overwrite, delivery::DirectoryMode::no, "animation"}));
  } else if (save) {
    std::vector<std::string> urls;
    for (const auto& [url, resource] : delivery::list_result_downloads(task)) urls.push_back(url);
    TRY_ASSIGN(saved, delivery::download_animation_frames(urls, o.output, o.overwrite));
  }
  TRY_ASSIGN(std::optional<json> canvas,
             delivery::report_canvas_delivery(client, operation, delivery::WaitRule{save || o.wait, poll, timeout}));
  if (o.json) {
    json document = {{"path", saved ? json(saved->string()) : json(nullptr)},
                     {"postProcess", json::array()},
                     {"task", std::move(task)},
                     {"taskId", task_id}};
    if (canvas) document["canvas"] = std::move(*canvas);
    return json_output(std::move(document));
  }
  if (!saved) return text_output("Sequence animation task created: " + task_id + "\n");
  return text_output("Sequence animation succeeded. Task: " + task_id + "\nSaved to: " + saved->string() + "\n");
}

}  // namespace

Result<CommandOutput> run_image_animation(const SequenceAnimationArgs& options,
                                          const std::vector<delivery::ReferenceInput>& references) {
  SequenceAnimationArgs o = options;
  o.output = without_trailing_separators(o.output);
  return o.local ? run_local_route(o, references) : run_server_route(o);
}

}  // namespace tandrel::commands
