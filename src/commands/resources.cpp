#include "commands/resources.hpp"

#include <filesystem>
#include <system_error>

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_resources_command(cli::resources::ResourcesCommand&& command, std::span<const std::string> raw_args) {
  (void)raw_args;
  if (auto* group = std::get_if<cli::resources::DownloadGroup>(&command)) {
    // Refused before any session is opened: a download never merges into an existing directory.
    std::error_code ec;
    if (std::filesystem::symlink_status(group->args.output_dir, ec).type() != std::filesystem::file_type::not_found) {
      return Error("output directory exists; choose a new directory");
    }
  }
  return not_built_yet("resources");
}

}  // namespace tandrel::commands
