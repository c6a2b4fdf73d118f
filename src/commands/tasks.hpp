// The `tasks` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/tasks.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_tasks_command(const cli::tasks::TasksCommand& command);

}  // namespace tandrel::commands
