// The local half of turning a generated video into animation frames: the raw frames ffmpeg
// extracted, one stage crop shared by all of them (the full frame, the content inside #FF00FF
// matte borders, or explicit edges), each frame cut out, fitted into the target canvas and encoded
// into a new directory, and the move of a finished frame directory into place, the old one kept
// aside until the new one is there.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local/image_codec.hpp"

namespace tandrel::local {

// The kept area in raw-frame pixels: columns left..right-1 and rows top..bottom-1.
struct StageCrop {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  friend bool operator==(const StageCrop&, const StageCrop&) = default;
};

nlohmann::json stage_crop_json(const StageCrop& crop);

// R >= 220, G <= 45, B >= 220, A >= 250: the matting colour #FF00FF as a video codec leaves it.
bool is_matte_pixel(const std::uint8_t* rgba);
// At least 98 % of the row's (column's) pixels are matte.
bool is_matte_row(const RgbaImage& image, std::uint32_t y);
bool is_matte_column(const RgbaImage& image, std::uint32_t x);

// The PNG frames of an extraction directory in path order, all of one size.
struct RawFrames {
  std::vector<std::string> paths;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<RawFrames> list_raw_frames(const std::string& directory);

// The crop of --fixed-crop: "none", "auto" or "LEFT,TOP,RIGHT,BOTTOM" (blanks around it and case
// of the words ignored), checked against the raw frame size.
Result<StageCrop> choose_stage_crop(const RawFrames& frames, std::string_view fixed_crop);

// A crop of crop_width x crop_height scaled to fit target (growing or shrinking, aspect kept) and
// centred in it.
struct FittedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
FittedFrame fit_into(std::uint32_t crop_width, std::uint32_t crop_height, std::uint32_t target_width,
                     std::uint32_t target_height);

// Every raw frame cropped, fitted into `target` (a transparent canvas; the crop's own size without
// one) and written as frame-0001.<format>, ... (PNG or lossless WebP) into the new directory
// `stage_dir`, filled under a temporary sibling and renamed into place.
Status write_stage_frames(const RawFrames& frames, const StageCrop& crop,
                          const std::optional<std::array<std::uint32_t, 2>>& target, std::string_view format,
                          const std::filesystem::path& stage_dir, bool overwrite);

// Moves the finished directory `staged` to `destination` with plain renames (one file system); an
// existing destination (only with overwrite) is renamed to a hidden ".bak" sibling first and
// removed once the new one is in place. Returns the destination.
Result<std::filesystem::path> install_staged_directory(const std::filesystem::path& staged,
                                                       const std::filesystem::path& destination, bool overwrite);

}  // namespace tandrel::local
