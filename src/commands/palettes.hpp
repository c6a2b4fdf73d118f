// The `palettes` command of the dispatcher.
#pragma once

#include "cli/palettes.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_palettes_command(const args::JsonSessionArgs& args);

}  // namespace tandrel::commands
