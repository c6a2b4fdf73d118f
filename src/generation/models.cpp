/*
 * Describes what models accept and turns command-line options into the model inputs of a request.
 * The first part builds the snapshot of image models and lists models from it, from the technical
 * directory or from the published functions. The later parts check options: image options against
 * the controls of a model record, video options against a rule table, and 3D options against
 * conditions written out in code. A check stops at the first broken rule and returns its message,
 * so the order of the tests decides which message the user sees. The checks themselves make no
 * request.
 */
#include "generation/models.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/text_table.hpp"
#include "platform/profiles.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {
namespace {

using nlohmann::json;
using Values = std::vector<std::string_view>;

// In the ratio lists the number in the name is the length. Order only affects how options are
// listed, since validate_image_options searches the whole list. Each list holds 1:1 because
// ratio() makes it the default, and a default outside its list would be refused as invalid.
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

// Where yes is passed, the list holds just the default, so another typed value fails the option
// check as well.
enum class Disabled { no, yes };

// Copies each view into strings for both value and label, so a control does not depend on the list
// it was built from.
ModelControl control(std::string_view key, std::string_view request_key, std::string_view default_value,
                     const Values& values, Disabled disabled = Disabled::no) {
  ModelControl c{std::string(key), std::string(request_key), std::string(default_value), {}, disabled == Disabled::yes};
  for (std::string_view v : values) c.options.push_back({std::string(v), std::string(v)});
  return c;
}

// The option is called ratio but the member sent is aspectRatio; the other controls use one name
// for both.
ModelControl ratio(const Values& values) { return control("ratio", "aspectRatio", "1:1", values); }

// The common pair of a resolution control followed by the aspect-ratio control.
std::vector<ModelControl> resolution_and_ratio(std::string_view default_resolution, const Values& resolutions,
                                               const Values& ratios, Disabled disabled = Disabled::no) {
  return {control("resolution", "resolution", default_resolution, resolutions, disabled), ratio(ratios)};
}

// The 2 lands in style_library_reference_reservation, while `references` is the model's own limit;
// the two are stored apart and not added up.
BuiltinModel model(std::string_view id, std::string_view name, std::uint32_t references,
                   std::vector<ModelControl> controls, std::vector<std::pair<std::string, std::string>> fixed = {}) {
  return BuiltinModel{std::string(id), std::string(name), references, 2, std::move(controls), std::move(fixed)};
}

// The three GPT Image 2.5 entries differ only in the default of their mode control.
BuiltinModel gpt_image_2_5(std::string_view id, std::string_view name) {
  // Nine is the length of _sunburst. An ID under nine characters never reaches substr, where
  // size() - 9 would wrap around.
  const bool sunburst = id.size() >= 9 && id.substr(id.size() - 9) == "_sunburst";
  return model(
      id, name, 16,
      {control("mode", "mode", sunburst ? "sunburst" : "flare", kMode2),
       control("quality", "quality", "medium", kQuality6), control("background", "background", "auto", kBackground3),
       control("resolution", "resolution", "1K", kResolution124), ratio(kRatio13)});
}

// Returns a copy, and null both for an absent member and for a value that is no object, so callers
// test the type of the result instead of testing for presence first.
json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Passing this test also proves that the object and the key exist, which the [] reads in
// published_rows rely on.
bool is_nonempty_string(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Goes through find_builtin_model and so rebuilds the snapshot for each row; an unknown ID adds no
// key.
void attach_settings(json& row, const std::string& model_id) {
  if (auto builtin = find_builtin_model(model_id)) row["settings"] = builtin_model_to_json(*builtin);
}

// Uses a client made from the URL without opening an API context. An unusable entry costs only
// that entry, but a reply that is not an array costs the listing.
Result<json> technical_rows(const args::ModelsArgs& options, std::string_view kind) {
  TRY_ASSIGN(std::string base_url, platform::resolve_api_url(options.session.api.api_url));
  TRY_ASSIGN(platform::ApiClient client, platform::create_api_client(base_url, std::nullopt));
  TRY_ASSIGN(json data, platform::request_api_data(client, platform::HttpMethod::Get, "/api/v1/models", "list models"));
  if (!data.is_array()) return Error("list models returned an invalid data field");
  json rows = json::array();
  std::size_t cursor = 0;
  while (auto row = next_model_of_type(data, cursor, kind)) rows.push_back(std::move(*row));
  return rows;
}

// Walks the functions, then the bindings of each. A function counts when its kind is generation
// and its operation is the wanted kind plus .generate, so video looks for video.generate. Past
// that filter a missing ID is an error that discards the rows gathered so far.
Result<json> published_rows(const args::ModelsArgs& options, std::string_view kind) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(options.session));
  TRY_ASSIGN(json data,
             platform::request_api_data(context.client, platform::HttpMethod::Get,
                                        "/api/v1/functions?app=canvas&locale=zh-CN", "published model bindings"));
  if (!data.is_array()) return Error("function directory returned invalid data");
  const std::string operation = std::string(kind) + ".generate";
  json rows = json::array();
  for (const json& function : data) {
    if (!function.is_object()) continue;
    const json kind_member = member_or_null(function, "kind");
    const json operation_member = member_or_null(function, "operation");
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
      // Falls back in three steps: the binding's name if it is not empty, then the model's
      // modelName, then the ID.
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
      // A missing defaultBindingId is null and equals no binding ID, so no row of that function is
      // marked as default.
      row["defaultBinding"] = binding["bindingId"] == default_binding;
      row["source"] = "published-functions";
      row["description"] = member_or_null(binding, "description");
      row["referenceCapability"] = member_or_null(binding, "referenceCapability");
      // Read from the nested model object, unlike the description and reference capability, which
      // belong to the binding.
      row["executionEndpoints"] = member_or_null(model_object, "executionEndpoints");
      row["endpointSchemaProtocol"] = "provider-request; not generation-v1 modelInputs";
      // Only image rows can match the snapshot. settingsSource tells a reader that the settings
      // did not come from the server's reply.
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

// The order of the calls is the order of the builtin listing, so a new entry belongs where users
// should see it.
std::vector<BuiltinModel> builtin_image_models() {
  std::vector<BuiltinModel> models;
  models.reserve(17);
  models.push_back(gpt_image_2_5("microsoft_gpt_image_2_5", "GPT Image 2.5"));
  models.push_back(gpt_image_2_5("microsoft_gpt_image_2_5_flare", "GPT Image 2.5 Flare"));
  models.push_back(gpt_image_2_5("microsoft_gpt_image_2_5_sunburst", "GPT Image 2.5 Sunburst"));
  models.push_back(model(
      "microsoft_gpt_image_2", "GPT Image 2", 16,
      {control("quality", "quality", "medium", kQuality3), control("background", "background", "auto", kBackground3),
       control("resolution", "resolution", "1K", kResolution124), ratio(kRatio13)}));
  // validate_image_options copies fixed settings into the inputs when it works from the controls,
  // so 1K is sent though no control offers it.
  models.push_back(model("nano_banana", "Nano Banana", 3, {ratio(kRatio10)}, {{"resolution", "1K"}}));
  models.push_back(
      model("nano_banana_pro", "Nano Banana Pro", 14, resolution_and_ratio("1K", kResolution124, kRatio10)));
  // The default of 0.5K is a value no other entry offers, so the list is written in place.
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
  // auto is the one resolution this model has, and it is sent under that name when the controls
  // are used.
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

// Returns an owned copy of the entry, which stays valid after the temporary snapshot is gone.
// Letter case must match, unlike the video lookup further down.
std::optional<BuiltinModel> find_builtin_model(std::string_view model_id) {
  const std::string_view wanted = trim_ascii_space(model_id);
  for (BuiltinModel& m : builtin_image_models()) {
    if (m.model_id == wanted) return std::move(m);
  }
  return std::nullopt;
}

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
    // nlohmann keeps object members in key order, so the stored order is not visible in the
    // result.
    for (const auto& [key, value] : model.fixed_settings) fixed[key] = value;
    out["fixedSettings"] = std::move(fixed);
  }
  return out;
}

// The cursor belongs to the caller: it starts at 0 and is passed back unchanged with the same
// directory. A directory that is not an array ends the iteration at once, just like an exhausted
// one.
std::optional<json> next_model_of_type(const json& directory, std::size_t& cursor, std::string_view kind) {
  if (!directory.is_array()) return std::nullopt;
  while (cursor < directory.size()) {
    const json& entry = directory[cursor++];
    const json type = member_or_null(entry, "modelType");
    if (!type.is_string() || type.get_ref<const std::string&>() != kind) continue;
    // The match is copied before settings are added, so the directory stays as it was received.
    json row = entry;
    const json id = member_or_null(entry, "modelId");
    if (id.is_string()) attach_settings(row, id.get<std::string>());
    return row;
  }
  return std::nullopt;
}

// builtin is tested first and wins when both flags are set.
ModelSource model_source(const args::ModelsArgs& args) {
  return args.builtin ? ModelSource::builtin : args.technical ? ModelSource::technical : ModelSource::published;
}

// Builtin rows come from memory; the other two sources make a request and pass its error on.
Result<json> list_models(const args::ModelsArgs& options, std::string_view kind) {
  switch (model_source(options)) {
    case ModelSource::builtin: {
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

// The rows must come from the given source: only published rows have function and binding IDs to
// fill the wider table. An empty listing still gives the header.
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

}  // namespace tandrel::generation

// ---- image option rules -------------------------------------------------------------------

namespace tandrel::generation {
namespace {

// Inclusive pixel bounds shared by the GPT Image 2 and 2.5 size rules: 1024x640 meets the lower
// one exactly and 3840x2160 the upper one.
constexpr std::uint64_t kMinGptPixels = 655360;
constexpr std::uint64_t kMaxGptPixels = 8294400;

// Makes blank text the same as an option not given, so a --size of only spaces falls through to
// the later branches of validate_image_options.
std::optional<std::string> present_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value(trim_ascii_space(*text));
  if (value.empty()) return std::nullopt;
  return value;
}

// The size test keeps the subtraction from wrapping when the suffix is longer than the text.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Nineteen digits make at most 9999999999999999999, which still fits in 64 bits, so the sum
  // below cannot overflow; twenty digits could.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // Signs and spaces end here too, so "+16" and "16 " are not numbers.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Splits at the first x, so 1024x1024x2 fails because its second half is not a number, and an
// upper-case X is not found at all. Each side must be a multiple of 16 up to 3840, and the longer
// at most three times the shorter. 2880x2880 passes with exactly 8294400 pixels; 3840x3840 fails
// on its pixel count alone.
bool is_valid_gpt_image_2_5_size(std::string_view size) {
  const auto x = size.find('x');
  if (x == std::string_view::npos) return false;
  const auto w = parse_decimal(size.substr(0, x));
  const auto h = parse_decimal(size.substr(x + 1));
  if (!w || !h) return false;
  // The side limits come before the products, so no multiplication can overflow even after
  // nineteen-digit input.
  return *w >= 1 && *w <= 3840 && *h >= 1 && *h <= 3840 && *w % 16 == 0 && *h % 16 == 0 && *w <= 3 * *h &&
         *h <= 3 * *w && *w * *h >= kMinGptPixels && *w * *h <= kMaxGptPixels;
}

// Derives an output size close to the shape of the first reference. A size that is already valid
// is kept. Otherwise both sides are scaled by one factor into the pixel range and rounded to
// multiples of 16, with a correction if the rounding left the range. Zero dimensions, or a shape
// that still does not fit, give an error that asks for --size.
Result<std::string> gpt_image_2_size_from_reference(const ReferenceDimensions& reference) {
  const std::string context = "determine GPT Image 2 output size from first reference; specify --size WIDTHxHEIGHT: ";
  const std::uint64_t w0 = reference.width;
  const std::uint64_t h0 = reference.height;
  if (w0 == 0 || h0 == 0) return Error(context + "reference resource does not expose its image dimensions");
  if (is_valid_gpt_image_2_size(w0, h0)) return std::to_string(w0) + "x" + std::to_string(h0);
  const double pixels = static_cast<double>(w0) * static_cast<double>(h0);
  double s = 1;
  // The root is taken because the factor applies to both sides: 512x512 has 262144 pixels, 655360
  // / 262144 is 2.5, and its root of about 1.58 gives 809.5 a side, rounded to 816.
  if (pixels < static_cast<double>(kMinGptPixels)) s = std::sqrt(static_cast<double>(kMinGptPixels) / pixels);
  if (pixels > static_cast<double>(kMaxGptPixels)) s = std::sqrt(static_cast<double>(kMaxGptPixels) / pixels);
  // Each side keeps at least one step of 16, so a very thin side does not round to zero.
  auto aligned = [](double value, double (*round_fn)(double)) { return 16.0 * std::max(1.0, round_fn(value / 16.0)); };
  double w = aligned(static_cast<double>(w0) * s, std::round);
  double h = aligned(static_cast<double>(h0) * s, std::round);
  // Rounding to the nearest step can fall short: 640x480 scales to 928x704, which has 653312
  // pixels. A second factor with both sides rounded up gives 944x720, or 679680 pixels, above the
  // minimum again.
  if (w * h < static_cast<double>(kMinGptPixels)) {
    s = std::sqrt(static_cast<double>(kMinGptPixels) / (w * h));
    w = aligned(w * s, std::ceil);
    h = aligned(h * s, std::ceil);
  }
  // The opposite case: 4000x3000 scales to 3328x2496, which has 8306688 pixels and is over the
  // maximum. Rounding both sides down gives 3312x2480, or 8213760 pixels.
  if (w * h > static_cast<double>(kMaxGptPixels)) {
    s = std::sqrt(static_cast<double>(kMaxGptPixels) / (w * h));
    w = aligned(w * s, std::floor);
    h = aligned(h * s, std::floor);
  }
  const auto wi = static_cast<std::uint64_t>(w);
  const auto hi = static_cast<std::uint64_t>(h);
  // Extreme shapes still fail: a reference of 1x1000000 ends with a width of 16 and a height far
  // beyond the side limit of 32768.
  if (w > 1e9 || h > 1e9 || !is_valid_gpt_image_2_size(wi, hi)) {
    return Error(context + "reference dimensions cannot be normalized to a supported GPT Image 2 size");
  }
  return std::to_string(wi) + "x" + std::to_string(hi);
}

}  // namespace

// Variants that differ by input or mode share one published family, so meshy_image_to_3d looks up
// its binding as meshy. The comparison is exact; nothing is trimmed.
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

// An exact list without trimming or case folding; another variant has to be entered here to get
// the 2.5 rules.
bool is_gpt_image_2_5_model(std::string_view model_id) {
  return model_id == "microsoft_gpt_image_2_5" || model_id == "microsoft_gpt_image_2_5_flare" ||
         model_id == "microsoft_gpt_image_2_5_sunburst";
}

// The side limit keeps the product small, since 32768 squared is only 2^30. Zero passes the
// alignment test but fails on the pixel count. Unlike the 2.5 rule there is no limit on the aspect
// ratio, so 8192x96 passes with 786432 pixels.
bool is_valid_gpt_image_2_size(std::uint64_t width, std::uint64_t height) {
  if (width % 16 != 0 || height % 16 != 0 || width > 32768 || height > 32768) return false;
  const std::uint64_t pixels = width * height;
  return pixels >= kMinGptPixels && pixels <= kMaxGptPixels;
}

// Turns a multiplier into a signed percent change: 1.25 gives 25, 0.5 gives -50, and no value
// counts as 1 and gives 0. The finite test is needed because NaN would pass both range
// comparisons.
Result<std::int32_t> rate_multiplier_percent(std::optional<double> multiplier, std::string_view option_name) {
  const double m = multiplier.value_or(1.0);
  if (!std::isfinite(m) || m < 0.5 || m > 2.0) {
    return Error(std::string(option_name) + " must be a multiplier between 0.5 and 2");
  }
  // Halves round upward, not away from zero: 0.875 is -12.5 percent and gives -12.
  const double percent = std::floor((m - 1.0) * 100.0 + 0.5);
  return static_cast<std::int32_t>(std::clamp(percent, -2147483648.0, 2147483647.0));
}

// Fixes the output size in one of four ways, tried in this order: --size, --width with --height, a
// size derived from the first reference for GPT Image 2, and last the model's own controls. The
// mode of GPT Image 2.5 and the quality of Midjourney Niji 7 are written afterwards, because they
// do not depend on which way was taken.
Result<json> validate_image_options(const ImageOptions& o) {
  const std::string& id = o.model.model_id;
  const bool gpt25 = is_gpt_image_2_5_model(id);
  const bool gpt2 = id == "microsoft_gpt_image_2";
  const std::optional<std::string> resolution = present_trimmed(o.resolution);
  const std::optional<std::string> ratio = present_trimmed(o.ratio);
  const std::optional<std::string> size = present_trimmed(o.size);
  std::optional<std::string> background = present_trimmed(o.background);
  // Background and mode may be typed in any letter case; resolution, ratio and quality have to
  // match exactly.
  if (background) background = ascii_lower(*background);

  if (o.mode && !gpt25) return Error("--mode is only supported for GPT Image 2.5 image generation");
  if (id == "midjourney_niji_7" && o.quality) return Error("Midjourney Niji 7 does not support --quality");
  if (o.prompt.empty()) return Error("--model and --prompt are required");
  if (gpt25) {
    // Checked ahead of the branches because with --size the quality is copied into the inputs
    // without passing through the controls.
    const std::string quality(trim_ascii_space(o.quality.value_or("medium")));
    static const Values kAllowed = {"auto", "low", "medium", "high", "xhigh", "max"};
    if (std::find(kAllowed.begin(), kAllowed.end(), quality) == kAllowed.end()) {
      return Error("GPT Image 2.5 --quality must be auto, low, medium, high, xhigh, or max");
    }
    if (o.width || o.height) return Error("GPT Image 2.5 uses --size WIDTHxHEIGHT, not --width/--height");
  }
  if (background) {
    if (!gpt2 && !gpt25) return Error("--background is only supported for GPT Image models");
    if (*background != "auto" && *background != "opaque" && *background != "transparent") {
      return Error("--background must be auto, opaque, or transparent");
    }
  }
  // After this line one side implies the other.
  if (o.width.has_value() != o.height.has_value()) return Error("--width and --height must be specified together");

  json inputs = json::object();
  if (size) {
    if (o.width || o.height || resolution || ratio) {
      return Error("--size cannot be combined with --width, --height, --resolution, or --ratio");
    }
    // auto gets through for GPT Image 2.5 alone, and the shape test near the end skips it.
    if (*size == "auto" && !gpt25) return Error("--size auto is not supported; specify WIDTHxHEIGHT");
    if (!gpt2 && !gpt25 && id != "volces_seedream_5_pro") {
      return Error("--size is only supported for GPT Image models and volces_seedream_5_pro");
    }
    inputs["size"] = *size;
    inputs["count"] = 1;
    // volces_seedream_5_pro gets only size and count; the GPT Image models also get a quality,
    // medium unless one was typed.
    if (id != "volces_seedream_5_pro") {
      inputs["quality"] = o.quality ? std::string(trim_ascii_space(*o.quality)) : std::string("medium");
      if (background) inputs["background"] = *background;
    }
  } else if (o.width && o.height) {
    if (*o.width == 0 || *o.height == 0) return Error("--width and --height must be positive");
    if (id != "blackforestlabs_flux_2_pro" && id != "blackforestlabs_flux_11_pro") {
      return Error(
          "--width and --height are only supported for blackforestlabs_flux_2_pro and blackforestlabs_flux_11_pro");
    }
    if (resolution || ratio) return Error("--width and --height cannot be combined with --resolution or --ratio");
    // The two sides go out as separate numbers here, unlike the WIDTHxHEIGHT text of the size
    // branch.
    inputs = {{"width", *o.width}, {"height", *o.height}, {"count", 1}};
  } else if (gpt2 && !o.references.empty()) {
    // The first reference alone decides the size, whatever the others measure.
    TRY_ASSIGN(std::string derived, gpt_image_2_size_from_reference(o.references.front()));
    inputs = {{"size", derived}, {"quality", o.quality.value_or("medium")}, {"count", 1}};
    if (background) inputs["background"] = *background;
  } else {
    for (const ModelControl& c : o.model.controls) {
      std::string value;
      // Sent only when typed: the control's default of auto is not written. The value itself was
      // checked above.
      if (c.key == "background") {
        if (!background) continue;
        inputs[c.request_key] = *background;
        continue;
      }
      if (c.key == "resolution") {
        value = resolution.value_or(c.default_value);
      } else if (c.key == "ratio") {
        value = ratio.value_or(c.default_value);
      } else if (c.key == "quality") {
        const std::optional<std::string> quality = present_trimmed(o.quality);
        value = quality.value_or(c.default_value);
      } else {
        // Among the snapshot's controls only mode gets here, and its value is replaced at the end
        // of the method.
        value = c.default_value;
      }
      // Defaults go through the same test as typed values. A ratio of 9:21 for nano_banana, whose
      // list lacks it, gives "invalid ratio 9:21 for model nano_banana".
      const bool allowed = std::any_of(c.options.begin(), c.options.end(),
                                       [&value](const ModelOption& option) { return option.value == value; });
      if (!allowed) return Error("invalid " + c.key + " " + value + " for model " + id);
      inputs[c.request_key] = value;
    }
    std::vector<std::pair<std::string, std::string>> fixed = o.model.fixed_settings;
    std::sort(fixed.begin(), fixed.end());
    // Written after the controls, so a fixed setting replaces a control's value under the same
    // key.
    for (const auto& [key, value] : fixed) inputs[key] = value;
    inputs["count"] = 1;
  }

  // A typed quality was refused above, so the value comes from here whichever branch ran.
  if (id == "midjourney_niji_7") inputs["quality"] = "standard";
  if (gpt25) {
    // An explicit --mode outranks the model ID, so the _sunburst model can be run as flare;
    // without one, the ID's suffix decides.
    std::string mode = o.mode ? *o.mode : (ends_with(id, "_sunburst") ? "sunburst" : "flare");
    mode = ascii_lower(std::string(trim_ascii_space(mode)));
    if (mode != "flare" && mode != "sunburst") return Error("GPT Image 2.5 --mode must be flare or sunburst");
    auto it = inputs.find("size");
    // For these models a size member exists only when --size was typed, so inputs built from the
    // controls pass without this test.
    if (it != inputs.end() && it->is_string() && *it != "auto" &&
        !is_valid_gpt_image_2_5_size(it->get_ref<const std::string&>())) {
      return Error(
          "GPT Image 2.5 size requires 16-aligned dimensions, at most 3840 per side, 655360..8294400 pixels and "
          "aspect ratio 1:3..3:1");
    }
    inputs["mode"] = mode;
  }
  return inputs;
}

}  // namespace tandrel::generation

// ---- video option rules -------------------------------------------------------------------

namespace tandrel::generation {
namespace {

// One row of limits for a model, read by validate_video_options. Rows are filled by position, so a
// new member has to be added to each row at the same place. refuses_audio and stores_audio are
// opposites throughout the table, so generateAudio is written exactly for the models that do not
// refuse it.
struct VideoRule {
  std::string_view model;
  std::uint32_t reference_limit;
  bool refuses_audio;
  Values ratios;
  std::string_view ratio_message;       // empty: "--ratio is not supported by " + M
  std::string_view default_resolution;  // empty: the model takes no resolution
  Values resolutions;
  std::string_view resolution_message;  // empty: "--resolution is not supported by " + M
  std::uint32_t min_seconds, max_seconds;
  Values exact_seconds;               // when not empty, the only durations allowed
  std::string_view duration_message;  // empty: the range message with M
  bool stores_audio;
};

// Both lists hold the same seven ratios; validation ignores their order.
const Values kSeedanceRatios = {"21:9", "16:9", "4:3", "1:1", "3:4", "9:16", "adaptive"};
const Values kMinimaxRatios = {"adaptive", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};

// Built on the first call and kept until the program ends, so a pointer to a row stays valid. In
// each row 16:9 is an allowed ratio, five seconds an allowed duration, and the default resolution,
// if there is one, is in its list. A request without options therefore passes, and new rows have
// to keep this.
const std::vector<VideoRule>& video_rules() {
  static const std::vector<VideoRule> rules = {
      {"volces_seedance_2_0",
       9,
       false,
       kSeedanceRatios,
       "",
       "720p",
       {"480p", "720p", "1080p", "4k"},
       "",
       4,
       15,
       {},
       "",
       true},
      {"volces_seedance_2_0_fast", 9, false, kSeedanceRatios, "", "720p", {"480p", "720p"}, "", 4, 15, {}, "", true},
      {"volces_seedance_2_0_mini", 9, false, kSeedanceRatios, "", "720p", {"480p", "720p"}, "", 4, 15, {}, "", true},
      {"volces_seedance_2_5",
       30,
       false,
       kSeedanceRatios,
       "unsupported Seedance 2.5 ratio",
       "720p",
       {"480p", "720p", "1080p"},
       "Seedance 2.5 resolution must be 480p, 720p or 1080p",
       4,
       30,
       {},
       "Seedance 2.5 duration must be 4..30 seconds",
       true},
      {"alibaba_wanx27",
       10,
       true,
       {"16:9", "9:16", "1:1", "4:3", "3:4"},
       "",
       "720P",
       {"720P", "1080P"},
       "--resolution must be 720P or 1080P for alibaba_wanx27",
       2,
       10,
       {},
       "",
       false},
      {"kling_v3", 2, false, {"16:9", "9:16", "1:1"}, "", "", {}, "", 3, 10, {}, "", true},
      {"alibaba_happy_horse_1_1",
       9,
       true,
       {"16:9", "9:16", "1:1", "4:3", "3:4", "21:9", "9:21", "5:4", "4:5"},
       "",
       "720P",
       {"720P", "1080P"},
       "--resolution must be 720P or 1080P for alibaba_happy_horse_1_1",
       3,
       15,
       {},
       "",
       false},
      {"pixverse_v6",
       2,
       false,
       {"16:9", "4:3", "1:1", "3:4", "9:16", "2:3", "3:2", "21:9"},
       "",
       "540p",
       {"360p", "540p", "720p", "1080p"},
       "",
       0,
       0,
       {"5", "8", "10"},
       "--duration-seconds must be 5, 8, or 10 for pixverse_v6",
       true},
      {"minimax_h3", 9, true, kMinimaxRatios, "", "768P", {"768P", "2K"}, "", 5, 15, {}, "", false},
      {"minimax_h3_fast", 9, true, kMinimaxRatios, "", "480P", {"480P"}, "", 5, 15, {}, "", false},
      {"minimax_h3_max", 9, true, kMinimaxRatios, "", "768P", {"480P", "768P"}, "", 5, 15, {}, "", false},
  };
  return rules;
}

bool contains_value(const Values& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

// Finds the model's row, refuses options the model does not take at all, then checks ratio,
// resolution and duration with defaults filled in. The inputs are built only after those three
// have passed.
Result<VideoModelInputs> validate_video_options(std::string_view model_id, const VideoOptions& o) {
  // The ID may be typed in any letter case, and the result and the messages carry the lower-case
  // form.
  const std::string m = ascii_lower(std::string(trim_ascii_space(model_id)));
  const VideoRule* rule = nullptr;
  for (const VideoRule& candidate : video_rules()) {
    // The loop does not stop at a match, which makes no difference while the IDs in the table are
    // distinct.
    if (candidate.model == m) rule = &candidate;
  }
  if (rule == nullptr) return Error("unsupported video model " + m + "; use video models to inspect live availability");
  const bool kling = m == "kling_v3";
  const bool seedance_2_5 = m == "volces_seedance_2_5";

  if (rule->refuses_audio && o.generate_audio) return Error("--generate-audio is not supported by " + m);
  // Refused by presence, because kling_v3 has no list of resolutions for the value check below to
  // use.
  if (kling && o.resolution) return Error("--resolution is not supported by kling_v3");
  if (!kling && o.performance_tier) {
    return Error(seedance_2_5 ? "Seedance 2.5 does not accept performance-tier"
                              : "--performance-tier is only supported by kling_v3");
  }

  const std::string ratio(trim_ascii_space(o.ratio.value_or("16:9")));
  if (!contains_value(rule->ratios, ratio)) {
    return Error(rule->ratio_message.empty() ? "--ratio is not supported by " + m : std::string(rule->ratio_message));
  }
  std::string resolution;
  // Letter case counts: 720p is right for the Seedance models, 720P for alibaba_wanx27.
  if (!rule->default_resolution.empty()) {
    resolution = std::string(trim_ascii_space(o.resolution.value_or(std::string(rule->default_resolution))));
    if (!contains_value(rule->resolutions, resolution)) {
      return Error(rule->resolution_message.empty() ? "--resolution is not supported by " + m
                                                    : std::string(rule->resolution_message));
    }
  }
  const std::uint32_t seconds = o.duration_seconds.value_or(5);
  // For pixverse_v6 the exact list decides, so 6 fails although it lies between 5 and 8, and the
  // row's zero bounds are not read. For kling_v3 the range includes both ends, 3 and 10.
  const bool duration_ok = rule->exact_seconds.empty() ? seconds >= rule->min_seconds && seconds <= rule->max_seconds
                                                       : contains_value(rule->exact_seconds, std::to_string(seconds));
  if (!duration_ok) {
    if (!rule->duration_message.empty()) return Error(std::string(rule->duration_message));
    return Error("--duration-seconds must be between " + std::to_string(rule->min_seconds) + " and " +
                 std::to_string(rule->max_seconds) + " for " + m);
  }

  json inputs = json::object();
  inputs["aspectRatio"] = ratio;
  if (!rule->default_resolution.empty()) inputs["resolution"] = resolution;
  inputs["durationSeconds"] = seconds;
  if (kling) {
    // Folded to lower case before the comparison, so Ultra is accepted and sent as ultra.
    const std::string tier = ascii_lower(std::string(trim_ascii_space(o.performance_tier.value_or("standard"))));
    if (tier != "standard" && tier != "professional" && tier != "ultra") {
      return Error("--performance-tier must be standard, professional, or ultra");
    }
    inputs["performanceTier"] = tier;
  }
  if (rule->stores_audio) inputs["generateAudio"] = o.generate_audio;
  // The reference limit is handed on to the caller, since references are not counted here.
  return VideoModelInputs{m, std::move(inputs), rule->reference_limit};
}

}  // namespace tandrel::generation

// ---- 3D option rules ----------------------------------------------------------------------

namespace tandrel::generation {

// An absent option and a blank one both leave the key out, so empty text is never written; other
// text is written trimmed.
void put_trimmed_text(json& inputs, const char* key, const std::optional<std::string>& text) {
  if (!text) return;
  const std::string value(trim_ascii_space(*text));
  if (!value.empty()) inputs[key] = value;
}

// An explicit false is written; only an option not given leaves the key out.
void put_optional_bool(json& inputs, const char* key, std::optional<bool> value) {
  if (value) inputs[key] = *value;
}

// Zero is written like other numbers, so range limits are up to the caller.
void put_optional_count(json& inputs, const char* key, std::optional<std::uint32_t> value) {
  if (value) inputs[key] = *value;
}

// Fills `inputs` while it checks, so after an error they may be partly written and must not be
// used. The rules depend on the mode: ordinary models need remeshing for a face count or topology,
// while Smart Topology takes a face count directly and refuses the remesh options.
Status validate_meshy_options(json& inputs, const ThreeDModelOptions& o) {
  put_optional_bool(inputs, "shouldRemesh", o.should_remesh);
  put_optional_bool(inputs, "hdTexture", o.hd_texture);
  put_optional_bool(inputs, "imageEnhancement", o.image_enhancement);
  put_trimmed_text(inputs, "meshyModelType", o.meshy_model_type);
  put_trimmed_text(inputs, "poseMode", o.pose_mode);

  // The checks compare the values as typed.
  auto ai_model_is = [&o](std::initializer_list<std::string_view> ids) {
    // No typed model matches no list, so a test that requires particular models fails when
    // --ai-model is left out.
    if (!o.ai_model) return false;
    for (std::string_view id : ids) {
      if (*o.ai_model == id) return true;
    }
    return false;
  };
  // Applies only when a model was typed; without one the choice is left to the server.
  if (o.hd_texture && o.ai_model && !ai_model_is({"meshy-6", "latest"})) {
    return Error(
        "--hd-texture is not supported by the selected Meshy model; omit this legacy option to use the "
        "server-selected current model");
  }
  if (o.image_enhancement && o.ai_model && !ai_model_is({"meshy-6", "meshy-7", "latest"})) {
    return Error("image enhancement requires Meshy 6/7/latest (or a compatible server default)");
  }
  const bool smart_topology = o.meshy_model_type && *o.meshy_model_type == "smart-topology";
  // A face count of 20000 needs --should-remesh true here, but not with Smart Topology, which does
  // not take that option.
  if (!smart_topology && o.should_remesh != true && (o.target_polycount || o.topology)) {
    return Error("Meshy face count and topology require --should-remesh true");
  }
  if (smart_topology) {
    if (!ai_model_is({"meshy-t1", "meshy-t2"})) return Error("Smart Topology requires --ai-model meshy-t1 or meshy-t2");
    if (o.should_remesh || o.topology) return Error("Smart Topology does not accept --topology or --should-remesh");
    // A tighter limit for meshy-t2 alone: 20000 faces fail here, while for meshy-t1 they only have
    // to meet the general range further down.
    if (ai_model_is({"meshy-t2"}) && o.target_polycount && *o.target_polycount > 15000) {
      return Error("Meshy T2 supports at most 15000 faces");
    }
  } else if (ai_model_is({"meshy-t1", "meshy-t2"})) {
    // The pairing holds both ways: Smart Topology needs one of these two models, and they need
    // Smart Topology.
    return Error("Meshy T1/T2 requires --meshy-model-type smart-topology");
  }

  put_trimmed_text(inputs, "aiModel", o.ai_model);
  put_optional_bool(inputs, "enablePbr", o.enable_pbr);
  put_optional_count(inputs, "targetPolycount", o.target_polycount);
  put_trimmed_text(inputs, "topology", o.topology);
  put_trimmed_text(inputs, "negativePrompt", o.negative_prompt);
  put_trimmed_text(inputs, "texturePrompt", o.texture_prompt);

  // Both bounds are allowed values. This comes after the remesh rule, so 50 faces without
  // --should-remesh true bring the message about that option first.
  if (o.target_polycount && (*o.target_polycount < 100 || *o.target_polycount > 300000)) {
    return Error("--target-polycount must be between 100 and 300000");
  }
  if (o.topology && *o.topology != "triangle" && *o.topology != "quad") {
    return Error("--topology must be triangle or quad");
  }
  return ok_status();
}

// One option from either list is enough to refuse. The first list is tested first, so a pose mode
// together with a topology gives the message about Meshy controls. enable_pbr is in neither list
// and causes no refusal.
Status reject_meshy_options_for_tripo(const ThreeDModelOptions& o) {
  if (o.should_remesh || o.meshy_model_type || o.hd_texture || o.image_enhancement || o.pose_mode) {
    return Error("Meshy controls cannot be used with Tripo3D");
  }
  if (o.ai_model || o.mode || o.should_texture || o.target_polycount || o.topology || o.negative_prompt ||
      o.texture_prompt) {
    return Error("Meshy-only options cannot be used with Tripo3D models");
  }
  return ok_status();
}

}  // namespace tandrel::generation
