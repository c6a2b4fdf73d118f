// The `image` family of the dispatcher: the bodies of its subcommands.
#pragma once

#include "cli/image.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_image_command(const cli::image::ImageCommand& command);

}  // namespace tandrel::commands
