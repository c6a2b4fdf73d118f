// The `profiles` command family: its command table and the records a parse of it fills.
#pragma once

#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::profiles {

// Stands in for the family's subcommand alternatives until they are declared.
struct NotDeclared {};

// One alternative per subcommand, in declaration order.
using ProfilesCommand = std::variant<NotDeclared>;

// The `profiles` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `profiles`.
ProfilesCommand read_command(const Matches& m);

}  // namespace tandrel::cli::profiles
