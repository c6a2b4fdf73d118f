// The recovery road for generation tasks that already exist: list them, show the quota, show one
// task, download a finished task's results, wait for a task, cancel or retry it. Nothing here
// creates paid work. The bodies return what the command prints; the dispatcher arm writes it
// (JSON through the public view, or the text as it is).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "args/tasks.hpp"
#include "common/result.hpp"
#include "delivery/task_lifecycle.hpp"
#include "output/command_output.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {

enum class TaskListing { list, pending };

// The trimmed ID of letters, digits, "_" and "-", else the character-rule message.
Result<std::string> check_task_id(std::string_view task_id);

Result<CommandOutput> list_image_tasks(const args::ImageTasksArgs& args, TaskListing listing);
Result<CommandOutput> get_task_quota(const args::JsonSessionArgs& args);
Result<CommandOutput> get_image_task(const args::ImageTaskGetArgs& args);
Result<CommandOutput> download_task(const args::tasks::DownloadArgs& args);
Result<CommandOutput> wait_task(const args::tasks::WaitArgs& args);
// `action` is "cancel" or "retry".
Result<CommandOutput> mutate_task(const args::ImageTaskGetArgs& args, std::string_view action);

}  // namespace tandrel::delivery
