// The processing receipt of an animation's background removal (`processing-receipt.json`), kept
// beside the frames while they are paid for one by one: the route its frames came by, how a new
// one is made from a plan, the checks a stored one passes before anything is asked of the
// platform, what a finished run reports per frame, and the command line that resumes it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/option_groups.hpp"
#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "delivery/task_records.hpp"

namespace tandrel::generation {

inline constexpr std::string_view kProcessingReceiptSchema = "tandrel.animation-processing.v1";
inline constexpr std::string_view kProcessingReceiptName = "processing-receipt.json";

// ---------------------------------------------------------------------------------------------
// What the runs read back of a receipt beside its frames, which the processing keeps as they
// stand and rewrites. Read leniently: a member of another type reads as absent. Refusing a stored
// receipt of the wrong form is check_processing_receipt's; these only read what it let through.

// The clip options a video generation was asked with.
struct StoredClip {
  std::optional<delivery::WholeNumber> duration_seconds;
  std::optional<std::string> performance_tier;
  std::optional<std::string> ratio;
  std::optional<std::string> resolution;
  std::optional<bool> generate_audio;
};

// An ordinary image reference of the video generation: a local file or a resource.
struct StoredReference {
  std::optional<std::string> file;
  std::optional<std::string> resource;
};

// What the video generation takes, as the video route's receipt keeps it (`video.inputs`).
struct StoredVideoInputs {
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  std::optional<StoredClip> clip;
  std::optional<std::vector<StoredReference>> references;
};

// The receipt's `video`: the generation's inputs and key, and from its answer on its task.
struct StoredVideo {
  std::optional<StoredVideoInputs> inputs;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> task_id;
  std::optional<nlohmann::json> quote;  // the public view of the task's quote
};

// The key inside the workflow request's body.
struct StoredRequestKey {
  std::optional<std::string> idempotency_key;
};

// The receipt's `workflow`: the request's body, sent again as it stands, and from its answer on
// its task.
struct StoredWorkflow {
  std::optional<nlohmann::json> body;
  std::optional<std::string> task_id;

  // The body's idempotency key.
  std::optional<std::string> key() const;
};

struct StoredReceipt {
  std::optional<std::string> api_origin;
  std::optional<std::string> route;
  std::optional<std::string> format;
  std::optional<std::string> output;
  std::optional<bool> overwrite;
  std::optional<double> fps;
  std::optional<std::string> staging;
  std::optional<std::string> fixed_crop;
  std::optional<delivery::WholeNumber> width;
  std::optional<delivery::WholeNumber> height;
  std::optional<nlohmann::json> source_animation;
  std::optional<StoredWorkflow> workflow;
  std::optional<StoredVideo> video;
};

Status read_value(const json_reader::Node& node, StoredClip& out);
Status read_value(const json_reader::Node& node, StoredReference& out);
Status read_value(const json_reader::Node& node, StoredVideoInputs& out);
Status read_value(const json_reader::Node& node, StoredVideo& out);
Status read_value(const json_reader::Node& node, StoredRequestKey& out);
Status read_value(const json_reader::Node& node, StoredWorkflow& out);
Status read_value(const json_reader::Node& node, StoredReceipt& out);

StoredReceipt read_stored_receipt(const nlohmann::json& receipt);

// How a processed animation is completed.
enum class ProcessingRoute {
  file_group,  // a server animation file group: its timing kept, delivered as a file group
  frames,      // a server frame list without a canvas: the frames only
  video,       // frames of a generated video: delivered as a file group when there is a canvas
};

// The receipt's `route` member.
std::string route_name(ProcessingRoute route);
std::optional<ProcessingRoute> route_of(std::string_view name);

struct FrameSource {
  std::optional<std::string> resource_id;  // a frame the platform holds
  std::optional<std::string> file;         // a local frame, uploaded before its task
};

struct ProcessingPlan {
  ProcessingRoute route = ProcessingRoute::file_group;
  std::vector<FrameSource> frames;
  std::string format;  // "png" or "webp": the processed frames' files
  std::filesystem::path output;
  bool overwrite = false;
  float fps = 12;                                // the video route's manifest rate
  nlohmann::json source_animation;               // the file-group route's `animation` object, else null
  nlohmann::json source_task_id;                 // the source task's `id` as it stands, or null
  std::optional<std::filesystem::path> staging;  // removed once the frames are in place
};

// The command-line options a resume needs again (canvas and session), for the line that names it.
struct ResumeOptions {
  args::CanvasArgs canvas;
  args::SessionArgs session;
};

// "frame-0001" for n = 1, and with the format's extension.
std::string frame_stem(std::size_t n);
std::string frame_file(std::size_t n, std::string_view format);

// A new receipt for `plan` on the API `api_origin`, every frame planned with a key of its own.
// A local frame is hashed first: a frame identical to an earlier one gets no key and no task, only
// the earlier frame's result.
Result<nlohmann::json> new_processing_receipt(const std::string& api_origin, const ProcessingPlan& plan);

// A receipt made before the animation workflow is asked for, so that a run stopped at any moment
// from its one paid request on is finished from the receipt: its `workflow` member holds the
// request's body (its idempotency key with it), and from the platform's answer on the task's
// `taskId`. The frames are planned into it once the task is done (plan_into_receipt). `output` is
// the typed --output, when there is one.
Result<nlohmann::json> new_workflow_receipt(const std::string& api_origin, const nlohmann::json& workflow_body,
                                            std::string_view format, const std::optional<std::filesystem::path>& output,
                                            bool overwrite);

// The receipt waits for its workflow's task before its frames are known.
bool awaits_workflow(const nlohmann::json& receipt);

// A receipt made before a generated video is asked for (`image animation --local`), for the same
// reason: its `video` member holds what the video generation takes (`inputs`) and the task's
// `idempotencyKey`, and from the platform's answer on the task's `taskId` and the public view of
// its quote. The other members hold what turns the video into frames; the frames are planned into
// it once they exist.
struct VideoReceiptInputs {
  nlohmann::json generation;  // the video generation's inputs, as video_generation_inputs wrote them
  std::string idempotency_key;
  std::string format;
  float fps = 12;
  std::string fixed_crop;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::filesystem::path output;
  bool overwrite = false;
  std::filesystem::path staging;
};
nlohmann::json new_video_receipt(const std::string& api_origin, const VideoReceiptInputs& inputs);

// The receipt waits for its generated video before its frames are known.
bool awaits_video(const nlohmann::json& receipt);

// The idempotency key of the request a receipt was made before (its workflow's or its video's),
// empty for a receipt made once the frames were known.
std::string receipt_request_key(const nlohmann::json& receipt);

// The receipt an earlier run made before its request under `key` (receipt_request_key) for the
// output `output` (any, when none was typed): in `output` itself once it was finished, else in one
// of the staging directories beside it in `parent` (without a typed output, in any directory
// there, where a finished run chose its output). The same command run again with the key it
// printed goes on from that receipt instead of planning its frames, and paying for them, again.
std::optional<std::filesystem::path> find_receipt_with_key(const std::filesystem::path& parent,
                                                           const std::optional<std::filesystem::path>& output,
                                                           std::string_view key);

// The plan's frames, each with a key of its own, written into a receipt that awaited its
// workflow or its video; its `workflow` or `video` member stays.
Status plan_into_receipt(nlohmann::json& receipt, const ProcessingPlan& plan);

// A stored receipt's form, and that it belongs to `api_origin`; `path` names it in the refusal.
Status check_processing_receipt(const nlohmann::json& receipt, const std::filesystem::path& path,
                                const std::string& api_origin);

// The receipt stored at `path`, read and checked before anything is asked of the platform.
Result<nlohmann::json> read_processing_receipt(const std::string& api_origin, const std::filesystem::path& path);

// What a processed animation reports per frame.
nlohmann::json post_process_records(const nlohmann::json& receipt);

// The command line that goes on from `receipt`, each argument quoted for a POSIX shell.
std::string resume_command(const std::filesystem::path& receipt, const ResumeOptions& resume);

}  // namespace tandrel::generation
