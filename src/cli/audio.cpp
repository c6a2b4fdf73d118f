#include "cli/audio.hpp"

namespace tandrel::cli::audio {

constexpr CommandSpec kCommand = CommandSpec::group("audio", {});

AudioCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::audio
