// The `models` arm of the dispatcher: runs a parsed `models` command to its end.
#pragma once

#include <span>
#include <string>

#include "cli/option_groups.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_models_command(cli::ModelsArgs&& args, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
