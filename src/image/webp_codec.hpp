// WebP through libwebp: decoding a still image or the first frame of an animation into 8-bit
// RGBA, and lossless encoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "image/decode_limits.hpp"
#include "image/rgba_image.hpp"

namespace tandrel::image {

// An animation gives its first frame composed on the canvas, checked at the canvas size.
Result<RgbaImage> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits);

// Lossless, keeping the exact RGB under transparent pixels.
Result<std::vector<uint8_t>> encode_webp_lossless(const RgbaImage& image);

}  // namespace tandrel::image
