// Server post-processing of an owned image: `image upscale`, offered only for the long sides the
// platform's published call pricing prices or makes free, and `image outpaint`, which grows the
// canvas around the source by margins whose expanded size the service accepts. Both refuse what
// they can before anything is quoted or paid and then hand the request to the resource tool run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "args/image_server_tools.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// ---- upscale pricing

// Whether `value` (a number, a comma-separated text, an array of values or a bound object with
// gt, gte, lt and lte) admits the long side `n`.
bool value_admits_integer(const nlohmann::json& value, std::uint32_t n);
// A constraint object admits `n` when every member is "long_side" and admits it (an empty object
// admits every side; anything but an object none).
bool constraints_match_long_side(const nlohmann::json& constraints, std::uint32_t n);
// The first rule of `rules` whose `match` admits `n`, or null.
const nlohmann::json* find_matching_rule(const nlohmann::json& rules, std::uint32_t n);
bool match_upscale_variant(const nlohmann::json& variant, std::uint32_t n);
// Whether the catalogue's `owners` (anything but an array counts as none) offer an upscale to `n`.
bool check_upscale_pricing(const nlohmann::json& owners, std::uint32_t n);

// ---- outpaint source

inline constexpr std::uint64_t kMaxOutpaintProbeBytes = 104857600;  // 100 MiB
inline constexpr std::chrono::milliseconds kOutpaintProbeTimeout{60000};

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The displayed size of an image resource: the record's own integer width and height, else those
// of its metadata, else the header of the stored image, downloaded without the API client and
// turned by a quarter when its orientation says so.
Result<ImageSize> inspect_outpaint_source(const nlohmann::json& record);

// The size of the source on its grown canvas, refused unless the service accepts it: at most 3840
// per side, both sides multiples of 16, a ratio between 1:3 and 3:1 and 655,360 to 8,294,400
// pixels. The margins are never adjusted.
Result<ImageSize> expanded_outpaint_size(ImageSize source, const args::image::OutpaintArgs& margins);

// ---- the commands

Result<CommandOutput> run_upscale(const args::image::UpscaleArgs& args);
Result<CommandOutput> run_outpaint(const args::image::OutpaintArgs& args);

}  // namespace tandrel::generation
