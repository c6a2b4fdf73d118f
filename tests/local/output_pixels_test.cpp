// The pixels every local image command writes, pinned: generated inputs (opaque noise, a sheet
// of soft-edged sprites on transparency, a JPEG, a GIF) go through each command, the outputs are
// decoded by libpng's own simplified reader (or giflib for GIFs) and their pixels hashed. The
// digests were recorded from the single-threaded implementation, so faster codecs, threads and
// vector code must reproduce its results to the bit.
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_fixtures.hpp"
#include "local/auto_split.hpp"
#include "local/gif_animation.hpp"
#include "local/grid_split.hpp"
#include "local/image_edits.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

// FNV-1a over the size and the pixels.
uint64_t digest(const RgbaImage& img) {
  // The hash covers dimensions and pixels together, so one changed byte in any channel, hidden
  // colour under alpha 0 included, changes the pinned value.
  uint64_t h = 1469598103934665603ull;
  auto add = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  // Width and height go in first, low byte first. Without them, a 2x3 and a 3x2 image holding the
  // same bytes would hash alike, and shifting keeps the result independent of the host's byte
  // order.
  for (int s = 0; s < 32; s += 8) add(static_cast<uint8_t>(img.width >> s));
  for (int s = 0; s < 32; s += 8) add(static_cast<uint8_t>(img.height >> s));
  for (uint8_t b : img.pixels) add(b);
  return h;
}

// libpng's simplified reader, independent of the program's decoders.
RgbaImage read_png_reference(const std::string& path) {
  const std::vector<uint8_t> bytes = testing::read_bytes(path);
  // libpng needs the struct zeroed and its version set before the first call; otherwise the read
  // is refused.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // ADD_FAILURE records the error without ending the test. The empty image returned then fails the
  // digest comparison in expect_png too, and the remaining outputs are still checked.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << path << ": " << image.message;
    return {};
  }
  // Set between the two calls: begin fills in the file's own format, and finish converts to
  // whatever is requested here. Asking for 8-bit RGBA gives four bytes per pixel for any colour
  // type, which is the layout the output buffer is filled with.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out(image.width, image.height);
  // A row stride of 0 means tightly packed rows. No background is needed because the format keeps
  // alpha, and no colour map because it is not a mapped format.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << path << ": " << image.message;
    return {};
  }
  return out;
}

// Smooth gradients with noise on top: compresses like a photograph.
RgbaImage photo(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  // The generator is reseeded on each call, so an image depends on its size alone. The noise is
  // drawn in a fixed order, red, green, blue, row by row; one extra draw would shift all later
  // pixels and every digest built on them.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      // Clamping has to come before the cast, or noise would wrap at the ends. At w = 1531 and x =
      // 1530 the ramp is 254, and noise of 12 gives 266, stored as 255 rather than 10.
      p[0] = static_cast<uint8_t>(std::clamp<int>(static_cast<int>(x * 255 / w) + noise(rng), 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp<int>(static_cast<int>(y * 255 / h) + noise(rng), 0, 255));
      // The diagonal ramp falls from 255 to 0 every 256 steps, which puts hard edges into an
      // otherwise smooth image.
      p[2] = static_cast<uint8_t>(std::clamp<int>(static_cast<int>((x + y) % 256) + noise(rng), 0, 255));
      p[3] = 255;
    }
  return img;
}

// Round sprites with soft edges (alpha ramps) and colours unlike each other, on transparency
// that carries colour of its own (so bleeding would show).
RgbaImage sheet(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  std::mt19937 rng(5);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    img.pixels[i * 4] = static_cast<uint8_t>(rng());
    img.pixels[i * 4 + 1] = static_cast<uint8_t>(rng());
    img.pixels[i * 4 + 2] = static_cast<uint8_t>(rng());
    img.pixels[i * 4 + 3] = 0;
  }
  // Centres lie on a grid of five columns and three rows, the last row holding four. The
  // subtractions are unsigned, so w must be at least 120 and h at least 160. At 1283x997 columns
  // are about 290 apart and the largest radius is 77, so sprites stay separate; at 300x200 they
  // overlap and later ones overwrite earlier ones.
  for (int s = 0; s < 14; ++s) {
    const int cx = static_cast<int>(60 + (s % 5) * (w - 120) / 4), cy = static_cast<int>(80 + (s / 5) * (h - 160) / 2);
    const int r = 25 + s * 4;
    const uint8_t cr = static_cast<uint8_t>(s * 37), cg = static_cast<uint8_t>(255 - s * 17), cb = 90;
    // The bounds are cut to the canvas because sprites can reach past it: number 10 has radius 65
    // around x = 60 and would start at -5.
    for (int y = std::max(0, cy - r); y < std::min<int>(h, cy + r); ++y)
      for (int x = std::max(0, cx - r); x < std::min<int>(w, cx + r); ++x) {
        const double d = std::hypot(x - cx, y - cy);
        if (d >= r) continue;
        uint8_t* p = img.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        p[0] = static_cast<uint8_t>(cr + (x & 7));
        p[1] = cg;
        p[2] = static_cast<uint8_t>(cb + (y & 15));
        // Alpha falls linearly over the outer 8 pixels of the radius: 4 pixels inside the edge it
        // is 4 * 255 / 8 = 127.5, stored as 127.
        p[3] = static_cast<uint8_t>(d > r - 8 ? (r - d) * 255 / 8 : 255);
      }
  }
  return img;
}

class OutputPixels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, so no test sees another's files. The JPEG comes from the program's
    // own encoder, so a change in encode_jpeg moves the photo.jpg digest even if decoding and
    // resizing stay the same.
    testing::write_png(dir.file("photo.png"), photo(1531, 1203));
    testing::write_png(dir.file("sheet.png"), sheet(1283, 997));
    testing::write_bytes(dir.file("photo.jpg"), encode_jpeg(photo(1021, 769), 90).value());
  }
  // A mismatch is not fatal and prints the digest actually found in hex, so one run shows every
  // output that changed.
  std::string expect_png(const std::string& path, uint64_t pinned) {
    const RgbaImage img = read_png_reference(path);
    EXPECT_EQ(digest(img), pinned) << path << ": 0x" << std::hex << digest(img);
    return path;
  }
  TempDir dir;
};

TEST_F(OutputPixels, ResizeEveryFilterUpAndDown) {
  struct Case {
    const char* file;
    uint32_t w, h;
    const char* filter;
    uint64_t pinned;
  };
  // The cases include 64x2000, which shrinks one axis while enlarging the other, and 1283x997,
  // which asks for the size the sheet already has.
  const Case cases[] = {
      {"photo.png", 457, 311, "lanczos3", 0xcf73f6ad7c6687ee},
      {"photo.png", 1700, 900, "catmull-rom", 0x2d5c2ad4213c98c4},
      {"photo.png", 64, 2000, "triangle", 0xb2e4412bfa847757},
      {"sheet.png", 383, 301, "lanczos3", 0x8fd108e12e8eae4b},
      {"sheet.png", 600, 1300, "gaussian", 0xfc229fa7b8335a6c},
      {"sheet.png", 700, 500, "nearest", 0x1b9b4e1476a181af},
      {"sheet.png", 1283, 997, "lanczos3", 0x8256e8ef716f24e9},
      {"photo.jpg", 333, 222, "lanczos3", 0x1b84f26463bbad9f},
  };
  int n = 0;
  for (const auto& c : cases) {
    args::ResizeArgs o;
    // A separate name per case keeps one case from reading or overwriting another's output.
    const std::string out = dir.file("resize-" + std::to_string(n++) + ".png");
    o.output = testing::output_args(dir.file(c.file), out, false, false);
    o.width = c.w;
    o.height = c.h;
    o.filter = c.filter;
    auto r = run_image_resize(o, testing::kNoAttach);
    ASSERT_TRUE(r.ok()) << r.error().full();
    expect_png(out, c.pinned);
  }
}

TEST_F(OutputPixels, CropTrimAndNineSlice) {
  args::image::CropArgs crop;
  crop.output = testing::output_args(dir.file("photo.png"), dir.file("crop.png"), false, false);
  // The rectangle ends at x = 1101 and y = 814, inside the 1531x1203 source, so nothing is cut
  // off.
  crop.x = 100;
  crop.y = 37;
  crop.width = 1001;
  crop.height = 777;
  ASSERT_TRUE(run_image_crop(crop, testing::kNoAttach).ok());
  expect_png(dir.file("crop.png"), 0x83083da3e3f6f314);

  args::image::TrimArgs trim;
  trim.output = testing::output_args(dir.file("sheet.png"), dir.file("trim.png"), false, false);
  trim.padding = 3;
  ASSERT_TRUE(run_trim_alpha(trim, testing::kNoAttach).ok());
  expect_png(dir.file("trim.png"), 0x2fcaca9f0578c593);

  args::image::NineSliceArgs nine;
  nine.resize.output = testing::output_args(dir.file("sheet.png"), dir.file("nine.png"), false, false);
  // The target is wider but lower than the sheet, so the two axes scale in opposite directions.
  // The borders, 300 across and 120 down, fit both source and target.
  nine.resize.width = 2000;
  nine.resize.height = 640;
  nine.resize.filter = "lanczos3";
  nine.left = 100;
  nine.right = 200;
  nine.top = 50;
  nine.bottom = 70;
  ASSERT_TRUE(run_nine_slice(nine, testing::kNoAttach).ok());
  expect_png(dir.file("nine.png"), 0x3a9a915b5598efcb);
}

TEST_F(OutputPixels, GridAndAutoSplitFiles) {
  args::image::GridArgs grid;
  grid.file = dir.file("photo.png");
  grid.output_dir = dir.file("grid");
  grid.rows = 5;
  grid.columns = 3;
  ASSERT_TRUE(run_grid_split(grid, testing::kNoAttach).ok());
  // Digests run row by row: i = 7 is row 2, column 1. Neither 1531 / 3 nor 1203 / 5 divides
  // evenly, so the pins also fix how the leftover pixels are shared out.
  const uint64_t tiles[] = {0x5d186a5e0e869e12, 0x7f5bc67344b91fcd, 0xe13a100d8ceb62e7, 0xe4c8afe33adbd560,
                            0x9ea315fba43cffbf, 0xa355aaaadffe0d84, 0x4494a042c7819acc, 0xfee24c24bc71882f,
                            0xa897fb001bdb5420, 0x52ae65119a216140, 0x6e87fbde8d0abe1d, 0x160997da386c43f2,
                            0x2fc51a99c672ebbd, 0x8c3cc59c0acec7e5, 0x764ac41fc125af94};
  for (uint32_t i = 0; i < 15; ++i) expect_png(dir.file("grid/" + grid_tile_name(i / 3, i % 3)), tiles[i]);

  args::image::AutoSplitArgs split;
  split.file = dir.file("sheet.png");
  split.output_dir = dir.file("split");
  split.padding = 2;
  ASSERT_TRUE(run_auto_split(split, testing::kNoAttach).ok());
  // One digest per sprite of the sheet, in file number order, so a change in the order regions are
  // found fails as well as a change in their pixels.
  const uint64_t regions[] = {0x17b258f1bda62f89, 0x27a094d9ba883915, 0x8f819d21c043ddc8, 0x70a263b64ea7c96b,
                              0x4480be0119b86f5a, 0xcf7c40b08f8e6b4e, 0x0457eba77e2eec91, 0x48ce52e216c6871d,
                              0xbca98ea91df7225e, 0xb70cdcee7ee50d0b, 0xf0bdaf6bb3379af8, 0xc60b310329f39408,
                              0xfb7dbe1540bfa5d9, 0x53af4463cfe9ad7a};
  for (uint32_t i = 0; i < 14; ++i) {
    expect_png(dir.file("split/region-" + number_with_min_digits(i + 1, 3) + ".png"), regions[i]);
  }
  // The loop would not notice surplus files; this checks that no fifteenth region was written.
  EXPECT_FALSE(std::filesystem::exists(dir.file("split/region-015.png")));
}

TEST_F(OutputPixels, GifResizeFrames) {
  GifEncoder enc(300, 200, GifRepeat::infinite());
  const RgbaImage base = sheet(300, 200);
  for (int f = 0; f < 3; ++f) {
    RgbaImage frame = base;
    // Steps over the red bytes only. Adding 60 per frame wraps modulo 256, so 250 becomes 114 in
    // the third frame, and the frames differ from one another.
    for (size_t i = 0; i < frame.pixels.size(); i += 4)
      frame.pixels[i] = static_cast<uint8_t>(frame.pixels[i] + f * 60);
    ASSERT_TRUE(enc.add_frame(frame, 5).ok());
  }
  testing::write_bytes(dir.file("anim.gif"), enc.finish().value());
  args::ResizeArgs o;
  o.output = testing::output_args(dir.file("anim.gif"), dir.file("small.gif"), false, false);
  o.width = 150;
  o.height = 101;
  o.filter = "lanczos3";
  ASSERT_TRUE(run_gif_resize(o, testing::kNoAttach).ok());
  std::vector<uint64_t> got;
  // The first two callbacks let every screen and frame through; the last one hashes each canvas as
  // it is delivered.
  GifFrameSink sink;
  sink.check_screen = [](uint32_t, uint32_t) { return Status{}; };
  sink.before_frame = [](size_t) { return Status{}; };
  sink.on_frame = [&](const RgbaImage& canvas, uint32_t) {
    got.push_back(digest(canvas));
    return Status{};
  };
  ASSERT_TRUE(decode_gif_frames(testing::read_bytes(dir.file("small.gif")), sink).ok());
  // Comparing whole vectors pins the number and order of frames along with their pixels.
  const std::vector<uint64_t> pinned = {0x073ee4895dc7ed5a, 0xcef7df5f00f7aeb3, 0x589cbc5f8bca7cc5};
  EXPECT_EQ(got, pinned) << std::hex << got[0] << " " << got[1] << " " << got[2];
}

}  // namespace
}  // namespace tandrel::local
