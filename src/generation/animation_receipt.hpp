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
#include "common/result.hpp"

namespace tandrel::generation {

inline constexpr std::string_view kProcessingReceiptSchema = "tandrel.animation-processing.v1";
inline constexpr std::string_view kProcessingReceiptName = "processing-receipt.json";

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
