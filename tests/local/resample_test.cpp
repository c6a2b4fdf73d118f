#include "local/resample.hpp"

#include <gtest/gtest.h>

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
  for (ResizeFilter f : {ResizeFilter::Nearest, ResizeFilter::Triangle, ResizeFilter::CatmullRom,
                         ResizeFilter::Lanczos3}) {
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

}  // namespace
}  // namespace tandrel::local
