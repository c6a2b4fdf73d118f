// The single-image local commands: image resize, nine-slice, crop, trim-alpha and gif-resize.
// Each body checks everything it can before it reads the input, and everything else before it
// writes; it returns what the command prints on standard output.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

struct ImageResizeOptions {
  ImageOutputArgs io;
  uint32_t width = 0;
  uint32_t height = 0;
  ResizeFilter filter = ResizeFilter::Lanczos3;
  LocalDeliveryArgs delivery;
};

struct NineSliceOptions {
  ImageOutputArgs io;
  uint32_t width = 0;
  uint32_t height = 0;
  ResizeFilter filter = ResizeFilter::Lanczos3;
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  LocalDeliveryArgs delivery;
};

struct CropOptions {
  ImageOutputArgs io;
  uint32_t x = 0, y = 0, width = 0, height = 0;
  LocalDeliveryArgs delivery;
};

struct TrimAlphaOptions {
  ImageOutputArgs io;
  uint8_t alpha_threshold = 8;
  uint32_t padding = 0;
  LocalDeliveryArgs delivery;
};

using GifResizeOptions = ImageResizeOptions;

Result<std::string> run_image_resize(const ImageResizeOptions& options);
Result<std::string> run_nine_slice(const NineSliceOptions& options);
Result<std::string> run_image_crop(const CropOptions& options);
Result<std::string> run_trim_alpha(const TrimAlphaOptions& options);
Result<std::string> run_gif_resize(const GifResizeOptions& options);

// The geometry of the edits, for the commands and their tests.

// Fails with "crop rectangle exceeds source bounds" unless the rectangle lies inside the image.
Status check_crop_bounds(uint32_t image_width, uint32_t image_height, uint32_t x, uint32_t y, uint32_t width,
                         uint32_t height);

// The bounds of pixels with alpha above the threshold (the whole image when none is), grown by
// the padding and clamped to the image: x, y, width, height.
SourceRect trim_alpha_box(const RgbaImage& image, uint8_t alpha_threshold, uint32_t padding);

// The four edges of a nine-slice axis for a target size: 0, a, b, size. When the insets do not
// fit, the centre collapses and the insets shrink in proportion.
std::array<uint32_t, 4> nine_slice_target_edges(uint32_t size, uint32_t start_inset, uint32_t end_inset);

Result<RgbaImage> nine_slice(const RgbaImage& source, uint32_t width, uint32_t height, uint32_t left, uint32_t right,
                             uint32_t top, uint32_t bottom, ResizeFilter filter);

// The frame budget of gif-resize: frame `index` (from 0) may be decoded when fewer than 2000
// frames came before it and (index + 1) x (source pixels + target pixels) stays within 250 million.
Status check_gif_frame_budget(size_t index, uint64_t source_pixels, uint64_t target_pixels);

}  // namespace tandrel::local
