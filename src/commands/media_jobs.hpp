// The `media-jobs` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/media_jobs.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_media_jobs_command(const cli::media_jobs::MediaJobsCommand& command);

}  // namespace tandrel::commands
