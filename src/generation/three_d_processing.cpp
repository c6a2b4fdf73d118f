#include "generation/three_d_processing.hpp"

#include <cmath>

#include "common/ascii_text.hpp"
#include "common/json_member.hpp"
#include "common/utf8.hpp"

namespace tandrel::generation {

using json = nlohmann::json;

namespace {

constexpr std::string_view kTripoV1 = "v1.0-20240301";
constexpr std::string_view kTripoV25 = "v2.5-20260210";

bool texture_inputs_fit(std::string_view mode, bool has_prompt, std::size_t resources) {
  if (mode == "text") return has_prompt && resources == 0;
  if (mode == "image") return !has_prompt && resources == 1;
  if (mode == "multiview") return !has_prompt && resources >= 1 && resources <= 4;
  return false;
}

}  // namespace

Result<ProcessingRequest> retopologize_request(const args::three_d::RetopologyArgs& args) {
  return ProcessingRequest{
      "meshy",  "3d.retopologize",
      "remesh", json{{"retopologize", {{"targetPolycount", args.target_polycount}, {"topology", "triangle"}}}},
      "",       {}};
}

Result<ProcessingRequest> texture_request(const args::three_d::TextureArgs& args) {
  const std::string prompt(trim_unicode_space(args.prompt.value_or("")));
  bool fits = texture_inputs_fit(args.style_mode, !prompt.empty(), args.style_resources.size());
  for (const std::string& resource : args.style_resources) fits = fits && !trim_ascii_space(resource).empty();
  if (!fits) {
    return Error(
        "text texture requires a prompt and no images; image mode requires one style resource; multiview requires "
        "one to four ordered style resources and no prompt");
  }
  json texture = {{"styleMode", args.style_mode}, {"textureResolution", args.texture_resolution}};
  if (args.enable_pbr) texture["enablePbr"] = *args.enable_pbr;
  return ProcessingRequest{"meshy", "3d.texture",        "retexture", json{{"texture", std::move(texture)}},
                           prompt,  args.style_resources};
}

Result<ProcessingRequest> rig_request(const args::three_d::RigArgs& args) {
  if (args.model == "meshy") {
    if (args.model_version || args.rig_type || args.spec)
      return Error("Meshy rig does not accept Tripo rig parameters");
    json rig = json::object();
    if (args.height_meters) {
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
  if ((version == kTripoV1) != (rig_type == "biped")) {
    return Error("Tripo 1.0 requires biped; Tripo 2.5 requires an animal rig type");
  }
  json rig = {{"modelVersion", version}, {"rigType", rig_type}, {"spec", args.spec.value_or("tripo")}};
  return ProcessingRequest{"tripo3d", "3d.rig", "rig", json{{"rig", std::move(rig)}}, "", {}};
}

std::optional<std::size_t> next_model_result(const json& results, std::size_t from) {
  if (!results.is_array()) return std::nullopt;
  for (std::size_t i = from; i < results.size(); ++i) {
    const std::string* type = json_string_member(results[i], "type");
    const std::string* mime = json_string_member(results[i], "mimeType");
    if ((type != nullptr && *type == "model3d") || (mime != nullptr && *mime == "model/gltf-binary")) return i;
  }
  return std::nullopt;
}

}  // namespace tandrel::generation
