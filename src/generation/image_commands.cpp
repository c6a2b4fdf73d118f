/*
 * Runs one paid tool on one owned image resource and holds the option helpers that function tasks
 * use too. run_resource_tool keeps a fixed order: check the options, wait for the resource,
 * persist the canvas operation, send the request, record the accepted task, observe it, then
 * report canvas delivery. The same persisted operation is passed along from the send to the canvas
 * report.
 */
#include "generation/image_commands.hpp"

#include "common/ascii_text.hpp"
#include "common/json_member.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/references.hpp"
#include "output/notice.hpp"

namespace tandrel::generation {

using json = nlohmann::json;

// An ID of spaces counts as missing. The output path is checked here too, before a task exists
// that could produce something to save.
Status check_resource_tool_options(const args::ResourceToolArgs& options) {
  if (ascii_trimmed(options.resource_id).empty()) return Error("--resource-id is required");
  return delivery::preflight_output(options.output, options.overwrite);
}

delivery::ObserveOptions image_observe_options(const args::ResourceToolArgs& options, std::string_view label) {
  delivery::ObserveOptions observe;
  observe.poll_interval = options.poll_interval.to_chrono();
  observe.timeout = options.timeout.to_chrono();
  observe.name_prefix = "image";
  observe.label = std::string(label);
  observe.output = options.output;
  observe.wait = options.wait;
  // An output path alone asks for a download, so --output works without --download.
  observe.download = options.download || options.output.has_value();
  observe.overwrite = options.overwrite;
  return observe;
}

// Waiting is derived from the same three options that image_observe_options reads: with just
// --output given, the canvas is waited for as well.
delivery::WaitRule image_canvas_wait(const args::ResourceToolArgs& options) {
  const bool waited = options.wait || options.download || options.output.has_value();
  return delivery::WaitRule{waited, options.poll_interval.to_millis(), options.timeout.to_millis()};
}

Result<CommandOutput> run_resource_tool(const args::ResourceToolArgs& options, std::string_view tool_path, json body,
                                        std::string_view label, const std::optional<delivery::CanvasTarget>& target) {
  // Checked before the session is opened; the overload below checks again because callers with
  // their own context enter there.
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
  TRY(delivery::wait_for_resource(client, ascii_trimmed(options.resource_id), options.poll_interval.to_millis(),
                                  options.timeout.to_millis()));

  const std::string* key_member = json_string_member(body, "idempotencyKey");
  // Copied because key_member points into a body that is about to be changed.
  const std::optional<std::string> key = key_member ? std::optional<std::string>(*key_member) : std::nullopt;
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation, delivery::persist_keyed_operation(target, key));
  delivery::add_canvas_delivery_member(body, operation);
  if (key) print_notice("Idempotency key: " + *key + "\n");

  // Sent once: the transport never repeats a request that creates something, and neither do we.
  auto answer = platform::send_api_request(client, platform::HttpMethod::Post, tool_path, body);
  // The task may exist although its answer was lost, so the error is extended using the key and
  // the operation; the key is empty when the body had none.
  if (!answer) return delivery::with_lost_answer_advice(std::move(answer).error(), label, key.value_or(""), operation);
  TRY_ASSIGN(json data, platform::unwrap_api_envelope(*answer, label));
  // The answer is either the task itself or an object wrapping it; a null `task` counts as
  // unwrapped, so {"task": null, "id": "t1"} is taken whole.
  const json* nested = json_member(data, "task");
  json task = nested != nullptr && !nested->is_null() ? *nested : std::move(data);

  // The ID reaches standard error before the receipt is touched, so a failing receipt write never
  // hides the task that was paid for.
  if (const std::string* id = json_string_member(task, "id")) {
    print_notice("Task: " + *id + "; resume by this ID if observation fails\n");
  }
  TRY(delivery::record_accepted_generation(operation, task));

  TRY_ASSIGN(delivery::ObservedTask observed,
             delivery::observe_generation_task(client, task, image_observe_options(options, label)));
  TRY_ASSIGN(std::optional<json> canvas,
             delivery::report_canvas_delivery(client, operation, image_canvas_wait(options)));

  if (options.json) {
    json document = {{"task", std::move(observed.task)},
                     {"taskId", observed.id},
                     {"path", observed.saved ? json(observed.saved->string()) : json(nullptr)}};
    // Unlike the function tasks' output, `canvas` is left out when there is none.
    if (canvas) document["canvas"] = std::move(*canvas);
    return json_output(std::move(document));
  }
  if (!observed.saved) return text_output(std::string(label) + " task created: " + observed.id + "\n");
  return text_output(std::string(label) + " succeeded. Task: " + observed.id +
                     "\nSaved to: " + observed.saved->string() + "\n");
}

}  // namespace tandrel::generation
