// The `video` family of the dispatcher: the bodies of its subcommands.
#pragma once

#include "cli/video.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_video_command(const cli::video::VideoCommand& command);

}  // namespace tandrel::commands
