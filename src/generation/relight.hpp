// `image relight`: the platform's published relighting function relights one owned image. The
// light comes from exactly one source: a published preset, a description, a parameters file, or a
// second image resource used as the lighting reference. Everything is checked locally and against
// the platform's relighting configuration before the quote; the task is created once from it.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "args/image_server_tools.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// The largest parameters file and description read.
inline constexpr std::size_t kMaxRelightParametersBytes = 16384;
inline constexpr std::size_t kMaxRelightDescriptionBytes = 12000;

// A parameters file's text as the `parameters` member of a request: an object with exactly the
// members azimuth, elevation, intensity, color, softness, fill and rim (or those seven values as an
// array, in this order), every number finite and in its range, and color "#RRGGBB".
Result<nlohmann::json> parse_relight_parameters(std::string_view text);

Result<CommandOutput> run_image_relight(const args::image::RelightArgs& args);

}  // namespace tandrel::generation
