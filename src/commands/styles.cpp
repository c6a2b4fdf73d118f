#include "commands/styles.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_styles_command(cli::styles::StylesCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("styles");
}

}  // namespace tandrel::commands
