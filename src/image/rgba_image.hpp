// The pixel form every image codec and image tool of the program hands around.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tandrel::image {

// Width x height pixels, row by row from the top-left, 4 bytes per pixel (R, G, B, A), straight
// alpha.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  RgbaImage() = default;
  RgbaImage(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t{w} * h * 4, 0) {}
  RgbaImage(uint32_t w, uint32_t h, std::vector<uint8_t> rgba) : width(w), height(h), pixels(std::move(rgba)) {}

  uint8_t* row(uint32_t y) { return pixels.data() + size_t{y} * width * 4; }
  const uint8_t* row(uint32_t y) const { return pixels.data() + size_t{y} * width * 4; }
  uint8_t* at(uint32_t x, uint32_t y) { return row(y) + size_t{x} * 4; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return row(y) + size_t{x} * 4; }
};

}  // namespace tandrel::image
