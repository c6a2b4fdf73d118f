// The option records of the `media-jobs` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <filesystem>

#include "args/option_groups.hpp"

namespace tandrel::args::media_jobs {

struct JobDownloadArgs {
  JobArgs job;
  std::filesystem::path output_dir;
  friend bool operator==(const JobDownloadArgs&, const JobDownloadArgs&) = default;
};

struct JobWaitArgs {
  JobArgs job;
  Duration poll_interval;
  Duration timeout;
  friend bool operator==(const JobWaitArgs&, const JobWaitArgs&) = default;
};

}  // namespace tandrel::args::media_jobs
