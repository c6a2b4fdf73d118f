// The `models` command of the dispatcher: the image model listing.
#pragma once

#include "cli/models.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_models_command(const args::ModelsArgs& args);

}  // namespace tandrel::commands
