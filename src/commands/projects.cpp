#include "commands/projects.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_projects_command(cli::projects::ProjectsCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("projects");
}

}  // namespace tandrel::commands
