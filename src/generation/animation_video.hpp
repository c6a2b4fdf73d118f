// The local route of `image animation` (--local): a video model makes a short clip through the
// video generation, the route waits for it and turns it into frames on this machine (extraction
// at the asked rate, one stage crop shared by every frame, a fit into the target canvas), with an
// optional per-frame background removal under a processing receipt. Everything between lives in a
// staging directory beside the output, kept and named on failure. With the background removal the
// receipt is written before the video task is asked for, so a run stopped at any moment from its
// first paid request on is finished by `image animation-resume`.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "delivery/local_delivery.hpp"
#include "delivery/references.hpp"
#include "generation/animation_processing.hpp"
#include "generation/animation_receipt.hpp"
#include "local/animation_frames.hpp"
#include "output/command_output.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

// `references` are the ordinary image references, in typed order.
Result<CommandOutput> run_local_animation(const args::image::SequenceAnimationArgs& options,
                                          const std::vector<delivery::ReferenceInput>& references);

struct VideoProcessing {
  ProcessedAnimation done;
  nlohmann::json task;  // the finished video task
  std::string task_id;
  nlohmann::json quote;  // the public view of the video task's quote
  local::StageCrop crop;
};

// Goes on from a receipt in `directory` made before the video task (awaits_video): the video
// generation run again from its recorded inputs under its recorded key, unless its task is
// recorded, the task waited for, its video turned into frames in the receipt's staging directory,
// the frames planned into the receipt and processed. The run and `image animation-resume` both
// take this road. `refused` tells a stop that no resume can go on from (the task ended without
// success or without a video) from one it can.
Result<VideoProcessing> process_after_video(const platform::ApiClient& client,
                                            const std::optional<delivery::LocalDeliveryContext>& delivery,
                                            const std::filesystem::path& directory, nlohmann::json receipt,
                                            const ProcessingTiming& timing, const ResumeOptions& resume, bool& refused);

}  // namespace tandrel::generation
