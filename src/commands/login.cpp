#include "commands/login.hpp"

#include <iostream>

#include "platform/login.hpp"

namespace tandrel::commands {

// The prompt for the code is interactive: it goes out before standard input is read.
Result<CommandOutput> run_login_command(const cli::login::LoginArgs& args) {
  return platform::run_login(args, std::cin, std::cout);
}

}  // namespace tandrel::commands
