#include "generation/animation_video.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include "common/ascii_text.hpp"
#include "common/child_process.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/local_delivery.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/result_downloads.hpp"
#include "delivery/task_lifecycle.hpp"
#include "generation/animation_options.hpp"
#include "generation/animation_processing.hpp"
#include "generation/video_commands.hpp"
#include "local/animation_frames.hpp"
#include "local/video_frames.hpp"
#include "output/notice.hpp"
#include "output/public_output.hpp"
#include "platform/atomic_file.hpp"

namespace tandrel::generation {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using args::image::SequenceAnimationArgs;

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
  TRY_ASSIGN(ProcessedAnimation done, process_animation(c.client, c.delivery, plan, processing_timing(o),
                                                        resume_options(o), c.staging / "processed"));
  if (!o.json) return text_output(head + "Saved to: " + done.path.string() + "\n");
  document["path"] = done.path.string();
  document["postProcess"] = std::move(done.post_process);
  if (done.canvas) document["canvas"] = std::move(*done.canvas);
  return json_output(std::move(document));
}

std::string video_prompt(const SequenceAnimationArgs& o, std::string_view prompt) {
  std::string text = std::string(prompt) +
                     "\n\nlocked camera, fixed framing, fixed scale, no zoom, no pan, no reframing, same character "
                     "identity, same outfit and hairstyle, same feet baseline, no shadow, no scenery, no text, no "
                     "extra character, no camera motion";
  if (ascii_iequals(o.fixed_crop, "auto") || o.remove_background) text += ", solid #FF00FF background for matting only";
  return text + ".";
}

}  // namespace

Result<CommandOutput> run_local_animation(const SequenceAnimationArgs& o,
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
  TRY(check_animation_output_name(output));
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
  video.clip = o.clip;
  video.task_output.poll_interval = o.poll_interval;
  video.task_output.timeout = o.timeout;
  video.idempotency_key = o.idempotency_key;
  const TypedMediaReferences no_media = [](std::string_view) {
    return Result<std::vector<delivery::ReferenceInput>>(std::vector<delivery::ReferenceInput>{});
  };
  TRY_ASSIGN(VideoGenerationOutcome outcome, run_video_generation(video, references, no_media));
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

}  // namespace tandrel::generation
