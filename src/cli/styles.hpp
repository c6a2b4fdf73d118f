// The `styles` command family: the public style library, readable without a login.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::styles {

// Only the API override: the library is public, so there is no session file.
struct StylesListArgs {
  ApiArgs api;
  std::optional<std::string> model;
  std::optional<std::string> query;
  std::uint16_t page_size = 50;
  bool json = false;
  friend bool operator==(const StylesListArgs&, const StylesListArgs&) = default;
};

struct List {
  StylesListArgs args;
  friend bool operator==(const List&, const List&) = default;
};

// One alternative per subcommand, in declaration order.
using StylesCommand = std::variant<List>;

// The `styles` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `styles`.
StylesCommand read_command(const Matches& m);

}  // namespace tandrel::cli::styles
