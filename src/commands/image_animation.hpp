// `image animation`: a short frame animation for sprite work. The server route runs the platform's
// animation workflow from a first and a last frame and downloads or delivers the frames; the local
// route (--local) has a video model make a short clip, waits for it, and turns it into frames on
// this machine: extraction at the asked rate, one stage crop, a fit into the target canvas. Either
// can remove every frame's background under a processing receipt.
#pragma once

#include <vector>

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "delivery/references.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

// `references` are the ordinary image references of the local route, in typed order.
Result<CommandOutput> run_image_animation(const args::image::SequenceAnimationArgs& options,
                                          const std::vector<delivery::ReferenceInput>& references);

}  // namespace tandrel::commands
