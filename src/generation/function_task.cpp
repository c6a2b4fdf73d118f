/*
 * Builds the request for a published function that works on images and carries it from quote to
 * printed result. function_quote_body makes the body that is quoted; run_function_task hands it to
 * the shared quote-then-pay flow with a callback that, given the quote's token, turns the same
 * body into the task body through function_task_body. Key, persisted canvas operation and body are
 * shared with that callback by reference, so they must stay alive until the flow returns.
 */
#include "generation/function_task.hpp"

#include "delivery/generation_task.hpp"
#include "generation/resource_tool.hpp"
#include "output/notice.hpp"
#include "output/public_output.hpp"

namespace tandrel::generation {

using json = nlohmann::json;

json function_quote_body(std::string_view function_id, const std::vector<std::string>& resource_ids) {
  json references = json::array();
  for (const std::string& id : resource_ids) references.push_back({{"resourceId", id}, {"kind", "image"}});
  // Braced members are evaluated left to right, so the count must stay above the move: two
  // resource IDs give 2, while a count placed after the move would read 0.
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
  json references = quote_body.is_object() && quote_body.contains("mediaReferences")
                        ? std::move(quote_body["mediaReferences"])
                        : json::array();
  quote_body.erase("mediaReferences");
  quote_body.erase("mediaReferenceCount");
  quote_body["context"] = {{"mediaReferences", std::move(references)}};
  quote_body["quoteToken"] = quote_token;
  quote_body["idempotencyKey"] = key;
  if (project_id) quote_body["projectId"] = *project_id;
  return quote_body;
}

Result<CommandOutput> run_function_task(const platform::ApiContext& context, const FunctionTaskRun& run,
                                        const FunctionTaskWords& words, json quote_body,
                                        const std::optional<delivery::CanvasTarget>& target) {
  const platform::ApiClient& client = context.client;
  // One key serves the persisted canvas operation, the task request and the JSON output, so it is
  // settled before the callback that uses it is made.
  const std::string key = run.idempotency_key ? *run.idempotency_key : delivery::new_idempotency_key();
  // Filled inside the callback and read again when canvas delivery is reported; it stays empty if
  // the callback never runs.
  std::optional<delivery::PersistedOperation> operation;
  const delivery::QuoteStep quote{
      .label = std::string(words.quote_label), .missing_token = std::string(words.no_token), .only = run.quote_only};
  const delivery::PayForQuote pay = [&](std::string token) -> Result<delivery::QuotedRequest> {
    // Persisted after the quote and before the task body is returned for sending, so a quote alone
    // leaves no operation behind.
    TRY_ASSIGN(operation, delivery::persist_keyed_operation(target, key));
    // This moves quote_body away, so the callback can build a body just once.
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
  if (!quoted.task) return json_output(std::move(quoted.quote));
  delivery::ObservedTask& observed = *quoted.task;
  json task_view = public_function_task_view(observed.task, words.function_id);
  TRY_ASSIGN(std::optional<json> canvas,
             delivery::report_canvas_delivery(client, operation, image_canvas_wait(run.tool)));

  if (run.tool.task_output.json) {
    // Path and canvas stay present as null when there is none, so readers of the JSON find the
    // same five members.
    return json_output(json{{"task", std::move(task_view)},
                            {"taskId", observed.id},
                            {"path", observed.saved ? json(observed.saved->string()) : json(nullptr)},
                            {"idempotencyKey", key},
                            {"canvas", canvas ? std::move(*canvas) : json(nullptr)}});
  }
  return text_output(words.text(observed.id, observed.saved));
}

}  // namespace tandrel::generation
