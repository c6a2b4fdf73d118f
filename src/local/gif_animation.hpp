// Animated GIF reading and writing: the repetition setting of the NETSCAPE2.0 block, frames
// decoded one at a time and composed onto the logical screen with their disposal, and an encoder
// that quantises each RGBA frame to at most 255 colours plus one reserved transparent index.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "local/image_codec.hpp"

namespace tandrel::local {

// The loop setting of a GIF. A file without a NETSCAPE2.0 block plays once; it is written back
// without one, so it is told apart from an explicit count.
struct GifRepeat {
  enum class Kind { None, Finite, Infinite };
  Kind kind = Kind::None;
  uint16_t count = 0;  // for Finite

  static GifRepeat none() { return {}; }
  static GifRepeat finite(uint16_t n) { return {Kind::Finite, n}; }
  static GifRepeat infinite() { return {Kind::Infinite, 0}; }
  bool operator==(const GifRepeat&) const = default;
};

struct GifScreen {
  uint32_t width = 0;
  uint32_t height = 0;
  GifRepeat repeat;
};

// Reads the logical screen and the loop setting (which precedes the first image).
Result<GifScreen> read_gif_screen(std::span<const uint8_t> bytes);

// Streams the composed frames of a GIF. `check_screen` runs on the logical screen size before
// anything is allocated; `before_frame(index)` runs before frame `index` (from 0) is decoded;
// `on_frame` receives the full logical screen with earlier frames and their disposal applied,
// and the frame's delay in hundredths of a second.
struct GifFrameSink {
  DimensionCheck check_screen;
  std::function<Status(size_t index)> before_frame;
  std::function<Status(const RgbaImage& canvas, uint32_t delay_cs)> on_frame;
};
Status decode_gif_frames(std::span<const uint8_t> bytes, const GifFrameSink& sink);

// The same frames in batches of up to `frames_per_batch` consecutive ones: the compressed data of
// a batch's frames is decoded side by side on the worker threads and the frames are composed
// together, so a consumer that handles them side by side too keeps every core busy. Each batch
// holds that many logical screens in memory. `on_batch` sees the frames in order; what it is
// given stays valid until it returns. Errors are reported in file order, as frame by frame: a
// damaged frame ends the stream after the frames before it were handed on.
struct GifComposedFrame {
  const RgbaImage* canvas;
  uint32_t delay_cs;
};
// Work of the decoder's own handed to a sink with a batch: `count` independent calls of `run`
// (any order, any thread), all made before the sink returns.
struct GifSideWork {
  size_t count = 0;
  std::function<void(size_t i)> run;
};
struct GifFrameBatchSink {
  DimensionCheck check_screen;
  std::function<Status(size_t index)> before_frame;
  size_t frames_per_batch = 1;
  std::function<Status(std::span<const GifComposedFrame> frames)> on_batch;
  // In place of on_batch, for a sink that handles its frames on the worker threads: it is also
  // handed the decoding of the next batch (read before this one is handed on), to run beside its
  // own work, so no core waits between batches. Two batches' data is then held.
  std::function<Status(std::span<const GifComposedFrame> frames, const GifSideWork& side)> on_batch_beside;
};
Status decode_gif_frame_batches(std::span<const uint8_t> bytes, const GifFrameBatchSink& sink);

// The first composed frame.
Result<RgbaImage> decode_gif_first_frame(std::span<const uint8_t> bytes, const DimensionCheck& check);

// Palette reduction of one RGBA frame: pixels with alpha below 128 take the transparent index;
// the others map to at most 255 colours (exact when the frame has that few, median cut
// otherwise).
struct QuantizedFrame {
  std::vector<uint8_t> indices;
  std::vector<uint8_t> palette;  // RGB triples
  int transparent_index = -1;
};
QuantizedFrame quantize_frame(const RgbaImage& frame);

// Builds an animated GIF in memory; every frame covers the whole screen at (0, 0) and is
// disposed to the background, so transparent pixels show what is transparent in that frame.
class GifEncoder {
 public:
  GifEncoder(uint32_t width, uint32_t height, GifRepeat repeat);
  GifEncoder(const GifEncoder&) = delete;
  GifEncoder& operator=(const GifEncoder&) = delete;
  ~GifEncoder();

  Status add_frame(const RgbaImage& frame, uint32_t delay_cs);
  Result<std::vector<uint8_t>> finish();

  // add_frame in two steps: the bytes of one frame (its control block, descriptor, colour table
  // and compressed indices), which depend on nothing else and may be made on any thread, and
  // then appending them in order.
  Result<std::vector<uint8_t>> encode_frame(const RgbaImage& frame, uint32_t delay_cs) const;
  Status add_encoded_frame(std::span<const uint8_t> frame);

 private:
  Status start();

  uint32_t width_;
  uint32_t height_;
  GifRepeat repeat_;
  void* gif_ = nullptr;  // GifFileType*
  std::vector<uint8_t> out_;
};

}  // namespace tandrel::local
