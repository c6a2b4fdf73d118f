#include "commands/tasks.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_tasks_command(cli::tasks::TasksCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("tasks");
}

}  // namespace tandrel::commands
