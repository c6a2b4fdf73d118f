// The option records of the `tasks` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <filesystem>

#include "args/option_groups.hpp"

namespace tandrel::args::tasks {

struct DownloadArgs {
  ImageTaskGetArgs task;
  std::filesystem::path output_dir;
  friend bool operator==(const DownloadArgs&, const DownloadArgs&) = default;
};

struct WaitArgs {
  ImageTaskGetArgs task;
  Duration poll_interval;
  Duration timeout;
  friend bool operator==(const WaitArgs&, const WaitArgs&) = default;
};

}  // namespace tandrel::args::tasks
