// What an image container says before any pixel is decoded: size, animation and orientation.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "image/image_format.hpp"

namespace tandrel::image {

struct ImageHeader {
  ImageFormat format = ImageFormat::Png;
  uint32_t width = 0;
  uint32_t height = 0;
  bool animated = false;  // APNG acTL, WebP ANIM flag, GIF with more than one frame is not probed
  int orientation = 1;    // EXIF orientation 1..8 (1 when absent or invalid)
};

// Reads the header of an already-sniffed PNG, JPEG, WebP or GIF image held in memory; never
// decodes pixels. Other formats fail with "decoding X images is not supported".
Result<ImageHeader> read_image_header(ImageFormat format, std::span<const uint8_t> bytes);

}  // namespace tandrel::image
