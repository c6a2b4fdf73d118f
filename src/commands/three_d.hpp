// The `3d` family of the dispatcher: the bodies of its subcommands.
#pragma once

#include "cli/three_d.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_three_d_command(const cli::three_d::ThreeDCommand& command);

}  // namespace tandrel::commands
