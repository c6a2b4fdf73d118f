// The `models` command of the dispatcher.
#pragma once

#include <string_view>

#include "cli/models.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_models_command(const args::ModelsArgs& args);

// The model listing of a kind ("image", "audio", "video", "3d"), shared by the families that list
// their models.
Result<CommandOutput> run_model_listing(const args::ModelsArgs& args, std::string_view kind);

}  // namespace tandrel::commands
