// The `video` command family: its command table and the records a parse of it fills.
#pragma once

#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::video {

// Stands in for the family's subcommand alternatives until they are declared.
struct NotDeclared {};

// One alternative per subcommand, in declaration order.
using VideoCommand = std::variant<NotDeclared>;

// The `video` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `video`.
VideoCommand read_command(const Matches& m);

}  // namespace tandrel::cli::video
