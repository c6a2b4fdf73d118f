#include "image/png_write.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "png_fixtures.hpp"

namespace tandrel::image {
namespace {

using testing_png::random_image;

// The rows of an image handed out in order, counting the calls.
struct ImageRows {
  const RgbaImage& image;
  uint32_t next = 0;
  Status operator()(uint8_t* out) {
    std::memcpy(out, image.row(next++), size_t{image.width} * 4);
    return {};
  }
};

Result<std::vector<uint8_t>> streamed(const RgbaImage& img, PngColourSpace colour_space) {
  ImageRows rows{img};
  std::vector<uint8_t> out;
  Status st = encode_png_fast_streamed(img.width, img.height, colour_space, std::ref(rows),
                                       [&](std::span<const uint8_t> bytes) -> Status {
                                         out.insert(out.end(), bytes.begin(), bytes.end());
                                         return {};
                                       });
  if (!st) return std::move(st).error();
  EXPECT_EQ(rows.next, img.height);
  return out;
}

// The streamed encoder writes the file of the whole-image encoder byte for byte, however the rows
// fall into pieces and into the groups of pieces deflated while the next are read.
TEST(PngStreamedEncode, WritesTheBytesOfTheWholeImageEncoder) {
  struct Case {
    uint32_t w, h;
    PngColourSpace colour_space;
  };
  // One piece; a piece per row (its window primed by one row); a few groups of pieces, the last
  // one short; one tall piece; rows of a few pixels over many groups.
  const Case cases[] = {{1, 1, PngColourSpace::Unmarked},     {5, 3, PngColourSpace::Srgb},
                        {70000, 3, PngColourSpace::Unmarked}, {3000, 700, PngColourSpace::Srgb},
                        {1, 9000, PngColourSpace::Unmarked},  {7, 140000, PngColourSpace::Unmarked}};
  unsigned seed = 40;
  for (const Case& c : cases) {
    const RgbaImage img = random_image(c.w, c.h, false, seed++);
    auto whole = encode_png_fast(img, c.colour_space);
    ASSERT_TRUE(whole.ok());
    auto stream = streamed(img, c.colour_space);
    ASSERT_TRUE(stream.ok()) << stream.error().full();
    EXPECT_TRUE(*stream == *whole) << c.w << "x" << c.h;
  }
  EXPECT_EQ(streamed(RgbaImage(0, 5), PngColourSpace::Unmarked).error().full(),
            "PNG encoding failed: Invalid IHDR data");
}

// A rectangle of a wider image, encoded in place while its rows arrive a few at a time, gives the
// file of the whole-image encoder for a copy of that rectangle, however the arrivals fall against
// the pieces and the batches of rows the deflater takes.
TEST(PngRowEncode, WritesTheBytesOfTheWholeImageEncoderAsRowsArrive) {
  struct Case {
    uint32_t x, w, h;
    std::vector<uint32_t> steps;  // rows in place after each call, in turn (the last repeats)
  };
  const Case cases[] = {
      {0, 1, 1, {1}},
      {3, 5, 3, {0, 1, 1, 3}},
      {0, 600, 900, {1}},              // a row at a time across the pieces' edges
      {17, 512, 1024, {31, 64, 700}},  // steps that cut batches and pieces
      {0, 3000, 700, {700}},           // every row before the first call
      {2, 1, 9000, {4500, 0, 4500}},   // a call with no new rows
  };
  unsigned seed = 60;
  for (const Case& c : cases) {
    const RgbaImage wide = random_image(c.x + c.w + 3, c.h, false, seed++);
    RgbaImage rect(c.w, c.h);
    for (uint32_t y = 0; y < c.h; ++y) std::memcpy(rect.row(y), wide.at(c.x, y), size_t{c.w} * 4);
    auto whole = encode_png_fast(rect, PngColourSpace::Srgb);
    ASSERT_TRUE(whole.ok());
    // Rows not in place yet hold other bytes, so reading one early shows.
    RgbaImage arriving(wide.width, wide.height, std::vector<uint8_t>(wide.pixels.size(), 0xA5));
    PngRowEncoder encoder(c.w, c.h, PngColourSpace::Srgb, arriving.at(c.x, 0), size_t{wide.width} * 4);
    uint32_t in_place = 0;
    for (size_t k = 0; in_place < c.h; ++k) {
      const uint32_t now = std::min(c.h, in_place + c.steps[std::min(k, c.steps.size() - 1)]);
      std::memcpy(arriving.row(in_place), wide.row(in_place), (now - in_place) * size_t{wide.width} * 4);
      in_place = now;
      encoder.advance(in_place);
    }
    auto made = encoder.finish();
    ASSERT_TRUE(made.ok()) << made.error().full();
    EXPECT_TRUE(*made == *whole) << c.x << " " << c.w << "x" << c.h;
  }
  uint8_t pixel[4] = {};
  EXPECT_EQ(PngRowEncoder(0, 5, PngColourSpace::Unmarked, pixel, 0).finish().error().full(),
            "PNG encoding failed: Invalid IHDR data");
}

// The first failure of the rows or of the sink ends the encoding and is what it returns; no row is
// asked for and nothing is written after it.
TEST(PngStreamedEncode, StopsAtTheFirstFailureOfTheRowsOrTheSink) {
  const RgbaImage img = random_image(3000, 700, false, 3);  // nine pieces
  struct Case {
    uint32_t failing_row;  // the row whose read fails; height: none
    size_t failing_write;  // the sink call that fails; SIZE_MAX: none
    const char* message;
  };
  const Case cases[] = {{0, SIZE_MAX, "row 0 failed"},
                        {400, SIZE_MAX, "row 400 failed"},
                        {699, SIZE_MAX, "row 699 failed"},
                        {700, 0, "write 0 failed"},
                        {700, 3, "write 3 failed"}};
  for (const Case& c : cases) {
    uint32_t next = 0;
    size_t writes = 0, writes_after_failure = 0;
    bool failed = false;
    Status st = encode_png_fast_streamed(
        img.width, img.height, PngColourSpace::Unmarked,
        [&](uint8_t* out) -> Status {
          EXPECT_FALSE(failed) << c.message;
          if (next == c.failing_row) {
            failed = true;
            return Error("row " + std::to_string(next) + " failed");
          }
          std::memcpy(out, img.row(next++), size_t{img.width} * 4);
          return {};
        },
        [&](std::span<const uint8_t>) -> Status {
          if (failed) ++writes_after_failure;
          if (writes == c.failing_write) {
            failed = true;
            return Error("write " + std::to_string(writes++) + " failed");
          }
          ++writes;
          return {};
        });
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().full(), c.message);
    EXPECT_EQ(writes_after_failure, 0u) << c.message;
  }
}

}  // namespace
}  // namespace tandrel::image
