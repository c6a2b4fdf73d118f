/*
 * Accepts or refuses TGA data by its 18 header bytes, then unpacks it into RGBA in one forward
 * pass. decode_tga begins with looks_like_tga, so its later steps rely on the header values
 * accepted there. The cursor pos moves over the header, the optional colour map and the pixel
 * data; pixels are read in file order, and the origin flags take effect when each one is stored.
 */
#include "image/tga_decode.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "image/byte_order.hpp"

namespace tandrel::image {

bool looks_like_tga(std::span<const uint8_t> b) {
  // The checks below index up to b[17], the last header byte.
  if (b.size() < 18) return false;
  const uint8_t cmap_type = b[1], type = b[2], depth = b[16];
  const bool mapped = type == 1 || type == 9;
  const bool truecolour = type == 2 || type == 10;
  const bool grey = type == 3 || type == 11;
  if (!mapped && !truecolour && !grey) return false;
  if (cmap_type > 1 || (mapped && cmap_type != 1)) return false;
  // A true-colour or grey image may carry a map too. Its entry size is checked all the same,
  // because decode_tga reads the map whatever the image type.
  if (cmap_type == 1) {
    const uint8_t entry = b[7];
    if (entry != 15 && entry != 16 && entry != 24 && entry != 32) return false;
  }
  if (mapped && depth != 8 && depth != 16) return false;
  if (truecolour && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
  if (grey && depth != 8 && depth != 16) return false;
  return le16(b.data() + 12) != 0 && le16(b.data() + 14) != 0 && (b[17] & 0xc0) == 0;
}

Result<RgbaImage> decode_tga(std::span<const uint8_t> b, const DecodeLimits& limits) {
  if (!looks_like_tga(b)) return Error("TGA decoding failed: unsupported TGA header");
  const Error truncated("TGA decoding failed: truncated image data");
  const uint8_t type = b[2], depth = b[16], descriptor = b[17];
  const uint32_t width = le16(b.data() + 12), height = le16(b.data() + 14);
  TRY(limits.check(width, height));
  // The accepted types are 1 to 3 and 9 to 11, so 9 and above are the run-length forms.
  const bool rle = type >= 9;
  const bool mapped = type == 1 || type == 9, grey = type == 3 || type == 11;
  // b[0] is the length of the identification field between the header and the colour map.
  size_t pos = 18 + static_cast<size_t>(b[0]);
  std::vector<std::array<uint8_t, 4>> palette;
  auto colour = [&](const uint8_t* p, uint8_t bits) -> std::array<uint8_t, 4> {
    if (bits == 15 || bits == 16) {
      const unsigned v = p[0] | (p[1] << 8);
      // Repeating the top bits at the bottom spreads 0 to 31 over 0 to 255: 16 gives 128 + 4 =
      // 132, and 31 gives 255.
      auto expand = [](unsigned c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
      return {expand((v >> 10) & 31), expand((v >> 5) & 31), expand(v & 31), 255};
    }
    if (bits == 24) return {p[2], p[1], p[0], 255};
    return {p[2], p[1], p[0], p[3]};
  };
  if (b[1] == 1) {
    const size_t first = le16(b.data() + 3), count = le16(b.data() + 5), entry = (b[7] + 7u) / 8u;
    // The min keeps the unsigned subtraction from wrapping when pos already lies past the end.
    if (b.size() - std::min(b.size(), pos) < count * entry) return truncated;
    // Entries below first are filled with opaque black, so a pixel's index needs no offset. With
    // first 16 and count 4, indexes 0 to 15 are black and 20 is refused.
    palette.assign(first + count, {0, 0, 0, 255});
    for (size_t i = 0; i < count; ++i) palette[first + i] = colour(b.data() + pos + i * entry, b[7]);
    pos += count * entry;
  }
  const size_t px_bytes = (depth + 7u) / 8u;
  auto pixel = [&](const uint8_t* p) -> Result<std::array<uint8_t, 4>> {
    if (mapped) {
      const size_t index = depth == 8 ? p[0] : static_cast<size_t>(p[0] | (p[1] << 8));
      if (index >= palette.size()) return Error("TGA decoding failed: colour index out of range");
      return palette[index];
    }
    if (grey) return std::array<uint8_t, 4>{p[0], p[0], p[0], depth == 16 ? p[1] : uint8_t{255}};
    return colour(p, depth);
  };
  // The data must be there before memory is taken for the pixels: every pixel when uncompressed,
  // at least a packet header and one pixel per 128 pixels when run-length encoded. Otherwise an
  // 18-byte header claiming 8192 x 8192 costs 256 MiB before it is found truncated.
  const size_t total = static_cast<size_t>(width) * height;
  // For 300 run-length pixels of 24 bits this is 3 packets of 1 + 3 bytes, 12 bytes in all.
  const size_t least = rle ? (total + 127) / 128 * (1 + px_bytes) : total * px_bytes;
  if (b.size() - std::min(b.size(), pos) < least) return truncated;
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(total * 4);
  const bool top_down = (descriptor & 0x20) != 0, right_to_left = (descriptor & 0x10) != 0;
  auto store = [&](size_t i, const std::array<uint8_t, 4>& c) {
    size_t x = i % width, y = i / width;
    // Without the top-down flag the first row in the file is the bottom one: in a 4 x 3 image,
    // pixel 0 goes to row 2, byte offset 32.
    if (!top_down) y = height - 1 - y;
    if (right_to_left) x = width - 1 - x;
    std::memcpy(image.pixels.data() + (y * width + x) * 4, c.data(), 4);
  };
  auto next = [&]() -> Result<std::array<uint8_t, 4>> {
    if (b.size() - std::min(b.size(), pos) < px_bytes) return truncated;
    auto c = pixel(b.data() + pos);
    pos += px_bytes;
    return c;
  };
  size_t i = 0;
  while (i < total) {
    if (!rle) {
      TRY_ASSIGN(const auto c, next());
      store(i++, c);
      continue;
    }
    if (pos >= b.size()) return truncated;
    const uint8_t head = b[pos++];
    // The low seven bits hold the count less one: 0x83 repeats one pixel 4 times, 0x03 is followed
    // by 4 separate pixels.
    const size_t run = (head & 0x7fu) + 1u;
    // This bound keeps store inside the image. A packet may run across the end of a row, but not
    // past the last pixel.
    if (run > total - i) return Error("TGA decoding failed: run exceeds the image");
    if (head & 0x80u) {
      TRY_ASSIGN(const auto c, next());
      for (size_t k = 0; k < run; ++k) store(i++, c);
    } else {
      for (size_t k = 0; k < run; ++k) {
        TRY_ASSIGN(const auto c, next());
        store(i++, c);
      }
    }
  }
  return image;
}

}  // namespace tandrel::image
