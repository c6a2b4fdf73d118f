#include "commands/image.hpp"

#include "commands/image_upload.hpp"
#include "commands/local_image_arms.hpp"
#include "commands/local_tools_arms.hpp"
#include "commands/not_built.hpp"
#include "commands/tasks.hpp"

namespace tandrel::commands {

Status run_image_command(cli::image::ImageCommand&& command, std::span<const std::string> raw_args) {
  if (auto local = run_local_image_command(command)) return std::move(*local);
  if (auto tool = run_local_tool_command(command)) return std::move(*tool);
  if (auto task = run_image_task_command(command)) return std::move(*task);
  if (auto upload = run_image_upload_command(command)) return std::move(*upload);
  (void)raw_args;
  return not_built_yet("image");
}

}  // namespace tandrel::commands
