// The `models` arm of the dispatcher: runs a parsed `models` command to its end.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/option_groups.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
// The model listing of one kind ("image", "audio", "video", "3d"), printed as JSON or a table;
// also the `models` subcommand of the audio, video and 3d families.
Status run_model_listing(const cli::ModelsArgs& args, std::string_view kind);

Status run_models_command(cli::ModelsArgs&& args, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
