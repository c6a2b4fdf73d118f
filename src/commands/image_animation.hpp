// The arms of `image animation` and `image animation-resume`: the parsed record handed to the
// bodies in generation/image_animation.hpp and generation/animation_resume.hpp.
#pragma once

#include <vector>

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "delivery/reference_input.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

// `references` are the ordinary image references of the local route, in typed order.
Result<CommandOutput> run_image_animation(const args::image::SequenceAnimationArgs& options,
                                          const std::vector<delivery::ReferenceInput>& references);

Result<CommandOutput> run_animation_resume(const args::image::AnimationResumeArgs& options);

}  // namespace tandrel::commands
