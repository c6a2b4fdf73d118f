/*
 * Maps eight task subcommands onto a few shared option groups. The list and pending commands take
 * the listing options, while get, cancel and retry take just a task id on top of the JSON session.
 * The download and wait commands extend that same task record with fields of their own. The spec
 * table and the readers must stay in one order.
 */
#include "cli/tasks.hpp"

namespace tandrel::cli::tasks {
namespace {

constexpr auto kDownloadOptions = join(kImageTaskGetArgs, options(opt::path("output_dir").required()));
// Uses poll_timing rather than observe_args because waiting is the command itself, so it has no
// --wait flag; by default it polls every 2s for at most 10m.
constexpr auto kWaitOptions = join(kImageTaskGetArgs, poll_timing("10m"));

constexpr CommandSpec kList = CommandSpec::leaf("list", kImageTasksArgs);
constexpr CommandSpec kPending = CommandSpec::leaf("pending", kImageTasksArgs);
constexpr CommandSpec kQuota = CommandSpec::leaf("quota", kJsonSessionArgs);
constexpr CommandSpec kGet = CommandSpec::leaf("get", kImageTaskGetArgs);
constexpr CommandSpec kDownload =
    CommandSpec::leaf("download", kDownloadOptions)
        .with_about("Download all owned results of a completed task without submitting it again");
constexpr CommandSpec kWait = CommandSpec::leaf("wait", kWaitOptions)
                                  .with_about("Resume observing an existing task, without submitting another job");
constexpr CommandSpec kCancel = CommandSpec::leaf("cancel", kImageTaskGetArgs);
constexpr CommandSpec kRetry = CommandSpec::leaf("retry", kImageTaskGetArgs)
                                   .with_about("Retry a failed task once. The server may reserve credits again");

// The compiler can't check this order: get, cancel and retry share one table and one reader, so
// swapping their entries would still compile and make a typed cancel come out as a different
// alternative.
constexpr const CommandSpec* kTasksSubs[] = {&kList, &kPending, &kQuota, &kGet, &kDownload, &kWait, &kCancel, &kRetry};

}  // namespace

constexpr CommandSpec kCommand =
    CommandSpec::group("tasks", kTasksSubs).with_about("Manage generation tasks across image, video, audio and 3D");

TasksCommand read_command(const Matches& m) {
  return read_subcommand<TasksCommand>(
      m, kTasksSubs, read_image_tasks_args, read_image_tasks_args, read_json_session_args, read_image_task_get_args,
      [](const Matches& s) {
        return DownloadArgs{read_image_task_get_args(s), s.path("output_dir")};
      },
      [](const Matches& s) {
        return WaitArgs{read_image_task_get_args(s), s.duration("poll_interval"), s.duration("timeout")};
      },
      read_image_task_get_args, read_image_task_get_args);
}

}  // namespace tandrel::cli::tasks
