// What both routes of `image animation` take alike from its options: the output as it is renamed
// into place, the check of its name, and the timing and resume options of a processing run.
#pragma once

#include <filesystem>
#include <optional>

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "generation/animation_processing.hpp"
#include "generation/animation_receipt.hpp"

namespace tandrel::generation {

// "frames/" names the directory frames, not a place inside it.
std::optional<std::filesystem::path> without_trailing_separators(const std::optional<std::filesystem::path>& output);

// Refused before anything is paid for: the frames are moved into place under the output's own
// name, and its path is recorded as text in receipts and results.
Status check_animation_output_name(const std::filesystem::path& output);

ProcessingTiming processing_timing(const args::image::SequenceAnimationArgs& options);
ResumeOptions resume_options(const args::image::SequenceAnimationArgs& options);

}  // namespace tandrel::generation
