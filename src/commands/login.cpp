#include "commands/login.hpp"

#include <iostream>

#include "commands/api_session.hpp"
#include "platform/login.hpp"

namespace tandrel::commands {

Status run_login_command(cli::login::LoginArgs&& args, std::span<const std::string> raw_args) {
  (void)raw_args;
  platform::LoginOptions options;
  options.session = session_options(args.session);
  options.phone = std::move(args.phone);
  options.code = std::move(args.code);
  options.code_stdin = args.code_stdin;
  options.no_save = args.no_save;
  return platform::run_login(options, std::cin, std::cout);
}

}  // namespace tandrel::commands
