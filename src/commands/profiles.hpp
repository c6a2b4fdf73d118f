// The `profiles` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/profiles.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_profiles_command(const cli::profiles::ProfilesCommand& command);

}  // namespace tandrel::commands
