// The `image` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/image.hpp"
#include "commands/dispatch.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

// `raw` is the unchanged argument vector, for the arms that read the typed order of references.
Result<CommandOutput> run_image_command(const cli::image::ImageCommand& command, RawArgs raw);

}  // namespace tandrel::commands
