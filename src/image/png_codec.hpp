// PNG through libpng: decoding in memory, from a file and row by row into 8-bit RGBA (any colour
// type and depth), and encoding 8-bit RGBA.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "image/decode_limits.hpp"
#include "image/rgba_image.hpp"

namespace tandrel::image {

Result<RgbaImage> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits);

// Decodes a PNG file by streaming it from disk, so the file's bytes never sit in memory beside
// the decoded pixels.
Result<RgbaImage> decode_png_file(const std::filesystem::path& path, const DecodeLimits& limits);

// Reads a non-interlaced PNG file row by row as RGBA, so a resize never holds the whole source.
class PngRowReader {
 public:
  // Opens the file and reads its header; the limits' check runs on the size before anything is
  // allocated.
  static Result<std::unique_ptr<PngRowReader>> open(const std::filesystem::path& path, const DecodeLimits& limits);
  ~PngRowReader();
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;

  uint32_t width() const;
  uint32_t height() const;
  bool interlaced() const;  // interlaced files cannot be read row by row
  // Fills `out` (width x 4 bytes) with the next row. The row written by the call before must
  // stay as it was until this call returns (or `out` is the same buffer): rows are unfiltered
  // against it.
  Status read_row(uint8_t* out);
  // No more rows are wanted; the rest of the file may be read on another thread meanwhile.
  void discard_rest();
  // Reads the rows not read yet and the end of the file, so a damaged tail is still reported.
  Status finish();

  struct State;

 private:
  explicit PngRowReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Default: zlib level 6 and libpng's adaptive filters. Fast: a light zlib level with the Sub and
// Up filters, for large results.
enum class PngSpeed { Default, Fast };
// Srgb marks the pixels as sRGB with an sRGB chunk (perceptual intent).
enum class PngColourSpace { Unmarked, Srgb };

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image, PngSpeed speed = PngSpeed::Default,
                                        PngColourSpace colour_space = PngColourSpace::Unmarked);

}  // namespace tandrel::image
