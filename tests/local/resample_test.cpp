#include "local/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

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
  // Colour is weighted by alpha: the transparent black around the quarter does not darken it.
  const RgbaImage one = area_average(img, 1, 1);
  EXPECT_EQ(one.at(0, 0)[0], 200);
  EXPECT_EQ(one.at(0, 0)[1], 10);
  EXPECT_EQ(one.at(0, 0)[3], 64);  // 63.75 rounds to 64
}

// A red sprite on transparent black: wherever any of it shows after a resize, it is still pure
// red, whatever the filter, and its alpha is the alpha plane filtered on its own.
TEST(Resample, TransparentPixelsDoNotDarkenSpriteEdges) {
  RgbaImage sprite = testing::solid_image(24, 20, 0, 0, 0, 0);
  for (uint32_t y = 5; y < 15; ++y)
    for (uint32_t x = 6; x < 18; ++x) {
      uint8_t* p = sprite.at(x, y);
      p[0] = 255;
      p[3] = static_cast<uint8_t>(x == 6 ? 100 : 255);  // a soft left edge
    }
  RgbaImage alpha_plane = testing::solid_image(24, 20, 0, 0, 0, 255);
  for (size_t i = 0; i < alpha_plane.pixels.size(); i += 4)
    alpha_plane.pixels[i] = alpha_plane.pixels[i + 1] = alpha_plane.pixels[i + 2] = sprite.pixels[i + 3];
  for (ResizeFilter f : kAll) {
    for (auto [w, h] : {std::pair{61u, 47u}, {9u, 7u}, {24u, 41u}}) {
      const RgbaImage out = resize_image(sprite, w, h, f);
      const RgbaImage alpha = resize_image(alpha_plane, w, h, f);
      int edges = 0;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t* p = out.at(x, y);
          ASSERT_EQ(p[3], alpha.at(x, y)[0]) << static_cast<int>(f) << " at " << x << "," << y;
          if (p[3] == 0) continue;
          ASSERT_EQ(p[0], 255) << static_cast<int>(f) << " " << w << "x" << h << " at " << x << "," << y;
          ASSERT_EQ(p[1], 0);
          ASSERT_EQ(p[2], 0);
          if (p[3] < 255) ++edges;
        }
      EXPECT_GT(edges, 0) << static_cast<int>(f);
    }
  }
  EXPECT_EQ(area_average(sprite, 5, 5).at(1, 2)[0], 255);
}

// Two colours of different alpha meeting at an edge, upscaled with the triangle filter: each
// output pixel against the alpha-weighted mean computed here in double precision.
TEST(Resample, EdgeColourIsTheAlphaWeightedMean) {
  struct Px {
    double r, g, b, a;
  };
  const std::vector<Px> row = {{0, 0, 0, 0}, {250, 20, 0, 255}, {250, 20, 0, 255}, {0, 40, 220, 60}, {0, 0, 0, 0}};
  RgbaImage img(static_cast<uint32_t>(row.size()), 1);
  for (uint32_t x = 0; x < img.width; ++x) {
    uint8_t* p = img.at(x, 0);
    p[0] = static_cast<uint8_t>(row[x].r);
    p[1] = static_cast<uint8_t>(row[x].g);
    p[2] = static_cast<uint8_t>(row[x].b);
    p[3] = static_cast<uint8_t>(row[x].a);
  }
  const uint32_t out_w = 13;
  const RgbaImage out = resize_image(img, out_w, 1, ResizeFilter::Triangle);
  const double ratio = static_cast<double>(row.size()) / out_w;
  for (uint32_t o = 0; o < out_w; ++o) {
    const double centre = (o + 0.5) * ratio - 0.5;  // in source pixel indices
    double sw = 0, sa = 0, sr = 0, sg = 0, sb = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      const double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(i) - centre));
      sw += w;
      sa += w * row[i].a;
      sr += w * row[i].a * row[i].r;
      sg += w * row[i].a * row[i].g;
      sb += w * row[i].a * row[i].b;
    }
    const uint8_t* p = out.at(o, 0);
    EXPECT_NEAR(p[3], sa / sw, 0.51) << o;
    if (sa == 0) continue;
    EXPECT_NEAR(p[0], sr / sa, 0.51) << o;
    EXPECT_NEAR(p[1], sg / sa, 0.51) << o;
    EXPECT_NEAR(p[2], sb / sa, 0.51) << o;
  }
}

// The five filters from their textbook formulas, evaluated here in double precision: output
// pixel o samples the source at (o + 0.5) * in / out (pixel i sits at i + 0.5), a downscale
// widens the kernel by in / out, and taps outside the image are dropped and the rest renormalised.
double reference_kernel(ResizeFilter f, double x) {
  const double a = std::abs(x);
  const double pi = 3.14159265358979323846;
  auto sinc = [&](double t) { return t == 0 ? 1.0 : std::sin(pi * t) / (pi * t); };
  switch (f) {
    case ResizeFilter::Triangle:
      return std::max(0.0, 1.0 - a);
    case ResizeFilter::CatmullRom:  // Keys' cubic with a = -0.5
      if (a < 1) return 1.5 * a * a * a - 2.5 * a * a + 1;
      if (a < 2) return -0.5 * a * a * a + 2.5 * a * a - 4 * a + 2;
      return 0;
    case ResizeFilter::Gaussian:  // sigma 0.5; the scale cancels in the normalisation
      return std::exp(-x * x / (2 * 0.5 * 0.5));
    case ResizeFilter::Lanczos3:
      return a < 3 ? sinc(x) * sinc(x / 3) : 0;
    case ResizeFilter::Nearest:
      break;
  }
  return 0;
}

std::vector<double> reference_resample(const std::vector<double>& in, size_t out_size, ResizeFilter f) {
  const double ratio = static_cast<double>(in.size()) / out_size;
  std::vector<double> out(out_size);
  for (size_t o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * ratio;
    if (f == ResizeFilter::Nearest) {
      out[o] = in[std::min(in.size() - 1, static_cast<size_t>(centre))];
      continue;
    }
    double sum = 0, weights = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const double w = reference_kernel(f, (i + 0.5 - centre) / std::max(ratio, 1.0));
      sum += w * in[i];
      weights += w;
    }
    out[o] = sum / weights;
  }
  return out;
}

TEST(Resample, EveryFilterGivesTheValuesOfItsFormula) {
  // A step edge upscaled, and a downscale of a ramp crossed by a stripe pattern.
  std::vector<double> step(9, 20.0);
  for (size_t i = 4; i < step.size(); ++i) step[i] = 230.0;
  std::vector<double> pattern(25);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = 8.0 * i + (i % 3 == 0 ? 40.0 : 0.0);
  struct Case {
    const std::vector<double>* source;
    size_t out;
  };
  const Case cases[] = {{&step, 23}, {&pattern, 7}, {&pattern, 11}};
  for (ResizeFilter f : kAll) {
    for (const Case& c : cases) {
      RgbaImage img(static_cast<uint32_t>(c.source->size()), 1);
      for (uint32_t x = 0; x < img.width; ++x) {
        uint8_t* p = img.at(x, 0);
        p[0] = static_cast<uint8_t>((*c.source)[x]);
        p[1] = static_cast<uint8_t>(250 - (*c.source)[x]);
        p[2] = 77;
        p[3] = 255;
      }
      const RgbaImage out = resize_image(img, static_cast<uint32_t>(c.out), 1, f);
      std::vector<double> inverse(c.source->size());
      for (size_t i = 0; i < inverse.size(); ++i) inverse[i] = 250 - (*c.source)[i];
      const std::vector<double> red = reference_resample(*c.source, c.out, f);
      const std::vector<double> green = reference_resample(inverse, c.out, f);
      for (size_t o = 0; o < c.out; ++o) {
        for (auto [channel, value] : {std::pair{0, red[o]}, {1, green[o]}}) {
          const double clamped = std::clamp(value, 0.0, 255.0);
          // No expected value sits at a rounding tie, where float and double could disagree.
          ASSERT_GT(std::abs(clamped - std::floor(clamped) - 0.5), 1e-3) << static_cast<int>(f) << " " << o;
          EXPECT_EQ(out.at(static_cast<uint32_t>(o), 0)[channel], static_cast<int>(std::floor(clamped + 0.5)))
              << "filter " << static_cast<int>(f) << ", " << c.source->size() << " to " << c.out << ", pixel " << o
              << ", channel " << channel << ": formula " << value;
        }
        EXPECT_EQ(out.at(static_cast<uint32_t>(o), 0)[2], 77);
      }
    }
  }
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

// One resizer serves frame after frame (and an image of another size) with the pixels the
// streamed resize, which computes its own weights, gives each.
TEST(Resample, AResizerKeepsItsWeightsForEveryImage) {
  const RgbaImage images[] = {testing::pattern_image(41, 97, 180), testing::pattern_image(41, 97, 255),
                              testing::pattern_image(30, 20, 90), testing::pattern_image(41, 97, 30)};
  for (ResizeFilter f : kAll) {
    const ImageResizer resize(41, 97, 19, 33, f);
    for (const RgbaImage& img : images) {
      uint32_t next = 0;
      const RowSource rows = [&](uint8_t* out) -> Status {
        std::memcpy(out, img.row(next++), size_t{img.width} * 4);
        return {};
      };
      const RgbaImage expected = resize_streamed(img.width, img.height, rows, 19, 33, f).value();
      EXPECT_EQ(resize(img).pixels, expected.pixels) << static_cast<int>(f) << " " << img.width << "x" << img.height;
    }
  }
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
