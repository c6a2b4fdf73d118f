// EXIF orientation: read from the TIFF block that JPEG, PNG and WebP containers carry, and applied
// to decoded pixels.
#pragma once

#include <cstdint>
#include <span>

#include "image/rgba_image.hpp"

namespace tandrel::image {

// Reads the orientation value (tag 0x0112) from a TIFF-structured EXIF block; 1 when absent.
int exif_orientation_from_tiff(std::span<const uint8_t> tiff);

// Applies an EXIF orientation (1..8) to an image.
RgbaImage apply_orientation(RgbaImage image, int orientation);

}  // namespace tandrel::image
