// The local image operations of `image`: resize, gif-resize, nine-slice, crop, trim-alpha,
// grid-split, auto-split, compose-sequence and align-portrait. They read and write files on the
// local disk and, unless --no-attach is given, save their results into a project canvas.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "cli/engine.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::image {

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

extern const CommandSpec kResizeSpec;
extern const CommandSpec kGifResizeSpec;
extern const CommandSpec kNineSliceSpec;
extern const CommandSpec kCropSpec;
extern const CommandSpec kTrimAlphaSpec;
extern const CommandSpec kGridSplitSpec;
extern const CommandSpec kAutoSplitSpec;
extern const CommandSpec kComposeSequenceSpec;
extern const CommandSpec kAlignPortraitSpec;

NineSliceArgs read_nine_slice_args(const Matches& m);
CropArgs read_crop_args(const Matches& m);
TrimArgs read_trim_args(const Matches& m);
GridArgs read_grid_args(const Matches& m);
AutoSplitArgs read_auto_split_args(const Matches& m);
ComposeArgs read_compose_args(const Matches& m);
AlignPortraitArgs read_align_portrait_args(const Matches& m);

}  // namespace tandrel::cli::image
