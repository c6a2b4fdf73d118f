#include "commands/resources.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_resources_command(cli::resources::ResourcesCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("resources");
}

}  // namespace tandrel::commands
