#include "cli/text.hpp"

namespace tandrel::cli::text {

constexpr CommandSpec kCommand = CommandSpec::group("text", {});

TextCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::text
