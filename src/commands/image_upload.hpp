// The `image upload` arm: stores a local image as a resource, reusing an identical earlier upload.
#pragma once

#include <optional>

#include "cli/image.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// Runs `image upload`; nothing for other subcommands.
std::optional<Status> run_image_upload_command(const cli::image::ImageCommand& command);

}  // namespace tandrel::commands
