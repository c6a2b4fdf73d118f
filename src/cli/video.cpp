#include "cli/video.hpp"

namespace tandrel::cli::video {

constexpr CommandSpec kCommand = CommandSpec::group("video", {});

VideoCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::video
