// The option records of the local image operations of `image`, as the parser fills them and the
// command bodies take them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "args/option_groups.hpp"

namespace tandrel::args::image {

struct NineSliceArgs {
  ResizeArgs resize;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
};

struct CropArgs {
  OutputArgs output;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// `image trim-alpha` (the video trim command has its own record of this name).
struct TrimArgs {
  OutputArgs output;
  std::uint8_t alpha_threshold = 8;
  std::uint32_t padding = 0;
};

struct GridArgs {
  LocalArgs local;
  std::filesystem::path file;
  std::filesystem::path output_dir;
  std::uint32_t rows = 1;
  std::uint32_t columns = 1;
  std::vector<std::uint32_t> x_cuts;
  std::vector<std::uint32_t> y_cuts;
  bool json = false;
};

struct AutoSplitArgs {
  LocalArgs local;
  std::filesystem::path file;
  std::filesystem::path output_dir;
  std::uint8_t alpha_threshold = 0;
  std::uint32_t merge_distance = 1;
  std::uint32_t min_size = 8;
  std::uint32_t padding = 0;
  bool json = false;
};

struct ComposeArgs {
  LocalArgs local;
  std::filesystem::path plan;
  std::filesystem::path output;
  bool overwrite = false;
  bool json = false;
};

struct AlignPortraitArgs {
  LocalArgs local;
  std::filesystem::path original;
  std::filesystem::path generated;
  std::optional<std::filesystem::path> report;
  std::uint8_t alpha_threshold = 8;
  double height_tolerance = 0.02;
  std::int32_t baseline_tolerance = 4;
  std::int32_t top_tolerance = 8;
  std::int32_t axis_tolerance = 8;
};

}  // namespace tandrel::args::image
