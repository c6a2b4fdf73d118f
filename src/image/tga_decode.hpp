// TGA, uncompressed and run-length: colour-mapped, true-colour (15/16/24/32 bit) and grey (with
// optional alpha), any origin, decoded into 8-bit RGBA with every read bounds-checked.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "image/decode_limits.hpp"
#include "image/rgba_image.hpp"

namespace tandrel::image {

// TGA has no signature: whether the 18-byte header describes a layout decode_tga reads. Try it
// after every format that has a signature.
bool looks_like_tga(std::span<const uint8_t> bytes);

Result<RgbaImage> decode_tga(std::span<const uint8_t> bytes, const DecodeLimits& limits);

}  // namespace tandrel::image
