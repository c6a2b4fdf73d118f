#include "commands/audio.hpp"

#include "commands/models.hpp"
#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_audio_command(cli::audio::AudioCommand&& command, std::span<const std::string> raw_args) {
  if (auto* models = std::get_if<cli::audio::Models>(&command)) return run_model_listing(models->args, "audio");
  (void)command;
  (void)raw_args;
  return not_built_yet("audio");
}

}  // namespace tandrel::commands
