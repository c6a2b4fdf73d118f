/*
 * Turns typed 3D options into modelInputs members and refuses combinations the chosen model family
 * does not take. validate_meshy_options writes through the small put functions and checks as it
 * goes, so after an error inputs still holds the members written so far.
 * reject_meshy_options_for_tripo only tests for presence and writes nothing.
 */
#include "generation/three_d_options.hpp"

#include <initializer_list>
#include <string_view>

#include "common/ascii_text.hpp"

namespace tandrel::generation {

using nlohmann::json;

void put_trimmed_text(json& inputs, const char* key, const std::optional<std::string>& text) {
  if (!text) return;
  const std::string value(trim_ascii_space(*text));
  if (!value.empty()) inputs[key] = value;
}

void put_optional_bool(json& inputs, const char* key, std::optional<bool> value) {
  if (value) inputs[key] = *value;
}

void put_optional_count(json& inputs, const char* key, std::optional<std::uint32_t> value) {
  if (value) inputs[key] = *value;
}

Status validate_meshy_options(json& inputs, const ThreeDModelOptions& o) {
  put_optional_bool(inputs, "shouldRemesh", o.should_remesh);
  put_optional_bool(inputs, "hdTexture", o.hd_texture);
  put_optional_bool(inputs, "imageEnhancement", o.image_enhancement);
  put_trimmed_text(inputs, "meshyModelType", o.meshy_model_type);
  put_trimmed_text(inputs, "poseMode", o.pose_mode);

  // The checks compare the values as typed.
  auto ai_model_is = [&o](std::initializer_list<std::string_view> ids) {
    // No typed model matches no list, so callers that must let the server default through test
    // o.ai_model themselves first.
    if (!o.ai_model) return false;
    for (std::string_view id : ids) {
      if (*o.ai_model == id) return true;
    }
    return false;
  };
  if (o.hd_texture && o.ai_model && !ai_model_is({"meshy-6", "latest"})) {
    return Error(
        "--hd-texture is not supported by the selected Meshy model; omit this legacy option to use the "
        "server-selected current model");
  }
  if (o.image_enhancement && o.ai_model && !ai_model_is({"meshy-6", "meshy-7", "latest"})) {
    return Error("image enhancement requires Meshy 6/7/latest (or a compatible server default)");
  }
  const bool smart_topology = o.meshy_model_type && *o.meshy_model_type == "smart-topology";
  // Smart topology is exempt because the block below refuses --should-remesh for it: a face count
  // of 5000 passes there, but otherwise needs --should-remesh true.
  if (!smart_topology && o.should_remesh != true && (o.target_polycount || o.topology)) {
    return Error("Meshy face count and topology require --should-remesh true");
  }
  if (smart_topology) {
    if (!ai_model_is({"meshy-t1", "meshy-t2"})) return Error("Smart Topology requires --ai-model meshy-t1 or meshy-t2");
    if (o.should_remesh || o.topology) return Error("Smart Topology does not accept --topology or --should-remesh");
    // The limit is inclusive, so 15000 passes and 15001 fails. For meshy-t1 just the general range
    // further down applies.
    if (ai_model_is({"meshy-t2"}) && o.target_polycount && *o.target_polycount > 15000) {
      return Error("Meshy T2 supports at most 15000 faces");
    }
  } else if (ai_model_is({"meshy-t1", "meshy-t2"})) {
    return Error("Meshy T1/T2 requires --meshy-model-type smart-topology");
  }

  put_trimmed_text(inputs, "aiModel", o.ai_model);
  put_optional_bool(inputs, "enablePbr", o.enable_pbr);
  put_optional_count(inputs, "targetPolycount", o.target_polycount);
  put_trimmed_text(inputs, "topology", o.topology);
  put_trimmed_text(inputs, "negativePrompt", o.negative_prompt);
  put_trimmed_text(inputs, "texturePrompt", o.texture_prompt);

  // This range holds for smart topology too: 99 fails, 100 and 300000 pass. The value is already
  // in inputs by now, so the error return is what keeps it from being used.
  if (o.target_polycount && (*o.target_polycount < 100 || *o.target_polycount > 300000)) {
    return Error("--target-polycount must be between 100 and 300000");
  }
  if (o.topology && *o.topology != "triangle" && *o.topology != "quad") {
    return Error("--topology must be triangle or quad");
  }
  return ok_status();
}

Status reject_meshy_options_for_tripo(const ThreeDModelOptions& o) {
  if (o.should_remesh || o.meshy_model_type || o.hd_texture || o.image_enhancement || o.pose_mode) {
    return Error("Meshy controls cannot be used with Tripo3D");
  }
  // Presence alone is refused, so an explicit false or an empty text fails as well. enable_pbr is
  // not among the tested options.
  if (o.ai_model || o.mode || o.should_texture || o.target_polycount || o.topology || o.negative_prompt ||
      o.texture_prompt) {
    return Error("Meshy-only options cannot be used with Tripo3D models");
  }
  return ok_status();
}

}  // namespace tandrel::generation
