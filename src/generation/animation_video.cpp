/*
 * Makes a directory of animation frames on this machine from a generated video.
 * run_local_animation checks the options and then takes one of two routes. Without background
 * removal it waits for the video, stages the frames and installs them as the output. With it, a
 * receipt is written before the video task is asked for, the task id is saved in it before the
 * wait, and process_after_video does the rest, which is also where a resume enters. Both routes
 * work in a private staging directory beside the output and share stage_video_frames for download,
 * extraction, crop and fit.
 */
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
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/local_delivery.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/result_downloads.hpp"
#include "delivery/task_lifecycle.hpp"
#include "generation/animation_options.hpp"
#include "generation/animation_processing.hpp"
#include "generation/animation_resume.hpp"
#include "generation/video_commands.hpp"
#include "local/animation_frames.hpp"
#include "local/video_frames.hpp"
#include "output/notice.hpp"
#include "platform/atomic_file.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using args::image::SequenceAnimationArgs;

// What the frame half gets of the local route.
struct AnimationFinishContext {
  // The reference members borrow from run_local_animation, so this struct must not outlive that
  // call; the strings and the staging path are its own copies.
  const std::optional<delivery::LocalDeliveryContext>& delivery;
  std::string video_url;
  fs::path staging;
  const SequenceAnimationArgs& options;
  const platform::ApiClient& client;
  const json& task;
  std::string task_id;
  const json& quote;  // its public view

  fs::path source_video() const { return staging / "source.mp4"; }
  fs::path raw_frames_dir() const { return staging / "raw-frames"; }
  // Has to name the directory stage_video_frames writes, because finish_sequence_animation
  // installs the output from here.
  fs::path stage_dir() const { return staging / "frames"; }
};

// Finds the frames by extension, compared exactly: for "png" the file "a.png" counts and "a.PNG"
// does not, so `format` must be lower case. A directory that can't be opened is an error, while an
// open one without matches gives an empty list.
Result<std::vector<std::string>> staged_frames(const fs::path& dir, const std::string& format) {
  std::vector<std::string> frames;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return os_error(ec.value()).context("read extracted frames in " + dir.string());
  for (const auto& entry : it) {
    if (entry.path().extension() == "." + format) frames.push_back(entry.path().string());
  }
  // Directory iteration has no defined order, and this list becomes the frame order of the plan.
  // The sort is by text, where "10" comes before "2", so it relies on frame numbers padded to one
  // width.
  std::sort(frames.begin(), frames.end());
  return frames;
}

// Joins the edges as left,top,right,bottom: a crop from 10,0 to 500,720 reads "10,0,500,720".
std::string crop_text(const local::StageCrop& c) {
  return std::to_string(c.left) + "," + std::to_string(c.top) + "," + std::to_string(c.right) + "," +
         std::to_string(c.bottom);
}

// What turns a video into staged frames.
struct FrameSettings {
  float fps = 12;
  std::string format;  // lower case
  std::string fixed_crop;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool overwrite = false;
};

// The video at `url` downloaded into `staging`, its frames extracted, cropped alike, fitted and
// written into its "frames" directory.
Result<local::StageCrop> stage_video_frames(const std::string& url, const fs::path& staging, const FrameSettings& s) {
  // Each step reads what the one before left on disk: source.mp4, then raw-frames, then frames.
  // The first failure returns at once and leaves the earlier files in `staging`, where the caller
  // decides whether they stay.
  TRY(delivery::download_output(url, staging / "source.mp4", false, "video", "mp4"));
  args::video::VideoExtractFramesArgs extraction;
  extraction.input = staging / "source.mp4";
  extraction.output = staging / "raw-frames";
  extraction.fps = s.fps;
  // PNG whatever the final format is: it is lossless, so cropping and fitting start from undamaged
  // pixels and write_stage_frames does the one encoding into `s.format`.
  extraction.format = "png";
  // Raw frames are an intermediate product and must not reach the canvas.
  extraction.canvas.no_attach = true;
  TRY(local::extract_video_frames(extraction, local::LocalDeliveryArgs{true, nullptr}));

  TRY_ASSIGN(local::RawFrames raw, local::list_raw_frames((staging / "raw-frames").string()));
  // One crop for the whole set. Cropping frame by frame would shift or rescale the figure between
  // frames and make the animation jump.
  TRY_ASSIGN(local::StageCrop crop, local::choose_stage_crop(raw, s.fixed_crop));
  TRY(local::write_stage_frames(raw, crop, std::array<std::uint32_t, 2>{s.width, s.height}, s.format,
                                staging / "frames", s.overwrite));
  return crop;
}

std::string video_head(const std::string& task_id, const local::StageCrop& crop) {
  return "Video sequence animation succeeded. Task: " + task_id + "\nStage crop: " + crop_text(crop) + "\n";
}

// Last half of the route without background removal: stage, install, count, deliver, report. On
// failure it just returns the error; its caller keeps the staging directory and announces it.
Result<CommandOutput> finish_sequence_animation(const AnimationFinishContext& c) {
  const SequenceAnimationArgs& o = c.options;
  const std::string format = ascii_lower(o.format);
  TRY_ASSIGN(local::StageCrop crop,
             stage_video_frames(c.video_url, c.staging,
                                FrameSettings{o.fps, format, o.fixed_crop, o.width, o.height, o.overwrite}));
  const fs::path output = *o.output;
  // From here on the output directory is the one to read, so the count and the delivery below both
  // come after the install.
  TRY(local::install_staged_directory(c.stage_dir(), output, o.overwrite));
  std::size_t count = 0;
  std::error_code ec;
  // Stepping with increment(ec) reports a read failure through `ec` instead of throwing. The loop
  // then stops early, and the check after it keeps a short count from being printed as the result.
  for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (ec) return os_error(ec.value()).context("read animation output directory " + output.string());
  TRY_ASSIGN(std::optional<json> canvas, deliver_animation_directory(c.delivery, output, format, o.fps));
  if (!o.json) {
    return text_output(video_head(c.task_id, crop) + "Saved " + std::to_string(count) +
                       " frames to: " + output.string() + "\n");
  }
  json document = {{"frameCount", count}, {"path", output.string()},
                   {"quote", c.quote},    {"stageCrop", local::stage_crop_json(crop)},
                   {"task", c.task},      {"taskId", c.task_id}};
  // The key is there just when something was delivered, so a reader of the JSON must allow for its
  // absence.
  if (canvas) document["canvas"] = std::move(*canvas);
  return json_output(std::move(document));
}

// What the video generation takes, as the receipt keeps it: a resume runs it again from these.
json video_generation_inputs(const args::video::VideoGenerateArgs& video,
                             const std::vector<delivery::ReferenceInput>& references) {
  // An unset option is written as null rather than left out, so the recorded clip has the same
  // keys whatever the user gave.
  const auto optional = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  json refs = json::array();
  for (const delivery::ReferenceInput& r : references) {
    if (r.kind == delivery::ReferenceKind::File) {
      // A resume may be started from another working directory: "cat.png" given in /work is kept
      // as /work/cat.png and still found later.
      refs.push_back({{"file", fs::absolute(r.value).string()}});
    } else {
      refs.push_back({{"resource", r.value}});
    }
  }
  return json{{"clip",
               {{"durationSeconds", optional(video.clip.duration_seconds)},
                {"generateAudio", video.clip.generate_audio},
                {"performanceTier", optional(video.clip.performance_tier)},
                {"ratio", optional(video.clip.ratio)},
                {"resolution", optional(video.clip.resolution)}}},
              {"model", video.model},
              {"prompt", video.prompt},
              {"references", std::move(refs)}};
}

// Splits milliseconds into whole seconds and nanoseconds: 2500 ms gives 2 and 500 * 1000000 =
// 500000000. The second part is at most 999000000, which fits 32 bits. The count must not be
// negative, since it is cast to unsigned first.
args::Duration duration_of(std::chrono::milliseconds ms) {
  const auto count = static_cast<std::uint64_t>(ms.count());
  return args::Duration{count / 1000, static_cast<std::uint32_t>(count % 1000 * 1000000)};
}

// The video generation as the stopped run asked for it, with the resume's session and timing.
// Its model and prompt are there in every receipt that was let through.
args::video::VideoGenerateArgs recorded_video_generation(const StoredVideoInputs& inputs, const std::string& key,
                                                         const ResumeOptions& resume, const ProcessingTiming& timing,
                                                         std::vector<delivery::ReferenceInput>& references) {
  args::video::VideoGenerateArgs video;
  video.canvas.no_attach = true;  // the clip itself never goes to the canvas
  video.session = resume.session;
  video.model = *inputs.model;
  video.prompt = *inputs.prompt;
  const StoredClip clip = inputs.clip.value_or(StoredClip{});
  // The recorded number comes as a sign and a magnitude. A negative or missing one leaves the
  // duration unset, the same as when the user named none.
  if (clip.duration_seconds && !clip.duration_seconds->negative) {
    video.clip.duration_seconds = static_cast<std::uint32_t>(clip.duration_seconds->magnitude);
  }
  video.clip.performance_tier = clip.performance_tier;
  video.clip.ratio = clip.ratio;
  video.clip.resolution = clip.resolution;
  video.clip.generate_audio = clip.generate_audio.value_or(false);
  video.task_output.poll_interval = duration_of(timing.poll_interval);
  video.task_output.timeout = duration_of(timing.timeout);
  video.idempotency_key = key;
  // Keeps the recorded order. An entry with both a file and a resource counts as a file, and one
  // with neither is passed over.
  for (const StoredReference& r : inputs.references.value_or(std::vector<StoredReference>{})) {
    if (r.file) {
      references.push_back({delivery::ReferenceKind::File, *r.file});
    } else if (r.resource) {
      references.push_back({delivery::ReferenceKind::Resource, *r.resource});
    }
  }
  return video;
}

// Answers whatever kind it is asked for with an empty, successful list, so the generation goes on
// with just the references handed to it.
const TypedMediaReferences kNoMedia = [](std::string_view) {
  return Result<std::vector<delivery::ReferenceInput>>(std::vector<delivery::ReferenceInput>{});
};

// The clip's task is recorded in the receipt before anything waits for it, so the generation
// only creates it.
const delivery::ObserveOptions kCreateOnly = delivery::wait_only({}, {}, false, "create video");

// The created video task into the receipt, before anything waits for it.
Status record_video_task(const fs::path& directory, json& receipt, const VideoGenerationOutcome& outcome) {
  // A reference into the caller's receipt, so the changes show there as well as in the saved file;
  // process_after_video reads them back from it.
  json& video = receipt["video"];
  // This id is what process_after_video tests. With it a resume goes straight to the wait; without
  // it the task is asked for again under the recorded key.
  video["taskId"] = outcome.run.task->id;
  video["quote"] = outcome.run.quote;
  video["status"] = "accepted";
  return save_processing_receipt(directory, receipt);
}

// What an earlier try left of the video's files in the staging directory goes before they are
// made again; the processing directory stays.
void clear_video_files(const fs::path& staging, const fs::path& keep) {
  std::error_code ec;
  // Collected first and removed afterwards, because whether a directory iterator still sees
  // entries deleted during its walk is unspecified.
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    // Compares the last path component alone, so `keep` may be relative while the iterated paths
    // are absolute.
    if (it->path().filename() != keep.filename()) gone.push_back(it->path());
  }
  // Best effort: an entry that can't be removed stays, and no error goes back to the caller.
  for (const fs::path& p : gone) fs::remove_all(p, ec);
}

// Adds the fixed camera and figure wording after a blank line, then the background clause where it
// applies, then the full stop, so the text ends in one sentence either way.
std::string video_prompt(const SequenceAnimationArgs& o, std::string_view prompt) {
  std::string text = std::string(prompt) +
                     "\n\nlocked camera, fixed framing, fixed scale, no zoom, no pan, no reframing, same character "
                     "identity, same outfit and hairstyle, same feet baseline, no shadow, no scenery, no text, no "
                     "extra character, no camera motion";
  // An automatic crop or a background removal asks for one flat colour behind the figure. "AUTO"
  // counts as "auto"; explicit crop values without background removal leave the clause out.
  if (ascii_iequals(o.fixed_crop, "auto") || o.remove_background) text += ", solid #FF00FF background for matting only";
  return text + ".";
}

// The background removal of the local route: the receipt (in "processed" of a staging directory
// beside the output) written once the video generation's checks and uploads have passed, before
// its task is asked for; then the same road as the resume.
Result<CommandOutput> run_local_background_removal(const SequenceAnimationArgs& o,
                                                   const std::optional<delivery::LocalDeliveryContext>& delivery,
                                                   args::video::VideoGenerateArgs video,
                                                   const std::vector<delivery::ReferenceInput>& references) {
  const fs::path output = *o.output;
  // Without a key from the user a new one is made here, since the receipt must hold one: a resume
  // uses it to find the task again.
  const std::string key = o.idempotency_key ? *o.idempotency_key : delivery::new_idempotency_key();
  video.idempotency_key = key;
  // Beside the output, so every later move stays on one file system; private.
  const fs::path staging = output.parent_path() / ("tandrel-cli-animation-stage-" + uuid_v4());
  const fs::path dir = staging / "processed";
  // Doubles as a marker: it stays empty until the receipt directory exists, and the failure branch
  // below uses it to tell a run that left nothing behind from one that can be resumed.
  std::optional<ReceiptDirectory> made;
  json receipt;
  // Run by run_video_generation between its checks and the request for the task. An error returned
  // here stops the run before that request.
  const auto write_receipt = [&]() -> Status {
    std::error_code ec;
    if (!staging.parent_path().empty()) fs::create_directories(staging.parent_path(), ec);
    // mkdir sets the private mode at creation, leaving no moment when others could read the
    // directory, and it fails on an existing name instead of taking over someone else's files.
    if (ec || ::mkdir(staging.c_str(), 0700) != 0) {
      return last_os_error().context("create animation staging directory " + staging.string());
    }
    TRY_ASSIGN(const platform::ApiContext context, platform::open_api_context(o.session));
    receipt =
        new_video_receipt(context.client.base_url,
                          VideoReceiptInputs{video_generation_inputs(video, references), key, ascii_lower(o.format),
                                             o.fps, o.fixed_crop, o.width, o.height, output, o.overwrite, staging});
    // Comes last, so a failure in the steps before it leaves `made` empty and the staging
    // directory is removed again.
    TRY_ASSIGN(made, create_receipt_directory(dir, receipt, resume_options(o)));
    return ok_status();
  };
  Result<VideoGenerationOutcome> outcome =
      run_video_generation(video, references, kNoMedia, kCreateOnly, write_receipt);
  if (!outcome) {
    std::error_code ec;
    if (!made) {
      // Refused before anything was paid for: nothing of this run stays.
      fs::remove_all(staging, ec);
    } else {
      // Once the receipt is written the task may have been created already, so the directory stays
      // for a resume.
      print_notice("Animation staging preserved at " + staging.string() + "\n");
    }
    return std::move(outcome).error();
  }
  bool refused = false;
  Result<VideoProcessing> processed = [&]() -> Result<VideoProcessing> {
    // Must come before the wait: if the process dies while waiting, the saved id is what leads
    // back to the task.
    if (Status recorded = record_video_task(dir, receipt, *outcome); !recorded) {
      // process_after_video is not reached on this path, so its notice has to be given here.
      announce_preserved_processing(dir);
      return std::move(recorded).error();
    }
    return process_after_video(outcome->client, delivery, dir, std::move(receipt), processing_timing(o),
                               resume_options(o), refused);
  }();
  if (!processed) {
    std::error_code ec;
    // Refused means the task ended without a usable video. A resume could not go on from that, so
    // the receipt goes along with the rest of the staging directory. After other errors both are
    // kept.
    if (refused) {
      fs::remove_all(staging, ec);
    } else {
      print_notice("Animation staging preserved at " + staging.string() + "\n");
    }
    return std::move(processed).error();
  }
  VideoProcessing& p = *processed;
  if (!o.json) return text_output(video_head(p.task_id, p.crop) + "Saved to: " + p.done.path.string() + "\n");
  json document = {{"path", p.done.path.string()}, {"postProcess", std::move(p.done.post_process)},
                   {"quote", std::move(p.quote)},  {"stageCrop", local::stage_crop_json(p.crop)},
                   {"task", std::move(p.task)},    {"taskId", p.task_id}};
  if (p.done.canvas) document["canvas"] = std::move(*p.done.canvas);
  return json_output(std::move(document));
}

}  // namespace

// Works in two phases. First it gets a finished task and the URL of its video, asking for the task
// when the receipt has no id yet. Then it makes the video's files and frames anew and hands them
// to process_planned_animation. The receipt must be one that awaits its video, because its members
// are dereferenced without a test. `refused` comes back true when the task ended without a usable
// video, and the caller decides what that means for the files.
Result<VideoProcessing> process_after_video(const platform::ApiClient& client,
                                            const std::optional<delivery::LocalDeliveryContext>& delivery,
                                            const fs::path& directory, json receipt, const ProcessingTiming& timing,
                                            const ResumeOptions& resume, bool& refused) {
  refused = false;
  // Every member read here is there, of its type, in a receipt made before the video.
  const StoredReceipt stored = read_stored_receipt(receipt);
  // A copy, because it is read again once a task has been recorded; the other members of `stored`
  // don't change on the way.
  StoredVideo video = *stored.video;
  const fs::path staging = *stored.staging;
  // The video's files are made again inside the staging directory, and what an earlier try left
  // there goes first: only ever the one this receipt lies in.
  std::error_code ec;
  // For staging /a/s the directory /a/s/processed passes, while the same receipt copied to
  // /b/processed is turned away before anything in /a/s is deleted. fs::equivalent compares the
  // directories themselves, so a relative path or a symlink to the same place passes too. With
  // `ec` a missing staging directory gives false instead of an exception.
  if (directory.filename() != "processed" ||
      !fs::equivalent(directory.parent_path().empty() ? fs::path(".") : directory.parent_path(), staging, ec)) {
    return Error("processing receipt " + (directory / kProcessingReceiptName).string() +
                 " does not lie in its staging directory " + staging.string());
  }
  std::string task_id;
  json task;
  std::string url;
  // Gathers the failures up to the URL in one place, so the notice about kept files is decided
  // once below.
  Status finished = [&]() -> Status {
    if (!video.task_id) {
      // Asked again from its inputs under the key it was first sent with, the video generation
      // finds the task it made then; its quote costs nothing.
      std::vector<delivery::ReferenceInput> references;
      // Fills `references` as well as returning the options, so it has to run before the
      // generation is called with both.
      const args::video::VideoGenerateArgs generation =
          recorded_video_generation(*video.inputs, *video.idempotency_key, resume, timing, references);
      TRY_ASSIGN(VideoGenerationOutcome outcome, run_video_generation(generation, references, kNoMedia, kCreateOnly));
      TRY(record_video_task(directory, receipt, outcome));
      // Reads the id and quote back from the receipt just updated, so the code below is the same
      // for a fresh task and one recorded by an earlier run.
      video = *read_stored_receipt(receipt).video;
    }
    task_id = *video.task_id;
    Result<json> waited = delivery::wait_for_generation_task(client, task_id, timing.poll_interval, timing.timeout);
    if (!waited) {
      // A task that ended without a video has nothing a resume could take on.
      refused = waited.error().kind() == ErrorKind::task_failed;
      return std::move(waited).error();
    }
    task = std::move(*waited);
    const std::optional<std::string> found = delivery::first_result_url(task);
    if (!found) {
      // The task is complete, so waiting again would bring nothing more; it is treated like a
      // failed one.
      refused = true;
      return Error("completed video task does not contain a downloadable URL");
    }
    url = *found;
    return ok_status();
  }();
  if (!finished) {
    // Silent on a refusal, because the callers differ there: the first run deletes the staging
    // directory and a resume announces it.
    if (!refused) announce_preserved_processing(directory);
    return std::move(finished).error();
  }
  // A receipt without a quote gives JSON null, so the key is still written to task.json and the
  // result.
  const json quote = video.quote.value_or(json());
  const json metadata = {{"quote", quote}, {"task", task}, {"taskId", task_id}};
  // Made again from the video when an earlier try stopped on the way.
  clear_video_files(staging, directory);
  // Written after the clearing, which would otherwise delete it: task.json lies in the staging
  // directory beside the video.
  if (Status kept = platform::write_json_atomic(staging / "task.json", metadata); !kept) {
    return std::move(kept).error().context("write animation staging metadata in " + staging.string());
  }
  const std::string format = *stored.format;
  const FrameSettings settings{static_cast<float>(*stored.fps),
                               format,
                               *stored.fixed_crop,
                               static_cast<std::uint32_t>(stored.width->magnitude),
                               static_cast<std::uint32_t>(stored.height->magnitude),
                               stored.overwrite.value_or(false)};
  TRY_ASSIGN(local::StageCrop crop, stage_video_frames(url, staging, settings));
  // Lists the fitted frames, not the raw ones, with the lower-case format their extension was
  // written in.
  TRY_ASSIGN(std::vector<std::string> frames, staged_frames(staging / "frames", format));
  ProcessingPlan plan;
  plan.route = ProcessingRoute::video;
  // The frames exist just as local files at this point, so the first member stays empty and the
  // path is given. The sorted order carries over into the plan.
  for (std::string& frame : frames) plan.frames.push_back(FrameSource{std::nullopt, std::move(frame)});
  plan.format = format;
  plan.output = *stored.output;
  plan.overwrite = settings.overwrite;
  plan.fps = settings.fps;
  plan.source_task_id = task_id;
  plan.staging = staging;
  // Takes the receipt over by move; it must not be read after this call.
  TRY_ASSIGN(ProcessedAnimation done,
             process_planned_animation(client, delivery, directory, std::move(receipt), plan, timing));
  return VideoProcessing{std::move(done), std::move(task), task_id, quote, crop};
}

// Runs from cheap local checks to paid work: options, output, key and ffmpeg first, then delivery,
// then the video. With background removal it hands over to the receipt route; otherwise it stages
// and installs the frames itself.
Result<CommandOutput> run_local_animation(const SequenceAnimationArgs& o,
                                          const std::vector<delivery::ReferenceInput>& references) {
  // 1-7: nothing is sent before these pass.
  if (o.wait || o.download) return Error("--wait and --download are implicit with --local; omit them");
  if (o.first_frame_file || o.first_frame_resource || o.last_frame_file || o.last_frame_resource) {
    return Error("--local cannot be combined with --first-frame-* or --last-frame-*");
  }
  if (!o.model || trim_ascii_space(*o.model).empty()) return Error("--model is required with --local");
  if (!o.output) return Error("--output is required with --local");
  // Trimmed before the test, so a prompt made of blanks is refused as missing; the trimmed text is
  // also what video_prompt builds on.
  const std::string prompt(trim_unicode_space(o.prompt));
  if (prompt.empty()) return Error("--prompt is required");
  const fs::path output = *o.output;
  // The same command run again with the key it printed goes on from what the earlier run left;
  // its finished output is its own.
  std::optional<fs::path> earlier;
  // Searched beside the output, where the staging directories lie, and for the output itself.
  // Without a given key there is nothing to match a receipt by.
  if (o.remove_background && o.idempotency_key) {
    earlier = find_receipt_with_key(output.parent_path(), output, *o.idempotency_key);
  }
  // An existing output "walk" needs no --overwrite when the matching receipt lies directly in
  // "walk". A receipt in a staging directory beside it does not excuse an existing "walk".
  if (path_exists(output) && !(earlier && earlier->parent_path() == output)) {
    if (!fs::is_directory(output)) return Error("animation output must be a directory: " + output.string());
    if (!o.overwrite) return Error("output directory already exists: " + output.string() + " (use --overwrite)");
  }
  TRY(check_animation_output_name(output));
  TRY(delivery::check_idempotency_key(o.idempotency_key));
  const auto ffmpeg = find_on_path("ffmpeg");
  // Being found is not enough; it is run once, so a broken binary shows up before a video has been
  // paid for.
  if (!ffmpeg || !run_captured(*ffmpeg, {"-version"})) {
    return Error("ffmpeg is required for video frame extraction; install it and ensure it is on PATH");
  }
  // At 12.5 fps the difference is 0.5 and the command stops here; 12.0 gives 0 and passes. With
  // --no-attach the fraction is allowed.
  if (!o.canvas.no_attach && o.fps - std::trunc(o.fps) != 0) {
    return Error(
        "canvas animation file groups currently require a whole-number --fps; use --no-attach for local-only "
        "fractional FPS");
  }

  // Placed after the checks, so a rerun has to pass them too, and before the delivery is opened,
  // because the resume opens its own.
  if (earlier) return continue_animation_receipt(o, *earlier);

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
  // Has to leave before the generation below, which would ask for the task with no receipt to find
  // it by.
  if (o.remove_background) return run_local_background_removal(o, delivery, std::move(video), references);
  // Without a receipt nothing is recorded between the task and its wait.
  TRY_ASSIGN(VideoGenerationOutcome outcome,
             run_video_generation(
                 video, references, kNoMedia,
                 delivery::wait_only(o.poll_interval.to_chrono(), o.timeout.to_chrono(), true, "create video")));
  const std::string task_id = outcome.run.task->id;
  // Borrowed from `outcome`, which must stay alive until finish_sequence_animation has returned.
  const json& task = outcome.run.task->task;
  const std::optional<std::string> url = delivery::first_result_url(task);
  // No staging directory exists yet, so this return has nothing to clean up or announce.
  if (!url) return Error("completed video task does not contain a downloadable URL");

  // 13. Staging beside the output, so every later move stays on one file system; private.
  const fs::path staging = output.parent_path() / ("tandrel-cli-animation-stage-" + uuid_v4());
  std::error_code ec;
  if (!staging.parent_path().empty()) fs::create_directories(staging.parent_path(), ec);
  if (ec || ::mkdir(staging.c_str(), 0700) != 0) {
    return last_os_error().context("create animation staging directory " + staging.string());
  }
  const json metadata = {{"quote", outcome.run.quote}, {"task", task}, {"taskId", task_id}};
  // Saved before the download, so the task id and quote of a paid video are on disk if a later
  // step fails.
  if (Status written = platform::write_json_atomic(staging / "task.json", metadata); !written) {
    print_notice("Animation staging preserved at " + staging.string() + "\n");
    return std::move(written).error().context("write animation staging metadata in " + staging.string());
  }

  // 14-15.
  Result<CommandOutput> finished = finish_sequence_animation(
      AnimationFinishContext{delivery, *url, staging, o, outcome.client, task, task_id, outcome.run.quote});
  if (!finished) {
    print_notice("Animation staging preserved at " + staging.string() + "\n");
    return finished;
  }
  // The frames have been installed, so what goes is the video, the raw frames and task.json. A
  // failed removal is ignored and the command still counts as successful.
  fs::remove_all(staging, ec);
  return finished;
}

}  // namespace tandrel::generation
