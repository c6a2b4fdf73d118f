#include "commands/tasks.hpp"

#include <type_traits>

#include "commands/api_session.hpp"
#include "commands/delivery_output.hpp"
#include "delivery/task_commands.hpp"

namespace tandrel::commands {

namespace {

delivery::TaskListingOptions listing_options(const cli::ImageTasksArgs& args) {
  return {session_options(args.json_session.session),
          args.json_session.json,
          args.page,
          args.page_size,
          args.project_id,
          args.status};
}

delivery::TaskOptions task_options(const cli::ImageTaskGetArgs& args) {
  return {session_options(args.json_session.session), args.json_session.json, args.task_id};
}

}  // namespace

Status run_tasks_command(cli::tasks::TasksCommand&& command, std::span<const std::string> raw_args) {
  (void)raw_args;
  using namespace cli::tasks;
  return std::visit(
      [](auto&& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, List>) {
          return emit_output(delivery::list_image_tasks(listing_options(sub.args), delivery::TaskListing::list));
        } else if constexpr (std::is_same_v<T, Pending>) {
          return emit_output(delivery::list_image_tasks(listing_options(sub.args), delivery::TaskListing::pending));
        } else if constexpr (std::is_same_v<T, Quota>) {
          return emit_output(delivery::get_task_quota(session_options(sub.args.session), sub.args.json));
        } else if constexpr (std::is_same_v<T, Get>) {
          return emit_output(delivery::get_image_task(task_options(sub.args)));
        } else if constexpr (std::is_same_v<T, Download>) {
          return emit_output(delivery::download_task(task_options(sub.args.task), sub.args.output_dir));
        } else if constexpr (std::is_same_v<T, Wait>) {
          return emit_output(delivery::wait_task(task_options(sub.args.task), sub.args.poll_interval.to_chrono(),
                                                 sub.args.timeout.to_chrono()));
        } else if constexpr (std::is_same_v<T, Cancel>) {
          return emit_output(delivery::mutate_task(task_options(sub.args), "cancel"));
        } else {
          static_assert(std::is_same_v<T, Retry>);
          return emit_output(delivery::mutate_task(task_options(sub.args), "retry"));
        }
      },
      std::move(command));
}

std::optional<Status> run_image_task_command(const cli::image::ImageCommand& command) {
  if (const auto* tasks = std::get_if<cli::image::Tasks>(&command)) {
    return std::visit(
        [](const auto& sub) -> Status {
          using T = std::decay_t<decltype(sub)>;
          namespace it = cli::image::tasks;
          if constexpr (std::is_same_v<T, it::List>) {
            return emit_output(delivery::list_image_tasks(listing_options(sub.args), delivery::TaskListing::list));
          } else if constexpr (std::is_same_v<T, it::Pending>) {
            return emit_output(delivery::list_image_tasks(listing_options(sub.args), delivery::TaskListing::pending));
          } else {
            return emit_output(delivery::get_task_quota(session_options(sub.args.session), sub.args.json));
          }
        },
        tasks->command);
  }
  if (const auto* task = std::get_if<cli::image::Task>(&command)) {
    return emit_output(delivery::get_image_task(task_options(std::get<cli::image::task::Get>(task->command).args)));
  }
  return std::nullopt;
}

}  // namespace tandrel::commands
