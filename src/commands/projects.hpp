// The `projects` arm of the dispatcher: runs a parsed `projects` command to its end.
#pragma once

#include <span>
#include <string>

#include "cli/projects.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_projects_command(cli::projects::ProjectsCommand&& command, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
