// Windows bitmaps: 8-bit palette, 24-bit and 32-bit (plain or with the standard channel masks),
// bottom-up or top-down, decoded into 8-bit RGBA with every read bounds-checked.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "image/decode_limits.hpp"
#include "image/rgba_image.hpp"

namespace tandrel::image {

// A bitmap whose header gives no width or height reaches the check as 0.
Result<RgbaImage> decode_bmp(std::span<const uint8_t> bytes, const DecodeLimits& limits);

}  // namespace tandrel::image
