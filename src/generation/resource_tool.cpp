/*
 * Runs paid image tasks along two paths that end alike. A resource tool run waits for its image,
 * persists the canvas operation and sends one paid request; a function run asks for a quote first
 * and persists the operation only when that quote is about to be paid. Both then observe the task,
 * report the canvas delivery and print JSON or text. The key persisted with the operation must
 * equal the one in the request body, so each path reads it from a single variable.
 */
#include "generation/resource_tool.hpp"

#include <span>

#include "common/ascii_text.hpp"
#include "common/json_member.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/references.hpp"
#include "delivery/task_lifecycle.hpp"
#include "output/public_output.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
namespace fs = std::filesystem;

Status check_resource_tool_options(const args::ResourceToolArgs& options) {
  if (ascii_trimmed(options.resource_id).empty()) return Error("--resource-id is required");
  return delivery::preflight_output(options.task_output.output, options.task_output.overwrite);
}

delivery::ObserveOptions image_observe_options(const args::ResourceToolArgs& options, std::string_view label) {
  return delivery::observe_options(options.task_output, "image", std::string(label));
}

delivery::WaitRule image_canvas_wait(const args::ResourceToolArgs& options) {
  // A download or a named output counts as waiting even without the wait option, since both need
  // the finished task.
  const bool waited =
      options.task_output.wait || options.task_output.download || options.task_output.output.has_value();
  return delivery::WaitRule{waited, options.task_output.poll_interval.to_millis(),
                            options.task_output.timeout.to_millis()};
}

// Checks the options before opening a context, so a bad option is reported first. The overload
// below checks them again because callers that already hold a context enter there directly.
Result<CommandOutput> run_resource_tool(const args::ResourceToolArgs& options, std::string_view tool_path, json body,
                                        std::string_view label, const std::optional<delivery::CanvasTarget>& target) {
  TRY(check_resource_tool_options(options));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.session));
  return run_resource_tool(context, options, tool_path, std::move(body), label, target);
}

Result<CommandOutput> run_resource_tool(const platform::ApiContext& context, const args::ResourceToolArgs& options,
                                        std::string_view tool_path, json body, std::string_view label,
                                        const std::optional<delivery::CanvasTarget>& target) {
  TRY(check_resource_tool_options(options));
  const platform::ApiClient& client = context.client;
  // A tool started on a resource that never becomes usable would be paid for nothing.
  TRY(delivery::wait_for_resource(client, ascii_trimmed(options.resource_id),
                                  options.task_output.poll_interval.to_millis(),
                                  options.task_output.timeout.to_millis()));

  // The body is the only source of the key. When it has no text key, the paid request gets an
  // empty one and announce_key is false.
  const std::string* key_member = json_string_member(body, "idempotencyKey");
  const std::optional<std::string> key = key_member ? std::optional<std::string>(*key_member) : std::nullopt;
  // Must precede both the body's canvas member and the paid request, which carry this operation;
  // the report after the run uses it again.
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation, delivery::persist_keyed_operation(target, key));
  delivery::add_canvas_delivery_member(body, operation);

  const delivery::PaidTask paid{
      .request = {.path = std::string(tool_path),
                  .label = std::string(label),
                  .key = key.value_or(""),
                  .announce_key = key.has_value(),
                  .operation = operation},
      .words = {.notice = {"Task: ", "; resume by this ID if observation fails"}, .nested = true},
      .observe = image_observe_options(options, label)};
  TRY_ASSIGN(delivery::ObservedTask observed, delivery::run_paid_task(client, paid, body));
  TRY_ASSIGN(std::optional<json> canvas,
             delivery::report_canvas_delivery(client, operation, image_canvas_wait(options)));

  if (options.task_output.json) {
    json document = {{"task", std::move(observed.task)},
                     {"taskId", observed.id},
                     {"path", observed.saved ? json(observed.saved->string()) : json(nullptr)}};
    // The member is left out when there is no canvas report, whereas run_function_task writes a
    // null in its place.
    if (canvas) document["canvas"] = std::move(*canvas);
    return json_output(std::move(document));
  }
  // Only a saved file selects the "succeeded" text, so a run that waited but downloaded nothing
  // still prints "task created".
  if (!observed.saved) return text_output(std::string(label) + " task created: " + observed.id + "\n");
  return text_output(std::string(label) + " succeeded. Task: " + observed.id +
                     "\nSaved to: " + observed.saved->string() + "\n");
}

Result<std::string> resolve_frame_reference(const platform::ApiClient& client, const std::optional<fs::path>& file,
                                            const std::optional<std::string>& resource,
                                            std::chrono::milliseconds poll_interval,
                                            std::chrono::milliseconds timeout) {
  if (!file && !resource) return Error("each animation frame requires a file or resource");
  if (file && resource) return Error("animation frame file and resource are mutually exclusive");
  // Begins as a file input and is replaced below when a resource was given; the two checks above
  // ensure that exactly one of them is present.
  delivery::ReferenceInput input{delivery::ReferenceKind::File, file ? file->string() : std::string()};
  if (resource) {
    if (ascii_trimmed(*resource).empty()) return Error("animation frame resource ID cannot be empty");
    input = {delivery::ReferenceKind::Resource, *resource};
  }
  // The span covers the single local `input`, so one reference goes in and the first entry of the
  // answer is the one read.
  TRY_ASSIGN(std::vector<json> resolved,
             delivery::resolve_references(client, 1, false, std::span(&input, 1), poll_interval, timeout));
  const std::string* url = json_string_member(resolved.at(0), "url");
  if (url == nullptr || trim_ascii_space(*url).empty())
    return Error("animation frame reference did not resolve to a URL");
  // Returned as a copy, because `url` points into `resolved`, which is destroyed on return.
  return *url;
}

json function_quote_body(std::string_view function_id, const std::vector<std::string>& resource_ids) {
  json references = json::array();
  for (const std::string& id : resource_ids) references.push_back({{"resourceId", id}, {"kind", "image"}});
  // The count has to stay ahead of the list: braced elements are evaluated in order, so size() is
  // read before the move empties `references`. One ID "r1" gives a count of 1 and the list
  // [{"resourceId": "r1", "kind": "image"}].
  return json{{"schemaVersion", delivery::kGenerationRequestSchema},
              {"functionId", function_id},
              {"operation", "image.generate"},
              {"composition", {{"kind", "plain"}}},
              {"modelInputs", json::object()},
              {"mediaReferenceCount", references.size()},
              {"mediaReferences", std::move(references)}};
}

json function_task_body(json quote_body, std::string_view quote_token, std::string_view key,
                        const std::optional<std::string>& project_id) {
  // Taken out before the member is erased below; an object without the list yields an empty array.
  // A quote body with one reference and a count of 1 becomes a task body with that reference under
  // `context` and no count.
  json references = quote_body.is_object() && quote_body.contains("mediaReferences")
                        ? std::move(quote_body["mediaReferences"])
                        : json::array();
  quote_body.erase("mediaReferences");
  quote_body.erase("mediaReferenceCount");
  quote_body["context"] = {{"mediaReferences", std::move(references)}};
  quote_body["quoteToken"] = quote_token;
  quote_body["idempotencyKey"] = key;
  // The project enters the task body only; the quote body built above never carries it.
  if (project_id) quote_body["projectId"] = *project_id;
  return quote_body;
}

Result<CommandOutput> run_function_task(const platform::ApiContext& context, const FunctionTaskRun& run,
                                        const FunctionTaskWords& words, json quote_body,
                                        const std::optional<delivery::CanvasTarget>& target) {
  const platform::ApiClient& client = context.client;
  // Fixed once for the whole run: the canvas operation, the task body, the request and the JSON
  // output all use this value.
  const std::string key = run.idempotency_key ? *run.idempotency_key : delivery::new_idempotency_key();
  // Declared outside the callback because `pay` assigns it and the canvas report reads it after
  // the task has been observed.
  std::optional<delivery::PersistedOperation> operation;
  // No path is set here, so QuoteStep's own default applies.
  const delivery::QuoteStep quote{
      .label = std::string(words.quote_label), .missing_token = std::string(words.no_token), .only = run.quote_only};
  // Persisting inside the callback keeps a quote-only run from recording an operation for a task
  // that is never created. It also moves `quote_body` away, so it can serve one call only, after
  // the quote request has been sent.
  const delivery::PayForQuote pay = [&](std::string token) -> Result<delivery::QuotedRequest> {
    TRY_ASSIGN(operation, delivery::persist_keyed_operation(target, key));
    json body = function_task_body(std::move(quote_body), token, key, run.project_id);
    delivery::add_canvas_delivery_member(body, operation);
    // An answer without an ID is left to the receipt and the observation to refuse.
    return delivery::QuotedRequest{.task = {.request = {.path = "/api/v1/generation/tasks",
                                                        .label = std::string(words.task_label),
                                                        .key = key,
                                                        .operation = operation},
                                            .words = {.notice = {std::string(words.task_notice), ""}},
                                            .observe = image_observe_options(run.tool, words.observe_label)},
                                   .body = std::move(body)};
  };
  TRY_ASSIGN(delivery::QuotedTask quoted, delivery::run_quoted_task(client, quote, quote_body, pay));
  // A quote-only run ends here, before the optional task is dereferenced.
  if (!quoted.task) return json_output(std::move(quoted.quote));
  delivery::ObservedTask& observed = *quoted.task;
  json task_view = public_function_task_view(observed.task, words.function_id);
  TRY_ASSIGN(std::optional<json> canvas,
             delivery::report_canvas_delivery(client, operation, image_canvas_wait(run.tool)));

  if (run.tool.task_output.json) {
    return json_output(json{{"task", std::move(task_view)},
                            {"taskId", observed.id},
                            {"path", observed.saved ? json(observed.saved->string()) : json(nullptr)},
                            {"idempotencyKey", key},
                            {"canvas", canvas ? std::move(*canvas) : json(nullptr)}});
  }
  return text_output(words.text(observed.id, observed.saved));
}

}  // namespace tandrel::generation
