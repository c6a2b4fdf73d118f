// The fast PNG encoder behind PngSpeed::Fast: rows filtered with Sub or Up, deflated in pieces on
// every core and joined into one zlib stream.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "image/png_codec.hpp"
#include "image/rgba_image.hpp"

namespace tandrel::image {

Result<std::vector<uint8_t>> encode_png_fast(const RgbaImage& image, PngColourSpace colour_space);

}  // namespace tandrel::image
