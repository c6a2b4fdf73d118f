/*
 * Turns command options into API requests about existing tasks, and the answers into printable
 * output. The commands share one shape: check the input, open the session, send the request, then
 * return JSON or a text built from a lenient record. Polling and the saving of results are handed
 * to the lifecycle and delivery code, and one status rule decides both when a wait ends and
 * whether a download may start.
 */
#include "delivery/task_commands.hpp"

#include <system_error>

#include "common/file_io.hpp"
#include "common/json_reader.hpp"
#include "common/text_table.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/task_records.hpp"
#include "output/notice.hpp"

#include "common/ascii_text.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

namespace jr = json_reader;

// A text member for a table cell: empty when missing or not a string.
std::string cell(const std::optional<std::string>& text) { return text ? escape_table_cell(*text) : std::string(); }

// An integer member as printed: 0 when missing or not an integer.
std::string number(const std::optional<WholeNumber>& value) { return value ? value->text() : "0"; }

struct TaskPage {
  std::optional<WholeNumber> page;
  std::optional<WholeNumber> page_size;
  std::optional<WholeNumber> total;
  std::optional<bool> has_more;
};

// Both parts are optional: an answer without items still prints the header and the page line, with
// no rows between them.
struct TaskList {
  std::optional<std::vector<GenerationTask>> items;
  std::optional<TaskPage> page;
};

struct TaskQuota {
  std::optional<WholeNumber> active_count;
  std::optional<WholeNumber> limit;
  std::optional<std::string> membership_level;
  std::optional<std::string> highest_tier;
};

Status read_value(const jr::Node& node, TaskPage& out) {
  return jr::read_lenient_record(node, "TaskPage",
                                 {jr::lenient("page", out.page), jr::lenient("pageSize", out.page_size),
                                  jr::lenient("total", out.total), jr::lenient("hasMore", out.has_more)});
}

Status read_value(const jr::Node& node, TaskList& out) {
  return jr::read_lenient_record(node, "TaskList", {jr::lenient("items", out.items), jr::lenient("page", out.page)});
}

Status read_value(const jr::Node& node, TaskQuota& out) {
  return jr::read_lenient_record(
      node, "TaskQuota",
      {jr::lenient("activeCount", out.active_count), jr::lenient("limit", out.limit),
       jr::lenient("membershipLevel", out.membership_level), jr::lenient("highestTier", out.highest_tier)});
}

// Shared ending of wait_task and mutate_task. JSON output keeps the whole answer, while the text
// shows three fields, each blank when the answer lacks it.
CommandOutput task_output(const json& data, bool as_json) {
  if (as_json) return json_output(data);
  const GenerationTask task = read_generation_task(data);
  return text_output("Task: " + cell(task.id) + "\nStatus: " + cell(task.status) + "\nPhase: " + cell(task.phase) +
                     "\n");
}

}  // namespace

// Trims first, then tests, so " ab-1 " comes back as "ab-1" while "a b" is refused. Callers must
// go on with the returned string, not with their input.
Result<std::string> check_task_id(std::string_view task_id) {
  std::string id = ascii_trimmed(task_id);
  if (!is_ascii_id(id)) return Error("--task-id must contain only letters, digits, underscores or hyphens");
  return id;
}

// The listing value chooses the endpoint; paging, filters and output are the same for both.
Result<CommandOutput> list_image_tasks(const args::ImageTasksArgs& options, TaskListing listing) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  std::string path = listing == TaskListing::list ? "/api/v1/generation/tasks" : "/api/v1/generation/tasks/pending";
  // Page 2 with size 20 gives "?page=2&pageSize=20". This part comes first, so the filters can be
  // appended with "&".
  path += "?page=" + std::to_string(options.page) + "&pageSize=" + std::to_string(options.page_size);
  // A filter that is blank after trimming is left out, not sent as an empty value. The text is
  // encoded because a character such as "&" would otherwise split the query.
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
  // Returned before a TaskList is read, so members that the records do not know are kept in the
  // JSON output.
  if (options.json_session.json) return json_output(std::move(data));
  std::string text = "TASK_ID\tMODEL_ID\tSTATUS\tPROGRESS\tPHASE\tCREATED_AT\n";
  const TaskList list = jr::read_answer<TaskList>(data);
  for (const GenerationTask& item : list.items.value_or(std::vector<GenerationTask>())) {
    // The columns follow the header above, so a new one must be added in both places. A task
    // without progress shows "0%".
    text += cell(item.id) + "\t" + cell(item.model_id) + "\t" + cell(item.status) + "\t" + number(item.progress) +
            "%\t" + cell(item.phase) + "\t" + number(item.created_at) + "\n";
  }
  const TaskPage page = list.page.value_or(TaskPage{});
  // A missing hasMore counts as false. The line below puts the page number over the page size, not
  // over a page count: page 2 of size 20 with 45 tasks reads "Page 2/20, total 45".
  const bool more = page.has_more.value_or(false);
  text += "Page " + number(page.page) + "/" + number(page.page_size) + ", total " + number(page.total) + ", more " +
          (more ? "true" : "false") + "\n";
  return text_output(std::move(text));
}

Result<CommandOutput> get_task_quota(const args::JsonSessionArgs& options) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.session));
  TRY_ASSIGN(json data, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                   "/api/v1/generation/task-quota", "get image task quota"));
  if (options.json) return json_output(std::move(data));
  // Absent counts print as 0 and absent names as blank: an answer holding just activeCount 2 gives
  // "Active tasks: 2/0".
  const TaskQuota quota = jr::read_answer<TaskQuota>(data);
  return text_output("Active tasks: " + number(quota.active_count) + "/" + number(quota.limit) + "\nMembership: " +
                     cell(quota.membership_level) + "\nHighest tier: " + cell(quota.highest_tier) + "\n");
}

// Refuses a blank ID before the session is opened, but does not apply the character rule of
// check_task_id; the encoding makes the ID one path segment instead.
Result<CommandOutput> get_image_task(const args::ImageTaskGetArgs& options) {
  const std::string id = ascii_trimmed(options.task_id);
  if (id.empty()) return Error("--task-id is required");
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  TRY_ASSIGN(json data, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                   "/api/v1/generation/tasks/" + segment, "get image task"));
  if (options.json_session.json) return json_output(std::move(data));
  const GenerationTask task = read_generation_task(data);
  return text_output("Task: " + cell(task.id) + "\nModel: " + cell(task.model_id) + "\nStatus: " + cell(task.status) +
                     "\nProgress: " + number(task.progress) + "%\nPhase: " + cell(task.phase) +
                     "\nCreated: " + number(task.created_at) + "\nUpdated: " + number(task.updated_at) + "\n");
}

Result<CommandOutput> download_task(const args::tasks::DownloadArgs& download) {
  const args::ImageTaskGetArgs& options = download.task;
  const fs::path& output_dir = download.output_dir;
  TRY_ASSIGN(std::string id, check_task_id(options.task_id));
  // Tested before the session opens, so an existing directory costs no request and its files are
  // not mixed with new results.
  if (entry_exists(output_dir)) return Error("output directory exists; choose a new directory");
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  TRY_ASSIGN(json task, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                   "/api/v1/generation/tasks/" + segment, "get task results"));
  // The status rule of the waits: a task that `tasks wait` accepted can always be downloaded.
  if (classify_task_status(task) != StatusClass::succeeded) {
    return Error("task " + id + " is not completed; use tasks wait with this ID");
  }
  // The fetched task goes straight to delivery without a second query. The false is the overwrite
  // setting, which fits the demand for a new directory.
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
  // The context adds the task ID to an error, so a wait that timed out can be taken up again with
  // the same ID.
  TRY_ASSIGN(json task,
             wait_for_generation_task(context.client, id, args.poll_interval.to_chrono(), args.timeout.to_chrono())
                 .context("task " + id + "; query or wait using this ID to resume"));
  return task_output(task, args.task.json_session.json);
}

// Posts the action to an existing task and prints the task from the answer. The action enters the
// path without encoding, so callers must pass a fixed word, not user text.
Result<CommandOutput> mutate_task(const args::ImageTaskGetArgs& options, std::string_view action) {
  TRY_ASSIGN(std::string id, check_task_id(options.task_id));
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.json_session.session));
  // On record before the request, so a lost answer still leaves the task and action behind.
  print_notice("Task: " + id + "; action: " + std::string(action) + "\n");
  const std::string path = "/api/v1/generation/tasks/" + segment + "/" + std::string(action);
  // The body is an empty object, as the path carries the whole meaning. An error here does not
  // show whether the server acted, hence the advice to look at the status first.
  TRY_ASSIGN(json answer, platform::send_api_request(context.client, platform::HttpMethod::Post, path, json::object())
                              .context(std::string(action) + " task " + id +
                                       "; inspect its status before attempting another mutation"));
  // Unwrapping is a separate step, so an error found here does not carry the context text added
  // above.
  TRY_ASSIGN(json task, platform::unwrap_api_envelope(answer, action));
  return task_output(task, options.json_session.json);
}

}  // namespace tandrel::delivery
