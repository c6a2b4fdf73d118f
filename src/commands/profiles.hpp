// The `profiles` commands. The installed package fixes the API environment, so `profiles list`
// shows the package's environment and `profiles set` / `profiles use` are refused.
#pragma once

#include "cli/profiles.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

Status run_profiles_command(cli::profiles::ProfilesCommand&& command);

}  // namespace tandrel::commands
