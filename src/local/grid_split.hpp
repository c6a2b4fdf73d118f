// image grid-split: cuts one still image into a grid of PNG tiles in a new directory, described by
// manifest.json; the grid is given by equal cell counts or explicit cut positions per axis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

struct GridSplitOptions {
  std::string file;
  std::string output_dir;
  uint32_t rows = 1;
  uint32_t columns = 1;
  std::vector<uint32_t> x_cuts;
  std::vector<uint32_t> y_cuts;
  bool json = false;
  LocalDeliveryArgs delivery;
};

// The edges of one axis: 0, the inner boundaries, the size. Explicit cuts are taken in the order
// given and must increase strictly inside the size; without them the cells are
// floor(k x size / count).
Result<std::vector<uint32_t>> compute_grid_boundaries(uint32_t size, uint32_t count, const std::vector<uint32_t>& cuts);

// "tile-001-002.png" for row 0, column 1.
std::string grid_tile_name(uint32_t row, uint32_t column);

Result<std::string> run_grid_split(const GridSplitOptions& options);

}  // namespace tandrel::local
