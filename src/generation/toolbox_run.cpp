/*
 * Turns a saved plan into a quote and, unless only a quote is wanted, a submitted task. The run
 * reads the plan, fetches its template again and holds the two against each other: contract first,
 * then policies, then model inputs, stopping at the first error. Only a plan that passes has its
 * references resolved to resource IDs and its request body built. That one body is quoted and
 * afterwards extended with prompt, token and key for the task, so what is submitted is what was
 * priced. Results are then downloaded and reported to the canvas where asked.
 */
#include "generation/toolbox_run.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/task_lifecycle.hpp"
#include "generation/function_catalog.hpp"
#include "generation/image_options.hpp"
#include "generation/model_catalog.hpp"
#include "generation/video_options.hpp"
#include "local/image_codec.hpp"
#include "local/image_file.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIdempotencyKeyBytes = 128;

bool is_blank(std::string_view text) { return trim_ascii_space(text).empty(); }

// A member of one of the template's policy objects.
const json* policy_member(const json& template_value, std::string_view policy, std::string_view member) {
  // Null stands for a missing policy as well as a missing member, so callers treat both as "the
  // template says nothing".
  const json* object = json_member(template_value, policy);
  return object != nullptr ? json_member(*object, member) : nullptr;
}

// A missing or non-string value reads as empty text, which matches none of the modes compared
// below; a template without a mode therefore sets no such restriction.
std::string policy_text(const json& template_value, std::string_view policy, std::string_view member) {
  const json* value = policy_member(template_value, policy, member);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// An integer member of a policy, when it is one.
std::optional<std::int64_t> policy_integer(const json& template_value, std::string_view policy,
                                           std::string_view member) {
  const json* value = policy_member(template_value, policy, member);
  // A floating-point value such as 5.0 is not an integer to the JSON library and counts as not
  // set.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Unsigned values above the signed maximum are clamped, because a plain cast would turn them
  // negative: 9223372036854775808 becomes 9223372036854775807.
  if (value->is_number_unsigned()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  }
  return value->get<std::int64_t>();
}

// Ties the plan to the exact contract it was exported from; the later checks assume this has
// passed.
Status check_contract(const ToolboxPlan& plan, const json& template_value) {
  const json* published = json_member(template_value, "published");
  const std::string* fingerprint = json_string_member(template_value, "contractFingerprint");
  // Only a literal false in "published" refuses, so a template without that member passes. A blank
  // plan fingerprint is refused on its own, since it would otherwise equal a blank one in the
  // template.
  if ((published != nullptr && *published == false) || is_blank(plan.contract_fingerprint) || fingerprint == nullptr ||
      *fingerprint != plan.contract_fingerprint) {
    return Error("template contract changed or unpublished; export and review a new plan before submitting");
  }
  return ok_status();
}

Result<std::string> operation_of(const ToolboxPlan& plan, const json& template_value) {
  const std::string* output_type = json_string_member(template_value, "outputType");
  // A template that names no output type counts as an image template, and the plan must then say
  // "image" too.
  const std::string type = output_type != nullptr ? *output_type : "image";
  if (type != plan.output_type) return Error("plan output type differs from published template");
  if (type == "image") return std::string("image.generate");
  if (type == "video") return std::string("video.generate");
  // Reached when plan and template agree on a type that has no operation here.
  return Error("unsupported output type");
}

// Expects the prompt already trimmed, so that one made only of spaces counts as empty in both mode
// checks.
Status check_prompt(const std::string& prompt, const json& template_value) {
  const std::string mode = policy_text(template_value, "promptPolicy", "mode");
  if (mode == "disabled" && !prompt.empty()) return Error("template disables user prompts");
  if (mode == "required" && prompt.empty()) return Error("template requires a prompt");
  const std::optional<std::int64_t> limit = policy_integer(template_value, "promptPolicy", "maxLength");
  // A limit of 0 means no limit, and a negative one becomes a huge unsigned number that no prompt
  // exceeds. Length is counted in code points, not bytes: "é" takes two bytes in UTF-8 but counts
  // as one.
  if (limit && *limit != 0 && static_cast<std::uint64_t>(*limit) < count_code_points(prompt)) {
    return Error("prompt exceeds template limit");
  }
  return ok_status();
}

Status check_style_items(const std::vector<std::string>& ids, const json& template_value) {
  // Holds views into the caller's strings, which outlive this set, so no ID is copied.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // The insert reports false for an ID already seen. IDs are compared exactly, without trimming.
    if (is_blank(id) || !seen.insert(id).second) return Error("blank or duplicate style item ID");
  }
  const auto n = static_cast<std::int64_t>(ids.size());
  const std::string mode = policy_text(template_value, "styleLibraryPolicy", "mode");
  const std::int64_t minimum = policy_integer(template_value, "styleLibraryPolicy", "minSelections").value_or(0);
  const std::optional<std::int64_t> maximum = policy_integer(template_value, "styleLibraryPolicy", "maxSelections");
  // "required" needs at least one item even when the template's minimum is 0 or absent: max(0, 1)
  // = 1. With a minimum of 3, two items are refused. The minimum counts only in that mode, while
  // the maximum applies in every mode.
  if ((mode == "disabled" && n > 0) || (mode == "required" && n < std::max<std::int64_t>(minimum, 1)) ||
      (maximum && *maximum < n)) {
    return Error("style item selections violate template policy");
  }
  return ok_status();
}

// Must open as an image whose size its header gives; the upload comes later.
Status check_slot_image(const fs::path& path) {
  TRY(delivery::check_image_file(path));
  TRY_ASSIGN(std::vector<std::uint8_t> bytes, local::read_file_bytes(path));
  const std::span<const std::uint8_t> all(bytes);
  // Format detection gets at most the first 64 bytes; the min keeps the span within files shorter
  // than that, where first(64) would be undefined behaviour.
  const auto format = local::sniff_image_format(all.first(std::min<std::size_t>(all.size(), 64)));
  if (!format) return Error("image file is not a readable image: " + path.string());
  TRY_ASSIGN(local::ImageHeader header,
             local::read_image_header(*format, all).context("read image dimensions: " + path.string()));
  // A header can parse and still give a zero side, so this is checked apart from the read error.
  if (header.width == 0 || header.height == 0) return Error("image dimensions must be positive: " + path.string());
  return ok_status();
}

// Works in two passes: plan keys the template does not have are refused first, then the template's
// own slots are walked, which puts the result in template order whatever the order in the plan.
Result<std::vector<std::pair<std::string, delivery::ReferenceInput>>> check_slots(const ToolboxPlan& plan,
                                                                                  const json& template_value,
                                                                                  const fs::path& plan_path) {
  const json* listed = json_member(template_value, "referenceSlots");
  // Anything but an array counts as no slots, which makes every reference in the plan an unknown
  // one.
  const json slots = listed != nullptr && listed->is_array() ? *listed : json::array();
  std::set<std::string> known;
  for (const json& slot : slots) {
    // Slots without a key are passed over here and refused in the second pass.
    if (const std::string* key = json_string_member(slot, "key")) known.insert(*key);
  }
  std::vector<std::string> keys;
  for (const auto& entry : plan.references) keys.push_back(entry.first);
  // Sorted so that the key named in the error does not depend on file order: with unknown "b" and
  // "a", the message names "a".
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    if (!known.count(key)) return Error("unknown reference slot " + key);
  }

  const fs::path plan_dir = plan_path.parent_path();
  std::vector<std::pair<std::string, delivery::ReferenceInput>> filled;
  for (const json& slot : slots) {
    const std::string* key = json_string_member(slot, "key");
    if (key == nullptr) return Error("slot has no key");
    const json* kind = json_member(slot, "kind");
    if (kind == nullptr || *kind != "image") return Error("unsupported slot kind");
    const auto entry = std::find_if(plan.references.begin(), plan.references.end(),
                                    [key](const auto& candidate) { return candidate.first == *key; });
    const Slot* given = entry != plan.references.end() ? &entry->second : nullptr;
    // An entry left with neither value, as for a slot the user did not fill in, is treated like a
    // missing entry.
    const bool is_filled = given != nullptr && (given->resource_id || given->file);
    const json* required = json_member(slot, "required");
    if (!is_filled) {
      // A slot is optional only when the template says false outright; an absent "required" means
      // required. The plan's own `required` flag is not consulted, so editing it changes nothing.
      if (required != nullptr && *required == false) continue;
      return Error("required reference slot " + *key + " is empty");
    }
    if (given->resource_id && given->file) return Error("slot " + *key + " must use resourceId or file, not both");
    if (given->resource_id) {
      if (is_blank(*given->resource_id)) return Error("blank resource ID in slot " + *key);
      filled.emplace_back(*key, delivery::ReferenceInput{delivery::ReferenceKind::Resource, *given->resource_id});
      continue;
    }
    // Relative files follow the plan, not the working directory: "plans/a.json" with "img/x.png"
    // gives "plans/img/x.png". A plan named without a directory leaves the path as written.
    const fs::path file =
        given->file->starts_with("/") || plan_dir.empty() ? fs::path(*given->file) : plan_dir / *given->file;
    // Checked for each file while still local, so a bad image in the last slot stops the run
    // before the first slot is resolved.
    TRY(check_slot_image(file));
    filled.emplace_back(*key, delivery::ReferenceInput{delivery::ReferenceKind::File, file.string()});
  }
  return filled;
}

// Ratio and resolution arrive already settled by the template's policies; the other controls are
// taken from the plan as they stand.
Result<json> image_model_inputs(const ToolboxPlan& plan, const std::optional<std::string>& ratio,
                                const std::optional<std::string>& resolution) {
  const Controls& c = plan.controls;
  // Tests presence, not value: generate_audio set to false is refused as well.
  if (c.duration_seconds || c.generate_audio || c.performance_tier) {
    return Error("video controls are invalid for image templates");
  }
  std::optional<BuiltinModel> model = find_builtin_model(plan.model_id);
  if (!model) return Error("unsupported image model");
  ImageOptions options;
  options.model = std::move(*model);
  // The plan's prompt travels as the task's user prompt; the rules only need one to be there.
  options.prompt = "toolbox";
  options.ratio = ratio;
  options.resolution = resolution;
  options.mode = c.mode;
  options.size = c.size;
  options.quality = c.quality;
  options.background = c.background;
  return validate_image_options(options);
}

Result<json> video_model_inputs(const ToolboxPlan& plan, const json& template_value, const std::string& model_id,
                                const std::optional<std::string>& ratio, const std::optional<std::string>& resolution) {
  const Controls& c = plan.controls;
  if (c.mode || c.size || c.quality || c.background) return Error("image controls are invalid for video templates");
  std::optional<std::uint32_t> template_duration;
  // A negative duration counts as not set. One above 4294967295 is refused, because the cast would
  // wrap it: 4294967296 would become 0.
  if (const std::optional<std::int64_t> seconds = policy_integer(template_value, "videoSettings", "durationSeconds");
      seconds && *seconds >= 0) {
    if (*seconds > std::numeric_limits<std::uint32_t>::max()) {
      return Error("out of range integral type conversion attempted");
    }
    template_duration = static_cast<std::uint32_t>(*seconds);
  }
  std::optional<bool> template_audio;
  if (const json* audio = policy_member(template_value, "videoSettings", "generateAudio");
      audio != nullptr && audio->is_boolean()) {
    template_audio = audio->get<bool>();
  }
  // Repeating the fixed value is allowed: with 8 in the template, a plan with 8 passes and one
  // with 5 is refused. When the template gives no duration, any plan value differs from the empty
  // optional and is refused.
  if (policy_text(template_value, "videoSettings", "durationMode") == "fixed" && c.duration_seconds &&
      c.duration_seconds != template_duration) {
    return Error("template fixes video duration");
  }
  // Follows the same rule as the duration, so an explicit value equal to the template's passes.
  if (policy_text(template_value, "videoSettings", "audioMode") == "fixed" && c.generate_audio &&
      c.generate_audio != template_audio) {
    return Error("template fixes audio setting");
  }
  VideoOptions options;
  // The plan's value wins over the template's; with neither, the duration stays unset for the
  // model's rules to judge.
  options.duration_seconds = c.duration_seconds ? c.duration_seconds : template_duration;
  options.ratio = ratio;
  options.resolution = resolution;
  options.performance_tier = c.performance_tier;
  // Unlike the duration, audio always ends up with a value: the plan's, else the template's, else
  // false.
  options.generate_audio = c.generate_audio.value_or(template_audio.value_or(false));
  TRY_ASSIGN(VideoModelInputs checked, validate_video_options(model_id, options));
  return std::move(checked.model_inputs);
}

Result<std::string> idempotency_key_of(const std::optional<std::string>& given) {
  std::string key = given ? *given : std::string(delivery::kIdempotencyKeyPrefix) + "toolbox-" + uuid_v4();
  // The limit is in bytes and covers generated keys too. A given key is tested for blankness but
  // used untrimmed.
  if (is_blank(key) || key.size() > kMaxIdempotencyKeyBytes) return Error("idempotency key requires 1–128 bytes");
  return key;
}

// Holds only what the quote needs. The caller adds prompt, context, token and key to the same
// object before submitting it.
json quote_body(const ToolboxPlan& plan, std::string_view operation, std::string_view model_id, json model_inputs,
                const json& reference_ids) {
  // Starts as an array so that a plan without style items sends [] and not null; "a" and "b"
  // become [{"itemId":"a"},{"itemId":"b"}].
  json style_items = json::array();
  for (const std::string& id : plan.style_item_ids) style_items.push_back({{"itemId", id}});
  return json{{"schemaVersion", delivery::kGenerationRequestSchema},
              {"operation", operation},
              {"modelId", model_id},
              {"modelInputs", std::move(model_inputs)},
              {"composition",
               {{"kind", "toolbox"},
                {"templateId", plan.template_id},
                {"contractFingerprint", plan.contract_fingerprint},
                {"arguments", {{"styleItems", std::move(style_items)}, {"referenceResourceIds", reference_ids}}}}}};
}

}  // namespace

Result<std::optional<std::string>> resolve_template_control(const json& template_value, std::string_view policy,
                                                            const std::optional<std::string>& user_value) {
  std::optional<std::string> fallback;
  // An empty or non-string default counts as no default.
  if (const json* value = policy_member(template_value, policy, "defaultValue");
      value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
    fallback = value->get<std::string>();
  }
  const std::string mode = policy_text(template_value, policy, "mode");
  // A missing or unfamiliar mode lands here as well, so the user's value is taken.
  if (mode != "fixed" && mode != "hidden") return user_value ? user_value : fallback;
  // With a fixed default of "16:9", a plan asking for "1:1" is refused, while "16:9" or nothing
  // gives "16:9".
  if (fallback && user_value && *user_value != *fallback) {
    return Error(std::string(policy) + " does not allow overriding " + *fallback);
  }
  return fallback;
}

Result<std::string> check_plan_contract(const ToolboxPlan& plan, const json& template_value) {
  // Comes before the output type, so that a changed template is reported as changed and not as a
  // type mismatch.
  TRY(check_contract(plan, template_value));
  return operation_of(plan, template_value);
}

Result<PlanInputs> check_plan_policies(const ToolboxPlan& plan, const json& template_value, const fs::path& plan_path) {
  if (policy_text(template_value, "modelPolicy", "mode") == "fixed") {
    const json* fixed = policy_member(template_value, "modelPolicy", "defaultModelId");
    // A template that fixes its model without naming one refuses every plan. The comparison is
    // exact, with no trimming.
    if (fixed == nullptr || *fixed != plan.model_id) return Error("template fixes its model; do not override modelId");
  }
  PlanInputs inputs;
  // Trimmed before the checks, so emptiness and length are judged on the very text that is later
  // submitted.
  inputs.prompt = std::string(trim_unicode_space(plan.prompt));
  TRY(check_prompt(inputs.prompt, template_value));
  TRY(check_style_items(plan.style_item_ids, template_value));
  // Last because it opens and reads image files; the checks above need only the two values in
  // memory.
  TRY_ASSIGN(inputs.slots, check_slots(plan, template_value, plan_path));
  return inputs;
}

// The binding choice, the request body and the video rules all take the model from here, so they
// cannot disagree on its name.
std::string plan_binding_model(const ToolboxPlan& plan) { return binding_model_id(trim_unicode_space(plan.model_id)); }

Result<json> plan_model_inputs(const ToolboxPlan& plan, const json& template_value, std::string_view operation) {
  TRY_ASSIGN(std::optional<std::string> ratio,
             resolve_template_control(template_value, "aspectRatioPolicy", plan.controls.aspect_ratio));
  TRY_ASSIGN(std::optional<std::string> resolution,
             resolve_template_control(template_value, "resolutionPolicy", plan.controls.resolution));
  // Everything but "image.generate" is handled as video, so `operation` must come from
  // check_plan_contract, which returns only the two known names.
  if (operation == "image.generate") return image_model_inputs(plan, ratio, resolution);
  return video_model_inputs(plan, template_value, plan_binding_model(plan), ratio, resolution);
}

Result<CommandOutput> run_toolbox_plan(const args::toolbox::RunArgs& args) {
  if (args.output_dir) {
    // Settled before the plan is read or a request made, so an unusable directory cannot surface
    // after the task is paid for.
    if (entry_exists(*args.output_dir)) {
      return Error("output directory exists; choose a new path");
    }
    // The directory is named in the JSON result, which holds only valid UTF-8.
    if (!is_valid_utf8(args.output_dir->native())) {
      return Error("output directory is not valid UTF-8; choose another path");
    }
  }
  TRY_ASSIGN(ToolboxPlan plan, read_toolbox_plan(args.plan));
  // A bad key is refused here, while the run is still purely local.
  TRY_ASSIGN(std::string key, idempotency_key_of(args.idempotency_key));

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.common.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(std::string template_path, build_template_path(plan.template_id));
  TRY_ASSIGN(json template_value,
             platform::request_api_data(client, platform::HttpMethod::Get, template_path, "toolbox template"));
  TRY_ASSIGN(const std::string operation_name, check_plan_contract(plan, template_value));
  // Needs the operation name, hence its place after the contract check and before the policies.
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_generation_target(args.canvas, context, operation_name, args.quote_only));
  TRY_ASSIGN(PlanInputs inputs, check_plan_policies(plan, template_value, args.plan));
  const std::string model_id = plan_binding_model(plan);
  TRY_ASSIGN(BindingChoice choice,
             choose_function_binding(client, operation_name, model_id, std::nullopt, std::nullopt));
  // Must stay ahead of the reference loop, so that an invalid control stops the run before any
  // slot file is uploaded.
  TRY_ASSIGN(json model_inputs, plan_model_inputs(plan, template_value, operation_name));

  // An object from the start, so a plan without filled slots sends {} and not null.
  json reference_ids = json::object();
  for (const auto& [slot, input] : inputs.slots) {
    // Each slot is resolved on its own, as a span of one, so that the resulting ID can be stored
    // under its slot key. A failure ends the run, though earlier slots may already have been
    // resolved.
    TRY_ASSIGN(std::vector<json> resolved,
               delivery::resolve_references(client, 1, false, std::span(&input, 1),
                                            args.observe.poll_interval.to_millis(), args.observe.timeout.to_millis()));
    reference_ids[slot] = member_or_null(resolved.at(0), "resourceId");
  }

  json body = quote_body(plan, operation_name, model_id, std::move(model_inputs), reference_ids);
  // Applied before the quote, because the same body is later submitted with the token that quote
  // returns.
  TRY(apply_published_binding(choice, body));
  TRY_ASSIGN(json quote, delivery::post_quote(client, "/api/v1/generation/quotes", body, "toolbox quote"));
  // Stops before an operation is persisted or a task submitted. The slots have been resolved by
  // now, so their resource IDs are part of the output.
  if (args.quote_only) {
    return json_output(json{{"templateId", plan.template_id},
                            {"contractFingerprint", plan.contract_fingerprint},
                            {"saleCredits", member_or_null(quote, "saleCredits")},
                            {"totalCredits", member_or_null(quote, "totalCredits")},
                            {"expiresAt", member_or_null(quote, "expiresAt")},
                            {"referenceResourceIds", std::move(reference_ids)}});
  }
  TRY_ASSIGN(const std::string token, delivery::quote_token(quote, "quote has no token"));

  // Precedes the task request and uses the same key, which ties the persisted operation to the
  // submission.
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation, delivery::persist_keyed_operation(target, key));
  // The prompt was checked earlier but is not part of the quoted body; it joins only here.
  body["userPrompt"] = inputs.prompt;
  body["context"] = {{"textReferences", json::array()}, {"mediaReferences", json::array()}};
  body["quoteToken"] = token;
  body["idempotencyKey"] = key;
  delivery::add_canvas_delivery_member(body, operation);
  // The results go into a directory whose manifest the output lists, so the command delivers
  // them itself.
  const delivery::PaidTask paid{
      .request = {.path = "/api/v1/generation/tasks", .label = "toolbox task", .key = key, .operation = operation},
      .words = {.notice = {"Toolbox task ID: ", ""},
                .missing = delivery::MissingId::after_receipt,
                .missing_message = "response has no task ID; inspect task history before retrying"},
      .observe = delivery::wait_only(args.observe.poll_interval.to_chrono(), args.observe.timeout.to_chrono(),
                                     args.observe.wait || args.output_dir.has_value(), "toolbox task")};
  TRY_ASSIGN(delivery::ObservedTask observed, delivery::run_paid_task(client, paid, body));
  const std::string& id = observed.id;
  const json& task = observed.task;
  // Both stay null in the output when no directory was asked for.
  json directory = nullptr;
  json files = nullptr;
  // An output directory turns on waiting in the request above even without the wait option,
  // because the download works from the observed task.
  if (args.output_dir) {
    TRY_ASSIGN(
        delivery::OwnedResults delivered,
        delivery::deliver_owned_results(client, task, {args.output_dir, false, delivery::DirectoryMode::yes, "result"},
                                        delivery::ResultKind::task));
    directory = delivered.path.string();
    files = std::move(delivered.files);
  }
  // Repeats the condition used for the task, so the canvas report waits exactly when the task did.
  const delivery::WaitRule rule{args.observe.wait || args.output_dir.has_value(),
                                args.observe.poll_interval.to_millis(), args.observe.timeout.to_millis()};
  TRY_ASSIGN(std::optional<json> canvas, delivery::report_canvas_delivery(client, operation, rule));
  // The key is printed even when it was generated here, so the caller learns which one the task
  // was submitted under.
  return json_output(json{{"taskId", id},
                          {"status", member_or_null(task, "status")},
                          {"templateId", plan.template_id},
                          {"idempotencyKey", key},
                          {"directory", std::move(directory)},
                          {"files", std::move(files)},
                          {"canvas", canvas ? std::move(*canvas) : json(nullptr)}});
}

}  // namespace tandrel::generation
