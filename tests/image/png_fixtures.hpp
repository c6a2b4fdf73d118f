// PNG files written by the tests themselves, row by row with the filters a test asks for, so the
// readers meet every filter, chunking and fault a writer can produce.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "image/decode_limits.hpp"
#include "image/rgba_image.hpp"

namespace tandrel::image::testing_png {

inline const DecodeLimits kAny = [](uint32_t, uint32_t) { return Status{}; };

inline RgbaImage random_image(uint32_t w, uint32_t h, bool opaque, unsigned seed) {
  RgbaImage img(w, h);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    // Runs of equal bytes next to noise, so every filter has work to undo.
    img.pixels[i] = (i / 97) % 3 == 0 ? static_cast<uint8_t>(i / 389) : static_cast<uint8_t>(rng());
    if (opaque && i % 4 == 3) img.pixels[i] = 255;
  }
  return img;
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

inline void put_chunk(std::vector<uint8_t>& out, const std::string& type, const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// An 8-bit RGB (3 bytes per pixel) or RGBA PNG written by the test itself: row r uses filter
// filters[r % size], the zlib stream is cut into IDAT chunks of `chunk` bytes, and an ancillary
// chunk sits on either side of the image data.
struct Written {
  std::vector<uint8_t> png;
  std::vector<uint8_t> zlib;  // the compressed stream, for tests that damage it
};
inline Written write_png_rows(const RgbaImage& img, int bpp, const std::vector<uint8_t>& filters, size_t chunk,
                              int level = 6) {
  const size_t n = size_t{img.width} * bpp;
  std::vector<uint8_t> raw, prev(n, 0), row(n);
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) std::memcpy(row.data() + size_t{x} * bpp, img.at(x, y), bpp);
    const uint8_t f = filters[y % filters.size()];
    raw.push_back(f);
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0, b = prev[i];
      const int c = i >= static_cast<size_t>(bpp) ? prev[i - bpp] : 0;
      const int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, c);
      raw.push_back(static_cast<uint8_t>(row[i] - pred));
    }
    prev = row;
  }
  Written w;
  uLongf size = compressBound(raw.size());
  w.zlib.resize(size);
  compress2(w.zlib.data(), &size, raw.data(), raw.size(), level);
  w.zlib.resize(size);
  w.png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, img.width);
  put32(ihdr, img.height);
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(bpp == 4 ? 6 : 2), 0, 0, 0});
  put_chunk(w.png, "IHDR", ihdr);
  put_chunk(w.png, "tEXt", {'k', 0, 'v'});
  for (size_t at = 0; at < w.zlib.size(); at += chunk) {
    put_chunk(w.png, "IDAT",
              std::vector<uint8_t>(w.zlib.begin() + at, w.zlib.begin() + std::min(w.zlib.size(), at + chunk)));
  }
  put_chunk(w.png, "tIME", {7, 0xE8, 1, 2, 3, 4, 5});
  put_chunk(w.png, "IEND", {});
  return w;
}

inline std::string temp_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tandrel-png-test-" + std::to_string(::getpid()) + "-" + name))
          .string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

}  // namespace tandrel::image::testing_png
