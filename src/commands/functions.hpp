// The `functions` command of the dispatcher.
#pragma once

#include "cli/functions.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_functions_command(const cli::functions::FunctionsArgs& args);

}  // namespace tandrel::commands
