// The `projects` command family: find, create or bind cloud projects through the API; the
// directory binding is written by `use` and removed by `unuse`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::projects {

struct UseArgs {
  SessionArgs session;
  std::string project_id;  // positional
  bool json = false;
  friend bool operator==(const UseArgs&, const UseArgs&) = default;
};

struct ListArgs {
  SessionArgs session;
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
  std::optional<std::string> keyword;
  bool json = false;
  friend bool operator==(const ListArgs&, const ListArgs&) = default;
};

struct CreateArgs {
  SessionArgs session;
  std::string name;
  bool json = false;
  friend bool operator==(const CreateArgs&, const CreateArgs&) = default;
};

struct GetArgs {
  SessionArgs session;
  std::optional<std::string> project_id;  // else the directory binding
  bool json = false;
  friend bool operator==(const GetArgs&, const GetArgs&) = default;
};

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
