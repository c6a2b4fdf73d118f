// JPEG through libjpeg: decoding in memory and scanline by scanline into 8-bit RGBA (CMYK and
// YCCK converted, Adobe's inverted CMYK included), and encoding 8-bit RGB. A file whose scan data
// is damaged or ends early is refused, not filled in.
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

// Decodes without applying the EXIF orientation.
Result<RgbaImage> decode_jpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits);

// Reads a JPEG file scanline by scanline as RGBA (orientation not applied).
class JpegRowReader {
 public:
  static Result<std::unique_ptr<JpegRowReader>> open(const std::filesystem::path& path, const DecodeLimits& limits);
  ~JpegRowReader();
  JpegRowReader(const JpegRowReader&) = delete;
  JpegRowReader& operator=(const JpegRowReader&) = delete;

  uint32_t width() const;
  uint32_t height() const;
  Status read_row(uint8_t* out);
  // Reads the scanlines not read yet and the end of the image.
  Status finish();

  struct State;

 private:
  explicit JpegRowReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Encodes the RGB channels (alpha is dropped) at `quality` (1..100).
Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, int quality = 90);

}  // namespace tandrel::image
