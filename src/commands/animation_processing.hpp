// Background removal of a finished animation, one paid cut-out task per frame, under a processing
// receipt (`processing-receipt.json`) kept beside the frames from the first request on: every
// frame moves planned -> submitting -> accepted -> downloaded, each step written before the next,
// with its idempotency key fixed when the receipt is made. A run that fails keeps the frames done
// so far and names the command that resumes: `image animation-resume` takes every frame on from
// its recorded state, so a submitted frame is asked for again under its own key (the platform
// answers with the task it already has) and no finished frame is paid for twice.
//
// The frames come from a server animation file group (resource IDs), a server frame list, or a
// generated video's frames on this machine (uploaded first; identical frames share one result).
// Once every frame is downloaded, the directory is moved into place and delivered as its route
// says.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args/image_animation.hpp"
#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "delivery/local_delivery.hpp"
#include "output/command_output.hpp"
#include "platform/transport.hpp"

namespace tandrel::commands {

// How a processed animation is completed.
enum class ProcessingRoute {
  file_group,  // a server animation file group: its timing kept, delivered as a file group
  frames,      // a server frame list without a canvas: the frames only
  video,       // frames of a generated video: delivered as a file group when there is a canvas
};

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

struct ProcessingTiming {
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::milliseconds timeout{600000};
};

struct ProcessedAnimation {
  std::filesystem::path path;            // the output directory
  std::filesystem::path receipt;         // the receipt inside it
  nlohmann::json post_process;           // the per-frame records of the result
  std::optional<nlohmann::json> canvas;  // the delivery, when one was made
};

// Makes the processing directory beside the output (or `directory` when given) with the receipt,
// every frame planned, then processes and completes it.
Result<ProcessedAnimation> process_animation(const platform::ApiClient& client,
                                             const std::optional<delivery::LocalDeliveryContext>& delivery,
                                             const ProcessingPlan& plan, const ProcessingTiming& timing,
                                             const ResumeOptions& resume,
                                             const std::optional<std::filesystem::path>& directory = std::nullopt);

// An existing receipt, read and checked for its form and that it belongs to the client's API,
// before anything is asked of the platform.
Result<nlohmann::json> read_processing_receipt(const platform::ApiClient& client, const std::filesystem::path& receipt);

// Goes on from `state`, the receipt read from the file `receipt`.
Result<ProcessedAnimation> resume_animation(const platform::ApiClient& client,
                                            const std::optional<delivery::LocalDeliveryContext>& delivery,
                                            const std::filesystem::path& receipt, nlohmann::json state,
                                            const ProcessingTiming& timing);

// A frame directory delivered as an animation file group: its `animation.json` written (no
// source timing) and the group handed to the canvas. Nothing without a context.
Result<std::optional<nlohmann::json>> deliver_animation_directory(
    const std::optional<delivery::LocalDeliveryContext>& delivery, const std::filesystem::path& directory,
    const std::string& format, float fps);

// `image animation-resume`.
Result<CommandOutput> run_animation_resume(const args::image::AnimationResumeArgs& options);

}  // namespace tandrel::commands
