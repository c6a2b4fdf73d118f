// image auto-split: finds the objects of a sheet on a transparent background as 8-connected
// groups of visible pixels, joins groups within a small boundary gap, drops small ones, orders
// the rest in reading order and writes each into its own PNG beside a manifest.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args/image_local.hpp"
#include "common/result.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

// One merged group: its root label, the box (x1, y1 exclusive) and its own pixel count.
struct ComponentBox {
  uint32_t label = 0;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t pixel_count = 0;
};

// The root of a label, halving the path on the way.
uint32_t find_component_root(std::vector<uint32_t>& parent, uint32_t label);

struct AutoSplitAnalysis {
  std::vector<uint32_t> labels;     // root label per pixel, 0 for background
  std::vector<ComponentBox> boxes;  // kept boxes in reading order
};

// Labelling, merging, size filter (with the 200-region limit) and reading order.
Result<AutoSplitAnalysis> analyze_auto_split(const RgbaImage& image, uint8_t alpha_threshold, uint32_t merge_distance,
                                             uint32_t min_size);

// Sorts boxes by row band floor(y0 / tolerance), then x0, then label; the tolerance is
// max(0.6 x median height, 10).
void region_reading_order(std::vector<ComponentBox>& boxes);

Result<CommandOutput> run_auto_split(const args::image::AutoSplitArgs& args, const LocalDeliveryArgs& delivery);

}  // namespace tandrel::local
