// The `palettes` arm of the dispatcher: runs a parsed `palettes` command to its end.
#pragma once

#include <span>
#include <string>

#include "cli/option_groups.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_palettes_command(cli::JsonSessionArgs&& args, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
