// The `3d` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/three_d.hpp"
#include "commands/dispatch.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

// `raw` is the process argument vector, for the reference options that keep their typed order.
Result<CommandOutput> run_three_d_command(const cli::three_d::ThreeDCommand& command, RawArgs raw);

}  // namespace tandrel::commands
