/*
 * Takes a video export from local checks through one paid request to the printed result. One
 * idempotency key, made at the start, ties together the persisted operation, the paid request and
 * the JSON output. Each step returns early on error, and the order matters: the plan, the session
 * and the canvas check are settled before the operation is persisted, and that comes before the
 * paid request.
 */
#include "delivery/sequence_export_task.hpp"

#include <nlohmann/json.hpp>

#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/task_lifecycle.hpp"
#include "local/sequence_export.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;

namespace {

constexpr std::string_view kOperation = "video.sequence_export";
constexpr std::string_view kLabel = "create sequence export";

}  // namespace

Result<CommandOutput> run_sequence_export(const args::video::ExportArgs& o) {
  TRY_ASSIGN(local::SequenceExportRequest request, local::prepare_sequence_export(o, new_idempotency_key()));
  const args::ResourceToolArgs& tool = o.tool;

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(tool.session));
  const platform::ApiClient& client = context.client;
  std::optional<CanvasTarget> target;
  // With no_attach the target stays empty, and the later steps still run with it. Otherwise the
  // project must accept this operation before anything is paid for.
  if (!o.canvas.no_attach) {
    TRY_ASSIGN(target, fetch_canvas_target(context, o.canvas.project_id, std::nullopt));
    TRY(require_tool_delivery(target->media_task_operations, kOperation));
  }
  TRY_ASSIGN(std::optional<PersistedOperation> operation, persist_keyed_operation(target, request.idempotency_key));
  add_canvas_delivery_member(request.body, operation);

  // An answer without an ID shows "unknown" and is refused by the observation.
  const PaidTask paid{.request = {.path = "/api/v1/media-processing/tasks",
                                  .label = std::string(kLabel),
                                  .key = request.idempotency_key,
                                  .operation = operation},
                      .words = {.missing = MissingId::shown_unknown},
                      .observe = observe_options(tool.task_output, request.output_kind, "sequence export")};
  TRY_ASSIGN(ObservedTask observed, run_paid_task(client, paid, request.body));
  // A download needs a finished task, so it counts as a wait here too. An output path alone, with
  // wait false, already sets paid.observe.download and gives true.
  const WaitRule rule{tool.task_output.wait || paid.observe.download, tool.task_output.poll_interval.to_millis(),
                      tool.task_output.timeout.to_millis()};
  TRY_ASSIGN(std::optional<json> canvas, report_canvas_delivery(client, operation, rule));

  // Null unless a file was saved, so the path key is present in the JSON either way.
  const json path = observed.saved ? json(observed.saved->string()) : json(nullptr);
  if (tool.task_output.json) {
    return json_output(json{{"canvas", canvas ? std::move(*canvas) : json(nullptr)},
                            {"idempotencyKey", request.idempotency_key},
                            {"path", path},
                            {"task", std::move(observed.task)},
                            {"taskId", observed.id}});
  }
  std::string text = "Task: " + observed.id + "\n";
  if (observed.saved) text += "Saved to: " + observed.saved->string() + "\n";
  return text_output(std::move(text));
}

}  // namespace tandrel::delivery
