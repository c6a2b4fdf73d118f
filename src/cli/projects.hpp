// The `projects` command family: find, create or bind cloud projects through the API; the
// directory binding is written by `use` and removed by `unuse`.
#pragma once

#include <variant>

#include "args/projects.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::projects {

// The records this family fills.
using namespace tandrel::args::projects;

using Use = Subcommand<struct ProjectsUseTag, UseArgs>;
struct Unuse {
  friend bool operator==(const Unuse&, const Unuse&) = default;
};
using List = Subcommand<struct ProjectsListTag, ListArgs>;
using Create = Subcommand<struct ProjectsCreateTag, CreateArgs>;
using Get = Subcommand<struct ProjectsGetTag, GetArgs>;

// One alternative per subcommand, in declaration order.
using ProjectsCommand = std::variant<Use, Unuse, List, Create, Get>;

// The `projects` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `projects`.
ProjectsCommand read_command(const Matches& m);

}  // namespace tandrel::cli::projects
