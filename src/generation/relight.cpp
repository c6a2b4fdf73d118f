/*
 * Relights one image resource through the shared function task run. run_image_relight works
 * locally first: it refuses blank arguments, builds the lighting member from the chosen source and
 * preflights the output path. It then opens the API context, resolves the canvas target, fetches
 * the relighting configuration and holds the request against it. The quote body finally takes the
 * image, an optional reference image and the lighting member into run_function_task, with kWords
 * supplying the labels and the result text.
 */
#include "generation/relight.hpp"

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "common/file_io.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/owned_delivery.hpp"
#include "generation/resource_tool.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace jr = json_reader;

namespace {

// Filled by parse_relight_parameters; the zero defaults do not survive a successful read, because
// all seven fields are required.
struct Parameters {
  double azimuth = 0;
  double elevation = 0;
  double intensity = 0;
  std::string color;
  double softness = 0;
  double fill = 0;
  bool rim = false;
};

// One row of the range check. The member pointer lets a single loop read a different field of
// Parameters for each row.
struct Bound {
  const char* name;
  double Parameters::*value;
  double low;
  double high;
  const char* text;  // the bounds as the message writes them
};

// Both ends are allowed. The loop reports the first row that fails, so this order decides which
// message appears when several values are out of range. The text repeats low and high and must be
// changed with them.
constexpr Bound kBounds[] = {
    {"azimuth", &Parameters::azimuth, -180, 180, "-180 and 180"},
    {"elevation", &Parameters::elevation, -90, 90, "-90 and 90"},
    {"intensity", &Parameters::intensity, 0, 32, "0 and 32"},
    {"softness", &Parameters::softness, 0, 1, "0 and 1"},
    {"fill", &Parameters::fill, 0, 32, "0 and 32"},
};

// Accepts either letter case and leaves the text as it is. The cast matters because isxdigit is
// undefined for negative char values.
bool is_hex_colour(const std::string& color) {
  if (color.size() != 7 || color[0] != '#') return false;
  for (std::size_t i = 1; i < color.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(color[i]))) return false;
  }
  return true;
}

// An absent value is not blank; just a given text with nothing but white space is.
bool blank(const std::optional<std::string>& value) { return value && trim_unicode_space(*value).empty(); }

std::string relight_text(const std::string& task_id, const std::optional<fs::path>& saved) {
  std::string text = "Relighting task: " + task_id + "\n";
  if (saved) text += "Saved to: " + saved->string() + "\n";
  return text;
}

const FunctionTaskWords kWords{
    .function_id = "image_relight",
    .quote_label = "relighting quote",
    .no_token = "quote has no token",
    .task_label = "relighting task",
    .task_notice = "Relighting task ID: ",
    .observe_label = "Relighting",
    .text = relight_text,
};

// The lighting member from the first source given, in the order preset, description, reference
// resource, parameters file.
Result<json> lighting_member(const args::image::RelightArgs& args) {
  if (args.preset) return json{{"presetId", *args.preset}};
  if (args.description) {
    const std::string_view description = trim_unicode_space(*args.description);
    // Measured in bytes after trimming, so surrounding space does not count, while a character
    // outside ASCII counts for two to four.
    if (description.size() > kMaxRelightDescriptionBytes) return Error("description exceeds 12000 UTF-8 bytes");
    return json{{"description", std::string(description)}};
  }
  if (args.reference_resource) return json{{"referenceResourceId", *args.reference_resource}};
  if (args.parameters) {
    TRY_ASSIGN(std::string text,
               read_input_file(*args.parameters, kMaxRelightParametersBytes, "parameters file exceeds 16 KiB"));
    TRY_ASSIGN(json parameters, parse_relight_parameters(text));
    return json{{"parameters", std::move(parameters)}};
  }
  return Error("select one lighting mode");
}

// The platform's relighting configuration must allow what was asked for.
Status check_relighting_config(const json& config, const args::image::RelightArgs& args) {
  const json* enabled = json_member(config, "enabled");
  // Requires a JSON true: a missing member, the text "true" or the number 1 all count as disabled.
  if (enabled == nullptr || *enabled != true) return Error("relighting is disabled");
  if (args.preset) {
    const json* presets = json_member(config, "presets");
    bool published = false;
    if (presets != nullptr && presets->is_array()) {
      for (const json& preset : *presets) {
        const std::string* id = json_string_member(preset, "id");
        // The comparison is exact, so a preset typed with other letter case or extra spaces is not
        // found.
        published = published || (id != nullptr && *id == *args.preset);
      }
    }
    if (!published) return Error("preset is not published; use image relight-config");
  }
  if (args.reference_resource) {
    const json* reference = json_member(config, "referenceEnabled");
    if (reference == nullptr || *reference != true) return Error("reference-image lighting is disabled");
  }
  return ok_status();
}

}  // namespace

Result<json> parse_relight_parameters(std::string_view text) {
  Parameters p;
  TRY(jr::decode_document(text, [&p](const jr::Node& node) {
    // A missing or unknown member fails the read, so a misspelt name is reported instead of
    // leaving a default in place.
    return jr::read_record(
        node, "Parameters", jr::UnknownFields::reject,
        {jr::required("azimuth", p.azimuth), jr::required("elevation", p.elevation),
         jr::required("intensity", p.intensity), jr::required("color", p.color), jr::required("softness", p.softness),
         jr::required("fill", p.fill), jr::required("rim", p.rim)});
  }));
  for (const Bound& bound : kBounds) {
    const double value = p.*bound.value;
    // The finite test is needed for NaN, which is neither below low nor above high. An elevation
    // of 95 fails with "elevation must be between -90 and 90".
    if (!std::isfinite(value) || value < bound.low || value > bound.high) {
      return Error(std::string(bound.name) + " must be between " + bound.text);
    }
  }
  if (!is_hex_colour(p.color)) return Error("color must be #RRGGBB");
  return json{{"azimuth", p.azimuth}, {"elevation", p.elevation}, {"intensity", p.intensity},
              {"color", p.color},     {"softness", p.softness},   {"fill", p.fill},
              {"rim", p.rim}};
}

Result<CommandOutput> run_image_relight(const args::image::RelightArgs& args) {
  if (blank(args.preset) || blank(args.description) || blank(args.reference_resource) ||
      blank(args.canvas.project_id) || blank(args.idempotency_key)) {
    return Error("relighting arguments cannot be blank");
  }
  // Built before the context is opened, so an unreadable parameters file or an overlong
  // description fails without contacting the platform.
  TRY_ASSIGN(json lighting, lighting_member(args));
  const args::ResourceToolArgs& tool = args.tool;
  const std::string resource_id(trim_unicode_space(tool.resource_id));
  if (resource_id.empty()) return Error("--resource-id cannot be blank");
  TRY(delivery::preflight_output(tool.task_output.output, tool.task_output.overwrite));

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(tool.session));
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_generation_target(args.canvas, context, "image.generate", args.quote_only));
  TRY_ASSIGN(json config, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                     "/api/v1/image-relighting/config", "relighting config"));
  // Stands before the quote body is built, so a disabled function or an unpublished preset ends
  // the run without a quote.
  TRY(check_relighting_config(config, args));

  // The image to relight comes first and the lighting reference second; the reference ID also
  // appears in the lighting member.
  std::vector<std::string> references = {resource_id};
  if (args.reference_resource) references.push_back(*args.reference_resource);
  json quote_body = function_quote_body("image_relight", references);
  quote_body["relighting"] = std::move(lighting);
  const FunctionTaskRun run{tool, args.quote_only, args.idempotency_key, args.canvas.project_id};
  return run_function_task(context, run, kWords, std::move(quote_body), target);
}

}  // namespace tandrel::generation
