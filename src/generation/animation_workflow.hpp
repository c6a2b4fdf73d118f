// The server route of `image animation`: the platform's animation workflow made from a first and
// a last frame, waited for and downloaded or delivered to the canvas, or with
// --remove-background handed to the per-frame background removal.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "delivery/local_delivery.hpp"
#include "generation/animation_processing.hpp"
#include "generation/animation_receipt.hpp"
#include "output/command_output.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_server_animation(const args::image::SequenceAnimationArgs& options);

struct WorkflowProcessing {
  ProcessedAnimation done;
  nlohmann::json task;  // the finished workflow task
  std::string task_id;
  ProcessingRoute route;
};

// Goes on from a receipt in `directory` made before the workflow request (awaits_workflow): the
// request sent, unless its task is recorded, the task waited for, its frames planned into the
// receipt and processed. The run and `image animation-resume` both take this road, so a resume
// does what the stopped run would have done. `refused` tells a stop that no resume can go on from
// (the task ended without success, or its frames cannot be processed) from one it can.
Result<WorkflowProcessing> process_after_workflow(const platform::ApiClient& client,
                                                  const std::optional<delivery::LocalDeliveryContext>& delivery,
                                                  const std::filesystem::path& directory, nlohmann::json receipt,
                                                  const ProcessingTiming& timing, const ResumeOptions& resume,
                                                  bool& refused);

}  // namespace tandrel::generation
