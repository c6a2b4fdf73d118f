#include "cli/image.hpp"

namespace tandrel::cli::image {

constexpr CommandSpec kCommand = CommandSpec::group("image", {});

ImageCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::image
