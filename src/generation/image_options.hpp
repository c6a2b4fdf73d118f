// The image option rules of the snapshot models: which options a model family takes, how they
// combine, and the request's modelInputs built from them (GPT Image sizes included, derived from
// the first reference where the model needs one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "generation/model_catalog.hpp"

namespace tandrel::generation {

// The pixel size of a resolved reference image; 0 where the resource does not say (or says
// something that is not an unsigned integer).
struct ReferenceDimensions {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The image options of one generation, as typed.
struct ImageOptions {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  BuiltinModel model;
  std::string prompt;
  std::optional<std::string> mode;
  std::optional<std::string> resolution;
  std::optional<std::string> ratio;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> background;
  std::vector<ReferenceDimensions> references;  // in order
};

// Checks the options against the model family's rules and builds the request's modelInputs.
Result<nlohmann::json> validate_image_options(const ImageOptions& options);

bool is_gpt_image_2_5_model(std::string_view model_id);

// Both multiples of 16, at most 32768 each, and 655360..=8294400 pixels.
bool is_valid_gpt_image_2_size(std::uint64_t width, std::uint64_t height);

}  // namespace tandrel::generation
