// The two pixel-art media jobs of `image`: `pixel-standardize` through the generic tool endpoint,
// and `pixel-target-project`, a media job that projects an image onto the pixel grid of an earlier
// generation task. Both run the shared media-job flow and return PNG.
#pragma once

#include "args/image_server_tools.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::delivery {

Result<CommandOutput> run_pixel_standardize(const args::image::PixelStandardizeArgs& args);

// Refuses a blank task or project ID and an --output that is not .png before any request.
Result<CommandOutput> run_pixel_target_project(const args::image::PixelTargetArgs& args);

}  // namespace tandrel::delivery
