// The fast PNG encoder behind PngSpeed::Fast: rows filtered with Sub or Up, deflated in pieces on
// every core and joined into one zlib stream; whole in memory, or streamed from rows to a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "image/png_codec.hpp"
#include "image/rgba_image.hpp"

namespace tandrel::image {

Result<std::vector<uint8_t>> encode_png_fast(const RgbaImage& image, PngColourSpace colour_space);

// The same file, byte for byte, made on the calling thread while the rows are still arriving:
// row y is at rows + y x stride (width x 4 bytes), and each call to advance deflates what the
// rows in place so far allow. A row stays in place, unchanged, from when it is counted in until
// finish returns.
class PngRowEncoder {
 public:
  PngRowEncoder(uint32_t width, uint32_t height, PngColourSpace colour_space, const uint8_t* rows, size_t stride);
  ~PngRowEncoder();
  PngRowEncoder(const PngRowEncoder&) = delete;
  PngRowEncoder& operator=(const PngRowEncoder&) = delete;

  // Rows [0, available) are in place.
  void advance(uint32_t available);
  // Every row is in place: the file.
  Result<std::vector<uint8_t>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same file, byte for byte, from rows read in order (`rows` fills the next row, width x 4
// bytes) and handed to `sink` in order as it is made: only the rows of a few pieces are held,
// and they are deflated while the next ones are read. The first error of either ends it.
using PngRowSource = std::function<Status(uint8_t* rgba)>;
using PngByteSink = std::function<Status(std::span<const uint8_t> bytes)>;
Status encode_png_fast_streamed(uint32_t width, uint32_t height, PngColourSpace colour_space, const PngRowSource& rows,
                                const PngByteSink& sink);

}  // namespace tandrel::image
