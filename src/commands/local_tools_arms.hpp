// The local tool subcommands beyond the single-image edits: `image align-portrait`, `image
// compose-sequence`, `image batch` and `video extract-frames`. The typed records become the
// options of the bodies in src/local/.
#pragma once

#include <optional>

#include "cli/image.hpp"
#include "cli/video.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// Runs `command` when it is one of these image subcommands; nothing otherwise.
std::optional<Status> run_local_tool_command(const cli::image::ImageCommand& command);

// Runs `command` when it is a local video subcommand; nothing otherwise.
std::optional<Status> run_local_video_command(const cli::video::VideoCommand& command);

}  // namespace tandrel::commands
