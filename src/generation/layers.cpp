/*
 * Splits one image resource into layers through a paid generation task and, when an output
 * directory is given, saves those layers there. Control runs from argument checks through
 * reference resolution and a quote to the pay callback, which turns the quoted body into the task
 * request. The finished task then feeds the downloads and the canvas report. The output directory
 * doubles as a recovery record: task.json is written first and manifest.json last, and a later run
 * pointed at the same directory reads them to tell an unfinished download from a complete one.
 */
#include "generation/layers.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/download_staging.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/references.hpp"
#include "delivery/result_downloads.hpp"
#include "delivery/task_lifecycle.hpp"
#include "delivery/task_records.hpp"
#include "generation/json_files.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQuoteLabel = "layer decomposition quote";
constexpr std::string_view kSubmitLabel = "layer decomposition submit";

// write_json_file reports an occupied path as false rather than as an error; here that becomes a
// failure, so an existing record is never replaced.
Status write_new_json(const fs::path& path, const json& value) {
  TRY_ASSIGN(bool placed, write_json_file(path, value, Commit::create_new));
  if (!placed) return Error("write " + path.string() + ": " + os_error_text(EEXIST));
  return ok_status();
}

// A directory that an earlier run saved its task in but never finished (killed or failed during
// the layer downloads, so no manifest) names a paid task whose layers are still to be fetched:
// the way on is to fetch them, not to pay for that task again in another directory. A finished
// directory is simply taken.
Error refuse_output_directory(const fs::path& dir) {
  std::string message = "output directory already exists; choose a new directory";
  if (entry_exists(dir / "manifest.json")) return Error(std::move(message));
  std::optional<json> task = read_json_document(dir / "task.json");
  const std::optional<std::string> id = task ? delivery::read_generation_task(*task).id : std::nullopt;
  // The id is pasted into a suggested command line, so it is used only when it has the plain id
  // form; otherwise the general message stands alone.
  if (id && is_ascii_id(*id)) {
    message += "; it holds task " + *id + " whose layers were not all saved: fetch them with tasks download " +
               "--task-id " + *id + " --output-dir NEW_DIRECTORY instead of submitting it again";
  }
  return Error(std::move(message));
}

// task.json first, then every layer in order, then the manifest: a failure keeps what was saved.
Result<json> download_layers(const json& task, const std::string& id, const fs::path& dir) {
  const std::optional<std::vector<delivery::ResultResource>> results =
      delivery::read_generation_task(task).result_resources;
  // Checked before the directory is made, so a task without layers leaves no empty directory
  // behind.
  if (!results || results->empty()) return Error("task " + id + " has no owned layer resources");
  TRY(delivery::create_parent_dir(dir));
  // mkdir fails when the directory already exists, which also catches one that appeared after the
  // check at the start of the command. Two runs therefore cannot fill the same directory.
  if (::mkdir(dir.c_str(), 0777) != 0) return Error("create " + dir.string() + ": " + os_error_text(errno));
  TRY_ASSIGN(UniqueFd dir_fd, delivery::open_output_directory(dir));
  // Saved before the first download because refuse_output_directory takes the task id from this
  // file when a run stopped halfway.
  TRY(write_new_json(dir / "task.json", task));

  const std::string recover = "task " + id + "; recover with tasks download --task-id " + id +
                              " --output-dir NEW_DIRECTORY, never submit again";
  json files = json::array();
  for (std::size_t i = 0; i < results->size(); ++i) {
    const delivery::ResultResource& entry = (*results)[i];
    std::optional<std::string> extension =
        entry.mime_type ? delivery::still_image_extension(*entry.mime_type) : std::nullopt;
    // A missing MIME type ends the same way as an unsupported one. Layers saved before it stay in
    // place.
    if (!extension) return Error("task " + id + ": unsupported layer MIME; inspect saved task.json");
    const std::optional<std::string> url = entry.owned_url();
    if (!url) return Error("layer " + std::to_string(i + 1) + " has no owned URL");
    char name[48];
    // Numbering starts at 1 and is padded to three digits, so a first layer with extension png is
    // layer-001.png. From 1000 on the number simply grows wider.
    std::snprintf(name, sizeof name, "layer-%03zu.%s", i + 1, extension->c_str());
    delivery::DownloadRequest request;
    request.url = *url;
    request.target = dir / name;
    request.word = "layer";
    // The added context names the task id, so a failed download leads to fetching the paid task
    // again rather than buying another.
    TRY(delivery::download_to_file_at(dir_fd.get(), name, request).context(recover));
    files.push_back({{"resourceId", entry.given("id")}, {"path", (dir / name).string()}});
  }
  // Comes last because its presence marks the directory as finished; written earlier, it would
  // hide the recovery advice after a failed download.
  TRY(write_new_json(dir / "manifest.json", json{{"taskId", id}, {"files", files}}));
  return files;
}

}  // namespace

Result<CommandOutput> run_layer_decompose(const args::image::LayerArgs& args) {
  const std::string resource_id(trim_unicode_space(args.resource_id));
  // The resource id is used trimmed, but the idempotency key is only tested for blankness and is
  // sent exactly as typed.
  if (resource_id.empty() || (args.idempotency_key && trim_unicode_space(*args.idempotency_key).empty())) {
    return Error("resource ID and optional idempotency key must not be blank");
  }
  if (args.output_dir) {
    if (entry_exists(*args.output_dir)) return refuse_output_directory(*args.output_dir);
    // Layer paths are recorded in the manifest as text; a path that cannot be is refused while
    // nothing is paid for.
    if (!is_valid_utf8(args.output_dir->string())) return Error("path contains invalid UTF-8 characters");
  }

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_generation_target(args.canvas, context, "image.generate", args.quote_only));
  const std::vector<delivery::ReferenceInput> inputs = {{delivery::ReferenceKind::Resource, resource_id}};
  TRY_ASSIGN(std::vector<json> resolved,
             delivery::resolve_references(client, 1, false, inputs, args.observe.poll_interval.to_millis(),
                                          args.observe.timeout.to_millis()));
  const json references = delivery::strip_reference_dimensions(std::move(resolved));

  // This is the quote's form of the body, with the references at the top level. The pay callback
  // below reshapes the same object for submission.
  json body = {
      {"schemaVersion", delivery::kGenerationRequestSchema},
      {"operation", "image.generate"},
      {"modelId", "volces_seedream_5_pro"},
      {"billingVariant", "layer_decomposition"},
      {"composition", {{"kind", "plain"}}},
      {"modelInputs", {{"count", 1}, {"aspectRatio", "1:1"}, {"resolution", "1K"}, {"layerDecomposition", true}}},
      {"mediaReferenceCount", 1},
      {"mediaReferences", references}};
  // Chosen once, before the quote, so the body, the persisted operation, the request and the JSON
  // output all carry the same key.
  const std::string key = args.idempotency_key ? *args.idempotency_key : delivery::new_idempotency_key();
  // An output directory implies waiting, since layers can be downloaded only from a finished task.
  const bool wait = args.observe.wait || args.output_dir.has_value();
  // Empty until the pay callback assigns it; the canvas report after the task reads it.
  std::optional<delivery::PersistedOperation> operation;
  const delivery::QuoteStep quote{
      .label = std::string(kQuoteLabel), .missing_token = "quote missing token", .only = args.quote_only};
  // Moves the references under context and adds the prompt, quote token and key. It captures body
  // by reference and finally moves it away, so it can serve one submission only and body must not
  // be read afterwards.
  const delivery::PayForQuote pay = [&](std::string token) -> Result<delivery::QuotedRequest> {
    body.erase("mediaReferenceCount");
    body.erase("mediaReferences");
    body["context"] = {{"mediaReferences", references}};
    body["userPrompt"] = kLayerPrompt;
    body["quoteToken"] = std::move(token);
    body["idempotencyKey"] = key;
    // The operation is persisted before the request is handed back for submission, so a record
    // under this key exists by the time the task is created.
    TRY_ASSIGN(operation, delivery::persist_keyed_operation(target, key));
    delivery::add_canvas_delivery_member(body, operation);
    // The receipt's own message says how to recover through the canvas operation. The layers go
    // into a directory of their own, so the command delivers them itself.
    return delivery::QuotedRequest{
        .task = {.request = {.path = "/api/v1/generation/tasks",
                             .label = std::string(kSubmitLabel),
                             .key = key,
                             .operation = operation},
                 .words = {.notice = {"Layer decomposition task ID: ", ""},
                           .missing = delivery::MissingId::after_receipt,
                           .missing_message = "task missing ID"},
                 .observe = delivery::wait_only(args.observe.poll_interval.to_chrono(),
                                                args.observe.timeout.to_chrono(), wait, std::string(kSubmitLabel))},
        .body = std::move(body)};
  };
  TRY_ASSIGN(delivery::QuotedTask quoted, delivery::run_quoted_task(client, quote, body, pay));
  // No task means the run ended at the quote, which is then the whole output.
  if (!quoted.task) return json_output(std::move(quoted.quote));
  const std::string& id = quoted.task->id;
  json& task = quoted.task->task;
  json files = json::array();
  if (args.output_dir) {
    // Runs before the canvas report, so a download error returns without that report.
    TRY_ASSIGN(files, download_layers(task, id, *args.output_dir));
  }
  const delivery::WaitRule rule{wait, args.observe.poll_interval.to_millis(), args.observe.timeout.to_millis()};
  TRY_ASSIGN(std::optional<json> canvas, delivery::report_canvas_delivery(client, operation, rule));

  if (args.json) {
    json document = {{"task", std::move(task)}, {"taskId", id}, {"files", files}, {"idempotencyKey", key}};
    // The canvas member appears only when there was a delivery to report. Without an output
    // directory, files stays an empty array and the text form says 0 layers.
    if (canvas) document["canvas"] = std::move(*canvas);
    return json_output(std::move(document));
  }
  return text_output("Layer decomposition task: " + id + "; downloaded " + std::to_string(files.size()) + " layers\n");
}

}  // namespace tandrel::generation
