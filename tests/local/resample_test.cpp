#include "local/resample.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "local/local_image.hpp"

#include "image_fixtures.hpp"

namespace tandrel::local {
namespace {

const ResizeFilter kAll[] = {ResizeFilter::Nearest, ResizeFilter::Triangle, ResizeFilter::CatmullRom,
                             ResizeFilter::Gaussian, ResizeFilter::Lanczos3};

TEST(Resample, SameSizeIsAnExactCopyForEveryFilter) {
  const RgbaImage img = testing::pattern_image(37, 23, 90);
  for (ResizeFilter f : kAll) EXPECT_EQ(resize_image(img, 37, 23, f).pixels, img.pixels);
}

TEST(Resample, FlatColourStaysFlatUpAndDown) {
  const RgbaImage img = testing::solid_image(50, 30, 12, 130, 250, 77);
  for (ResizeFilter f : kAll) {
    for (auto [w, h] : {std::pair{7u, 3u}, {200u, 90u}, {50u, 1u}, {1u, 1u}, {13u, 61u}}) {
      const RgbaImage out = resize_image(img, w, h, f);
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      for (size_t i = 0; i < out.pixels.size(); i += 4) {
        ASSERT_EQ(out.pixels[i], 12) << static_cast<int>(f);
        ASSERT_EQ(out.pixels[i + 1], 130);
        ASSERT_EQ(out.pixels[i + 2], 250);
        ASSERT_EQ(out.pixels[i + 3], 77);
      }
    }
  }
}

TEST(Resample, InterpolatingFiltersKeepRowsWhenOnlyWidthChanges) {
  // With the height unchanged, every output row depends on its own source row only.
  RgbaImage img = testing::solid_image(8, 3, 0, 0, 0, 255);
  testing::fill_rect(img, 0, 1, 8, 1);
  for (ResizeFilter f :
       {ResizeFilter::Nearest, ResizeFilter::Triangle, ResizeFilter::CatmullRom, ResizeFilter::Lanczos3}) {
    const RgbaImage out = resize_image(img, 5, 3, f);
    for (uint32_t x = 0; x < 5; ++x) {
      EXPECT_EQ(out.at(x, 0)[0], 0);
      EXPECT_EQ(out.at(x, 1)[0], 200);
      EXPECT_EQ(out.at(x, 2)[0], 0);
    }
  }
}

TEST(Resample, DownscaleAveragesAndNearestPicksSamples) {
  // Columns alternate 0 and 200: a 2x triangle downscale lands between them, nearest picks one.
  RgbaImage img = testing::solid_image(8, 2, 0, 0, 0, 255);
  for (uint32_t x = 1; x < 8; x += 2) testing::fill_rect(img, x, 0, 1, 2);
  const RgbaImage tri = resize_image(img, 4, 1, ResizeFilter::Triangle);
  for (uint32_t x = 0; x < 4; ++x) EXPECT_NEAR(tri.at(x, 0)[0], 100, 30);
  const RgbaImage near = resize_image(img, 4, 1, ResizeFilter::Nearest);
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(near.at(x, 0)[0], 200);
}

TEST(Resample, AreaAverageIsTheMeanOfCoveredPixels) {
  RgbaImage img = testing::solid_image(4, 4, 0, 0, 0, 0);
  testing::fill_rect(img, 0, 0, 2, 2);  // the top-left quarter: 200, 10, 10, 255
  const RgbaImage out = area_average(img, 2, 2);
  EXPECT_EQ(out.at(0, 0)[0], 200);
  EXPECT_EQ(out.at(0, 0)[3], 255);
  EXPECT_EQ(out.at(1, 1)[3], 0);
  const RgbaImage one = area_average(img, 1, 1);
  EXPECT_EQ(one.at(0, 0)[0], 50);
  EXPECT_EQ(one.at(0, 0)[3], 64);  // 63.75 rounds to 64
}

TEST(Resample, StreamedRowsGiveTheSamePixels) {
  const RgbaImage img = testing::pattern_image(41, 97, 180);
  const std::pair<uint32_t, uint32_t> sizes[] = {{10, 24}, {41, 291}, {41, 97}, {100, 13}, {7, 1}, {41, 40}};
  for (ResizeFilter f : kAll) {
    for (auto [w, h] : sizes) {
      uint32_t next = 0;
      const RowSource rows = [&](uint8_t* out) -> Status {
        std::memcpy(out, img.row(next++), size_t{img.width} * 4);
        return {};
      };
      auto streamed = resize_streamed(img.width, img.height, rows, w, h, f);
      ASSERT_TRUE(streamed.ok());
      EXPECT_EQ(streamed->pixels, resize_image(img, w, h, f).pixels) << static_cast<int>(f) << " " << w << "x" << h;
      EXPECT_LE(next, img.height);
    }
  }
  uint32_t next = 0;
  const RowSource rows = [&](uint8_t* out) -> Status {
    std::memcpy(out, img.row(next++), size_t{img.width} * 4);
    return {};
  };
  EXPECT_EQ(area_average_streamed(img.width, img.height, rows, 9, 20).value().pixels, area_average(img, 9, 20).pixels);
}

TEST(Resample, StreamedPngLoadMatchesWholeDecode) {
  testing::TempDir dir;
  const RgbaImage img = testing::pattern_image(300, 200, 222);
  testing::write_png(dir.file("p.png"), img);
  auto streamed = load_static_image_resized(dir.file("p.png"), 75, 50, ResizeFilter::Lanczos3);
  ASSERT_TRUE(streamed.ok()) << streamed.error().full();
  EXPECT_EQ(streamed->pixels, resize_image(img, 75, 50, ResizeFilter::Lanczos3).pixels);
  // JPEG scanlines give the pixels of a whole decode.
  testing::write_bytes(dir.file("p.jpg"), encode_jpeg(img, 92).value());
  auto jpeg_streamed = load_static_image_resized(dir.file("p.jpg"), 75, 50, ResizeFilter::CatmullRom);
  ASSERT_TRUE(jpeg_streamed.ok()) << jpeg_streamed.error().full();
  EXPECT_EQ(jpeg_streamed->pixels,
            resize_image(load_static_image(dir.file("p.jpg")).value(), 75, 50, ResizeFilter::CatmullRom).pixels);
  // A damaged tail is still reported after the rows a resize needed.
  auto png = testing::read_bytes(dir.file("p.png"));
  png.resize(png.size() - 20);
  testing::write_bytes(dir.file("cut.png"), png);
  EXPECT_FALSE(load_static_image_resized(dir.file("cut.png"), 75, 50, ResizeFilter::Lanczos3).ok());
}

}  // namespace
}  // namespace tandrel::local
