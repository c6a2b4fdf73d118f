// The `styles` command family: the public style library, readable without a login.
#pragma once

#include <variant>

#include "args/styles.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::styles {

// The records this family fills.
using namespace tandrel::args::styles;

using List = Subcommand<struct StylesListTag, StylesListArgs>;

// One alternative per subcommand, in declaration order.
using StylesCommand = std::variant<List>;

// The `styles` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `styles`.
StylesCommand read_command(const Matches& m);

}  // namespace tandrel::cli::styles
