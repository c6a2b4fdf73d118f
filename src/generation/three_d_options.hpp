// The 3D option rules: the Meshy options, their combinations and their modelInputs members, and
// the guard that keeps them away from Tripo3D models.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tandrel::generation {

// The 3D options as typed; a text counts as present even when empty.
struct ThreeDModelOptions {
  std::optional<bool> should_remesh;
  std::optional<bool> hd_texture;
  std::optional<bool> image_enhancement;
  std::optional<bool> should_texture;
  std::optional<bool> enable_pbr;
  std::optional<std::string> meshy_model_type;
  std::optional<std::string> pose_mode;
  std::optional<std::string> ai_model;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> target_polycount;
  std::optional<std::string> topology;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> texture_prompt;
};

// Writers that put an option into modelInputs only when it was given (texts trimmed, and only
// when not empty after trimming).
void put_trimmed_text(nlohmann::json& inputs, const char* key, const std::optional<std::string>& text);
void put_optional_bool(nlohmann::json& inputs, const char* key, std::optional<bool> value);
void put_optional_count(nlohmann::json& inputs, const char* key, std::optional<std::uint32_t> value);

// Stores the Meshy members into modelInputs and checks their combinations.
Status validate_meshy_options(nlohmann::json& inputs, const ThreeDModelOptions& options);
// Keeps Meshy options away from Tripo3D models.
Status reject_meshy_options_for_tripo(const ThreeDModelOptions& options);

}  // namespace tandrel::generation
