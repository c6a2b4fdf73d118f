// The `projects` command family: find, create or bind cloud projects through the API; the
// directory binding is written by `use` and removed by `unuse`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "args/projects.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::projects {

// The records this family fills.
using namespace tandrel::args::projects;

struct Use {
  UseArgs args;
  friend bool operator==(const Use&, const Use&) = default;
};
struct Unuse {
  friend bool operator==(const Unuse&, const Unuse&) = default;
};
struct List {
  ListArgs args;
  friend bool operator==(const List&, const List&) = default;
};
struct Create {
  CreateArgs args;
  friend bool operator==(const Create&, const Create&) = default;
};
struct Get {
  GetArgs args;
  friend bool operator==(const Get&, const Get&) = default;
};

// One alternative per subcommand, in declaration order.
using ProjectsCommand = std::variant<Use, Unuse, List, Create, Get>;

// The `projects` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `projects`.
ProjectsCommand read_command(const Matches& m);

}  // namespace tandrel::cli::projects
