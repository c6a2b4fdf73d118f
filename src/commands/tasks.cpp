/*
 * Routes each `tasks` record by its type to a delivery function that returns the finished output.
 * Two pairs of subcommands share one function and differ only in an extra argument.
 */
#include "commands/tasks.hpp"

#include "commands/dispatch.hpp"
#include "delivery/task_commands.hpp"

namespace tandrel::commands {

namespace {

namespace tk = cli::tasks;

// List and Pending share one body; the `TaskListing` value alone tells them apart.
Result<CommandOutput> run(const tk::List& c) { return delivery::list_image_tasks(c.args, delivery::TaskListing::list); }
Result<CommandOutput> run(const tk::Pending& c) {
  return delivery::list_image_tasks(c.args, delivery::TaskListing::pending);
}
Result<CommandOutput> run(const tk::Quota& c) { return delivery::get_task_quota(c.args); }
Result<CommandOutput> run(const tk::Get& c) { return delivery::get_image_task(c.args); }
Result<CommandOutput> run(const tk::Download& c) { return delivery::download_task(c.args); }
Result<CommandOutput> run(const tk::Wait& c) { return delivery::wait_task(c.args); }
// Cancel and Retry also share a body, which learns the action from this word.
Result<CommandOutput> run(const tk::Cancel& c) { return delivery::mutate_task(c.args, "cancel"); }
Result<CommandOutput> run(const tk::Retry& c) { return delivery::mutate_task(c.args, "retry"); }

}  // namespace

Result<CommandOutput> run_tasks_command(const cli::tasks::TasksCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
