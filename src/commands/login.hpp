// The `login` command of the dispatcher.
#pragma once

#include "cli/login.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_login_command(const cli::login::LoginArgs& args);

}  // namespace tandrel::commands
