// The `projects` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/projects.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_projects_command(const cli::projects::ProjectsCommand& command);

}  // namespace tandrel::commands
