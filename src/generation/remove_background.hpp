// `image remove-background`: the platform's background removal of one owned image through the
// shared resource tool run, and the platform side of a remove-background batch.
#pragma once

#include "args/image_decompose.hpp"
#include "args/image_server_tools.hpp"
#include "common/result.hpp"
#include "local/batch.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// Every run is a new submission with a key of its own; the tool options are refused before the
// canvas target is looked up.
Result<CommandOutput> run_remove_background(const args::image::ImageProcessingArgs& args);

// Opens the API context and resolves the canvas target of the batch's tool once; uploads its
// inputs, reusing identical earlier uploads.
local::BatchPlatform remove_background_batch_platform(const args::image::BatchArgs& args);

}  // namespace tandrel::generation
