// Background removal of a finished animation, one paid cut-out task per frame, under its
// processing receipt (generation/animation_receipt.hpp) kept beside the frames from the first
// request on: every frame moves planned -> submitting -> accepted -> downloaded, each step written
// before the next, with its idempotency key fixed when the receipt is made. A run that fails
// keeps the frames done so far; `image animation-resume` takes every frame on from its recorded
// state, so a submitted frame is asked for again under its own key (the platform answers with the
// task it already has) and no finished frame is paid for twice.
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

#include "common/result.hpp"
#include "delivery/local_delivery.hpp"
#include "generation/animation_receipt.hpp"
#include "platform/file_lock.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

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

// A processing directory this run made and holds, its receipt written.
struct ReceiptDirectory {
  std::filesystem::path path;
  platform::LockGuard lock;  // held while this run processes, so a resume meanwhile refuses
  std::filesystem::path receipt() const { return path / kProcessingReceiptName; }
};

// Makes `directory` (private while it is filled; its parent created), takes its lock, writes
// `receipt` into it and names it on standard error with the command that resumes it.
Result<ReceiptDirectory> create_receipt_directory(const std::filesystem::path& directory, const nlohmann::json& receipt,
                                                  const ResumeOptions& resume);

// The receipt rewritten in `directory`.
Status save_processing_receipt(const std::filesystem::path& directory, const nlohmann::json& receipt);

// Says where the frames and the receipt of a stopped run are.
void announce_preserved_processing(const std::filesystem::path& directory);

// Makes the processing directory beside the output (or `directory` when given) with the receipt,
// every frame planned, then processes and completes it.
Result<ProcessedAnimation> process_animation(const platform::ApiClient& client,
                                             const std::optional<delivery::LocalDeliveryContext>& delivery,
                                             const ProcessingPlan& plan, const ProcessingTiming& timing,
                                             const ResumeOptions& resume,
                                             const std::optional<std::filesystem::path>& directory = std::nullopt);

// Plans `plan`'s frames into `receipt`, which awaited its workflow in `directory`, then processes
// and completes them.
Result<ProcessedAnimation> process_planned_animation(const platform::ApiClient& client,
                                                     const std::optional<delivery::LocalDeliveryContext>& delivery,
                                                     const std::filesystem::path& directory, nlohmann::json receipt,
                                                     const ProcessingPlan& plan, const ProcessingTiming& timing);

// Goes on from `state`, the receipt read from the file `receipt`, whose frames are planned.
Result<ProcessedAnimation> resume_animation(const platform::ApiClient& client,
                                            const std::optional<delivery::LocalDeliveryContext>& delivery,
                                            const std::filesystem::path& receipt, nlohmann::json state,
                                            const ProcessingTiming& timing);

// A frame directory delivered as an animation file group: its `animation.json` written (no
// source timing) and the group handed to the canvas. Nothing without a context.
Result<std::optional<nlohmann::json>> deliver_animation_directory(
    const std::optional<delivery::LocalDeliveryContext>& delivery, const std::filesystem::path& directory,
    const std::string& format, float fps);

}  // namespace tandrel::generation
