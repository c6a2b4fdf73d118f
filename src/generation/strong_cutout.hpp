// `image strong-cutout`: the server-managed published function "image_strong_cutout" cuts the
// subject of one owned image out of its background. The request is quoted, then submitted as a
// generation task with the quote's token, observed and delivered like every generation.
#pragma once

#include "args/image_server_tools.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_strong_cutout(const args::image::StrongCutoutArgs& args);

}  // namespace tandrel::generation
