/*
 * Turns a first and a last frame into a sequence animation by one keyed workflow request to the
 * server, then reports, saves or delivers the frames. run_server_animation checks the options and
 * builds the request body, then takes one of two roads. Without background removal it sends the
 * request itself and saves or delivers what comes back. With it, run_background_removal writes a
 * receipt holding that body, and process_after_workflow sends it, waits and hands the planned
 * frames on for processing. The receipt is the state shared by a run and its resume, so the task
 * ID must be saved in it before the wait begins.
 */
#include "generation/animation_workflow.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/local_delivery.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/result_downloads.hpp"
#include "delivery/task_lifecycle.hpp"
#include "generation/animation_file_group.hpp"
#include "generation/animation_options.hpp"
#include "generation/animation_processing.hpp"
#include "generation/animation_resume.hpp"
#include "generation/resource_tool.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using args::image::SequenceAnimationArgs;

constexpr std::string_view kWorkflow = "image_animation_quick_app";
constexpr std::string_view kWorkflowLabel = "create sequence animation";
constexpr std::string_view kMissingTaskId = "sequence animation response does not contain task ID";

std::string workflow_path() { return "/api/v1/comfyui/workflows/" + std::string(kWorkflow) + "/tasks"; }

// The frames of a finished workflow task that the background removal takes: a file group's when
// the task made one or the frames go to the canvas, else the plain frame list.
Result<ProcessingPlan> plan_background_removal(const platform::ApiClient& client,
                                               const std::optional<delivery::LocalDeliveryContext>& delivery,
                                               const json& receipt, const json& task, const std::string& task_id) {
  // The file group route is taken for a canvas delivery even when the task itself made no group.
  // The plain route works from resource IDs and not from URLs, so one frame without an ID fails
  // the whole plan.
  ProcessingPlan plan;
  if (is_animation_file_group(task) || delivery) {
    TRY_ASSIGN(plan, plan_file_group_processing(client, task));
  } else {
    const auto downloads = delivery::list_result_downloads(task);
    if (downloads.empty()) return Error("completed sequence animation task does not contain downloadable frames");
    plan.route = ProcessingRoute::frames;
    for (std::size_t i = 0; i < downloads.size(); ++i) {
      if (!downloads[i].second) {
        // Frames are numbered from 1 in the message: index 0 is reported as frame 1.
        return Error("animation frame " + std::to_string(i + 1) +
                     " does not include an owned resource ID; cannot remove its background without re-uploading");
      }
      plan.frames.push_back(FrameSource{*downloads[i].second, std::nullopt});
    }
  }
  // Format, output and overwrite are read from the receipt and not from the command line, so a
  // resume plans the same result as the run that wrote it. The format must be present, since it is
  // dereferenced unchecked.
  const StoredReceipt stored = read_stored_receipt(receipt);
  plan.format = *stored.format;
  if (stored.output) {
    plan.output = *stored.output;
  } else {
    // With no output asked for, a file group gets a fresh name under output/, whose UUID keeps two
    // runs apart, and plain frames get the shared default directory.
    plan.output = plan.route == ProcessingRoute::file_group ? fs::path("output") / ("animation-" + uuid_v4())
                                                            : delivery::default_animation_directory();
  }
  plan.overwrite = stored.overwrite.value_or(false);
  plan.source_task_id = task_id;
  return plan;
}

// The directories that making `directory` would create, deepest first.
std::vector<fs::path> missing_directories(const fs::path& directory) {
  // For "output/stage" with neither part present this gives {"output/stage", "output"}, and the
  // empty parent of "output" ends the walk. symlink_status does not follow links, so a dangling
  // link counts as present and is not listed for removal.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = directory; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    // The parent of a root is the root itself, so without this stop a root that cannot be found
    // would loop forever.
    if (p == p.parent_path()) break;
  }
  return missing;
}

// A run refused before any frame was paid for leaves nothing of its own behind.
void remove_made_directories(const std::vector<fs::path>& made) {
  // Takes the list from missing_directories, whose front is the staging directory and goes with
  // all its contents. The parents follow from the deepest up, so each can be empty by its turn.
  // Errors are dropped, because the caller already has the refusal to report.
  std::error_code ec;
  if (!made.empty()) fs::remove_all(made.front(), ec);
  for (std::size_t i = 1; i < made.size(); ++i) fs::remove(made[i], ec);  // only while empty
}

// Creates the staging directory and its receipt, lets process_after_workflow do the paid work, and
// shapes the output by the route that was taken. The workflow's key is already in the body and has
// been announced by the caller.
Result<CommandOutput> run_background_removal(const platform::ApiClient& client,
                                             const std::optional<delivery::LocalDeliveryContext>& delivery,
                                             const SequenceAnimationArgs& o, const json& body) {
  // Beside the output, so every later move stays on one file system.
  const fs::path beside = o.output ? *o.output : fs::path("output") / "animation";
  // An output of "out/walk" gives "out/tandrel-cli-animation-stage-<uuid>". A bare "walk" has an
  // empty parent, so the stage lands in the current directory.
  const fs::path dir = beside.parent_path() / ("tandrel-cli-animation-stage-" + uuid_v4());
  // Must be listed before the receipt directory is created; afterwards the new directories would
  // look as if they had been there all along, and a refusal would leave them behind.
  const std::vector<fs::path> made = missing_directories(dir);
  TRY_ASSIGN(json receipt, new_workflow_receipt(client.base_url, body, ascii_lower(o.format), o.output, o.overwrite));
  TRY_ASSIGN(const ReceiptDirectory staging, create_receipt_directory(dir, receipt, resume_options(o)));
  bool refused = false;
  Result<WorkflowProcessing> processed = process_after_workflow(client, delivery, dir, std::move(receipt),
                                                                processing_timing(o), resume_options(o), refused);
  if (!processed) {
    // Removal is limited to a refused run. After any other failure the directory holds the receipt
    // a resume needs, so it has to stay.
    if (refused) remove_made_directories(made);
    return std::move(processed).error();
  }
  WorkflowProcessing& p = *processed;
  ProcessedAnimation& done = p.done;
  // Only this route reports the receipt's path and a canvas member. The text form prints the task
  // ID as a JSON string, in quotes, while the frames route prints it bare.
  if (p.route == ProcessingRoute::file_group) {
    if (!o.json) {
      return text_output("Sequence animation processed. Task: " + json(p.task_id).dump() +
                         "\nSaved to: " + done.path.string() + "\n");
    }
    json document = {{"path", done.path.string()},
                     {"postProcess", std::move(done.post_process)},
                     {"processingReceipt", done.receipt.string()},
                     {"task", std::move(p.task)},
                     {"taskId", p.task_id}};
    if (done.canvas) document["canvas"] = std::move(*done.canvas);
    return json_output(std::move(document));
  }
  if (!o.json) {
    return text_output("Sequence animation succeeded. Task: " + p.task_id + "\nSaved to: " + done.path.string() + "\n");
  }
  return json_output(json{{"path", done.path.string()},
                          {"postProcess", std::move(done.post_process)},
                          {"task", std::move(p.task)},
                          {"taskId", p.task_id}});
}

}  // namespace

Result<WorkflowProcessing> process_after_workflow(const platform::ApiClient& client,
                                                  const std::optional<delivery::LocalDeliveryContext>& delivery,
                                                  const fs::path& directory, json receipt,
                                                  const ProcessingTiming& timing, const ResumeOptions& resume,
                                                  bool& refused) {
  // Set at the start so that an early return reads as resumable unless a later step says
  // otherwise.
  refused = false;
  std::string task_id;
  json task;
  // The steps run inside a lambda so that an early return from any TRY ends up in `finished`,
  // where one place decides whether to announce the kept directory.
  Status finished = [&]() -> Status {
    // The body and its key are there in every receipt made before the workflow.
    const StoredWorkflow recorded = *read_stored_receipt(receipt).workflow;
    // A reference into the receipt, so the task ID and status set through it below are part of
    // what save_processing_receipt writes.
    json& workflow = receipt["workflow"];
    if (recorded.task_id) {
      task_id = *recorded.task_id;
    } else {
      // Sent again as it stands, under the key it was first sent with, the request finds the task
      // it made then.
      const json& body = workflow["body"];
      // The key is the recorded one; a new key would ask for, and pay for, a second task. It is
      // not announced here because run_server_animation printed it before the receipt was made.
      const delivery::PaidRequest paid{
          .path = workflow_path(), .label = std::string(kWorkflowLabel), .key = *recorded.key(), .announce_key = false};
      const std::string resume_line = resume_command(directory / kProcessingReceiptName, resume);
      const delivery::TaskWords words{.notice = {"Animation task: ", "; resume with: " + resume_line},
                                      .missing = delivery::MissingId::after_receipt,
                                      .missing_message = std::string(kMissingTaskId)};
      // Recorded before anything waits for it, so the task is only created here.
      TRY_ASSIGN(delivery::ObservedTask created, delivery::run_paid_task(client, {paid, words, {}}, body));
      task_id = created.id;
      workflow["taskId"] = task_id;
      workflow["status"] = "accepted";
      // Saved before the wait starts. If the process stops while waiting, the next run finds the
      // task ID in the receipt and skips the request.
      TRY(save_processing_receipt(directory, receipt));
    }
    Result<json> waited = delivery::wait_for_generation_task(client, task_id, timing.poll_interval, timing.timeout);
    // Only a failed task sets `refused`. Other errors of the wait leave it false, so the receipt
    // is kept and the same task can be waited for again.
    if (!waited) {
      // A task that ended without frames has nothing a resume could take on.
      refused = waited.error().kind() == ErrorKind::task_failed;
      return std::move(waited).error();
    }
    task = std::move(*waited);
    return ok_status();
  }();
  if (!finished) {
    if (!refused) announce_preserved_processing(directory);
    return std::move(finished).error();
  }
  // An error in planning counts as refused, so run_background_removal removes its staging
  // directory. Nothing has been paid for the frames yet at this point, although the workflow
  // itself has finished.
  Result<ProcessingPlan> plan = plan_background_removal(client, delivery, receipt, task, task_id);
  if (!plan) {
    refused = true;
    return std::move(plan).error();
  }
  const ProcessingRoute route = plan->route;
  // `refused` stays false from here on. A failure during processing therefore keeps the directory,
  // with whatever the receipt already records about the frames.
  TRY_ASSIGN(ProcessedAnimation done,
             process_planned_animation(client, delivery, directory, std::move(receipt), *plan, timing));
  return WorkflowProcessing{std::move(done), std::move(task), task_id, route};
}

// Runs the local checks first, then opens the API context, settles the canvas target, resolves
// both frames and sends one workflow request. Each stage comes before the next so that a refusal
// costs as little as possible.
Result<CommandOutput> run_server_animation(const SequenceAnimationArgs& o) {
  // 1-4: nothing is sent before these pass. The same command run again with the key it printed
  // goes on from what the earlier run left; its finished output is its own.
  std::optional<fs::path> earlier;
  if (o.remove_background && o.idempotency_key) {
    // Must name the same parent directory that run_background_removal stages in, including the
    // fallback for a missing output, or the receipt of the earlier run would not be looked for
    // where it was written.
    const fs::path beside = o.output ? *o.output : fs::path("output") / "animation";
    earlier = find_receipt_with_key(beside.parent_path(), o.output, *o.idempotency_key);
  }
  // True when the receipt found lies directly in the output directory. That directory may then
  // exist without --overwrite, because this same command produced it.
  const bool own_output = earlier && o.output && earlier->parent_path() == *o.output;
  // An existing path passes only as the earlier run's own output, or as a directory with
  // --overwrite. A regular file is refused even with --overwrite.
  if (o.output && path_exists(*o.output) && !own_output && (!fs::is_directory(*o.output) || !o.overwrite)) {
    return Error("animation output must be a new directory, or use --overwrite with an existing directory");
  }
  if (o.output) TRY(check_animation_output_name(*o.output));
  TRY(delivery::check_idempotency_key(o.idempotency_key));
  if (!ascii_iequals(o.fixed_crop, "none")) return Error("--fixed-crop is only supported with --local");
  const std::string prompt(trim_unicode_space(o.prompt));
  if (prompt.empty()) return Error("--prompt is required");
  // The count must be one more than a multiple of four: 81 = 4 * 20 + 1 passes, while 80 leaves 0
  // and is refused.
  if (o.frame_count % 4 != 1) return Error("--frame-count must be 5, 9, 13, ... or 121");
  // Comes after the option checks, so a repeated command is validated like a new one, and before
  // the API context is opened here, so no new request body is built.
  if (earlier) return continue_animation_receipt(o, *earlier);

  // 5-7.
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(o.session));
  const platform::ApiClient& client = context.client;
  std::optional<delivery::LocalDeliveryContext> delivery;
  std::optional<delivery::CanvasTarget> target;
  // Background removal opens a delivery of its own and leaves `target` empty; otherwise a target
  // is fetched unless --no-attach was given. With neither, the run goes on without a canvas.
  if (o.remove_background) {
    TRY_ASSIGN(delivery, delivery::open_file_group_delivery(o.session, o.canvas, {"image"}));
  } else if (!o.canvas.no_attach) {
    TRY_ASSIGN(target, delivery::fetch_canvas_target(context, o.canvas.project_id, std::nullopt));
    // Checked before the frames are resolved and the workflow is requested, so an unsupported
    // canvas is refused before there is a task with nowhere to go.
    if (std::find(target->workflow_tasks.begin(), target->workflow_tasks.end(), kWorkflow) ==
        target->workflow_tasks.end()) {
      return Error("API does not support " + std::string(kWorkflow) + " canvas delivery; no workflow task was created");
    }
  }
  const auto poll = o.poll_interval.to_millis();
  const auto timeout = o.timeout.to_millis();
  TRY_ASSIGN(std::string first,
             resolve_frame_reference(client, o.first_frame_file, o.first_frame_resource, poll, timeout));
  TRY_ASSIGN(std::string last,
             resolve_frame_reference(client, o.last_frame_file, o.last_frame_resource, poll, timeout));

  // 8-11. The one workflow request.
  const std::string key = o.idempotency_key ? *o.idempotency_key : delivery::new_idempotency_key();
  // The key travels inside the body. On the background removal road this object is stored in the
  // receipt and sent again from there, so it must be complete before the branch below.
  json body = {{"idempotencyKey", key},
               {"parameters",
                {{"first_image_url", first},
                 {"frame_count", o.frame_count},
                 {"height", o.height},
                 {"last_image_url", last},
                 {"prompt", prompt},
                 {"width", o.width}}}};
  // Printed before the request goes out, so a run cut off in the middle can be repeated under the
  // same key. The requests on both roads turn their own announcement off to avoid printing it
  // twice.
  delivery::announce_idempotency_key(key);
  // The frames' background removal is paid frame by frame under a receipt made before the
  // workflow is asked for.
  if (o.remove_background) return run_background_removal(client, delivery, o, body);
  // The operation is persisted before the request and added to the body after the background
  // removal branch, so a receipt's body carries no canvas member.
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation, delivery::persist_keyed_operation(target, key));
  delivery::add_canvas_delivery_member(body, operation);
  const delivery::PaidRequest paid{.path = workflow_path(),
                                   .label = std::string(kWorkflowLabel),
                                   .key = key,
                                   .announce_key = false,
                                   .operation = operation};
  // With a canvas operation the refusal names the operation that recovers the task.
  const delivery::TaskWords words{.notice = {"Animation task: ", "; resume using this task ID"},
                                  .missing = delivery::MissingId::after_receipt,
                                  .missing_message = std::string(kMissingTaskId)};
  // 12-16. Saving implies the wait; the canvas's frames are owned results, delivered as such, and
  // the frames of a run without a canvas are downloaded into a directory of their own below.
  const bool save = o.output || o.download;
  delivery::ObserveOptions observe = delivery::wait_only(o.poll_interval.to_chrono(), o.timeout.to_chrono(),
                                                         save || o.wait, std::string(kWorkflowLabel));
  observe.name_prefix = "animation";
  observe.output = o.output;
  observe.overwrite = o.overwrite;
  // Saving is split in two. With a canvas operation run_paid_task downloads the results; without
  // one this stays false and the block after the request fetches the frames, so they are not
  // downloaded twice.
  observe.download = save && operation.has_value();
  TRY_ASSIGN(delivery::ObservedTask observed, delivery::run_paid_task(client, {paid, words, observe}, body));
  const std::string& task_id = observed.id;
  json& task = observed.task;
  std::optional<fs::path> saved = std::move(observed.saved);
  if (save && !operation) {
    std::vector<std::string> urls;
    for (const auto& [url, resource] : delivery::list_result_downloads(task)) urls.push_back(url);
    TRY_ASSIGN(saved, delivery::download_animation_frames(urls, o.output, o.overwrite));
  }
  TRY_ASSIGN(std::optional<json> canvas,
             delivery::report_canvas_delivery(client, operation, delivery::WaitRule{save || o.wait, poll, timeout}));
  // The path is null when nothing was saved. postProcess is an empty array here, which keeps the
  // key present in the JSON of both roads.
  if (o.json) {
    json document = {{"path", saved ? json(saved->string()) : json(nullptr)},
                     {"postProcess", json::array()},
                     {"task", std::move(task)},
                     {"taskId", task_id}};
    if (canvas) document["canvas"] = std::move(*canvas);
    return json_output(std::move(document));
  }
  // Reached when no path was saved, which includes a run without a canvas that used --wait but
  // neither --output nor --download.
  if (!saved) return text_output("Sequence animation task created: " + task_id + "\n");
  return text_output("Sequence animation succeeded. Task: " + task_id + "\nSaved to: " + saved->string() + "\n");
}

}  // namespace tandrel::generation
