// `image animation-resume`: the background removal of an animation taken on from its processing
// receipt, under the receipt directory's lock, so two resumes of one receipt never both pay.
#pragma once

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_animation_resume(const args::image::AnimationResumeArgs& options);

}  // namespace tandrel::generation
