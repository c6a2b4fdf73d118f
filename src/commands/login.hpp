// The `login` arm of the dispatcher: runs a parsed `login` command to its end.
#pragma once

#include <span>
#include <string>

#include "cli/login.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_login_command(cli::login::LoginArgs&& args, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
