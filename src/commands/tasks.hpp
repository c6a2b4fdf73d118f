// The `tasks` arm of the dispatcher: runs a parsed `tasks` command to its end, and the `image
// tasks` / `image task` queries, which are the same commands.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "cli/image.hpp"
#include "cli/tasks.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_tasks_command(cli::tasks::TasksCommand&& command, std::span<const std::string> raw_args);

// Runs `image tasks list|pending|quota` and `image task get`; nothing for other subcommands.
std::optional<Status> run_image_task_command(const cli::image::ImageCommand& command);

}  // namespace tandrel::commands
