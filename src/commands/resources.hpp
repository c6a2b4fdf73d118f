// The `resources` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/resources.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_resources_command(const cli::resources::ResourcesCommand& command);

}  // namespace tandrel::commands
