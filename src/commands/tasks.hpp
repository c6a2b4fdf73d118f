// The `tasks` arm of the dispatcher: runs a parsed `tasks` command to its end.
#pragma once

#include <span>
#include <string>

#include "cli/tasks.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_tasks_command(cli::tasks::TasksCommand&& command, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
