#include "cli/profiles.hpp"

namespace tandrel::cli::profiles {

constexpr CommandSpec kCommand = CommandSpec::group("profiles", {}).with_about("Configure API environments without opening a browser or logging in");

ProfilesCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::profiles
