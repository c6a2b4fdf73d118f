// The local image subcommands of `image` (resize, gif-resize, nine-slice, crop, trim-alpha,
// grid-split, auto-split, extract-palette): the typed records become the options of the bodies in
// src/local/, and what a body returns is printed on standard output.
#pragma once

#include <optional>

#include "cli/image.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// Runs `command` when it is one of the local image subcommands; nothing otherwise.
std::optional<Status> run_local_image_command(const cli::image::ImageCommand& command);

}  // namespace tandrel::commands
