#include "commands/image.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_image_command(cli::image::ImageCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("image");
}

}  // namespace tandrel::commands
