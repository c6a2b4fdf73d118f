// The `login` command: log in with a phone verification code.
#pragma once

#include "args/login.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::login {

// The records this family fills.
using namespace tandrel::args::login;

// The `login` leaf with its options.
extern const CommandSpec kCommand;

// Reads the record from the matches of `login`.
LoginArgs read_command(const Matches& m);

}  // namespace tandrel::cli::login
