// The `audio` arm of the dispatcher: runs a parsed `audio` command to its end.
#pragma once

#include <span>
#include <string>

#include "cli/audio.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_audio_command(cli::audio::AudioCommand&& command, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
