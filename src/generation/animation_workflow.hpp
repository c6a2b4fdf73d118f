// The server route of `image animation`: the platform's animation workflow made from a first and
// a last frame, waited for and downloaded or delivered to the canvas, or with
// --remove-background handed to the per-frame background removal.
#pragma once

#include "args/image_animation.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_server_animation(const args::image::SequenceAnimationArgs& options);

}  // namespace tandrel::generation
