// The `profiles` command family: naming, listing and selecting API environments. The installed
// package fixes the environment, so the dispatcher refuses `set` and `use`; they parse all the same.
#pragma once

#include <variant>

#include "args/profiles.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::profiles {

// The records this family fills.
using namespace tandrel::args::profiles;

using Set = Subcommand<struct ProfilesSetTag, SetArgs>;
struct List {
  friend bool operator==(const List&, const List&) = default;
};
using Use = Subcommand<struct ProfilesUseTag, UseArgs>;

// One alternative per subcommand, in declaration order.
using ProfilesCommand = std::variant<Set, List, Use>;

// The `profiles` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `profiles`.
ProfilesCommand read_command(const Matches& m);

}  // namespace tandrel::cli::profiles
