// The `login` command: its command table and the record a parse of it fills.
#pragma once

#include "cli/option_groups.hpp"

namespace tandrel::cli::login {

// Its option record (fields in help order).
struct LoginArgs {};

// The `login` leaf with its options.
extern const CommandSpec kCommand;

// Reads the record from the matches of `login`.
LoginArgs read_command(const Matches& m);

}  // namespace tandrel::cli::login
