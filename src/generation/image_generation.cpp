/*
 * Generates images, optionally runs a background-removal chain over them, saves the results and
 * reports their delivery to a canvas. Both entry points wrap their parsed options in a Generation,
 * and generate_image runs it: offline checks first, then canvas target, binding, references and a
 * second rule check, and after that the quoted and paid task. Canvas delivery takes one of two
 * routes: without a chain the generation has its own persisted operation, with a chain the runs of
 * the last step have theirs.
 */
#include "generation/image_generation.hpp"

#include <algorithm>

#include "common/ascii_text.hpp"
#include "common/json_member.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/references.hpp"
#include "delivery/task_lifecycle.hpp"
#include "delivery/task_records.hpp"
#include "generation/function_catalog.hpp"
#include "generation/image_options.hpp"
#include "generation/palette.hpp"
#include "generation/resource_tool.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;

namespace {

constexpr std::string_view kOperation = "image.generate";
constexpr std::string_view kRemoveBackgroundStep = "remove-background";
constexpr std::string_view kRemoveBackgroundLabel = "run remove-background tool";
// The one model that draws a turnaround sheet, and the offering it is sold under.
constexpr std::string_view kTurnaroundModel = "nano_banana_2";
constexpr std::string_view kTurnaroundOffering = "image.turnaround";

// The picture options of `image generate` that `image turnaround` does not take: all unset.
const args::image::ImageGenerateArgs kNoPictureOptions{};
// At namespace scope, like kNoPictureOptions, because the turnaround constructor binds reference
// members to them; a temporary would be gone once the constructor ended.
const std::optional<std::string> kNoText;

// One generation as the body runs it, read in place from the parsed record of `image generate` or
// of `image turnaround`, with what the body derives from it.
struct Generation {
  Generation(const args::image::ImageGenerateArgs& parsed, BuiltinModel chosen,
             std::vector<delivery::ReferenceInput> typed)
      : canvas(parsed.generation.canvas),
        quote_only(parsed.generation.quote_only),
        session(parsed.generation.session),
        out(parsed.generation.task_output),
        idempotency_key(parsed.generation.idempotency_key),
        function(parsed.generation.function),
        binding(parsed.generation.binding),
        picture(parsed),
        resolution(parsed.resolution),
        ratio(parsed.ratio),
        model(std::move(chosen)),
        references(std::move(typed)),
        prompt(trim_unicode_space(parsed.generation.prompt)),
        download(out.download || out.output.has_value()) {}

  // The sheet is image generation on its one model, under its offering, with the typed resolution
  // and ratio; it has no --function or --binding, and no other picture option.
  Generation(const args::image::TurnaroundArgs& parsed, BuiltinModel chosen,
             std::vector<delivery::ReferenceInput> typed)
      : canvas(parsed.canvas),
        quote_only(parsed.quote_only),
        session(parsed.session),
        out(parsed.task_output),
        idempotency_key(parsed.idempotency_key),
        function(kNoText),
        binding(kNoText),
        picture(kNoPictureOptions),
        resolution(parsed.resolution),
        ratio(parsed.ratio),
        model(std::move(chosen)),
        references(std::move(typed)),
        prompt(trim_unicode_space(parsed.prompt)),
        offering_key(std::string(kTurnaroundOffering)),
        download(out.download || out.output.has_value()) {}

  // The reference members point into the caller's parsed record or at the two constants above, so
  // that record must outlive the Generation; the other members are its own copies.
  const args::CanvasArgs& canvas;
  bool quote_only;
  const args::SessionArgs& session;
  const args::TaskOutputArgs& out;
  const std::optional<std::string>& idempotency_key;
  const std::optional<std::string>& function;
  const std::optional<std::string>& binding;
  const args::image::ImageGenerateArgs& picture;  // read for the picture options alone
  std::optional<std::string> resolution;
  std::optional<std::string> ratio;
  BuiltinModel model;
  std::vector<delivery::ReferenceInput> references;  // in typed order
  std::string prompt;                                // trimmed
  std::optional<std::string> offering_key;           // the turnaround's offering
  // Computed from `out` in both constructors, and members are initialised in declaration order, so
  // it must stay declared after `out`.
  bool download;                                     // --download, or --output given
};

// The checks that need nothing but the options; they come before the API is contacted.
Result<std::optional<json>> check_local_options(const Generation& g, const std::optional<json>& palette) {
  const std::string& model = g.model.model_id;
  // A palette is transferred onto a single source picture, so zero references fail here just as
  // two do.
  if (palette) {
    if (model != "microsoft_gpt_image_2")
      return Error("color palette composition requires --model microsoft_gpt_image_2");
    if (g.references.size() != 1) return Error("color palette transfer requires exactly one source reference image");
  }
  std::optional<json> output_options;
  if (g.picture.output_profile && *g.picture.output_profile == "pixel_art") {
    if (model != "nano_banana_2") return Error("pixel_art output requires --model nano_banana_2");
    if (!g.picture.pixel_width || !g.picture.pixel_height)
      return Error("pixel_art requires --pixel-width and --pixel-height");
    // Both bounds are allowed: 1 and 1024 pass, 0 and 1025 do not. A 64 by 32 target becomes
    // {"pixelArt": {"width": 64, "height": 32}}.
    for (std::uint32_t side : {*g.picture.pixel_width, *g.picture.pixel_height}) {
      if (side < 1 || side > 1024) return Error("pixel target dimensions must be between 1 and 1024");
    }
    output_options = json{{"pixelArt", {{"width", *g.picture.pixel_width}, {"height", *g.picture.pixel_height}}}};
  } else {
    if (g.picture.pixel_width || g.picture.pixel_height)
      return Error("pixel dimensions require --output-profile pixel_art");
    if (g.picture.output_profile && !g.picture.output_profile->empty())
      return Error("unsupported image output profile");
  }
  // Repeats are not refused: a step typed twice is run twice, the second time on the first run's
  // outputs.
  for (const std::string& step : g.picture.post_process) {
    if (step != kRemoveBackgroundStep) return Error("unsupported post-processing step");
  }
  return output_options;
}

// An empty result means no canvas delivery and is returned for --no-attach alone; a failure to
// find a target stops the command here, before anything has been quoted.
Result<std::optional<delivery::CanvasTarget>> resolve_target(const Generation& g, const platform::ApiContext& context) {
  if (g.canvas.no_attach) return std::optional<delivery::CanvasTarget>();
  auto target = delivery::fetch_canvas_target(context, g.canvas.project_id, std::string(kOperation));
  if (!target) {
    return Error("default canvas delivery requires a valid target: " + target.error().full() +
                 ". Choose --project-id or projects use PROJECT_ID; use --no-attach only when the user explicitly "
                 "wants generation without a canvas");
  }
  // The canvas has to accept the typed profile, and this is checked now because after the task is
  // paid for the refusal would come too late.
  if (g.picture.output_profile) {
    const auto& profiles = target->output_profiles;
    if (std::find(profiles.begin(), profiles.end(), *g.picture.output_profile) == profiles.end()) {
      return Error("API does not support canvas output profile " + *g.picture.output_profile + "; no task was created");
    }
  }
  // With a chain it is the tool's output that lands on the canvas, so the target must support
  // delivery from that tool.
  if (!g.picture.post_process.empty()) TRY(delivery::require_tool_delivery(target->image_tools, kRemoveBackgroundTool));
  return std::optional<delivery::CanvasTarget>(std::move(target).value());
}

// Gives 0 for a size that is absent or not an unsigned integer: parsed JSON 640 gives 640, while
// -5, 12.5 and "640" give 0.
std::uint64_t dimension_of(const json& reference, std::string_view key) {
  const json* value = json_member(reference, key);
  return value != nullptr && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// A palette wins over a style item, and a style ID of nothing but spaces falls back to the plain
// composition.
json composition_of(const Generation& g, const std::optional<json>& palette) {
  if (palette) return *palette;
  if (g.picture.style_item_id) {
    const std::string id = ascii_trimmed(*g.picture.style_item_id);
    if (!id.empty()) return json{{"kind", "style_library"}, {"styleItemId", id}};
  }
  return json{{"kind", "plain"}};
}

// The option record of the model rules. Without the resolved references (before they are), every
// typed reference stands in with a size the rules accept, so only the typed options can fail.
ImageOptions rule_options(const Generation& g, const std::optional<json>& defaults,
                          const std::vector<json>* references) {
  ImageOptions rules;
  rules.width = g.picture.width;
  rules.height = g.picture.height;
  rules.model = g.model;
  rules.prompt = g.prompt;
  rules.mode = g.picture.mode;
  rules.size = g.picture.size;
  rules.background = g.picture.background;
  // Yields nothing while the defaults are unknown, which is the case in the first check, before
  // the binding has been chosen.
  auto endpoint_default = [&](std::string_view key) {
    return defaults ? endpoint_default_for_control(g.model.controls, *defaults, key) : std::nullopt;
  };
  // A typed width, height or size keeps the endpoint's resolution and ratio out, since they could
  // contradict it. With --width 800 and no --ratio the ratio stays unset, while quality still
  // takes its default.
  const bool explicit_size = g.picture.width || g.picture.size || g.picture.height;
  rules.resolution = g.resolution ? g.resolution : explicit_size ? std::nullopt : endpoint_default("resolution");
  rules.ratio = g.ratio ? g.ratio : explicit_size ? std::nullopt : endpoint_default("ratio");
  rules.quality = g.picture.quality ? g.picture.quality : endpoint_default("quality");
  if (references == nullptr) {
    rules.references.assign(g.references.size(), ReferenceDimensions{1024, 1024});
  } else {
    for (const json& reference : *references) {
      rules.references.push_back({dimension_of(reference, "width"), dimension_of(reference, "height")});
    }
  }
  return rules;
}

bool is_pixel_art(const Generation& g) { return g.picture.output_profile && *g.picture.output_profile == "pixel_art"; }

// One run of the chain's tool on one image, carried to its end.
struct ToolRun {
  json record;  // the post-process record
  json outputs;
  std::optional<delivery::PersistedOperation> operation;
};

Result<ToolRun> run_tool(const platform::ApiClient& client, const Generation& g, const std::string& step,
                         const std::string& source_id, const std::string& generation_id,
                         const std::optional<delivery::CanvasTarget>& target) {
  ToolRun run;
  const std::string key = delivery::new_idempotency_key();
  // A step of the generation's chain: a rerun of the command starts the chain again, so the key
  // is shown for looking the task up, not offered for a rerun.
  print_notice("Post-process " + step + "; source: " + source_id + "; idempotency key: " + key + "\n");
  // run_post_process passes a target for the last step alone; for earlier steps the operation
  // stays empty and no canvas is involved.
  if (target) {
    TRY_ASSIGN(run.operation, delivery::persist_keyed_operation(target, key));
  }
  json body = {{"resourceId", source_id}, {"idempotencyKey", key}};
  delivery::add_canvas_delivery_member(body, run.operation);
  // An answer without an ID is first refused by the receipt, whose message names the canvas
  // operation that can still be queried. The outputs feed the next step, so the step only waits.
  const delivery::PaidTask paid{
      .request = {.path = std::string(kRemoveBackgroundPath),
                  .label = std::string(kRemoveBackgroundLabel),
                  .key = key,
                  .announce_key = false,
                  .operation = run.operation},
      .words = {.notice = {"Post-process task: ", "; source task: " + generation_id},
                .missing = delivery::MissingId::after_receipt,
                .missing_message = "remove-background did not return task ID",
                .nested = true},
      .observe = delivery::wait_only(g.out.poll_interval.to_chrono(), g.out.timeout.to_chrono(), true,
                                     std::string(kRemoveBackgroundLabel))};
  TRY_ASSIGN(delivery::ObservedTask observed, delivery::run_paid_task(client, paid, body));
  const std::string& tool_id = observed.id;
  const json& task = observed.task;
  const delivery::GenerationTask finished = delivery::read_generation_task(task);
  // The next step and the download both need outputs, so a task that ended without them is an
  // error; the message carries the tool's task ID because that task has already been created.
  if (!finished.result_resources || finished.result_resources->empty()) {
    return Error("post-process task " + tool_id + " has no owned output; recover using this task ID");
  }
  run.outputs = json::array();
  for (const delivery::ResultResource& output : *finished.result_resources) run.outputs.push_back(output.raw);
  run.record = {{"key", step}, {"sourceResourceId", source_id}, {"taskId", tool_id}, {"task", task}};
  if (run.operation) run.record["operationId"] = run.operation->operation_id;
  return run;
}

struct ChainResult {
  json task;  // the finished task with the last step's outputs as its results
  json records = json::array();
  std::vector<delivery::PersistedOperation> delivered;
};

// Every step works on all images the previous one left; only the last step's runs reach the canvas.
Result<ChainResult> run_post_process(const platform::ApiClient& client, const Generation& g, const json& finished,
                                     const std::string& generation_id,
                                     const std::optional<delivery::CanvasTarget>& target) {
  ChainResult chain{finished};
  for (std::size_t i = 0; i < g.picture.post_process.size(); ++i) {
    const std::string& step = g.picture.post_process[i];
    const bool last = i + 1 == g.picture.post_process.size();
    // Read from chain.task, which the end of the loop rewrites, so the second step sees what the
    // first one left and not the generated images.
    const std::optional<std::vector<delivery::ResultResource>> resources =
        delivery::read_generation_task(chain.task).result_resources;
    if (!resources || resources->empty()) {
      return Error("task " + generation_id + " has no owned resources for post-processing");
    }
    // All sources are checked before the step's first tool run starts, so an unusable second image
    // does not leave a paid run on the first.
    std::vector<std::string> sources;
    for (const delivery::ResultResource& resource : *resources) {
      std::optional<std::string> source = resource.owned_id();
      if (!source || !resource.mime_type || !resource.mime_type->starts_with("image/")) {
        return Error("task " + generation_id + " has an invalid image resource for post-processing");
      }
      sources.push_back(std::move(*source));
    }
    json outputs = json::array();
    // One tool run per image: two images through two steps, with one output a run, make four runs
    // and four records, and with a target two delivered operations.
    for (const std::string& source : sources) {
      TRY_ASSIGN(ToolRun run, run_tool(client, g, step, source, generation_id,
                                       last ? target : std::optional<delivery::CanvasTarget>()));
      for (json& output : run.outputs) outputs.push_back(std::move(output));
      chain.records.push_back(std::move(run.record));
      if (run.operation) chain.delivered.push_back(std::move(*run.operation));
    }
    chain.task["resultResources"] = std::move(outputs);
  }
  return chain;
}

// Statuses without the list are skipped, IDs keep the order of the statuses, and repeated IDs are
// kept.
json collect_delivery_ids(const std::vector<json>& statuses, std::string_view key) {
  json ids = json::array();
  for (const json& status : statuses) {
    const json* delivery = json_member(status, "delivery");
    const json* list = delivery != nullptr ? json_member(*delivery, key) : nullptr;
    if (list == nullptr || !list->is_array()) continue;
    for (const json& id : *list) ids.push_back(id);
  }
  return ids;
}

// `delivered` must not be empty, because the project ID is taken from its first entry.
json canvas_summary(const std::vector<delivery::PersistedOperation>& delivered, const std::vector<json>& statuses) {
  bool failed = false;
  bool all_delivered = true;
  for (const json& status : statuses) {
    const json* delivery = json_member(status, "delivery");
    const std::string* state = delivery != nullptr ? json_string_member(*delivery, "status") : nullptr;
    // One failure outweighs the rest, and a missing status counts as not delivered: delivered with
    // failed gives failed, delivered with pending or with no status gives pending.
    failed = failed || (state != nullptr && *state == "failed");
    all_delivered = all_delivered && state != nullptr && *state == "delivered";
  }
  return json{{"projectId", delivered.front().project_id},
              {"operations", statuses},
              {"delivery",
               {{"status", failed          ? "failed"
                           : all_delivered ? "delivered"
                                           : "pending"},
                {"resourceIds", collect_delivery_ids(statuses, "resourceIds")},
                {"nodeIds", collect_delivery_ids(statuses, "nodeIds")}}}};
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// Picks the endpoint by model, mode and whether references are present, then reads its form's
// defaults into an object with the keys resolution, ratio and quality. A missing endpoint, form or
// default leaves the keys out, so the result may be an empty object.
json endpoint_defaults(const json& binding_model, std::string_view mode, bool has_references) {
  json defaults = json::object();
  const std::string* model = json_string_member(binding_model, "modelId");
  const std::string model_id = model ? *model : std::string();
  const std::string kind = has_references ? "image_to_image" : "text_to_image";
  std::string key = "default";
  // Mode "Flare" with a reference gives flare_image_to_image; the two models in the next branch
  // have no mode in their key, and the others use "default".
  if (model_id == "microsoft_gpt_image_2_5") {
    key = ascii_lower(trim_ascii_space(mode)) + "_" + kind;
  } else if (model_id == "microsoft_gpt_image_2" || model_id == "volces_seedream_5_pro") {
    key = kind;
  }
  const json* endpoints = json_member(binding_model, "executionEndpoints");
  if (endpoints == nullptr || !endpoints->is_array()) return defaults;
  const json* endpoint = nullptr;
  for (const json& candidate : *endpoints) {
    const std::string* candidate_key = json_string_member(candidate, "endpointKey");
    if (candidate_key != nullptr && *candidate_key == key) {
      endpoint = &candidate;
      break;
    }
  }
  if (endpoint == nullptr) return defaults;
  const json* ui = json_member(*endpoint, "uiSchema");
  const json* fields = ui != nullptr ? json_member(*ui, "fields") : nullptr;
  if (fields == nullptr || !fields->is_array()) return defaults;
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"resolution", "resolution"}, {"ratio", "aspect_ratio"}, {"quality", "quality"}};
  // The first field with the key decides, even if its default is missing or not a string. The
  // ratio is listed under aspect_ratio in the form but returned as ratio.
  for (const auto& [name, field_key] : kPairs) {
    for (const json& field : *fields) {
      const std::string* k = json_string_member(field, "key");
      if (k == nullptr || *k != field_key) continue;
      if (const std::string* value = json_string_member(field, "default")) defaults[std::string(name)] = *value;
      break;
    }
  }
  return defaults;
}

// Guards against a default for a setting the model does not offer: without an enabled control of
// that key the default is dropped. The first enabled control decides.
std::optional<std::string> endpoint_default_for_control(const std::vector<ModelControl>& controls, const json& defaults,
                                                        std::string_view key) {
  for (const ModelControl& control : controls) {
    if (control.key != key || control.disabled) continue;
    const std::string* value = json_string_member(defaults, key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> post_process_source_id(const json& resource) {
  return delivery::read_result_resource(resource).owned_id();
}

namespace {

// The order of the steps matters: the option, canvas and binding choices are settled before
// run_generation_task, where the generation is paid for, and a quote-only run ends right after it.
Result<CommandOutput> generate_image(const Generation& g) {
  TRY(delivery::preflight_output(g.out.output, g.out.overwrite));
  TRY_ASSIGN(std::optional<json> palette, palette_member(g.picture.palette_id, g.picture.colors));
  TRY_ASSIGN(std::optional<json> output_options, check_local_options(g, palette));

  // Everything the model's rules can refuse from the typed options alone is refused before the
  // platform is contacted; the check after the catalogue reads repeats it with what they add.
  TRY(delivery::check_reference_inputs(g.references, g.model.max_input_reference_images));
  TRY(validate_image_options(rule_options(g, std::nullopt, nullptr)));

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(g.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target, resolve_target(g, context));
  TRY_ASSIGN(BindingChoice choice,
             choose_function_binding(client, kOperation, binding_model_id(g.model.model_id), g.function, g.binding));
  // check_local_options needed just the presence of a palette; one named by ID is now replaced
  // with the member completed through the API client.
  if (g.picture.palette_id) {
    TRY_ASSIGN(palette, complete_palette_member(client, *g.picture.palette_id));
  }
  // Measuring is requested for this model alone. A reference without sizes reads as 0 by 0 in
  // rule_options.
  const bool measure = g.model.model_id == "microsoft_gpt_image_2";
  TRY_ASSIGN(std::vector<json> references,
             delivery::resolve_references(client, g.model.max_input_reference_images, measure, g.references,
                                          g.out.poll_interval.to_millis(), g.out.timeout.to_millis()));

  // The typed mode wins, then the model's _sunburst suffix, then flare. This value helps choose
  // the endpoint whose defaults are read; the rules still get the mode as typed.
  const std::string mode = g.picture.mode                            ? *g.picture.mode
                           : g.model.model_id.ends_with("_sunburst") ? "sunburst"
                                                                     : "flare";
  // A style item or pixel art leaves the defaults empty, so settings the user did not type stay
  // unset instead of taking the endpoint's values.
  const json defaults = !g.picture.style_item_id && !is_pixel_art(g)
                            ? endpoint_defaults(choice.model, mode, !references.empty())
                            : json::object();
  TRY_ASSIGN(json model_inputs, validate_image_options(rule_options(g, defaults, &references)));

  delivery::GenerationRequest request;
  // The sizes served the rule check just above, so they may be removed only now; after this line
  // `references` has been moved from.
  request.media_references = delivery::strip_reference_dimensions(std::move(references));
  request.composition = composition_of(g, palette);
  request.model_inputs = std::move(model_inputs);
  request.output_options = std::move(output_options);
  request.model_id = binding_model_id(g.model.model_id);
  request.operation = std::string(kOperation);
  request.prompt = g.prompt;
  // The stamp refers to `choice`, which therefore has to live until the generation task has run.
  request.binding = binding_stamp(choice);
  request.offering_key = g.offering_key;
  request.output_profile = g.picture.output_profile;
  request.idempotency_key = g.idempotency_key;

  std::optional<delivery::PersistedOperation> operation;
  // Persisted when the generation itself goes to the canvas. A quote creates nothing to deliver,
  // and with a chain run_tool persists an operation of its own.
  if (!g.quote_only && g.picture.post_process.empty() && target) {
    TRY_ASSIGN(operation, delivery::persist_task_operation(target, g.idempotency_key));
  }
  // The post-process chain works on the finished task's results before any delivery, so the
  // command delivers them itself.
  const delivery::ObserveOptions observe =
      delivery::wait_only(g.out.poll_interval.to_chrono(), g.out.timeout.to_chrono(),
                          g.out.wait || g.download || !g.picture.post_process.empty(), "create");
  TRY_ASSIGN(delivery::QuotedTask generated,
             delivery::run_generation_task(client, std::move(request), "create task",
                                           g.quote_only ? delivery::QuoteOnly::yes : delivery::QuoteOnly::no, operation,
                                           observe));
  if (!generated.task) return json_output(std::move(generated.quote));
  const json& quote = generated.quote;
  const std::string& id = generated.task->id;
  const json& task = generated.task->task;
  // The chain works on a copy, so `task` still shows the generation as observed while chain.task
  // ends up with the post-processed results.
  ChainResult chain{task};
  if (!g.picture.post_process.empty()) {
    TRY_ASSIGN(chain, run_post_process(client, g, task, id, target));
  }
  json path = nullptr;
  // Saves from chain.task, so with post-processing the last step's images are written and the
  // generated originals are not.
  if (g.download) {
    TRY_ASSIGN(std::filesystem::path saved,
               delivery::deliver_task_results(client, chain.task,
                                              {g.out.output, g.out.overwrite, delivery::DirectoryMode::no, "image"}));
    path = saved.string();
  }

  // Unlike the observation above, a chain alone does not make this rule wait; it covers the canvas
  // and depends on what the user typed.
  const delivery::WaitRule rule{g.out.wait || g.download, g.out.poll_interval.to_millis(), g.out.timeout.to_millis()};
  // Set just for a run without post-processing, so this branch and the next one exclude each
  // other. Both print JSON even without --json.
  if (operation) {
    TRY_ASSIGN(json attachment, delivery::poll_canvas_attachment(client, *operation, rule));
    json document = {{"task", task}, {"taskId", id}, {"quote", quote}, {"path", path}, {"canvas", attachment}};
    // Polling can succeed while the delivery itself failed, so the document travels with the error
    // and the task ID and saved path are not lost.
    auto delivered = delivery::check_delivery_status(attachment, rule.wait);
    if (!delivered) return with_json_output(std::move(delivered).error(), document);
    return json_output(std::move(document));
  }
  if (!chain.delivered.empty()) {
    std::vector<json> statuses;
    for (const delivery::PersistedOperation& run : chain.delivered) {
      // Waits for the chain's deliveries even without --wait or a download.
      TRY_ASSIGN(json status, delivery::poll_canvas_attachment(client, run, {true, rule.poll_interval, rule.timeout}));
      statuses.push_back(std::move(status));
    }
    json document = {{"task", task},
                     {"taskId", id},
                     {"quote", quote},
                     {"path", path},
                     {"postProcess", chain.records},
                     {"canvas", canvas_summary(chain.delivered, statuses)}};
    // Checked after all statuses were collected, so a failed first delivery still comes with the
    // state of the others.
    for (const json& status : statuses) {
      auto delivered = delivery::check_delivery_status(status, true);
      if (!delivered) return with_json_output(std::move(delivered).error(), document);
    }
    return json_output(std::move(document));
  }
  // Reached without a canvas operation; postProcess is an empty array when no steps were typed.
  if (g.out.json) {
    return json_output(
        json{{"task", task}, {"taskId", id}, {"quote", quote}, {"path", path}, {"postProcess", chain.records}});
  }
  // `path` is a string here because a failed download has already returned.
  if (g.download)
    return text_output("Generation succeeded. Task: " + id + "\nSaved to: " + path.get<std::string>() + "\n");
  std::string text = "Generation task created: " + id;
  if (!g.picture.post_process.empty()) text += "\nPost-processed: " + joined(g.picture.post_process, ", ");
  return text_output(text + "\n");
}

}  // namespace

Result<CommandOutput> run_image_generation(const args::image::ImageGenerateArgs& args,
                                           std::vector<delivery::ReferenceInput> references) {
  const args::GenerationArgs& common = args.generation;
  // A chain's tools work on images that a quote alone never produces, so there would be nothing to
  // price them on.
  if (common.quote_only && !args.post_process.empty()) {
    return Error(
        "--quote-only cannot quote a post-process chain; quote each tool separately using an existing resource");
  }
  std::optional<BuiltinModel> model = find_builtin_model(common.model);
  if (!model) {
    // Dumped as JSON so the name comes out quoted and escaped; the replace handler keeps invalid
    // UTF-8 in it from throwing.
    return Error("unknown built-in image model " +
                 json(common.model).dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return generate_image(Generation(args, std::move(*model), std::move(references)));
}

Result<CommandOutput> run_image_turnaround(const args::image::TurnaroundArgs& args,
                                           std::vector<delivery::ReferenceInput> references) {
  if (references.size() != 1) {
    return Error("image turnaround requires exactly one --reference-file or --reference-resource");
  }
  // value() relies on the built-in table holding the turnaround model; without that entry it would
  // throw.
  return generate_image(Generation(args, find_builtin_model(kTurnaroundModel).value(), std::move(references)));
}

}  // namespace tandrel::generation
