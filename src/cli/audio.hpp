// The `audio` command family: its command table and the records a parse of it fills.
#pragma once

#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::audio {

// Stands in for the family's subcommand alternatives until they are declared.
struct NotDeclared {};

// One alternative per subcommand, in declaration order.
using AudioCommand = std::variant<NotDeclared>;

// The `audio` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `audio`.
AudioCommand read_command(const Matches& m);

}  // namespace tandrel::cli::audio
