// What the image benchmarks share: a photograph-like source (smooth gradients, light noise), the
// same on every run so decoding and encoding figures compare across benchmarks.
#pragma once

#include <cstdint>
#include <random>

#include "image/rgba_image.hpp"

namespace tandrel::bench {

inline image::RgbaImage photo_like_image(uint32_t width, uint32_t height) {
  image::RgbaImage img(width, height);
  std::mt19937 rng(3);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x / 16 + (rng() & 7));
      p[1] = static_cast<uint8_t>(y / 16 + (rng() & 7));
      p[2] = static_cast<uint8_t>((x + y) / 32);
      p[3] = 255;
    }
  return img;
}

}  // namespace tandrel::bench
