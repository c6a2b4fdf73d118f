#include "cli/three_d.hpp"

namespace tandrel::cli::three_d {

constexpr CommandSpec kCommand = CommandSpec::group("3d", {});

ThreeDCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::three_d
