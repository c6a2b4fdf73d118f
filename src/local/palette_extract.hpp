// image extract-palette: the dominant colours of an image, heaviest first, from a weighted
// k-means in OKLab over 15-bit colour bins of a thumbnail of at most 160 pixels per side. Seeded
// deterministically, so one image always gives one palette.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "args/image_decompose.hpp"
#include "common/result.hpp"
#include "local/image_codec.hpp"
#include "output/command_output.hpp"

namespace tandrel::local {

// Weighted colour sums on the 0..255 scale and the total weight.
struct ColorAccumulator {
  double red = 0, green = 0, blue = 0, weight = 0;
};
using Color3 = std::array<double, 3>;
using OkLab = std::array<double, 3>;

void accumulate_weighted_color(ColorAccumulator& acc, const Color3& color, double weight);
Color3 mean_bin_color(const ColorAccumulator& acc);
OkLab srgb_to_oklab(const Color3& color);
double oklab_distance_squared(const OkLab& a, const OkLab& b);
std::vector<ColorAccumulator> assign_palette_bins(const std::vector<ColorAccumulator>& bins,
                                                  const std::vector<OkLab>& centroids);

struct PaletteEntry {
  std::string color;  // "#RRGGBB"
  double coverage = 0;
};

// The thumbnail size for an image: scale = min(160 / longer side, 1), rounded, at least 1.
std::array<uint32_t, 2> palette_thumbnail_size(uint32_t width, uint32_t height);

// The palette of an image (any size; it is reduced to the thumbnail first).
Result<std::vector<PaletteEntry>> extract_palette(const RgbaImage& image, uint8_t max_colors);
// The palette of a thumbnail already reduced to palette_thumbnail_size.
Result<std::vector<PaletteEntry>> extract_thumbnail_palette(const RgbaImage& thumb, uint8_t max_colors);

Result<CommandOutput> run_extract_palette(const args::image::ExtractArgs& args);

}  // namespace tandrel::local
