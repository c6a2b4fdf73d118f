// The `media-jobs` arm of the dispatcher: runs a parsed `media-jobs` command to its end.
#pragma once

#include <span>
#include <string>

#include "cli/media_jobs.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_media_jobs_command(cli::media_jobs::MediaJobsCommand&& command, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
