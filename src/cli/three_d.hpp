// The `3d` command family: its command table and the records a parse of it fills.
#pragma once

#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::three_d {

// Stands in for the family's subcommand alternatives until they are declared.
struct NotDeclared {};

// One alternative per subcommand, in declaration order.
using ThreeDCommand = std::variant<NotDeclared>;

// The `3d` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `3d`.
ThreeDCommand read_command(const Matches& m);

}  // namespace tandrel::cli::three_d
