// The `toolbox` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/toolbox.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_toolbox_command(const cli::toolbox::ToolboxCommand& command);

}  // namespace tandrel::commands
