#include "commands/login.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_login_command(cli::login::LoginArgs&& args, std::span<const std::string> raw_args) {
  (void)args;
  (void)raw_args;
  return not_built_yet("login");
}

}  // namespace tandrel::commands
