// GIF frames decoded in batches against the same frames one at a time, on files written here byte
// by byte: frames that cover part of the screen or lie outside it, interlaced rows, local colour
// tables, every disposal, transparency, and files cut short or damaged at many points.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/parallel.hpp"
#include "image_fixtures.hpp"
#include "local/gif_animation.hpp"
#include "local/image_edits.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

struct FrameSpec {
  uint16_t x, y, width, height;
  int disposal;     // 0 to 3
  int transparent;  // -1 for none
  bool interlaced;
  int local_colours;  // 0 for the global table, else the size of a local one (a power of two)
  uint8_t seed;
};

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Image data as LZW codes that are all literals, with a clear code before the code width would
// grow: valid data any decoder reads back exactly.
void put_literal_lzw(std::vector<uint8_t>& out, const std::vector<uint8_t>& indices, int min_code_size) {
  const uint32_t clear = 1u << min_code_size, end = clear + 1;
  const uint32_t bits = static_cast<uint32_t>(min_code_size) + 1;
  const uint32_t run = (1u << bits) - clear - 3;
  std::vector<uint32_t> codes = {clear};
  uint32_t since_clear = 0;
  for (uint8_t i : indices) {
    codes.push_back(i);
    if (++since_clear == run) {
      codes.push_back(clear);
      since_clear = 0;
    }
  }
  codes.push_back(end);
  std::vector<uint8_t> data;
  uint64_t acc = 0;
  uint32_t n = 0;
  for (uint32_t c : codes) {
    acc |= uint64_t{c} << n;
    n += bits;
    for (; n >= 8; n -= 8, acc >>= 8) data.push_back(static_cast<uint8_t>(acc));
  }
  if (n > 0) data.push_back(static_cast<uint8_t>(acc));
  out.push_back(static_cast<uint8_t>(min_code_size));
  for (size_t k = 0; k < data.size(); k += 255) {
    const size_t len = std::min<size_t>(255, data.size() - k);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(k),
               data.begin() + static_cast<std::ptrdiff_t>(k + len));
  }
  out.push_back(0);
}

std::vector<uint8_t> write_gif(uint16_t sw, uint16_t sh, const std::vector<FrameSpec>& frames) {
  std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  put16(out, sw);
  put16(out, sh);
  out.insert(out.end(), {0xF7, 0, 0});
  for (int i = 0; i < 256; ++i) out.insert(out.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  const uint8_t loop[] = {'!', 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
  out.insert(out.end(), std::begin(loop), std::end(loop));
  for (const FrameSpec& f : frames) {
    out.insert(out.end(), {'!', 0xF9, 4, uint8_t(f.disposal << 2 | (f.transparent >= 0 ? 1 : 0))});
    put16(out, 3 + f.seed % 5);
    out.insert(out.end(), {uint8_t(std::max(f.transparent, 0)), 0, ','});
    put16(out, f.x);
    put16(out, f.y);
    put16(out, f.width);
    put16(out, f.height);
    int bits = 8;
    uint8_t flags = f.interlaced ? 0x40 : 0;
    if (f.local_colours > 0) {
      bits = 1;
      while ((1 << bits) < f.local_colours) ++bits;
      flags |= static_cast<uint8_t>(0x80 | (bits - 1));
    }
    out.push_back(flags);
    for (int i = 0; i < f.local_colours; ++i) out.insert(out.end(), {uint8_t(i * 50), 30, uint8_t(255 - i * 9)});
    std::vector<uint8_t> indices(size_t{f.width} * f.height);
    for (size_t i = 0; i < indices.size(); ++i) {
      indices[i] = static_cast<uint8_t>((f.seed + i * 3 + i / f.width) % (1u << bits));
    }
    put_literal_lzw(out, indices, std::max(bits, 2));
  }
  out.push_back(';');
  return out;
}

// Every disposal after every other, frames across and past the screen's edges, and enough of
// them for several batches.
std::vector<uint8_t> varied_gif() {
  std::vector<FrameSpec> frames;
  for (uint8_t round = 0; round < 2; ++round) {
    const uint8_t s = static_cast<uint8_t>(round * 20);
    frames.push_back({0, 0, 40, 30, 1, -1, false, 0, uint8_t(s + 1)});
    frames.push_back({30, 20, 40, 40, 3, 5, false, 0, uint8_t(s + 2)});
    frames.push_back({10, 10, 20, 21, 2, 7, true, 16, uint8_t(s + 3)});
    frames.push_back({35, 25, 30, 30, 3, -1, false, 0, uint8_t(s + 4)});
    frames.push_back({3, 0, 10, 10, 0, 2, true, 0, uint8_t(s + 5)});
    frames.push_back({50, 50, 10, 10, 2, -1, false, 4, uint8_t(s + 6)});
    frames.push_back({0, 0, 50, 40, 3, 9, false, 0, uint8_t(s + 7)});
  }
  return write_gif(50, 40, frames);
}

uint64_t digest(const RgbaImage& img) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : img.pixels) h = (h ^ b) * 1099511628211ull;
  return h;
}

struct Decoded {
  std::vector<uint64_t> frames;  // digest and delay of each frame handed on
  std::string error;
  bool operator==(const Decoded&) const = default;
};

Decoded decode_one_by_one(const std::vector<uint8_t>& bytes) {
  Decoded d;
  GifFrameSink sink;
  sink.on_frame = [&](const RgbaImage& canvas, uint32_t delay) -> Status {
    d.frames.push_back(digest(canvas) ^ delay);
    return {};
  };
  Status st = decode_gif_frames(bytes, sink);
  if (!st) d.error = st.error().full();
  return d;
}

// In batches; `beside`: the sink also runs the decoding of the next batch, on the worker threads
// and last call first.
Decoded decode_in_batches(const std::vector<uint8_t>& bytes, size_t batch, bool beside) {
  Decoded d;
  GifFrameBatchSink sink;
  sink.frames_per_batch = batch;
  auto take = [&](std::span<const GifComposedFrame> frames) -> Status {
    EXPECT_LE(frames.size(), batch);
    for (const GifComposedFrame& f : frames) d.frames.push_back(digest(*f.canvas) ^ f.delay_cs);
    return {};
  };
  if (beside) {
    sink.on_batch_beside = [&](std::span<const GifComposedFrame> frames, const GifSideWork& side) -> Status {
      EXPECT_LE(side.count, batch);
      parallel_for(side.count, [&](size_t i) { side.run(side.count - 1 - i); });
      return take(frames);
    };
  } else {
    sink.on_batch = take;
  }
  Status st = decode_gif_frame_batches(bytes, sink);
  if (!st) d.error = st.error().full();
  return d;
}

TEST(GifFrameBatches, SameFramesAndSameFirstErrorInEveryBatchSize) {
  const std::vector<uint8_t> good = varied_gif();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {{"whole", good}};
  // Cut short anywhere: inside a header, a colour table, an extension or image data.
  for (size_t cut = 11; cut < good.size(); cut += good.size() / 23) {
    files.emplace_back("cut at " + std::to_string(cut), std::vector<uint8_t>(good.begin(), good.begin() + cut));
  }
  // Damaged image data (codes the table does not have yet) and damaged record introducers.
  for (size_t at = 900; at < good.size(); at += good.size() / 9) {
    std::vector<uint8_t> bad = good;
    for (size_t k = at; k < std::min(at + 6, bad.size() - 1); ++k) bad[k] = 0xFF;
    files.emplace_back("damaged at " + std::to_string(at), bad);
  }
  // A frame without pixels (nothing to draw; giflib reads it by its own rules) among others.
  files.emplace_back("empty frame", write_gif(20, 20,
                                              {{0, 0, 10, 10, 1, -1, false, 0, 1},
                                               {0, 0, 0, 5, 1, -1, false, 0, 2},
                                               {5, 5, 10, 10, 2, -1, false, 0, 3}}));
  size_t with_errors = 0;
  for (const auto& [name, bytes] : files) {
    const Decoded one = decode_one_by_one(bytes);
    with_errors += one.error.empty() ? 0 : 1;
    for (size_t batch : {2, 3, 5, 64}) {
      for (bool beside : {false, true}) {
        EXPECT_EQ(decode_in_batches(bytes, batch, beside), one)
            << name << ", batches of " << batch << (beside ? ", next batch decoded beside" : "");
      }
    }
  }
  EXPECT_EQ(decode_one_by_one(good).frames.size(), 14u);
  EXPECT_GT(with_errors, files.size() / 2);
}

TEST(GifFrameBatches, AConsumerErrorStopsBeforeLaterFramesAreHandedOn) {
  const std::vector<uint8_t> bytes = varied_gif();
  for (bool beside : {false, true}) {
    // A sink of either kind, answering `answer` after counting the frames.
    auto set_sink = [&](GifFrameBatchSink& sink, std::function<Status(size_t)> answer) {
      sink.on_batch = nullptr;
      sink.on_batch_beside = nullptr;
      if (beside) {
        sink.on_batch_beside = [answer](std::span<const GifComposedFrame> frames, const GifSideWork& side) {
          for (size_t i = 0; i < side.count; ++i) side.run(i);
          return answer(frames.size());
        };
      } else {
        sink.on_batch = [answer](std::span<const GifComposedFrame> frames) { return answer(frames.size()); };
      }
    };
    size_t seen = 0;
    GifFrameBatchSink sink;
    sink.frames_per_batch = 4;
    set_sink(sink, [&](size_t n) -> Status {
      seen += n;
      return seen >= 8 ? Status(Error("enough")) : Status{};
    });
    EXPECT_EQ(decode_gif_frame_batches(bytes, sink).error().full(), "enough") << beside;
    EXPECT_EQ(seen, 8u) << beside;
    // The frame check runs before each frame is decoded, in order.
    std::vector<size_t> checked;
    sink.before_frame = [&](size_t index) -> Status {
      checked.push_back(index);
      return index == 5 ? Status(Error("frame 5")) : Status{};
    };
    seen = 0;
    set_sink(sink, [&](size_t n) -> Status {
      seen += n;
      return {};
    });
    EXPECT_EQ(decode_gif_frame_batches(bytes, sink).error().full(), "frame 5") << beside;
    EXPECT_EQ(checked, (std::vector<size_t>{0, 1, 2, 3, 4, 5})) << beside;
    EXPECT_EQ(seen, 5u) << beside;
  }
}

// The bytes gif-resize writes, pinned: recorded when frames were decoded, resized and encoded one
// after another, so decoding and encoding side by side must write the very same file.
TEST(GifOutputBytes, GifResizeOfVariedFrames) {
  TempDir dir;
  testing::write_bytes(dir.file("varied.gif"), varied_gif());
  struct Case {
    uint32_t width, height;
    uint64_t pinned;
  };
  const Case cases[] = {{25, 20, 0xc5e57f3e17aec847}, {77, 61, 0xd998328c37e76d5c}};
  for (const Case& c : cases) {
    args::ResizeArgs o;
    o.output = testing::output_args(dir.file("varied.gif"), dir.file("out.gif"), true, false);
    o.width = c.width;
    o.height = c.height;
    o.filter = "lanczos3";
    ASSERT_TRUE(run_gif_resize(o, testing::kNoAttach).ok());
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : testing::read_bytes(dir.file("out.gif"))) h = (h ^ b) * 1099511628211ull;
    EXPECT_EQ(h, c.pinned) << c.width << "x" << c.height << ": 0x" << std::hex << h;
  }
}

}  // namespace
}  // namespace tandrel::local
