/*
 * Reads the orientation value from a TIFF-style EXIF block and redraws an image upright by it. The
 * two functions meet in the value 1 to 8: the reader returns 1 for anything malformed or absent,
 * and apply_orientation returns the image untouched for 1.
 */
#include "image/exif_orientation.hpp"

#include "image/byte_order.hpp"

namespace tandrel::image {

int exif_orientation_from_tiff(std::span<const uint8_t> t) {
  if (t.size() < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I')
    little = true;
  else if (t[0] == 'M' && t[1] == 'M')
    little = false;
  else
    return 1;
  auto u16 = [&](size_t off) -> uint32_t {
    return little ? uint32_t{t[off]} | (uint32_t{t[off + 1]} << 8) : (uint32_t{t[off]} << 8) | t[off + 1];
  };
  auto u32 = [&](size_t off) -> uint32_t { return little ? le32(&t[off]) : be32(&t[off]); };
  if (u16(2) != 42) return 1;
  uint64_t ifd = u32(4);
  // Offsets are kept in 64 bits, so a huge one from the file cannot wrap past this test.
  if (ifd + 2 > t.size()) return 1;
  uint32_t count = u16(static_cast<size_t>(ifd));
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t entry = ifd + 2 + uint64_t{i} * 12;
    if (entry + 12 > t.size()) return 1;
    size_t e = static_cast<size_t>(entry);
    if (u16(e) != 0x0112) continue;
    uint32_t type = u16(e + 2);
    // Type 3 is a 16-bit value and type 4 a 32-bit one, both stored in the entry itself; another
    // type gives 0 and so ends as 1.
    uint32_t value = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

RgbaImage apply_orientation(RgbaImage image, int orientation) {
  if (orientation <= 1 || orientation > 8) return image;
  const uint32_t w = image.width, h = image.height;
  // Values 5 to 8 exchange the axes, so a 3x2 image becomes 2x3.
  const bool swap = orientation >= 5;
  RgbaImage out(swap ? h : w, swap ? w : h);
  const uint32_t* src = reinterpret_cast<const uint32_t*>(image.pixels.data());
  uint32_t* dst = reinterpret_cast<uint32_t*>(out.pixels.data());
  const uint32_t ow = out.width;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Target position of source pixel (x, y). For a 3x2 image and orientation 6, the top-left
      // pixel (0, 0) goes to (1, 0), the top-right corner.
      uint32_t nx = 0, ny = 0;
      switch (orientation) {
        case 2:
          nx = w - 1 - x;
          ny = y;
          break;  // flip horizontally
        case 3:
          nx = w - 1 - x;
          ny = h - 1 - y;
          break;  // rotate 180
        case 4:
          nx = x;
          ny = h - 1 - y;
          break;  // flip vertically
        case 5:
          nx = y;
          ny = x;
          break;  // rotate 90, then flip horizontally
        case 6:
          nx = h - 1 - y;
          ny = x;
          break;  // rotate 90 clockwise
        case 7:
          nx = h - 1 - y;
          ny = w - 1 - x;
          break;  // rotate 270, then flip horizontally
        case 8:
          nx = y;
          ny = w - 1 - x;
          break;  // rotate 270 clockwise
      }
      dst[size_t{ny} * ow + nx] = src[size_t{y} * w + x];
    }
  }
  return out;
}

}  // namespace tandrel::image
