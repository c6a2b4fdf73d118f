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

#include "common/result.hpp"
#include "delivery/task_lifecycle.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {

// What a command prints: a JSON document, or plain text.
struct CommandOutput {
  std::optional<nlohmann::json> document;
  std::string text;
};

struct TaskListingOptions {
  platform::SessionOptions session;
  bool json = false;
  std::uint16_t page = 1;
  std::uint16_t page_size = 20;
  std::optional<std::string> project_id;
  std::optional<std::string> status;
};

enum class TaskListing { list, pending };

struct TaskOptions {
  platform::SessionOptions session;
  bool json = false;
  std::string task_id;
};

// The trimmed ID of letters, digits, "_" and "-", else the character-rule message.
Result<std::string> check_task_id(std::string_view task_id);

Result<CommandOutput> list_image_tasks(const TaskListingOptions& options, TaskListing listing);
Result<CommandOutput> get_task_quota(const platform::SessionOptions& session, bool json);
Result<CommandOutput> get_image_task(const TaskOptions& options);
Result<CommandOutput> download_task(const TaskOptions& options, const std::filesystem::path& output_dir);
Result<CommandOutput> wait_task(const TaskOptions& options, std::chrono::nanoseconds poll_interval,
                                std::chrono::nanoseconds timeout);
// `action` is "cancel" or "retry".
Result<CommandOutput> mutate_task(const TaskOptions& options, std::string_view action);

CommandOutput print_task_mutation(const nlohmann::json& task, bool json);

}  // namespace tandrel::delivery
