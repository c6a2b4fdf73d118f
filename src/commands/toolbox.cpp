#include "commands/toolbox.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_toolbox_command(cli::toolbox::ToolboxCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("toolbox");
}

}  // namespace tandrel::commands
