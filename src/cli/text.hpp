// The `text` command family: its command table and the records a parse of it fills.
#pragma once

#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::text {

// Stands in for the family's subcommand alternatives until they are declared.
struct NotDeclared {};

// One alternative per subcommand, in declaration order.
using TextCommand = std::variant<NotDeclared>;

// The `text` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `text`.
TextCommand read_command(const Matches& m);

}  // namespace tandrel::cli::text
