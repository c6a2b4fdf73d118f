#include "delivery/task_commands.hpp"

#include <system_error>

#include "common/file_io.hpp"
#include "common/text_table.hpp"
#include "delivery/owned_delivery.hpp"
#include "output/notice.hpp"

#include "common/ascii_text.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A text member for a table cell: empty when missing or not a string.
std::string text_of(const json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return escape_table_cell(it->get_ref<const std::string&>());
}

// An integer member as printed: 0 when missing or not an integer.
std::string integer_of(const json& object, std::string_view name) {
  if (!object.is_object()) return "0";
  auto it = object.find(name);
  if (it == object.end()) return "0";
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return "0";
}

CommandOutput task_output(const json& task, bool as_json) {
  if (as_json) return json_output(task);
  return text_output("Task: " + text_of(task, "id") + "\nStatus: " + text_of(task, "status") +
                     "\nPhase: " + text_of(task, "phase") + "\n");
}

}  // namespace

Result<std::string> check_task_id(std::string_view task_id) {
  std::string id = ascii_trimmed(task_id);
  if (!is_ascii_id(id)) return Error("--task-id must contain only letters, digits, underscores or hyphens");
  return id;
}

Result<CommandOutput> list_image_tasks(const args::ImageTasksArgs& options, TaskListing listing) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  std::string path = listing == TaskListing::list ? "/api/v1/generation/tasks" : "/api/v1/generation/tasks/pending";
  path += "?page=" + std::to_string(options.page) + "&pageSize=" + std::to_string(options.page_size);
  if (options.project_id) {
    if (std::string id = ascii_trimmed(*options.project_id); !id.empty())
      path += "&projectId=" + platform::form_urlencode(id);
  }
  if (options.status) {
    if (std::string status = ascii_trimmed(*options.status); !status.empty()) {
      path += "&status=" + platform::form_urlencode(status);
    }
  }
  TRY_ASSIGN(json data,
             platform::request_api_data(context.client, platform::HttpMethod::Get, path, "list image tasks"));
  if (options.json_session.json) return json_output(std::move(data));
  std::string text = "TASK_ID\tMODEL_ID\tSTATUS\tPROGRESS\tPHASE\tCREATED_AT\n";
  if (data.is_object()) {
    if (auto items = data.find("items"); items != data.end() && items->is_array()) {
      for (const auto& item : *items) {
        text += text_of(item, "id") + "\t" + text_of(item, "modelId") + "\t" + text_of(item, "status") + "\t" +
                integer_of(item, "progress") + "%\t" + text_of(item, "phase") + "\t" + integer_of(item, "createdAt") +
                "\n";
      }
    }
  }
  json page = data.is_object() && data.contains("page") && data["page"].is_object() ? data["page"] : json::object();
  const bool more = page.contains("hasMore") && page["hasMore"].is_boolean() && page["hasMore"].get<bool>();
  text += "Page " + integer_of(page, "page") + "/" + integer_of(page, "pageSize") + ", total " +
          integer_of(page, "total") + ", more " + (more ? "true" : "false") + "\n";
  return text_output(std::move(text));
}

Result<CommandOutput> get_task_quota(const args::JsonSessionArgs& options) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.session));
  TRY_ASSIGN(json data, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                   "/api/v1/generation/task-quota", "get image task quota"));
  if (options.json) return json_output(std::move(data));
  return text_output("Active tasks: " + integer_of(data, "activeCount") + "/" + integer_of(data, "limit") +
                     "\nMembership: " + text_of(data, "membershipLevel") +
                     "\nHighest tier: " + text_of(data, "highestTier") + "\n");
}

Result<CommandOutput> get_image_task(const args::ImageTaskGetArgs& options) {
  const std::string id = ascii_trimmed(options.task_id);
  if (id.empty()) return Error("--task-id is required");
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  TRY_ASSIGN(json data, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                   "/api/v1/generation/tasks/" + segment, "get image task"));
  if (options.json_session.json) return json_output(std::move(data));
  return text_output("Task: " + text_of(data, "id") + "\nModel: " + text_of(data, "modelId") +
                     "\nStatus: " + text_of(data, "status") + "\nProgress: " + integer_of(data, "progress") +
                     "%\nPhase: " + text_of(data, "phase") + "\nCreated: " + integer_of(data, "createdAt") +
                     "\nUpdated: " + integer_of(data, "updatedAt") + "\n");
}

Result<CommandOutput> download_task(const args::tasks::DownloadArgs& download) {
  const args::ImageTaskGetArgs& options = download.task;
  const fs::path& output_dir = download.output_dir;
  TRY_ASSIGN(std::string id, check_task_id(options.task_id));
  if (entry_exists(output_dir)) return Error("output directory exists; choose a new directory");
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  TRY_ASSIGN(json task, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                   "/api/v1/generation/tasks/" + segment, "get task results"));
  // The status rule of the waits: a task that `tasks wait` accepted can always be downloaded.
  if (classify_task_status(task) != StatusClass::succeeded) {
    return Error("task " + id + " is not completed; use tasks wait with this ID");
  }
  TRY_ASSIGN(OwnedResults results,
             deliver_owned_results(context.client, task,
                                   DownloadTarget{output_dir, false, DirectoryMode::yes, "result"}, ResultKind::task));
  const std::string directory = results.path.string();
  if (options.json_session.json) {
    return json_output(json{{"taskId", id}, {"directory", directory}, {"files", std::move(results.files)}});
  }
  const std::size_t n = results.files.size();
  return text_output("Downloaded " + std::to_string(n) + " results from task " + id + " to " + directory + "\n");
}

Result<CommandOutput> wait_task(const args::tasks::WaitArgs& args) {
  TRY_ASSIGN(std::string id, check_task_id(args.task.task_id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.task.json_session.session));
  TRY_ASSIGN(json task,
             wait_for_generation_task(context.client, id, args.poll_interval.to_chrono(), args.timeout.to_chrono())
                 .context("task " + id + "; query or wait using this ID to resume"));
  return task_output(task, args.task.json_session.json);
}

Result<CommandOutput> mutate_task(const args::ImageTaskGetArgs& options, std::string_view action) {
  TRY_ASSIGN(std::string id, check_task_id(options.task_id));
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  // On record before the request, so a lost answer still leaves the task and action behind.
  print_notice("Task: " + id + "; action: " + std::string(action) + "\n");
  const std::string path = "/api/v1/generation/tasks/" + segment + "/" + std::string(action);
  TRY_ASSIGN(json answer, platform::send_api_request(context.client, platform::HttpMethod::Post, path, json::object())
                              .context(std::string(action) + " task " + id +
                                       "; inspect its status before attempting another mutation"));
  TRY_ASSIGN(json task, platform::unwrap_api_envelope(answer, action));
  return task_output(task, options.json_session.json);
}

}  // namespace tandrel::delivery
