/*
 * Builds a table of image models in code and answers the `models` listings from it or from the
 * server. list_models picks one of three sources: two fetch a directory and reduce it to rows of
 * one kind, the third turns the table itself into rows. find_builtin_model joins them, since a
 * fetched row whose model ID is in the table can get that record under `settings`. Nothing is
 * cached, so each lookup rebuilds the table and returns a value the caller owns.
 * format_model_table then needs to be told the source its rows came from.
 */
#include "generation/model_catalog.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/json_member.hpp"
#include "common/text_table.hpp"
#include "platform/profiles.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {
namespace {

using nlohmann::json;
using Values = std::vector<std::string_view>;

// Option lists keep the order in which they are listed, so kRatio14a and kRatio14b hold the same
// fourteen ratios in two orders, as kRatio7 and kRatio7m do with seven. Each ratio list must
// contain 1:1, the default that ratio() sets. The views point at string literals, which live as
// long as the program.
const Values kRatio13 = {"1:1", "1:2", "2:1", "9:16", "16:9", "3:4", "4:3", "3:2", "2:3", "5:4", "4:5", "21:9", "9:21"};
const Values kRatio10 = {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"};
const Values kRatio14a = {"1:1", "1:4", "1:8",  "2:3",  "3:2",  "3:4", "4:3",
                          "4:5", "5:4", "9:16", "16:9", "21:9", "4:1", "8:1"};
const Values kRatio14b = {"1:1",  "3:2",  "2:3",  "3:4", "4:3", "4:5", "5:4",
                          "9:16", "16:9", "21:9", "1:4", "4:1", "1:8", "8:1"};
const Values kRatio7 = {"1:1", "9:16", "16:9", "3:4", "4:3", "3:2", "2:3"};
const Values kRatio8 = {"1:1", "9:16", "16:9", "3:4", "4:3", "3:2", "2:3", "21:9"};
const Values kRatio9 = {"21:9", "16:9", "4:3", "3:2", "1:1", "2:3", "3:4", "9:16", "9:21"};
const Values kRatio7m = {"16:9", "4:3", "1:1", "3:4", "9:16", "2:3", "3:2"};
const Values kQuality6 = {"auto", "low", "medium", "high", "xhigh", "max"};
const Values kQuality3 = {"low", "medium", "high"};
const Values kQualityM = {"standard", "high"};
const Values kBackground3 = {"auto", "opaque", "transparent"};
const Values kMode2 = {"flare", "sunburst"};
const Values kResolution124 = {"1K", "2K", "4K"};
const Values kResolution12 = {"1K", "2K"};
const Values kResolution23 = {"2K", "3K"};

// Marks a control that offers no choice: both entries that use it pass a list of one option, which
// is also the default.
enum class Disabled { no, yes };

// Each value serves as its own label. The default is not compared with the list here, so a caller
// must pass one that is in it.
ModelControl control(std::string_view key, std::string_view request_key, std::string_view default_value,
                     const Values& values, Disabled disabled = Disabled::no) {
  ModelControl c{std::string(key), std::string(request_key), std::string(default_value), {}, disabled == Disabled::yes};
  for (std::string_view v : values) c.options.push_back({std::string(v), std::string(v)});
  return c;
}

ModelControl ratio(const Values& values) { return control("ratio", "aspectRatio", "1:1", values); }

// The common pair of a resolution control followed by the aspect-ratio control.
std::vector<ModelControl> resolution_and_ratio(std::string_view default_resolution, const Values& resolutions,
                                               const Values& ratios, Disabled disabled = Disabled::no) {
  // The disabled flag goes to the resolution alone; the ratio stays selectable.
  return {control("resolution", "resolution", default_resolution, resolutions, disabled), ratio(ratios)};
}

// The 2 is the style-library reservation, the same for each snapshot entry. The braces fill
// BuiltinModel by position, so the member order of that struct matters here.
BuiltinModel model(std::string_view id, std::string_view name, std::uint32_t references,
                   std::vector<ModelControl> controls, std::vector<std::pair<std::string, std::string>> fixed = {}) {
  return BuiltinModel{std::string(id), std::string(name), references, 2, std::move(controls), std::move(fixed)};
}

// The three GPT Image 2.5 entries differ only in the default of their mode control.
BuiltinModel gpt_image_2_5(std::string_view id, std::string_view name) {
  // The length test comes first because size() - 9 would wrap for a shorter ID.
  // microsoft_gpt_image_2_5 and its _flare variant both fail the suffix test and so default to
  // flare.
  const bool sunburst = id.size() >= 9 && id.substr(id.size() - 9) == "_sunburst";
  return model(
      id, name, 16,
      {control("mode", "mode", sunburst ? "sunburst" : "flare", kMode2),
       control("quality", "quality", "medium", kQuality6), control("background", "background", "auto", kBackground3),
       control("resolution", "resolution", "1K", kResolution124), ratio(kRatio13)});
}

// Guards the later [] reads: on a const JSON object, [] needs a key that exists.
bool is_nonempty_string(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Leaves the row untouched when the snapshot has no such model, so `settings` is absent rather
// than null.
void attach_settings(json& row, const std::string& model_id) {
  if (auto builtin = find_builtin_model(model_id)) row["settings"] = builtin_model_to_json(*builtin);
}

// Builds its client from the resolved URL, without opening an API context as published_rows does.
// An entry that does not fit is skipped, while a reply that is not an array fails the whole
// listing. A kind that no entry has gives an empty array.
Result<json> technical_rows(const args::ModelsArgs& options, std::string_view kind) {
  TRY_ASSIGN(std::string base_url, platform::resolve_api_url(options.session.api.api_url));
  TRY_ASSIGN(platform::ApiClient client, platform::create_api_client(base_url, std::nullopt));
  TRY_ASSIGN(json data, platform::request_api_data(client, platform::HttpMethod::Get, "/api/v1/models", "list models"));
  if (!data.is_array()) return Error("list models returned an invalid data field");
  json rows = json::array();
  // next_model_of_type moves the cursor past each entry it looks at, so the loop below visits an
  // entry once and ends when none is left.
  std::size_t cursor = 0;
  while (auto row = next_model_of_type(data, cursor, kind)) rows.push_back(std::move(*row));
  return rows;
}

// Makes one row for each binding, not for each model, so a model bound twice appears twice. A
// function of another kind is passed over, but a matching one that lacks an ID, a binding list or
// a model ID fails the call, so callers never get part of the list.
Result<json> published_rows(const args::ModelsArgs& options, std::string_view kind) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.session));
  TRY_ASSIGN(json data,
             platform::request_api_data(context.client, platform::HttpMethod::Get,
                                        "/api/v1/functions?app=canvas&locale=zh-CN", "published model bindings"));
  if (!data.is_array()) return Error("function directory returned invalid data");
  // The kind image looks for image.generate, the kind 3d for 3d.generate.
  const std::string operation = std::string(kind) + ".generate";
  json rows = json::array();
  for (const json& function : data) {
    if (!function.is_object()) continue;
    const json kind_member = member_or_null(function, "kind");
    const json operation_member = member_or_null(function, "operation");
    // A missing member reads as null, and null equals no string, so incomplete functions drop out
    // here.
    if (kind_member != "generation" || operation_member != operation) continue;
    const json id = member_or_null(function, "id");
    if (!id.is_string()) return Error("published function has no ID");
    const json bindings = member_or_null(function, "options");
    if (!bindings.is_array()) return Error("published function has no binding list");
    const json default_binding = member_or_null(function, "defaultBindingId");
    for (const json& binding : bindings) {
      const json model_object = member_or_null(binding, "model");
      if (!is_nonempty_string(model_object, "modelId")) return Error("published binding has no model ID");
      if (!is_nonempty_string(binding, "bindingId")) return Error("published binding has no ID");
      const std::string model_id = model_object["modelId"].get<std::string>();
      // The model ID is the last resort; the binding's own name wins over the model's modelName.
      json name = model_id;
      if (is_nonempty_string(binding, "name")) {
        name = binding["name"];
      } else if (model_object.contains("modelName") && model_object["modelName"].is_string()) {
        name = model_object["modelName"];
      }
      json row = json::object();
      row["modelId"] = model_id;
      row["modelName"] = std::move(name);
      row["modelType"] = std::string(kind);
      row["functionId"] = id;
      row["bindingId"] = binding["bindingId"];
      // Without a defaultBindingId the right side is null, and since bindingId is a non-empty
      // string the result is false.
      row["defaultBinding"] = binding["bindingId"] == default_binding;
      row["source"] = "published-functions";
      // Absent members are kept as null, so rows share the same keys apart from the two settings
      // keys.
      row["description"] = member_or_null(binding, "description");
      row["referenceCapability"] = member_or_null(binding, "referenceCapability");
      row["executionEndpoints"] = member_or_null(model_object, "executionEndpoints");
      row["endpointSchemaProtocol"] = "provider-request; not generation-v1 modelInputs";
      // The snapshot holds image models only. Its record gets a source tag beside it because the
      // rest of the row comes from the server.
      if (kind == "image") {
        if (auto builtin = find_builtin_model(model_id)) {
          row["settings"] = builtin_model_to_json(*builtin);
          row["settingsSource"] = "cli-builtin-generation-v1-snapshot";
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace

std::vector<BuiltinModel> builtin_image_models() {
  std::vector<BuiltinModel> models;
  // Matches the number of entries below; a smaller number would cost a reallocation, not
  // correctness.
  models.reserve(17);
  models.push_back(gpt_image_2_5("microsoft_gpt_image_2_5", "GPT Image 2.5"));
  models.push_back(gpt_image_2_5("microsoft_gpt_image_2_5_flare", "GPT Image 2.5 Flare"));
  models.push_back(gpt_image_2_5("microsoft_gpt_image_2_5_sunburst", "GPT Image 2.5 Sunburst"));
  models.push_back(model(
      "microsoft_gpt_image_2", "GPT Image 2", 16,
      {control("quality", "quality", "medium", kQuality3), control("background", "background", "auto", kBackground3),
       control("resolution", "resolution", "1K", kResolution124), ratio(kRatio13)}));
  // There is no resolution control: 1K is a fixed setting, so it is shown to the user but cannot
  // be chosen.
  models.push_back(model("nano_banana", "Nano Banana", 3, {ratio(kRatio10)}, {{"resolution", "1K"}}));
  models.push_back(
      model("nano_banana_pro", "Nano Banana Pro", 14, resolution_and_ratio("1K", kResolution124, kRatio10)));
  models.push_back(
      model("nano_banana_2", "Nano Banana 2", 14, resolution_and_ratio("0.5K", {"0.5K", "1K", "2K", "4K"}, kRatio14a)));
  models.push_back(model("nano_banana_2_lite", "Nano Banana 2 Lite", 14,
                         resolution_and_ratio("1K", {"1K"}, kRatio14b, Disabled::yes)));
  models.push_back(
      model("volces_seedream_4_0", "Seedream 4.0", 14, resolution_and_ratio("2K", kResolution23, kRatio7)));
  models.push_back(
      model("volces_seedream_5", "Seedream 5.0 Lite", 14, resolution_and_ratio("2K", kResolution23, kRatio7)));
  models.push_back(
      model("volces_seedream_5_pro", "Seedream 5.0 Pro", 10, resolution_and_ratio("1K", kResolution12, kRatio8)));
  models.push_back(
      model("qwen_image", "Qwen Image", 3, resolution_and_ratio("auto", {"auto"}, kRatio7, Disabled::yes)));
  models.push_back(
      model("blackforestlabs_flux_2_pro", "Flux 2 Pro", 8, resolution_and_ratio("1K", kResolution12, kRatio9)));
  models.push_back(
      model("blackforestlabs_flux_11_pro", "Flux 1.1 Pro", 1, resolution_and_ratio("1K", kResolution12, kRatio9)));
  models.push_back(model("midjourney_niji_7", "Midjourney Niji 7", 8, {ratio(kRatio7m)}, {{"resolution", "1K"}}));
  models.push_back(model("midjourney_v7", "Midjourney V7", 8,
                         {control("quality", "quality", "standard", kQualityM), ratio(kRatio7m)},
                         {{"resolution", "1K"}}));
  models.push_back(model("midjourney_v8_1", "Midjourney V8.1", 8, resolution_and_ratio("1K", kResolution12, kRatio7m)));
  return models;
}

// Only the wanted ID is trimmed, so " qwen_image " finds qwen_image while Qwen_Image finds
// nothing.
std::optional<BuiltinModel> find_builtin_model(std::string_view model_id) {
  const std::string_view wanted = trim_ascii_space(model_id);
  // The loop keeps the temporary vector alive until it ends, so the match can be moved out instead
  // of copied.
  for (BuiltinModel& m : builtin_image_models()) {
    if (m.model_id == wanted) return std::move(m);
  }
  return std::nullopt;
}

// An nlohmann object sorts its keys, so the stored order of the fixed settings is lost here, while
// controls and options, being arrays, keep theirs.
json builtin_model_to_json(const BuiltinModel& model) {
  json out = json::object();
  out["modelId"] = model.model_id;
  out["modelName"] = model.model_name;
  out["maxInputReferenceImages"] = model.max_input_reference_images;
  out["styleLibraryReferenceReservation"] = model.style_library_reference_reservation;
  if (!model.controls.empty()) {
    json controls = json::array();
    for (const ModelControl& c : model.controls) {
      json options = json::array();
      for (const ModelOption& o : c.options) options.push_back({{"value", o.value}, {"label", o.label}});
      json entry = {{"key", c.key},
                    {"request_key", c.request_key},
                    {"default_value", c.default_value},
                    {"options", std::move(options)}};
      if (c.disabled) entry["disabled"] = true;
      controls.push_back(std::move(entry));
    }
    out["controls"] = std::move(controls);
  }
  if (!model.fixed_settings.empty()) {
    json fixed = json::object();
    for (const auto& [key, value] : model.fixed_settings) fixed[key] = value;
    out["fixedSettings"] = std::move(fixed);
  }
  return out;
}

// For entries of the types image, audio, image and the kind image, the first call returns entry 0
// and leaves the cursor at 1, the second returns entry 2 and leaves it at 3, and the third returns
// nothing.
std::optional<json> next_model_of_type(const json& directory, std::size_t& cursor, std::string_view kind) {
  if (!directory.is_array()) return std::nullopt;
  while (cursor < directory.size()) {
    // The cursor steps before the tests, so the continue below cannot loop on the same entry.
    const json& entry = directory[cursor++];
    const json type = member_or_null(entry, "modelType");
    if (!type.is_string() || type.get_ref<const std::string&>() != kind) continue;
    // A copy, so adding settings leaves the directory as received.
    json row = entry;
    const json id = member_or_null(entry, "modelId");
    if (id.is_string()) attach_settings(row, id.get<std::string>());
    return row;
  }
  return std::nullopt;
}

// With both flags set, builtin wins over technical.
ModelSource model_source(const args::ModelsArgs& args) {
  return args.builtin ? ModelSource::builtin : args.technical ? ModelSource::technical : ModelSource::published;
}

Result<json> list_models(const args::ModelsArgs& options, std::string_view kind) {
  switch (model_source(options)) {
    case ModelSource::builtin: {
      // Other kinds are refused rather than answered with an empty list. No request is made on
      // this path.
      if (kind != "image") return Error("--builtin is only available for image models");
      json rows = json::array();
      for (const BuiltinModel& m : builtin_image_models()) {
        rows.push_back({{"modelId", m.model_id},
                        {"modelName", m.model_name},
                        {"modelType", "image"},
                        {"settings", builtin_model_to_json(m)}});
      }
      return rows;
    }
    case ModelSource::technical:
      return technical_rows(options, kind);
    case ModelSource::published:
      break;
  }
  return published_rows(options, kind);
}

// The header line is written even when there are no rows. Only published rows carry functionId and
// bindingId, which is why the source decides the columns.
std::string format_model_table(const json& rows, ModelSource source) {
  std::string out;
  if (source == ModelSource::published) {
    out = table_line({"MODEL_ID", "MODEL_NAME", "FUNCTION_ID", "BINDING_ID"});
    for (const json& row : rows) {
      out += table_line({table_cell(row, "modelId"), table_cell(row, "modelName"), table_cell(row, "functionId"),
                         table_cell(row, "bindingId")});
    }
  } else {
    out = table_line({"MODEL_ID", "MODEL_NAME"});
    for (const json& row : rows) out += table_line({table_cell(row, "modelId"), table_cell(row, "modelName")});
  }
  return out;
}

// The comparison is exact and does not trim. microsoft_gpt_image_2_5 is already the family ID and
// falls through to the last line.
std::string binding_model_id(std::string_view model_id) {
  if (model_id == "microsoft_gpt_image_2_5_flare" || model_id == "microsoft_gpt_image_2_5_sunburst") {
    return "microsoft_gpt_image_2_5";
  }
  if (model_id == "meshy_text_to_3d" || model_id == "meshy_image_to_3d" || model_id == "meshy_multi_image_to_3d") {
    return "meshy";
  }
  if (model_id == "tripo3d_text_to_model" || model_id == "tripo3d_image_to_model" ||
      model_id == "tripo3d_multiview_to_model") {
    return "tripo3d";
  }
  return std::string(model_id);
}

}  // namespace tandrel::generation
