#include "cli/styles.hpp"

namespace tandrel::cli::styles {

constexpr CommandSpec kCommand = CommandSpec::group("styles", {});

StylesCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::styles
