#include "cli/login.hpp"

namespace tandrel::cli::login {

constexpr CommandSpec kCommand = CommandSpec::leaf("login", {});

LoginArgs read_command(const Matches&) { return LoginArgs{}; }

}  // namespace tandrel::cli::login
