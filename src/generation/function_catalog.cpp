/*
 * Picks one published generation binding for a model and stamps its function and binding IDs onto
 * a request, after checking the request against the endpoint data published with that model.
 * Control runs in two steps: choose_function_binding fetches the function directory and narrows it
 * to one BindingChoice, then apply_published_binding, called directly or through binding_stamp,
 * validates the request and writes the IDs. The choice carries the model's published JSON between
 * the steps, so validation makes no further request. The two lookup helpers at the top work on
 * directory JSON already in memory. No state is kept between calls.
 */
#include "generation/function_catalog.hpp"

#include <nlohmann/json.hpp>

#include "common/json_member.hpp"

namespace tandrel::generation {

using nlohmann::json;

// Without an ID the whole directory array comes back; with one, the first entry whose string `id`
// matches exactly. Malformed entries are passed over rather than failing the lookup, so one bad
// entry does not hide the others.
Result<json> find_function(const json& directory, const std::optional<std::string>& id) {
  if (!directory.is_array()) return Error("function directory returned invalid data");
  if (!id) return directory;
  for (const json& function : directory) {
    if (!function.is_object()) continue;
    auto it = function.find("id");
    // The is_string test has to come before get_ref, which throws when the stored type is not a
    // string.
    if (it != function.end() && it->is_string() && it->get_ref<const std::string&>() == *id) return function;
  }
  return Error("function " + *id + " is not published for the selected account and app");
}

// Call repeatedly with the same cursor, starting at 0, until it returns nothing. With options [{},
// {"bindingId":"a"}, {"bindingId":"b"}] the first call returns "a" and leaves the cursor at 2, the
// second returns "b" and leaves it at 3, and the third returns nothing.
std::optional<std::string> next_binding_id(const json& options, std::size_t& cursor) {
  if (!options.is_array()) return std::nullopt;
  while (cursor < options.size()) {
    // The cursor moves before the entry is tested, so a skipped entry cannot stall the loop and
    // the next call resumes after the one returned.
    const json& option = options[cursor++];
    if (!option.is_object()) continue;
    auto it = option.find("bindingId");
    if (it != option.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace tandrel::generation

namespace tandrel::generation {
namespace {

using ProviderPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Folds a missing member and a non-string member into the empty string, so callers can compare the
// result with known names without separate null and type checks.
std::string text_or_empty(const json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The empty string counts as blank too, since the search finds no other character in it.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// Values in messages are compact JSON: a string in double quotes, numbers and booleans bare.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Gate for apply_published_binding: a model that is not listed here gets its IDs stamped without
// any endpoint check. A listed model needs no entry in provider_pairs; volces_seedream_5, for
// example, has none, but its endpoint must still be published and its UI options are still
// checked.
const std::vector<std::string_view> kValidatedModels = {"microsoft_gpt_image_2_5",
                                                        "microsoft_gpt_image_2",
                                                        "nano_banana_pro",
                                                        "nano_banana_2",
                                                        "nano_banana_2_lite",
                                                        "midjourney_v8_1",
                                                        "midjourney_v7",
                                                        "midjourney_niji_7",
                                                        "volces_seedream_5_pro",
                                                        "volces_seedream_5",
                                                        "volces_seedream_4_0",
                                                        "corvane_sound_effects",
                                                        "elevenlabs_music_generator",
                                                        "elevenlabs_sound_effects",
                                                        "volces_seedance_2_5",
                                                        "volces_seedance_2_0",
                                                        "volces_seedance_2_0_fast",
                                                        "volces_seedance_2_0_mini",
                                                        "minimax_h3",
                                                        "minimax_h3_fast",
                                                        "minimax_h3_max",
                                                        "tripo3d",
                                                        "meshy"};

// Each pair holds the key in the request's `modelInputs` first and the property name in the
// endpoint's request schema second. An input without a pair here is not compared with the request
// schema, so a new option needs a pair before its published limits apply.
ProviderPairs provider_pairs(const std::string& model, const std::string& mesh_mode) {
  auto one_of = [&model](std::initializer_list<std::string_view> ids) {
    for (std::string_view id : ids) {
      if (model == id) return true;
    }
    return false;
  };
  if (one_of({"microsoft_gpt_image_2_5", "microsoft_gpt_image_2"})) {
    return {{"quality", "quality"}, {"background", "background"}, {"count", "n"}};
  }
  if (one_of({"nano_banana_pro", "nano_banana_2"}))
    return {{"resolution", "resolution"}, {"aspectRatio", "aspect_ratio"}};
  if (one_of({"nano_banana_2_lite", "midjourney_v8_1", "midjourney_v7", "midjourney_niji_7"})) {
    return {{"aspectRatio", "aspect_ratio"}};
  }
  if (one_of({"volces_seedance_2_5", "volces_seedance_2_0", "volces_seedance_2_0_fast", "volces_seedance_2_0_mini"})) {
    return {{"durationSeconds", "duration"},
            {"aspectRatio", "ratio"},
            {"resolution", "resolution"},
            {"generateAudio", "generate_audio"}};
  }
  if (one_of({"minimax_h3", "minimax_h3_fast", "minimax_h3_max"})) {
    return {{"durationSeconds", "duration"}, {"aspectRatio", "ratio"}, {"resolution", "resolution"}};
  }
  if (model == "tripo3d") {
    // The mesh mode decides how many tripo3d options are compared: smart_mesh only the face limit,
    // smart_mesh_p2 the five pairs below, and any other mode, including none, those five plus
    // three more.
    if (mesh_mode == "smart_mesh") return {{"faceLimit", "face_limit"}};
    ProviderPairs pairs = {{"faceLimit", "face_limit"},
                           {"quad", "quad"},
                           {"texture", "texture"},
                           {"enablePbr", "pbr"},
                           {"textureQuality", "texture_quality"}};
    if (mesh_mode != "smart_mesh_p2") {
      pairs.insert(pairs.end(), {{"geometryQuality", "geometry_quality"},
                                 {"modelVersion3d", "model_version"},
                                 {"smartLowPoly", "smart_low_poly"}});
    }
    return pairs;
  }
  if (model == "meshy") {
    return {{"mode", "mode"},
            {"aiModel", "ai_model"},
            {"meshyModelType", "model_type"},
            {"shouldRemesh", "should_remesh"},
            {"shouldTexture", "should_texture"},
            {"enablePbr", "enable_pbr"},
            {"hdTexture", "hd_texture"},
            {"imageEnhancement", "image_enhancement"},
            {"poseMode", "pose_mode"},
            {"targetPolycount", "target_polycount"},
            {"topology", "topology"}};
  }
  if (model == "corvane_sound_effects") return {{"durationSeconds", "duration_seconds"}};
  if (model == "elevenlabs_music_generator") return {{"durationMilliseconds", "music_length_ms"}, {"seed", "seed"}};
  // With no pairs the request schema comparison has nothing to do, and only the UI option check in
  // validate_against_endpoint can still refuse a value.
  return {};
}

// Applies the `enum`, `const` and numeric bounds of one property, and the first one violated gives
// the error. The `type` keyword is not looked at: a string given where the schema has only bounds
// passes, because bounds are tested for numbers alone.
Status check_provider_schema(const json& schema, std::string_view client_key, const json& value,
                             const std::string& endpoint_key) {
  if (const json* allowed = json_member(schema, "enum"); allowed != nullptr && allowed->is_array()) {
    bool found = false;
    // JSON equality compares numbers by value but never across kinds, so 2 matches 2.0 while "2"
    // does not match 2. An empty enum refuses every value.
    for (const json& option : *allowed) found = found || option == value;
    if (!found) {
      return Error(std::string(client_key) + " " + compact(value) + " is not available in published endpoint " +
                   endpoint_key);
    }
  }
  if (const json* fixed = json_member(schema, "const"); fixed != nullptr && *fixed != value) {
    return Error(std::string(client_key) + " is fixed by published endpoint " + endpoint_key);
  }
  // Both bounds are inclusive and compared as doubles: with minimum 4 and maximum 15, the value 15
  // passes and 16 is refused. A bound that is absent or not a number is ignored.
  if (value.is_number()) {
    const double number = value.get<double>();
    const json* minimum = json_member(schema, "minimum");
    const json* maximum = json_member(schema, "maximum");
    if ((minimum != nullptr && minimum->is_number() && minimum->get<double>() > number) ||
        (maximum != nullptr && maximum->is_number() && maximum->get<double>() < number)) {
      return Error(std::string(client_key) + " is outside published endpoint " + endpoint_key + " bounds");
    }
  }
  return ok_status();
}

// Works out which endpoint the request would use, then checks the inputs against that endpoint's
// request schema and its UI options. `endpoints` must already be known to be an array. The request
// is only read; the substitutions below affect what is compared, not what is sent.
Status validate_against_endpoint(const std::string& model, const json& request, const json& endpoints,
                                 const std::string& binding_id) {
  // Named local rather than a temporary because `inputs` is a reference that may bind to it for
  // the rest of the function.
  const json empty = json::object();
  const json* inputs_member = json_member(request, "modelInputs");
  const json& inputs = inputs_member != nullptr ? *inputs_member : empty;

  const json* references = json_member(request, "mediaReferences");
  // The context's references are consulted only when the top-level member is missing or not an
  // array. An empty top-level array therefore counts as given and selects text_to_image even if
  // the context lists references.
  if (references == nullptr || !references->is_array()) {
    const json* context = json_member(request, "context");
    references = context != nullptr ? json_member(*context, "mediaReferences") : nullptr;
  }
  const std::string reference_kind =
      references != nullptr && references->is_array() && !references->empty() ? "image_to_image" : "text_to_image";

  const json* mesh_member = json_member(inputs, "meshMode");
  const std::string mesh_mode = text_or_empty(mesh_member);
  std::string key;
  // The key must equal a published `endpointKey` exactly. For tripo3d with inputMode "image" and
  // meshMode "smart_mesh" it becomes "image_to_model_smart_mesh"; for meshy without an inputMode
  // it is "text_to_model". For microsoft_gpt_image_2_5 without a mode or references it is
  // "flare_text_to_image".
  if (model == "tripo3d" || model == "meshy") {
    const json* mode = json_member(inputs, "inputMode");
    key = (mode != nullptr && mode->is_string() ? mode->get<std::string>() : std::string("text")) + "_to_model";
    if (model == "tripo3d" && (mesh_mode == "smart_mesh" || mesh_mode == "smart_mesh_p2")) key += "_" + mesh_mode;
  } else if (model == "microsoft_gpt_image_2_5") {
    const json* mode = json_member(inputs, "mode");
    key =
        (mode != nullptr && mode->is_string() ? mode->get<std::string>() : std::string("flare")) + "_" + reference_kind;
  } else if (model == "microsoft_gpt_image_2" || model == "volces_seedream_5_pro") {
    key = reference_kind;
  } else {
    key = "default";
  }

  const json* endpoint = nullptr;
  for (const json& candidate : endpoints) {
    const json* candidate_key = json_member(candidate, "endpointKey");
    if (candidate_key != nullptr && *candidate_key == key) {
      endpoint = &candidate;
      break;
    }
  }
  // An unpublished endpoint is an error, whereas a missing request schema or UI schema further
  // down just leaves the corresponding checks out.
  if (endpoint == nullptr)
    return Error("model " + model + " endpoint " + key + " is not published for binding " + binding_id);
  const json* request_schema = json_member(*endpoint, "requestSchema");
  const json* properties = request_schema != nullptr ? json_member(*request_schema, "properties") : nullptr;

  if (model == "meshy") {
    // The presence of a non-null hdTexture triggers this check, whatever its value: false with
    // aiModel "meshy-5" is refused as well. Without an aiModel string the schema's default for
    // `ai_model` is used, and if that is missing too, nothing is refused here.
    if (const json* hd = json_member(inputs, "hdTexture"); hd != nullptr && !hd->is_null()) {
      std::optional<std::string> ai_model;
      if (const json* given = json_member(inputs, "aiModel"); given != nullptr && given->is_string()) {
        ai_model = given->get<std::string>();
      } else if (const json* schema = properties != nullptr ? json_member(*properties, "ai_model") : nullptr) {
        if (const json* fallback = json_member(*schema, "default"); fallback != nullptr && fallback->is_string()) {
          ai_model = fallback->get<std::string>();
        }
      }
      if (ai_model && *ai_model != "meshy-6" && *ai_model != "latest") {
        return Error(
            "--hd-texture is not supported by the selected Meshy model; omit this legacy option to use the "
            "server-selected current model");
      }
    }
  }

  const json* profile = json_member(request, "outputProfile");
  // Leaves before both the schema and the UI option checks, so for this profile resolution and
  // aspect ratio go unchecked; the endpoint itself still had to be published.
  if (model == "nano_banana_2" && profile != nullptr && *profile == "pixel_art") return ok_status();

  const json* texture = json_member(inputs, "texture");
  // Only an explicit false turns texture off; a missing or null member does not.
  const bool texture_off = texture != nullptr && *texture == false;
  for (const auto& [client_key, provider_key] : provider_pairs(model, mesh_mode)) {
    const json* input = json_member(inputs, client_key);
    if (input == nullptr || input->is_null()) continue;
    // Works on a copy so that the replacements below reach the schema check and its error text but
    // not the request.
    json value = *input;
    if (model == "meshy" && client_key == "poseMode" && value == "none") value = "";
    // With texture off, dependent options are compared as the values set here. An enablePbr of
    // true is tested as false, so a schema whose enum is [false] accepts it. Options the request
    // leaves out were skipped above and are not filled in.
    if (model == "tripo3d" && texture_off) {
      if (client_key == "enablePbr") value = false;
      if (client_key == "textureQuality" && mesh_mode == "smart_mesh_p2") value = "standard";
    }
    const json* schema = properties != nullptr ? json_member(*properties, provider_key) : nullptr;
    if (schema != nullptr) TRY(check_provider_schema(*schema, client_key, value, key));
  }

  const json* ui_schema = json_member(*endpoint, "uiSchema");
  const json* fields = ui_schema != nullptr ? json_member(*ui_schema, "fields") : nullptr;
  // This second pass runs for each model that gets this far, including those without provider
  // pairs. It uses the raw input and the option lists of the UI schema, so a value can pass the
  // request schema and still be refused here.
  for (const auto& [client_key, provider_key] :
       {std::pair<std::string_view, std::string_view>{"resolution", "resolution"}, {"aspectRatio", "aspect_ratio"}}) {
    const json* input = json_member(inputs, client_key);
    if (input == nullptr || input->is_null() || fields == nullptr || !fields->is_array()) continue;
    const json* field = nullptr;
    for (const json& candidate : *fields) {
      const json* field_key = json_member(candidate, "key");
      if (field_key != nullptr && *field_key == provider_key) {
        field = &candidate;
        break;
      }
    }
    const json* options = field != nullptr ? json_member(*field, "options") : nullptr;
    // A field without an options array places no limit on the value, but an empty array refuses
    // every value.
    if (options == nullptr || !options->is_array()) continue;
    bool found = false;
    for (const json& option : *options) {
      const json* option_value = json_member(option, "value");
      // An option may be the bare value or an object with a `value` member, so "16:9" matches both
      // "16:9" and {"value":"16:9"}.
      found = found || option == *input || (option_value != nullptr && *option_value == *input);
    }
    if (!found) {
      return Error(std::string(client_key) + " " + compact(*input) + " is not available in published endpoint " + key);
    }
  }
  return ok_status();
}

}  // namespace

// Without a function ID, the operation name doubles as the ID to look up. The result is either one
// binding for the model or an error; an ambiguous match is never settled by list order.
Result<BindingChoice> choose_function_binding(const platform::ApiClient& client, std::string_view operation,
                                              std::string_view model_id, const std::optional<std::string>& function,
                                              const std::optional<std::string>& binding) {
  TRY_ASSIGN(json directory,
             platform::request_api_data(client, platform::HttpMethod::Get, "/api/v1/functions?app=canvas&locale=zh-CN",
                                        "published functions"));
  const std::string function_id = function ? *function : std::string(operation);
  if (is_blank(function_id) || (binding && is_blank(*binding))) {
    return Error("function and binding IDs must not be blank");
  }
  TRY_ASSIGN(json found, find_function(directory, function_id));
  const json* kind = json_member(found, "kind");
  const json* found_operation = json_member(found, "operation");
  // Checked for an explicitly named function as well, so an ID that exists but serves another
  // operation is refused before its bindings are looked at.
  if (kind == nullptr || *kind != "generation" || found_operation == nullptr || *found_operation != operation) {
    return Error("function " + function_id + " does not support " + std::string(operation));
  }
  const json* options = json_member(found, "options");
  if (options == nullptr || !options->is_array()) return Error("function has no published bindings");

  // The pointers refer into `found`, which therefore has to stay alive and unmodified until the
  // choice is returned.
  std::vector<const json*> candidates;
  for (const json& option : *options) {
    const json* model = json_member(option, "model");
    const json* candidate_model = model != nullptr ? json_member(*model, "modelId") : nullptr;
    if (candidate_model == nullptr || !candidate_model->is_string() || *candidate_model != model_id) continue;
    if (binding) {
      const json* id = json_member(option, "bindingId");
      if (id == nullptr || !id->is_string() || *id != *binding) continue;
    }
    candidates.push_back(&option);
  }
  const std::string model_text(model_id);
  if (candidates.empty()) {
    return Error("model " + model_text + " or selected binding is not published in function " + function_id);
  }
  const json* chosen = candidates.front();
  // A single match is taken without looking at the function's default. With matches b1 and b2, a
  // default of b2 selects b2, while a default of b9 leads to the error asking for --binding.
  if (candidates.size() > 1) {
    chosen = nullptr;
    const json* default_member = json_member(found, "defaultBindingId");
    const json default_id = default_member != nullptr ? *default_member : json(nullptr);
    for (const json* candidate : candidates) {
      const json* id = json_member(*candidate, "bindingId");
      // A missing ID on either side is compared as null, so a candidate without an ID can match a
      // missing default; the ID check after this block then rejects it.
      if ((id != nullptr ? *id : json(nullptr)) == default_id) {
        chosen = candidate;
        break;
      }
    }
    if (chosen == nullptr) {
      return Error("multiple bindings for model " + model_text + "; select --binding from functions --function " +
                   function_id);
    }
  }
  const json* binding_id = json_member(*chosen, "bindingId");
  if (binding_id == nullptr || !binding_id->is_string() || binding_id->get_ref<const std::string&>().empty()) {
    return Error("binding has no ID");
  }
  // The const operator[] requires the key to exist. It does here, because an option became a
  // candidate only after its `model` member was found.
  return BindingChoice{function_id, binding_id->get<std::string>(), (*chosen)["model"]};
}

// Validation runs only for a listed model with an endpoints array and a composition of kind
// "plain"; in other cases the IDs are stamped unchecked. A failed validation returns before the
// request is touched, so the caller's JSON is unchanged on error.
Status apply_published_binding(const BindingChoice& choice, json& request) {
  const std::string model = text_or_empty(json_member(choice.model, "modelId"));
  bool known = false;
  for (std::string_view id : kValidatedModels) known = known || model == id;
  const json* endpoints = json_member(choice.model, "executionEndpoints");
  const json* composition = json_member(request, "composition");
  const json* composition_kind = composition != nullptr ? json_member(*composition, "kind") : nullptr;
  if (known && endpoints != nullptr && endpoints->is_array() && composition_kind != nullptr &&
      *composition_kind == "plain") {
    TRY(validate_against_endpoint(model, request, *endpoints, choice.binding_id));
  }
  // Assigning by string key throws on an array or scalar, so such a request is replaced with an
  // empty object and its content dropped. IDs already present in an object are overwritten.
  if (!request.is_object()) request = json::object();
  request["functionId"] = choice.function_id;
  request["bindingId"] = choice.binding_id;
  return ok_status();
}

// The returned function holds a reference to `choice`, not a copy. The caller must keep that
// object alive for as long as the function may be called; passing a temporary would leave the
// reference dangling.
std::function<Status(json&)> binding_stamp(const BindingChoice& choice) {
  return [&choice](json& body) { return apply_published_binding(choice, body); };
}

}  // namespace tandrel::generation
