#include "commands/canvas.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_canvas_command(cli::canvas::CanvasCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("canvas");
}

}  // namespace tandrel::commands
