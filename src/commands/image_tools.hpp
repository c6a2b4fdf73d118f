// The short server tool arms of `image`: remove-background through the shared resource tool run,
// the two pixel-art media jobs through the shared media-job flow, and the relighting
// configuration; and the platform side of a remove-background batch.
#pragma once

#include "args/image_decompose.hpp"
#include "args/image_server_tools.hpp"
#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "local/batch.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_remove_background(const args::image::ImageProcessingArgs& args);
Result<CommandOutput> run_pixel_standardize(const args::image::PixelStandardizeArgs& args);
Result<CommandOutput> run_pixel_target_project(const args::image::PixelTargetArgs& args);
Result<CommandOutput> run_relight_config(const args::SessionArgs& args);

// Opens the API context and resolves the canvas target of the batch's tool once; uploads its
// inputs, reusing identical earlier uploads.
local::BatchPlatform remove_background_batch_platform(const args::image::BatchArgs& args);

}  // namespace tandrel::commands
