// The `profiles` command family: naming, listing and selecting API environments. The installed
// package fixes the environment, so the dispatcher refuses `set` and `use`; they parse all the same.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::profiles {

struct SetArgs {
  std::string name;
  std::string api_url;  // the profile's own API URL, not the shared --api-url override
  std::optional<std::string> web_url;
  std::optional<std::string> account_id;
  friend bool operator==(const SetArgs&, const SetArgs&) = default;
};

// Exactly one of a profile name or --legacy.
struct UseArgs {
  std::optional<std::string> name;
  bool legacy = false;
  friend bool operator==(const UseArgs&, const UseArgs&) = default;
};

struct Set {
  SetArgs args;
  friend bool operator==(const Set&, const Set&) = default;
};
struct List {
  friend bool operator==(const List&, const List&) = default;
};
struct Use {
  UseArgs args;
  friend bool operator==(const Use&, const Use&) = default;
};

// One alternative per subcommand, in declaration order.
using ProfilesCommand = std::variant<Set, List, Use>;

// The `profiles` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `profiles`.
ProfilesCommand read_command(const Matches& m);

}  // namespace tandrel::cli::profiles
