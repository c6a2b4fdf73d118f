// `image animation`: a short frame animation for sprite work. The server route runs the platform's
// animation workflow from a first and a last frame (generation/animation_workflow.hpp); the local
// route (--local) has a video model make a short clip and turns it into frames on this machine
// (generation/animation_video.hpp). Either can remove every frame's background under a processing
// receipt (generation/animation_processing.hpp).
#pragma once

#include <vector>

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "delivery/reference_input.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// `references` are the ordinary image references of the local route, in typed order.
Result<CommandOutput> run_image_animation(const args::image::SequenceAnimationArgs& options,
                                          const std::vector<delivery::ReferenceInput>& references);

}  // namespace tandrel::generation
