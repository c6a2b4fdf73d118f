// image grid-split: cuts one still image into a grid of PNG tiles in a new directory, described by
// manifest.json; the grid is given by equal cell counts or explicit cut positions per axis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args/image_local.hpp"
#include "common/result.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

// The edges of one axis: 0, the inner boundaries, the size. Explicit cuts are taken in the order
// given and must increase strictly inside the size; without them the cells are
// floor(k x size / count).
Result<std::vector<uint32_t>> compute_grid_boundaries(uint32_t size, uint32_t count, const std::vector<uint32_t>& cuts);

// "tile-001-002.png" for row 0, column 1.
std::string grid_tile_name(uint32_t row, uint32_t column);

Result<CommandOutput> run_grid_split(const args::image::GridArgs& args, const LocalDeliveryArgs& delivery);

}  // namespace tandrel::local
