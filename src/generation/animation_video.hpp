// The local route of `image animation` (--local): a video model makes a short clip through the
// video generation, the route waits for it and turns it into frames on this machine (extraction
// at the asked rate, one stage crop shared by every frame, a fit into the target canvas), with an
// optional per-frame background removal under a processing receipt. Everything between lives in a
// staging directory beside the output, kept and named on failure.
#pragma once

#include <vector>

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "delivery/references.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// `references` are the ordinary image references, in typed order.
Result<CommandOutput> run_local_animation(const args::image::SequenceAnimationArgs& options,
                                          const std::vector<delivery::ReferenceInput>& references);

}  // namespace tandrel::generation
