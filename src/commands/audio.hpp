// The `audio` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/audio.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_audio_command(const cli::audio::AudioCommand& command);

}  // namespace tandrel::commands
