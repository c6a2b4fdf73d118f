/*
 * Turns the video options into one checked request, then quotes it or creates the paid task from
 * it. video_request runs the local checks first, then opens the API context, settles canvas target
 * and binding, and last resolves images, frames, videos and audio into one reference list.
 * run_video_generation stamps the binding on that request and returns a quote or runs the task;
 * run_video_generate hands the outcome to delivery. An error returns at once, so the order of
 * steps decides what has already been uploaded when one fails.
 */
#include "generation/video_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "common/ascii_text.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/mime_type.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/resource_commands.hpp"
#include "delivery/task_lifecycle.hpp"
#include "generation/function_catalog.hpp"
#include "generation/video_options.hpp"
#include "local/image_codec.hpp"
#include "local/image_file.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using delivery::ReferenceInput;
using delivery::ReferenceKind;

constexpr std::string_view kOperation = "video.generate";
// Lower case, like the IDs validate_video_options returns, because the later rules compare it
// exactly; the check on the typed model ignores case.
constexpr std::string_view kSeedance25 = "volces_seedance_2_5";

// What the lifecycle takes: the generation's request (its binding stamp still to be set, from
// `choice`, which it refers to), the client it goes out on and the canvas its result goes to.
struct VideoRequest {
  platform::ApiClient client;
  delivery::GenerationRequest request;
  BindingChoice choice;
  std::optional<delivery::CanvasTarget> target;
};

// Only these accept first and last frames, video references and audio references.
bool media_capable(std::string_view model_id) {
  static constexpr std::string_view kModels[] = {"volces_seedance_2_0",
                                                 "volces_seedance_2_0_fast",
                                                 "volces_seedance_2_0_mini",
                                                 "volces_seedance_2_5",
                                                 "minimax_h3",
                                                 "minimax_h3_fast",
                                                 "minimax_h3_max"};
  // An exact match, so the ID must be the trimmed, lower-case one from validate_video_options, not
  // the typed text.
  return std::find(std::begin(kModels), std::end(kModels), model_id) != std::end(kModels);
}

bool blank(std::string_view text) { return trim_ascii_space(text).empty(); }

// A file wins when both a file and a resource ID are given; with neither, the frame counts as
// absent.
std::optional<ReferenceInput> frame_spec(const std::optional<fs::path>& file, const std::optional<std::string>& id) {
  if (file) return ReferenceInput{ReferenceKind::File, file->string()};
  if (id) return ReferenceInput{ReferenceKind::Resource, *id};
  return std::nullopt;
}

// The file must be an image the codecs recognise from its content, with a size they can read.
Status check_local_image(const fs::path& path) {
  TRY(delivery::check_image_file(path));
  TRY_ASSIGN(std::vector<std::uint8_t> head, local::read_file_head(path, 256 * 1024));
  // The min keeps first() inside a file shorter than 64 bytes, where a fixed 64 would be undefined
  // behaviour.
  const auto format = local::sniff_image_format(std::span(head).first(std::min<std::size_t>(head.size(), 64)));
  if (!format) return Error("The image format could not be determined");
  if (local::read_image_header(*format, head)) return ok_status();
  // The size may sit past the head (JPEG markers); the whole file decides.
  TRY_ASSIGN(std::vector<std::uint8_t> bytes, local::read_file_bytes(path));
  TRY(local::read_image_header(*format, bytes));
  return ok_status();
}

// `kind` is the top-level MIME type, "video" or "audio". stat follows symbolic links, so a link to
// a regular file passes.
Status check_media_file(const fs::path& path, std::string_view kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return last_os_error().context("read " + std::string(kind) + " file " + path.string());
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 1) {
    return Error(std::string(kind) + " input must be a nonempty regular file: " + path.string());
  }
  const std::string mime = guess_mime_type(path);
  // Compares the part before the slash: "video/mp4" gives "video". Without a slash find returns
  // npos and the whole string is compared.
  if (mime.substr(0, mime.find('/')) != kind) {
    return Error("file extension does not identify " + std::string(kind) + " media: " + path.string());
  }
  return ok_status();
}

// A local medium is uploaded in chunks under a receipt of its own, which stays on disk: a broken
// upload is inspected there, and a finished one is reused by its resource ID.
Result<std::string> upload_media_file(const platform::ApiClient& client, const fs::path& file, std::string_view kind,
                                      const fs::path& receipt_dir) {
  std::error_code ec;
  fs::create_directories(receipt_dir, ec);
  if (ec) return os_error(ec.value()).context("create upload receipt directory " + receipt_dir.string());
  const fs::path receipt = receipt_dir / (std::string(kind) + "-" + uuid_v4() + ".json");
  TRY_ASSIGN(json resource, delivery::upload_resource_chunked(client, file, kind, receipt, guess_mime_type(file)));
  const std::optional<std::string> id = delivery::read_result_resource(resource).id;
  if (!id) return Error("upload has no resource ID");
  // Printed as soon as the upload ends, because the wait and the later steps can still fail and a
  // rerun needs the ID.
  print_notice("Uploaded " + std::string(kind) + " resource: " + *id + "; reuse --" + std::string(kind) + "-resource " +
               *id + " when resuming\n");
  return *id;
}

// Turns one video or audio input into a reference entry: a file is uploaded to get an ID, and from
// there files and resource IDs take the same path. `used` is shared across calls, so a repeat is
// caught whichever list it came from.
Result<json> resolve_media_reference(const platform::ApiClient& client, const ReferenceInput& input,
                                     std::string_view kind, const fs::path& receipt_dir, std::set<std::string>& used,
                                     const args::video::VideoGenerateArgs& o) {
  std::string id = input.value;
  if (input.kind == ReferenceKind::File) {
    TRY_ASSIGN(id, upload_media_file(client, input.value, kind, receipt_dir));
  }
  id = ascii_trimmed(id);
  // The ID is trimmed by now, so "abc" and " abc " collide. The empty test comes first and keeps
  // blanks out of the set.
  if (id.empty() || !used.insert(id).second) return Error("blank or duplicate media reference");
  // The timeout is passed whole for each reference, not shared out among them, so several slow
  // resources add up.
  TRY_ASSIGN(delivery::ResourceRecord record,
             delivery::wait_for_resource(client, id, o.task_output.poll_interval.to_millis(),
                                         o.task_output.timeout.to_millis()));
  if (record.type != kind || !record.mime_type.starts_with(std::string(kind) + "/")) {
    return Error("resource " + record.id + " is not " + std::string(kind) + " media");
  }
  const std::string url = delivery::resource_download_url(record);
  if (url.empty()) return Error("resource " + record.id + " has no URL");
  return json{{"kind", kind}, {"resourceId", record.id}, {"url", url}};
}

// Steps 1 to 18: every check, then the uploads and the reference list, as the request of the
// generation.
Result<VideoRequest> video_request(const args::video::VideoGenerateArgs& o,
                                   const std::vector<ReferenceInput>& references, const TypedMediaReferences& media) {
  // 1-2. Nothing is sent before the local checks below have all passed.
  const std::string prompt(trim_unicode_space(o.prompt));
  if (prompt.empty()) return Error("--prompt is required");
  TRY(delivery::preflight_output(o.task_output.output, o.task_output.overwrite));

  // 3-4.
  bool blank_id = (o.first_frame_resource && blank(*o.first_frame_resource)) ||
                  (o.last_frame_resource && blank(*o.last_frame_resource));
  for (const auto* ids : {&o.video_resources, &o.audio_resources}) {
    blank_id = blank_id || std::any_of(ids->begin(), ids->end(), [](const std::string& id) { return blank(id); });
  }
  if (blank_id) return Error("media reference IDs must not be blank");
  const std::optional<ReferenceInput> first = frame_spec(o.first_frame_file, o.first_frame_resource);
  const std::optional<ReferenceInput> last = frame_spec(o.last_frame_file, o.last_frame_resource);
  // Counted from the options, not from the lists media() returns later, so that callback must
  // return these same references for the limits below to hold.
  const std::size_t video_count = o.video_resources.size() + o.video_files.size();
  const std::size_t audio_count = o.audio_resources.size() + o.audio_files.size();
  const bool frames = first || last;

  // 5. Seedance 2.5 frame mode, on the model as typed.
  VideoOptions clip = o.clip;
  // Must run before validate_video_options, which fills an omitted ratio with 16:9. With a frame
  // and this model, no ratio becomes adaptive, and a typed 16:9 is refused here.
  if (frames && ascii_iequals(trim_ascii_space(o.model), kSeedance25)) {
    if (!clip.ratio) clip.ratio = "adaptive";
    if (*clip.ratio != "adaptive") return Error("Seedance 2.5 first/last frame mode requires --ratio adaptive");
  }

  // 6-9. The rules below use the model ID the option rules return.
  TRY_ASSIGN(VideoModelInputs model, validate_video_options(o.model, clip));
  const bool capable = media_capable(model.model_id);
  if (frames) {
    if (!capable || video_count > 0 || audio_count > 0 || !references.empty()) {
      return Error("first/last frames require a supported model and cannot be mixed with ordinary references");
    }
    // A last frame alone is refused for every model. A first frame alone passes for kSeedance25
    // and is refused for, say, volces_seedance_2_0.
    if (!first || (!last && model.model_id != kSeedance25)) {
      return Error("first and last frames are required together; Seedance 2.5 also accepts only a first frame");
    }
  }
  // Applies to video and audio separately: three videos plus three audio references pass for
  // volces_seedance_2_0, four videos do not. Images are measured against the model's own
  // reference_limit.
  const std::size_t per_kind = model.model_id == kSeedance25 ? 10 : 3;
  if ((!capable && (video_count > 0 || audio_count > 0)) || video_count > per_kind || audio_count > per_kind ||
      references.size() > model.reference_limit) {
    return Error("reference types or per-kind counts exceed this model's limits");
  }
  // One image or one video is enough to satisfy this; minimax_h3_max is not bound by it.
  if ((model.model_id == "minimax_h3" || model.model_id == "minimax_h3_fast") && audio_count > 0 &&
      references.empty() && video_count == 0) {
    return Error("MiniMax H3/H3 Fast audio references require an image or video reference");
  }

  // 10. Local files.
  for (const ReferenceInput& reference : references) {
    if (reference.kind == ReferenceKind::File) TRY(check_local_image(reference.value));
  }
  for (const auto& frame : {first, last}) {
    if (frame && frame->kind == ReferenceKind::File) TRY(check_local_image(frame->value));
  }
  for (const fs::path& file : o.video_files) TRY(check_media_file(file, "video"));
  for (const fs::path& file : o.audio_files) TRY(check_media_file(file, "audio"));
  // Their typed order, read before the first request too.
  TRY_ASSIGN(std::vector<ReferenceInput> videos, media("video"));
  TRY_ASSIGN(std::vector<ReferenceInput> audios, media("audio"));

  // 11-13.
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(o.session));
  // An alias into context, good until the return statement moves the client out; use it in no
  // later step.
  const platform::ApiClient& client = context.client;
  // Target and binding are settled before any media file is uploaded, so a failure in either
  // leaves no upload behind.
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_generation_target(o.canvas, context, kOperation, o.quote_only));
  TRY_ASSIGN(BindingChoice choice, choose_function_binding(client, kOperation, model.model_id, o.function, o.binding));

  // 14-16. Image references, then the frames, each alone.
  const auto poll = o.task_output.poll_interval.to_millis();
  const auto timeout = o.task_output.timeout.to_millis();
  TRY_ASSIGN(std::vector<json> list,
             delivery::resolve_references(client, model.reference_limit, false, references, poll, timeout));
  // With one frame per call, entry 0 is that frame, so the role cannot land on the wrong one. An
  // absent last frame is skipped.
  for (const auto& [frame, role] : {std::pair{first, "first_frame"}, std::pair{last, "last_frame"}}) {
    if (!frame) continue;
    TRY_ASSIGN(std::vector<json> resolved,
               delivery::resolve_references(client, 1, false, std::span(&*frame, 1), poll, timeout));
    resolved.at(0)["role"] = role;
    list.push_back(std::move(resolved.at(0)));
  }
  std::set<std::string> used;
  // Seeds the set with image and frame IDs, so a video or audio input that repeats one is refused.
  // Entries without a string resourceId are passed over.
  for (const json& item : list) {
    if (const std::string* id = json_string_member(item, "resourceId")) used.insert(*id);
  }

  // 17. Video, then audio references.
  const fs::path receipt_dir = o.upload_receipt_dir ? *o.upload_receipt_dir : fs::path(".tandrel-cli/uploads");
  // An error on a later input ends the loop but does not undo uploads already finished; their IDs
  // were printed for reuse.
  for (const auto& [inputs, kind] : {std::pair{&videos, "video"}, std::pair{&audios, "audio"}}) {
    for (const ReferenceInput& input : *inputs) {
      TRY_ASSIGN(json item, resolve_media_reference(client, input, kind, receipt_dir, used, o));
      list.push_back(std::move(item));
    }
  }

  // 18.
  delivery::GenerationRequest request;
  request.media_references = delivery::strip_reference_dimensions(std::move(list));
  request.composition = {{"kind", "plain"}};
  request.model_inputs = std::move(model.model_inputs);
  request.model_id = model.model_id;
  request.operation = kOperation;
  request.prompt = prompt;
  request.idempotency_key = o.idempotency_key;
  return VideoRequest{std::move(context.client), std::move(request), std::move(choice), std::move(target)};
}

}  // namespace

Result<VideoGenerationOutcome> run_video_generation(const args::video::VideoGenerateArgs& o,
                                                    const std::vector<ReferenceInput>& references,
                                                    const TypedMediaReferences& media,
                                                    const delivery::ObserveOptions& observe,
                                                    const std::function<Status()>& before_paid) {
  // Runs in full for a quote too, so --quote-only still uploads local media.
  TRY_ASSIGN(VideoRequest video, video_request(o, references, media));
  const platform::ApiClient& client = video.client;
  // Done here and not in video_request, because the stamp refers to the choice, which has now
  // reached the place it keeps while the task runs.
  video.request.binding = binding_stamp(video.choice);
  // 19. The quote alone is asked for under its own label, and no key is checked for it.
  if (o.quote_only) {
    // This branch returns before before_paid and persist_task_operation, so a quote neither calls
    // the hook nor records an operation.
    TRY_ASSIGN(json body, delivery::generation_quote_body(video.request));
    TRY_ASSIGN(delivery::QuotedTask quoted,
               delivery::run_quoted_task(client, {.label = "video quote", .only = true}, body, {}));
    return VideoGenerationOutcome{std::move(video.client), std::move(quoted), std::nullopt};
  }
  // 20.
  if (before_paid) TRY(before_paid());
  // Comes after the hook and before the task: an error from the hook leaves no operation recorded,
  // and run_generation_task receives it ready made.
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation,
             delivery::persist_task_operation(video.target, o.idempotency_key));
  // The request is moved in and must not be read afterwards; video.client stays put, because
  // `client` refers to it during the call.
  TRY_ASSIGN(delivery::QuotedTask run,
             delivery::run_generation_task(client, std::move(video.request), "create video task",
                                           delivery::QuoteOnly::no, operation, observe));
  if (!run.task) return Error("video task submission returned only a quote");
  return VideoGenerationOutcome{std::move(video.client), std::move(run), std::move(operation)};
}

// Passes no before_paid hook, so the paid part follows the checks directly. With --quote-only the
// outcome has no task and no operation, yet goes through the same delivery call.
Result<CommandOutput> run_video_generate(const args::video::VideoGenerateArgs& o,
                                         const std::vector<ReferenceInput>& references,
                                         const TypedMediaReferences& media) {
  const delivery::ObserveOptions observe = delivery::observe_options(o.task_output, "video", "create video");
  TRY_ASSIGN(VideoGenerationOutcome outcome, run_video_generation(o, references, media, observe));
  return delivery::delivered_generation_output(outcome.client, std::move(outcome.run), outcome.operation, o.task_output,
                                               "Video");
}

}  // namespace tandrel::generation
