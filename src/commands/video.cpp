#include "commands/video.hpp"

#include "commands/local_tools_arms.hpp"
#include "commands/models.hpp"
#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_video_command(cli::video::VideoCommand&& command, std::span<const std::string> raw_args) {
  if (auto* models = std::get_if<cli::video::Models>(&command)) return run_model_listing(models->args, "video");
  if (auto local = run_local_video_command(command)) return std::move(*local);
  (void)raw_args;
  return not_built_yet("video");
}

}  // namespace tandrel::commands
