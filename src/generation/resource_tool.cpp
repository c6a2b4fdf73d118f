#include "generation/resource_tool.hpp"

#include <span>

#include "common/ascii_text.hpp"
#include "common/json_member.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/references.hpp"
#include "delivery/task_lifecycle.hpp"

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
  const bool waited =
      options.task_output.wait || options.task_output.download || options.task_output.output.has_value();
  return delivery::WaitRule{waited, options.task_output.poll_interval.to_millis(),
                            options.task_output.timeout.to_millis()};
}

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

  const std::string* key_member = json_string_member(body, "idempotencyKey");
  const std::optional<std::string> key = key_member ? std::optional<std::string>(*key_member) : std::nullopt;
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
    if (canvas) document["canvas"] = std::move(*canvas);
    return json_output(std::move(document));
  }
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
  delivery::ReferenceInput input{delivery::ReferenceKind::File, file ? file->string() : std::string()};
  if (resource) {
    if (ascii_trimmed(*resource).empty()) return Error("animation frame resource ID cannot be empty");
    input = {delivery::ReferenceKind::Resource, *resource};
  }
  TRY_ASSIGN(std::vector<json> resolved,
             delivery::resolve_references(client, 1, false, std::span(&input, 1), poll_interval, timeout));
  const std::string* url = json_string_member(resolved.at(0), "url");
  if (url == nullptr || trim_ascii_space(*url).empty())
    return Error("animation frame reference did not resolve to a URL");
  return *url;
}

}  // namespace tandrel::generation
