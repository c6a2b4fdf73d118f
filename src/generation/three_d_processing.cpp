/*
 * Runs a processing tool on an existing 3D model, from checked options to a paid task and its
 * downloaded files. The request builders work locally and give a ProcessingRequest, which
 * run_3d_processing carries through the rest. It looks up the single matching binding in the
 * platform's directory, asks for a quote, and builds the task body in a callback that receives the
 * quote's token. The idempotency key, the item ID derived from it and the persisted operation tie
 * the submission, the JSON result and the canvas report together.
 */
#include "generation/three_d_processing.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/file_group.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/task_lifecycle.hpp"
#include "delivery/task_records.hpp"
#include "generation/resource_tool.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

// rig_request uses this version when none is typed, and pairs it with the biped rig type alone.
constexpr std::string_view kTripoV1 = "v1.0-20240301";
constexpr std::string_view kDirectoryPath = "/api/v1/functions/model3d-processing?app=canvas&locale=zh-CN";
// Typing this version without a rig type changes the default from biped to quadruped.
constexpr std::string_view kTripoV25 = "v2.5-20260210";

// Prompt and images exclude each other: text takes a prompt and 0 resources, image exactly 1
// resource, multiview 1 to 4. An unknown mode fits nothing, so the caller reports it with the same
// error.
bool texture_inputs_fit(std::string_view mode, bool has_prompt, std::size_t resources) {
  if (mode == "text") return has_prompt && resources == 0;
  if (mode == "image") return !has_prompt && resources == 1;
  if (mode == "multiview") return !has_prompt && resources >= 1 && resources <= 4;
  return false;
}

}  // namespace

// The topology is fixed to triangle, and the options object has a single member named after the
// tool, which becomes model3dOperation in the quote body.
Result<ProcessingRequest> retopologize_request(const args::three_d::RetopologyArgs& args) {
  return ProcessingRequest{
      "meshy",  "3d.retopologize",
      "remesh", json{{"retopologize", {{"targetPolycount", args.target_polycount}, {"topology", "triangle"}}}},
      "",       {}};
}

Result<ProcessingRequest> texture_request(const args::three_d::TextureArgs& args) {
  // A prompt of spaces alone becomes empty here and counts as no prompt, so it fails in text mode
  // but does no harm in image mode.
  const std::string prompt(trim_unicode_space(args.prompt.value_or("")));
  bool fits = texture_inputs_fit(args.style_mode, !prompt.empty(), args.style_resources.size());
  // One blank entry spoils the whole list. Three good views and a blank one are refused rather
  // than sent as three, since the views are ordered.
  for (const std::string& resource : args.style_resources) fits = fits && !trim_ascii_space(resource).empty();
  if (!fits) {
    return Error(
        "text texture requires a prompt and no images; image mode requires one style resource; multiview requires "
        "one to four ordered style resources and no prompt");
  }
  json texture = {{"styleMode", args.style_mode}, {"textureResolution", args.texture_resolution}};
  // Left out when not typed, so an explicit false stays distinct from no choice.
  if (args.enable_pbr) texture["enablePbr"] = *args.enable_pbr;
  return ProcessingRequest{"meshy", "3d.texture",        "retexture", json{{"texture", std::move(texture)}},
                           prompt,  args.style_resources};
}

// Each family refuses the other's parameters instead of dropping them. Any model other than
// "meshy" takes the Tripo branch.
Result<ProcessingRequest> rig_request(const args::three_d::RigArgs& args) {
  if (args.model == "meshy") {
    if (args.model_version || args.rig_type || args.spec)
      return Error("Meshy rig does not accept Tripo rig parameters");
    json rig = json::object();
    if (args.height_meters) {
      // The finite test catches NaN and infinity; the comparison then refuses zero and negative
      // heights.
      if (!std::isfinite(*args.height_meters) || !(*args.height_meters > 0)) {
        return Error("height must be finite and positive");
      }
      rig["heightMeters"] = *args.height_meters;
    }
    return ProcessingRequest{"meshy", "3d.rig", "rigging", json{{"rig", std::move(rig)}}, "", {}};
  }
  if (args.height_meters) return Error("Tripo rig does not accept height");
  const std::string version = args.model_version.value_or(std::string(kTripoV1));
  const std::string rig_type = args.rig_type.value_or(version == kTripoV25 ? "quadruped" : "biped");
  // Both sides must agree: the 1.0 version with biped, or another version with another rig type.
  // With nothing typed the defaults are 1.0 and biped, which pass. 1.0 with quadruped fails, and
  // so does 2.5 with biped. A third version without a rig type defaults to biped and fails, so it
  // needs an explicit type.
  if ((version == kTripoV1) != (rig_type == "biped")) {
    return Error("Tripo 1.0 requires biped; Tripo 2.5 requires an animal rig type");
  }
  json rig = {{"modelVersion", version}, {"rigType", rig_type}, {"spec", args.spec.value_or("tripo")}};
  return ProcessingRequest{"tripo3d", "3d.rig", "rig", json{{"rig", std::move(rig)}}, "", {}};
}

std::optional<std::size_t> next_model_result(const std::vector<delivery::ResultResource>& results, std::size_t from) {
  for (std::size_t i = from; i < results.size(); ++i) {
    if (results[i].type == "model3d" || results[i].mime_type == "model/gltf-binary") return i;
  }
  return std::nullopt;
}

// Every element is converted, matching or not, so a position in the list is also the position in
// the JSON array.
std::optional<std::size_t> next_model_result(const json& results, std::size_t from) {
  if (!results.is_array()) return std::nullopt;
  std::vector<delivery::ResultResource> list;
  for (const json& entry : results) list.push_back(delivery::read_result_resource(entry));
  return next_model_result(list, from);
}

// Walks functions, their options and each option's endpoints, collecting every match instead of
// stopping at the first, so that an ambiguous directory is noticed. Entries that lack a member or
// have the wrong shape are skipped as non-matches.
Result<PublishedProcessing> find_processing_binding(const json& directory, const ProcessingRequest& request,
                                                    const std::optional<std::string>& binding) {
  if (!directory.is_array()) return Error("invalid 3D processing directory");
  std::vector<PublishedProcessing> found;
  for (const json& function : directory) {
    const std::string* operation = json_string_member(function, "operation");
    const json* options = json_member(function, "options");
    if (operation == nullptr || *operation != request.operation || options == nullptr || !options->is_array()) continue;
    for (const json& option : *options) {
      const std::string* binding_id = json_string_member(option, "bindingId");
      // Without a typed binding any non-empty ID goes on; with one, only an exact match does.
      if (binding_id == nullptr || binding_id->empty() || (binding && *binding_id != *binding)) continue;
      const json* model = json_member(option, "model");
      const std::string* model_id = model != nullptr ? json_string_member(*model, "modelId") : nullptr;
      if (model_id == nullptr || *model_id != request.model) continue;
      const json* endpoints = json_member(*model, "executionEndpoints");
      if (endpoints == nullptr || !endpoints->is_array()) continue;
      const bool serves = std::any_of(endpoints->begin(), endpoints->end(), [&request](const json& endpoint) {
        const std::string* key = json_string_member(endpoint, "endpointKey");
        return key != nullptr && *key == request.endpoint_key;
      });
      if (!serves) continue;
      const std::string* function_id = json_string_member(function, "id");
      // Unlike the skips above this is an error: the option already matches the request, and the
      // quote could not name its function.
      if (function_id == nullptr || function_id->empty()) return Error("function missing ID");
      found.push_back({*function_id, *binding_id});
    }
  }
  // Zero and several are both refused, because picking one of several would choose for the user
  // what is paid for. If two options match, the count is 2, and --binding can narrow it to one.
  if (found.size() != 1) {
    return Error("expected one published " + request.model + " " + request.operation + " binding, found " +
                 std::to_string(found.size()) + "; use functions --model3d-processing and --binding");
  }
  return found.front();
}

json processing_quote_body(const ProcessingRequest& request, const PublishedProcessing& published,
                           std::string_view resource_id) {
  // The model always takes the first place and the style images follow in typed order. An image
  // texture thus has a mediaReferenceCount of 2, and a multiview texture with four views has 5.
  json references = json::array({{{"kind", "model"}, {"resourceId", ascii_trimmed(resource_id)}}});
  for (const std::string& style : request.style_resources) {
    references.push_back({{"kind", "image"}, {"resourceId", ascii_trimmed(style)}});
  }
  // The prompt is not part of this body; run_3d_processing adds it to the task body as userPrompt.
  return json{{"schemaVersion", delivery::kGenerationRequestSchema},
              {"operation", request.operation},
              {"modelId", request.model},
              {"functionId", published.function_id},
              {"bindingId", published.binding_id},
              {"composition", {{"kind", "plain"}}},
              {"modelInputs", {{"model3dOperation", request.options}}},
              {"mediaReferenceCount", references.size()},
              {"mediaReferences", references}};
}

namespace {

// A canvas target decides the project. Without one, a paid run resolves a project, while a quote
// can go without: it validates a typed project and otherwise returns an empty optional.
Result<std::optional<std::string>> processing_project(const platform::ApiContext& context,
                                                      const args::ProcessingArgs& args,
                                                      const std::optional<delivery::CanvasTarget>& target) {
  if (target) return std::optional<std::string>(target->project_id);
  if (!args.quote_only) {
    TRY_ASSIGN(auto project, platform::resolve_project(context.client, args.canvas.project_id));
    return std::optional<std::string>(std::move(project.first));
  }
  if (!args.canvas.project_id) return std::optional<std::string>();
  TRY(platform::validate_project(context.client, *args.canvas.project_id));
  return args.canvas.project_id;
}

// The one model a finished task produced, downloaded with its file group. A failure names the
// task and the model so it can be fetched again without paying for the task twice.
Result<json> download_model_result(const platform::ApiClient& client, const json& task, const std::string& task_id,
                                   const fs::path& directory) {
  const delivery::GenerationTask record = delivery::read_generation_task(task);
  if (delivery::classify_task_status(record) != delivery::StatusClass::succeeded) {
    return Error("task " + task_id + " is not completed; inspect with tasks get");
  }
  // Missing result resources are treated as an empty list, which ends in the "0 model results"
  // error below.
  const std::vector<delivery::ResultResource> list =
      record.result_resources.value_or(std::vector<delivery::ResultResource>());
  std::vector<std::size_t> models;
  // Each search resumes one past the last hit; starting at the hit itself would find it again
  // forever.
  for (auto at = next_model_result(list, 0); at; at = next_model_result(list, *at + 1)) models.push_back(*at);
  // The output directory takes one file group, so a task with two models is refused and the user
  // downloads each one separately.
  if (models.size() != 1) {
    return Error("task " + task_id + " has " + std::to_string(models.size()) +
                 " model results; inspect the task and download each with resources download-group");
  }
  const std::optional<std::string>& model_id = list[models[0]].id;
  if (!model_id) return Error("task " + task_id + ": model result missing ID");
  auto delivered = delivery::download_file_group(client, *model_id, directory);
  if (!delivered) {
    return std::move(delivered).error().context("task " + task_id + " completed but its model was not downloaded; " +
                                                "fetch it without a new task: resources download-group --resource-id " +
                                                *model_id + " --output-dir NEW_DIRECTORY");
  }
  return std::move(delivered).value();
}

}  // namespace

// Local checks come first, then target, project, binding, quote and task. A failure in the earlier
// steps therefore ends the command before anything is submitted.
Result<CommandOutput> run_3d_processing(const args::ProcessingArgs& args, const ProcessingRequest& request) {
  if (args.output_dir) {
    // Tested before the platform is contacted, so an occupied directory is reported before a task
    // is paid for rather than after it.
    if (entry_exists(*args.output_dir)) {
      return Error("output directory exists; choose a new directory");
    }
    // The directory is named in the JSON result, which holds only valid UTF-8.
    if (args.json && !is_valid_utf8(args.output_dir->native())) {
      return Error("output directory is not valid UTF-8; choose another path");
    }
  }
  // An absent ID is fine, because it has a fallback later; one that was typed but is blank is an
  // error.
  auto blank = [](const std::optional<std::string>& id) { return id && ascii_trimmed(*id).empty(); };
  if (ascii_trimmed(args.resource_id).empty() || blank(args.canvas.project_id) || blank(args.idempotency_key)) {
    return Error("resource, project and idempotency identities must not be blank");
  }

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_generation_target(args.canvas, context, request.operation, args.quote_only));
  TRY_ASSIGN(std::optional<std::string> project_id, processing_project(context, args, target));
  TRY_ASSIGN(json directory,
             platform::request_api_data(client, platform::HttpMethod::Get, kDirectoryPath, "discover 3D processing"));
  TRY_ASSIGN(PublishedProcessing published, find_processing_binding(directory, request, args.binding));

  json quote_body = processing_quote_body(request, published, args.resource_id);
  // A typed key is used exactly as given, so repeating the command with it also repeats item_id.
  const std::string key = args.idempotency_key ? *args.idempotency_key : delivery::new_idempotency_key();
  // The result identity: the same key always names the same result.
  const std::string item_id = sha256_hex(key);
  // The download needs a completed task, so an output directory implies waiting even without the
  // wait option.
  const bool waits = args.observe.wait || args.output_dir.has_value();
  // Declared outside the callback because the canvas report after the task reads what the callback
  // stores here.
  std::optional<delivery::PersistedOperation> operation;
  const delivery::QuoteStep quote{
      .label = "3D processing quote", .missing_token = "quote missing token", .only = args.quote_only};
  // Receives the quote's token and returns the request to submit. It captures the surrounding
  // variables by reference, so it must not outlive this call.
  const delivery::PayForQuote pay = [&](std::string token) -> Result<delivery::QuotedRequest> {
    TRY_ASSIGN(operation, delivery::persist_keyed_operation(target, key));
    // Moves quote_body out, so the callback can build a full task body only once.
    json body = function_task_body(std::move(quote_body), token, key, project_id);
    body["userPrompt"] = request.prompt;
    body["itemId"] = item_id;
    delivery::add_canvas_delivery_member(body, operation);
    // The model comes with its file group, which the command downloads itself.
    delivery::PaidTask paid{
        .request = {.path = "/api/v1/generation/tasks",
                    .label = "3D processing submit",
                    .key = key,
                    .announce_key = false,
                    .operation = operation},
        .words = {.notice = {request.operation + " task ID: ", ""},
                  .missing = delivery::MissingId::before_receipt,
                  .missing_message = "task missing ID"},
        .observe = delivery::wait_only(args.observe.poll_interval.to_chrono(), args.observe.timeout.to_chrono(), waits,
                                       "3D processing submit")};
    // Both identities are printed while the request is still being built, so the user already has
    // them if the submission then fails.
    delivery::announce_idempotency_key(key);
    print_notice(request.operation + " result identity: " + item_id + "\n");
    return delivery::QuotedRequest{std::move(paid), std::move(body)};
  };
  TRY_ASSIGN(delivery::QuotedTask quoted, delivery::run_quoted_task(client, quote, quote_body, pay));
  // No task means the run stopped at the quote, which is then the whole output.
  if (!quoted.task) return json_output(std::move(quoted.quote));
  const delivery::ObservedTask& observed = *quoted.task;
  const std::string& task_id = observed.id;
  const json& task = observed.task;
  // delivery and canvas start as null and are filled in later, so a JSON reader finds the same
  // members whether or not files were saved or a canvas was involved.
  json document = {{"taskId", task_id}, {"task", task},        {"idempotencyKey", key},
                   {"itemId", item_id}, {"delivery", nullptr}, {"canvas", nullptr}};
  if (args.output_dir) {
    auto delivered = download_model_result(client, task, task_id, *args.output_dir);
    if (!delivered) {
      Error error = std::move(delivered).error();
      // The task exists by now, so in JSON mode the error carries the document with its task ID
      // and key. Its delivery member is still null.
      return args.json ? with_json_output(std::move(error), document) : std::move(error);
    }
    document["delivery"] = std::move(*delivered);
  }
  // The canvas is reported after the download, so a failed download returns before this step.
  const delivery::WaitRule rule{waits, args.observe.poll_interval.to_millis(), args.observe.timeout.to_millis()};
  TRY_ASSIGN(std::optional<json> canvas, delivery::report_canvas_delivery(client, operation, rule));
  if (canvas) document["canvas"] = std::move(*canvas);

  if (args.json) return json_output(std::move(document));
  if (args.output_dir) {
    return text_output(request.operation + " task: " + task_id + "; complete file group saved to " +
                       args.output_dir->string() + "\n");
  }
  return text_output(request.operation + " task: " + task_id +
                     ". Download the completed model with resources download-group --resource-id RESOURCE_ID "
                     "--output-dir NEW_DIRECTORY.\n");
}

}  // namespace tandrel::generation
