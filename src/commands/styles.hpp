// The `styles` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/styles.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_styles_command(const cli::styles::StylesCommand& command);

}  // namespace tandrel::commands
