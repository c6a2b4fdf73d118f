/*
 * Decodes a bitmap in one pass: header fields, the caller's size check, the variant test, an
 * optional palette, then the rows into RGBA. Lengths are tested before the bytes they cover are
 * read, and the size check precedes the pixel allocation, so that order must stay.
 */
#include "image/bmp_decode.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "image/byte_order.hpp"

namespace tandrel::image {

Result<RgbaImage> decode_bmp(std::span<const uint8_t> b, const DecodeLimits& limits) {
  const Error truncated("BMP decoding failed: truncated image data");
  // 14 bytes of file header plus 40 of info header; the fixed reads up to the palette count at 46
  // fit inside.
  if (b.size() < 54) return truncated;
  const uint32_t data_at = le32(b.data() + 10), header = le32(b.data() + 14);
  if (header < 40 || 14 + static_cast<uint64_t>(header) > b.size())
    return Error("BMP decoding failed: unsupported BMP header");
  const auto raw_width = static_cast<int32_t>(le32(b.data() + 18));
  const auto raw_height = static_cast<int32_t>(le32(b.data() + 22));
  const uint16_t bits = le16(b.data() + 28);
  const uint32_t compression = le32(b.data() + 30);
  const uint32_t width = raw_width <= 0 ? 0 : static_cast<uint32_t>(raw_width);
  // INT32_MIN has no positive counterpart in 32 bits, so it becomes 0 instead of being negated.
  const uint32_t height =
      raw_height == INT32_MIN ? 0 : static_cast<uint32_t>(raw_height < 0 ? -raw_height : raw_height);
  // The check must refuse a width of 0, because the stride computed from it is a divisor below.
  TRY(limits.check(width, height));
  const bool top_down = raw_height < 0;
  const bool plain = compression == 0;
  if (compression == 3) {
    // Channel masks follow a 40-byte header and sit inside the larger ones.
    if (bits != 32 || b.size() < 14 + 40 + 12) return Error("BMP decoding failed: unsupported BMP variant");
    const uint32_t r = le32(b.data() + 54), g = le32(b.data() + 58), bl = le32(b.data() + 62);
    const uint32_t a = header >= 56 ? le32(b.data() + 66) : 0;
    // These masks describe the byte order of a plain 32-bit pixel, so both share the copy loop.
    if (r != 0x00ff0000 || g != 0x0000ff00 || bl != 0x000000ff || (a != 0 && a != 0xff000000))
      return Error("BMP decoding failed: unsupported BMP variant");
  } else if (!plain || (bits != 8 && bits != 24 && bits != 32)) {
    return Error("BMP decoding failed: unsupported BMP variant");
  }
  std::vector<std::array<uint8_t, 4>> palette;
  if (bits == 8) {
    uint32_t count = le32(b.data() + 46);
    if (count == 0 || count > 256) count = 256;
    const size_t at = 14 + header;
    if (b.size() < at + count * 4) return truncated;
    for (uint32_t i = 0; i < count; ++i) palette.push_back({b[at + i * 4 + 2], b[at + i * 4 + 1], b[at + i * 4], 255});
  }
  // Rows are padded to 4 bytes: 3 pixels at 24 bits are 72 bits, which gives 12 bytes, not 9.
  const size_t stride = ((static_cast<size_t>(bits) * width + 31) / 32) * 4;
  // Dividing the bytes left avoids a product that could overflow; the first test keeps the
  // subtraction from wrapping.
  if (data_at > b.size() || (b.size() - data_at) / stride < height) return truncated;
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  bool any_alpha = false;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* src = b.data() + data_at + static_cast<size_t>(row) * stride;
    const uint32_t y = top_down ? row : height - 1 - row;
    uint8_t* dst = image.pixels.data() + static_cast<size_t>(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x, dst += 4) {
      if (bits == 8) {
        // The palette may hold fewer than 256 entries.
        if (src[x] >= palette.size()) return Error("BMP decoding failed: colour index out of range");
        std::memcpy(dst, palette[src[x]].data(), 4);
      } else {
        const uint8_t* p = src + static_cast<size_t>(x) * (bits / 8);
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
        dst[3] = bits == 32 ? p[3] : 255;
        any_alpha = any_alpha || (bits == 32 && p[3] != 0);
      }
    }
  }
  // A 32-bit bitmap whose fourth byte is zero everywhere carries no alpha: it is opaque.
  if (bits == 32 && !any_alpha)
    for (size_t k = 3; k < image.pixels.size(); k += 4) image.pixels[k] = 255;
  return image;
}

}  // namespace tandrel::image
