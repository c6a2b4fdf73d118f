#include "commands/media_jobs.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_media_jobs_command(cli::media_jobs::MediaJobsCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("media-jobs");
}

}  // namespace tandrel::commands
