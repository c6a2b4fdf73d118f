// The `audio` command family: process an owned audio resource with a media job, list audio
// models, and generate speech, sound effects or music.
#pragma once

#include <variant>

#include "args/audio.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::audio {

// The records this family fills.
using namespace tandrel::args::audio;

using Process = Subcommand<struct AudioProcessTag, AudioProcessArgs>;
using Models = Subcommand<struct AudioModelsTag, ModelsArgs>;
using Generate = Subcommand<struct AudioGenerateTag, AudioGenerateArgs>;

// One alternative per subcommand, in declaration order.
using AudioCommand = std::variant<Process, Models, Generate>;

// The `audio` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `audio`.
AudioCommand read_command(const Matches& m);

}  // namespace tandrel::cli::audio
