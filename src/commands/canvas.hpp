// The `canvas` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/canvas.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_canvas_command(const cli::canvas::CanvasCommand& command);

}  // namespace tandrel::commands
