// The video option rules per model: allowed ratios, resolutions, durations, audio and
// performance tiers, and the request's modelInputs built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "args/option_groups.hpp"
#include "common/result.hpp"

namespace tandrel::generation {

using VideoOptions = args::VideoClipArgs;

struct VideoModelInputs {
  std::string model_id;  // trimmed, ASCII lower case
  nlohmann::json model_inputs;
  std::uint32_t reference_limit = 0;
};

// Checks the options against the video model's rules; other models are refused with a pointer
// to the live catalogue.
Result<VideoModelInputs> validate_video_options(std::string_view model_id, const VideoOptions& options);

}  // namespace tandrel::generation
