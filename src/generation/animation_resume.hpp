// `image animation-resume`: the background removal of an animation taken on from its processing
// receipt, under the receipt directory's lock, so two resumes of one receipt never both pay. The
// same command run again with the idempotency key it printed takes the same road.
#pragma once

#include <filesystem>

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_animation_resume(const args::image::AnimationResumeArgs& options);

// What `options` say of `image animation` goes on from `receipt` (find_receipt_with_key) as its
// resume would, and prints what the resume prints.
Result<CommandOutput> continue_animation_receipt(const args::image::SequenceAnimationArgs& options,
                                                 const std::filesystem::path& receipt);

}  // namespace tandrel::generation
