// The `3d` arm of the dispatcher: runs a parsed `3d` command to its end.
#pragma once

#include <span>
#include <string>

#include "cli/three_d.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_three_d_command(cli::three_d::ThreeDCommand&& command, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
