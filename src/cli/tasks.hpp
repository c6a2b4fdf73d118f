// The `tasks` command family: list, read, download, wait for, cancel or retry generation tasks of
// every kind (image, video, audio, 3D).
#pragma once

#include <variant>

#include "args/tasks.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::tasks {

// The records this family fills.
using namespace tandrel::args::tasks;

// Alternatives that carry the same record are told apart only by the alternative.
using List = Subcommand<struct TasksListTag, ImageTasksArgs>;
using Pending = Subcommand<struct TasksPendingTag, ImageTasksArgs>;
using Quota = Subcommand<struct TasksQuotaTag, JsonSessionArgs>;
using Get = Subcommand<struct TasksGetTag, ImageTaskGetArgs>;
using Download = Subcommand<struct TasksDownloadTag, DownloadArgs>;
using Wait = Subcommand<struct TasksWaitTag, WaitArgs>;
using Cancel = Subcommand<struct TasksCancelTag, ImageTaskGetArgs>;
using Retry = Subcommand<struct TasksRetryTag, ImageTaskGetArgs>;

// One alternative per subcommand, in declaration order.
using TasksCommand = std::variant<List, Pending, Quota, Get, Download, Wait, Cancel, Retry>;

// The `tasks` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `tasks`.
TasksCommand read_command(const Matches& m);

}  // namespace tandrel::cli::tasks
