#include "commands/audio.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_audio_command(cli::audio::AudioCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("audio");
}

}  // namespace tandrel::commands
