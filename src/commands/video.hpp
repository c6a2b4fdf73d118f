// The `video` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/video.hpp"
#include "commands/dispatch.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

// `raw` is the process argument vector, for the reference options that keep their typed order.
Result<CommandOutput> run_video_command(const cli::video::VideoCommand& command, RawArgs raw);

}  // namespace tandrel::commands
