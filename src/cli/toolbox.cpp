#include "cli/toolbox.hpp"

namespace tandrel::cli::toolbox {

constexpr CommandSpec kCommand = CommandSpec::group("toolbox", {});

ToolboxCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::toolbox
