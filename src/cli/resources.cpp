#include "cli/resources.hpp"

namespace tandrel::cli::resources {

constexpr CommandSpec kCommand = CommandSpec::group("resources", {});

ResourcesCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::resources
