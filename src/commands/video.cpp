#include "commands/video.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_video_command(cli::video::VideoCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("video");
}

}  // namespace tandrel::commands
