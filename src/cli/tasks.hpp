// The `tasks` command family: list, read, download, wait for, cancel or retry generation tasks of
// every kind (image, video, audio, 3D).
#pragma once

#include <filesystem>
#include <variant>

#include "args/tasks.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::tasks {

// The records this family fills.
using namespace tandrel::args::tasks;

// Alternatives that carry the same record are told apart only by the alternative.
struct List {
  ImageTasksArgs args;
  friend bool operator==(const List&, const List&) = default;
};
struct Pending {
  ImageTasksArgs args;
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Quota {
  JsonSessionArgs args;
  friend bool operator==(const Quota&, const Quota&) = default;
};
struct Get {
  ImageTaskGetArgs args;
  friend bool operator==(const Get&, const Get&) = default;
};
struct Download {
  DownloadArgs args;
  friend bool operator==(const Download&, const Download&) = default;
};
struct Wait {
  WaitArgs args;
  friend bool operator==(const Wait&, const Wait&) = default;
};
struct Cancel {
  ImageTaskGetArgs args;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Retry {
  ImageTaskGetArgs args;
  friend bool operator==(const Retry&, const Retry&) = default;
};

// One alternative per subcommand, in declaration order.
using TasksCommand = std::variant<List, Pending, Quota, Get, Download, Wait, Cancel, Retry>;

// The `tasks` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `tasks`.
TasksCommand read_command(const Matches& m);

}  // namespace tandrel::cli::tasks
