/*
 * Checks a repaint request, has it quoted, pays with the quote's token and, when asked, fetches
 * the single image that results. Options are refused before the API context is opened, and one
 * JSON body serves both the quote and the paid request, which adds only the token. The shared task
 * lifecycle does no more than wait for the task; the helpers here then read its result, choose the
 * file extension from the MIME type and download the image.
 */
#include "generation/repaint.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/result_downloads.hpp"
#include "delivery/task_lifecycle.hpp"
#include "delivery/task_records.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSubmitLabel = "repaint submit";

// ".png", ".webp" or ".jpg" for the three image types the service returns.
std::optional<std::string> result_extension(const delivery::ResultResource& result) {
  // A result with no MIME type, or with one that still_image_extension does not map, ends up
  // without an extension, and download_repaint refuses it.
  std::optional<std::string> extension =
      result.mime_type ? delivery::still_image_extension(*result.mime_type) : std::nullopt;
  return extension ? std::optional<std::string>("." + *extension) : std::nullopt;
}

// Compares without regard to case; `extension` must begin with a dot, because its first character
// is dropped. For "out.JPEG" the wanted suffix is "jpeg", which differs from "jpg" but passes
// through the second condition when the extension is ".jpg".
bool extension_matches(const fs::path& output, const std::string& extension) {
  if (!output.has_extension()) return false;
  // The check above makes substr(1) valid: an existing extension holds at least the dot. A name
  // such as "out." leaves an empty string here, which matches none of the image types.
  const std::string wanted = ascii_lower(output.extension().string().substr(1));
  return wanted == extension.substr(1) || (extension == ".jpg" && wanted == "jpeg");
}

// The one result of the finished task into the requested output (or a new default name).
Result<fs::path> download_repaint(const json& task, const std::string& id, const args::ResourceToolArgs& tool) {
  const std::optional<std::vector<delivery::ResultResource>> results =
      delivery::read_generation_task(task).result_resources;
  // The front() below needs a nonempty list, and with several results there would be no rule for
  // choosing the one to save.
  if (!results || results->size() != 1) {
    return Error("task " + id + ": expected one owned image result; inspect with tasks get");
  }
  const delivery::ResultResource& result = results->front();
  std::optional<std::string> extension = result_extension(result);
  if (!extension) return Error("task " + id + ": unsupported image MIME");
  // Without a requested output there is no suffix to compare, and the extension is simply passed
  // to download_output. With "out.png" and a webp result the run stops here, before anything is
  // written.
  if (tool.task_output.output && !extension_matches(*tool.task_output.output, *extension)) {
    // The task is finished and paid for; it is fetched again, never submitted again.
    return Error("task " + id + " completed with " + *extension +
                 "; recover this task using the matching extension instead of submitting again (tasks download "
                 "--task-id " +
                 id + " --output-dir NEW_DIRECTORY)");
  }
  const std::optional<std::string> url = result.owned_url();
  if (!url) return Error("task " + id + ": no owned result URL");
  return delivery::download_output(*url, tool.task_output.output, tool.task_output.overwrite, "repaint", *extension);
}

}  // namespace

Result<CommandOutput> run_repaint(const args::image::RepaintArgs& args) {
  const args::ResourceToolArgs& tool = args.tool;
  const std::string source(trim_unicode_space(tool.resource_id));
  const std::string mask(trim_unicode_space(args.mask_resource));
  // The trimmed IDs are compared and later sent, so "a" and " a " count as the same resource and
  // are refused.
  if (source.empty() || mask.empty() || source == mask) {
    return Error("source and mask must be distinct nonblank resource IDs");
  }
  const std::string prompt(trim_unicode_space(args.prompt));
  // The limit is on code points, not bytes: 32000 characters of two bytes each take 64000 bytes
  // and still pass.
  if (prompt.empty() || count_code_points(prompt) > kMaxRepaintPromptCharacters) {
    return Error("prompt must contain 1..32000 characters");
  }
  // Trimming only tests for a blank value; the project ID is sent as typed.
  if (args.project_id && trim_unicode_space(*args.project_id).empty()) return Error("project ID must not be blank");
  const std::string key = args.idempotency_key ? *args.idempotency_key : delivery::new_idempotency_key();
  // Unlike the prompt, the key is measured in bytes and untrimmed, so surrounding spaces count:
  // 128 bytes pass, 129 do not.
  if (trim_unicode_space(key).empty() || key.size() > 128) return Error("idempotency key must contain 1..128 bytes");
  if (tool.task_output.output && !tool.task_output.overwrite && entry_exists(*tool.task_output.output)) {
    return Error("output already exists");
  }
  // A name no result can match would only fail after the task was paid for.
  if (tool.task_output.output && !extension_matches(*tool.task_output.output, ".png") &&
      !extension_matches(*tool.task_output.output, ".webp") && !extension_matches(*tool.task_output.output, ".jpg")) {
    return Error("--output must end in .png, .webp, .jpg or .jpeg");
  }

  json body = {{"schemaVersion", "fen-hollow.image-repaint.v1"},
               {"taskType", "image_repaint"},
               {"toolKey", "image.repaint"},
               {"source", {{"resourceId", source}}},
               {"mask", {{"resourceId", mask}}},
               {"model", {{"id", "microsoft_gpt_image_2_5"}, {"mode", args.mode}, {"quality", args.quality}}},
               {"prompt", {{"userInput", prompt}}},
               {"idempotencyKey", key}};
  // Added before the quote is requested, so the quoted body and the paid body name the same
  // project.
  if (args.project_id) body["projectId"] = *args.project_id;

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(tool.session));
  const platform::ApiClient& client = context.client;
  // Naming an output implies a download, and a download in turn implies waiting in the observe
  // options below, because only a finished task has a result to fetch.
  const bool download = tool.task_output.download || tool.task_output.output.has_value();
  const delivery::QuoteStep quote{.path = "/api/v1/image/repaint/quotes",
                                  .label = "repaint quote",
                                  .missing_token = "repaint quote missing token",
                                  .only = args.quote_only};
  // The one result is checked against the output's suffix before it is downloaded, so the
  // command delivers it itself.
  const delivery::PaidTask paid{
      .request = {.path = "/api/v1/image/repaint", .label = std::string(kSubmitLabel), .key = key},
      .words = {.notice = {"Repaint task ID: ", ""},
                .missing = delivery::MissingId::before_receipt,
                .missing_message = "repaint response missing task ID"},
      .observe = delivery::wait_only(tool.task_output.poll_interval.to_chrono(), tool.task_output.timeout.to_chrono(),
                                     tool.task_output.wait || download, std::string(kSubmitLabel))};
  // Captures `body` by reference, adds the token to the object that was quoted and moves it out.
  // It can therefore serve one call only, and nothing after run_quoted_task may read `body`.
  const delivery::PayForQuote pay = [&](std::string token) -> Result<delivery::QuotedRequest> {
    body["quoteToken"] = std::move(token);
    return delivery::QuotedRequest{paid, std::move(body)};
  };
  TRY_ASSIGN(delivery::QuotedTask quoted, delivery::run_quoted_task(client, quote, body, pay));
  // No task means the run ended at the quote, which is then the whole output.
  if (!quoted.task) return json_output(std::move(quoted.quote));
  const std::string& id = quoted.task->id;
  json& task = quoted.task->task;
  std::optional<fs::path> saved;
  if (download) {
    // Has to run before the JSON branch, which moves `task` into the output document.
    TRY_ASSIGN(saved, download_repaint(task, id, tool));
  }

  if (tool.task_output.json) {
    return json_output(json{{"taskId", id},
                            {"task", std::move(task)},
                            {"path", saved ? json(saved->string()) : json(nullptr)},
                            {"idempotencyKey", key}});
  }
  std::string text = "Repaint task: " + id + "\n";
  if (saved) text += "Saved to: " + saved->string() + "\n";
  return text_output(std::move(text));
}

}  // namespace tandrel::generation
