// The `media-jobs` command family: read, download or wait for an existing media processing job,
// never submitting it again.
#pragma once

#include <variant>

#include "args/media_jobs.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::media_jobs {

// The records this family fills.
using namespace tandrel::args::media_jobs;

using Get = Subcommand<struct MediaJobsGetTag, JobArgs>;
using Download = Subcommand<struct MediaJobsDownloadTag, JobDownloadArgs>;
using Wait = Subcommand<struct MediaJobsWaitTag, JobWaitArgs>;

// One alternative per subcommand, in declaration order.
using MediaJobsCommand = std::variant<Get, Download, Wait>;

// The `media-jobs` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `media-jobs`.
MediaJobsCommand read_command(const Matches& m);

}  // namespace tandrel::cli::media_jobs
