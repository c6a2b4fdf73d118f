/*
 * Checks palette extraction on small painted images whose colours and shares can be worked out by
 * hand. Most tests fill an image with solid_image, repaint part of it through at(), and compare
 * the entries from extract_palette, which come heaviest first with a coverage between 0 and 1.
 * Pixels count by their alpha, so coverage is a share of the total weight, not of the pixel count.
 * The last test goes through run_extract_palette with real files, covering the size limit, the
 * text and JSON forms, and GIF input.
 */
#include "local/palette_extract.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

TEST(Palette, SingleColourHasFullCoverage) {
  // A maximum of 0 is expected to give the one colour as well, neither an error nor an empty list.
  for (uint8_t max : {uint8_t{0}, uint8_t{1}, uint8_t{10}}) {
    auto p = extract_palette(testing::solid_image(30, 20, 0x1E, 0x2A, 0x3B, 255), max);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].color, "#1E2A3B");
    EXPECT_DOUBLE_EQ((*p)[0].coverage, 1.0);
  }
}

TEST(Palette, WeightedCoveragesHeaviestFirst) {
  RgbaImage img = testing::solid_image(40, 10, 240, 224, 208, 255);
  // Repaints 30 of the 40 columns, which gives the 0.75 share; alpha stays 255, so both colours
  // weigh the same per pixel.
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 30; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = 30;
      p[1] = 144;
      p[2] = 255;
    }
  auto p = extract_palette(img, 10);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].color, "#1E90FF");
  EXPECT_DOUBLE_EQ((*p)[0].coverage, 0.75);
  EXPECT_EQ((*p)[1].color, "#F0E0D0");
  EXPECT_DOUBLE_EQ((*p)[1].coverage, 0.25);
  // One colour: the weighted mean of all bins.
  auto one = extract_palette(img, 1);
  // Red comes to 0.75 * 30 + 0.25 * 240 = 82.5 and is expected as 0x53 = 83, so a half rounds up;
  // blue comes to 243.25 and is expected as 0xF3 = 243.
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].color, "#53A4F3");  // 0.75 * (30,144,255) + 0.25 * (240,224,208)
}

TEST(Palette, AlphaThresholdAndWeights) {
  // Alpha 31 is one below the threshold, so no pixel counts, and the result is an error rather
  // than an empty palette.
  RgbaImage img = testing::solid_image(10, 10, 255, 0, 0, 31);
  EXPECT_EQ(extract_palette(img, 10).error().full(), "image has no pixels with alpha >= 32");
  // Half the pixels green at alpha 32 (weight 32/255), half blue opaque.
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) {
      uint8_t* p = img.at(x, y);
      if (x < 5) {
        p[0] = 0;
        p[1] = 255;
        p[2] = 0;
        p[3] = 32;
      } else {
        p[0] = 0;
        p[1] = 0;
        p[2] = 255;
        p[3] = 255;
      }
    }
  auto p = extract_palette(img, 10);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 2u);
  // Each half has 50 pixels, so only alpha decides the order, and green's share is 32 / 287, about
  // 0.11. That green is listed at all shows the threshold includes 32.
  EXPECT_EQ((*p)[0].color, "#0000FF");
  EXPECT_NEAR((*p)[1].coverage, 32.0 / (32.0 + 255.0), 1e-12);
}

TEST(Palette, NearColoursMergeIntoTheHeavier) {
  // Two bins a few units apart in each channel end as one colour carrying both weights.
  RgbaImage img = testing::solid_image(20, 10, 100, 100, 100, 255);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = 108;
      p[1] = 108;
      p[2] = 108;
    }
  auto p = extract_palette(img, 10);
  ASSERT_TRUE(p.ok());
  // Ten colours were allowed, so the single entry comes from the two being close, not from the
  // limit.
  ASSERT_EQ(p->size(), 1u);
  EXPECT_DOUBLE_EQ((*p)[0].coverage, 1.0);
  EXPECT_EQ((*p)[0].color, "#666666");  // 0.75 * 100 + 0.25 * 108 = 102
}

TEST(Palette, TransparentSheetListsOnlyItsSpriteColours) {
  // Sprites on transparent black, on a sheet the thumbnail reduces 3:1 with edges falling
  // inside thumbnail pixels: the reduction must not mix in the black of the background.
  RgbaImage sheet = testing::solid_image(480, 90, 0, 0, 0, 0);
  // At 3:1, thumbnail column 3 covers source columns 9 to 11, of which the first sprite fills only
  // 10 and 11. The start row moves down by one per sprite, so the top and bottom edges fall at
  // different places within a thumbnail pixel.
  for (uint32_t s = 0; s < 6; ++s)
    for (uint32_t y = 10 + s; y < 50 + s; ++y)
      for (uint32_t x = 10 + s * 75; x < 61 + s * 75; ++x) {
        uint8_t* p = sheet.at(x, y);
        p[0] = s % 2 ? 30 : 230;
        p[1] = 120;
        p[2] = s % 2 ? 230 : 30;
        p[3] = 255;
      }
  auto p = extract_palette(sheet, 10);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 2u);
  // Three sprites of equal size per colour give equal painted areas, so this also fixes the order
  // of two equally heavy colours.
  EXPECT_EQ((*p)[0].color, "#E6781E");
  EXPECT_EQ((*p)[1].color, "#1E78E6");
}

TEST(Palette, ThumbnailSizes) {
  using Size = std::array<uint32_t, 2>;
  // The longer side is brought down to 160 and the other follows in proportion, but not below 1:
  // 10000x1 would give 0.016. Images already within 160 are not enlarged.
  EXPECT_EQ(palette_thumbnail_size(320, 80), (Size{160, 40}));
  EXPECT_EQ(palette_thumbnail_size(100, 100), (Size{100, 100}));
  EXPECT_EQ(palette_thumbnail_size(10000, 1), (Size{160, 1}));
  EXPECT_EQ(palette_thumbnail_size(320, 100), (Size{160, 50}));
}

TEST(Palette, CommandRefusesHugeFilesBeforeDecodingAndPrintsBothForms) {
  TempDir dir;
  const std::string big = dir.file("big.png");
  {
    std::FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Seeking past the end and writing one byte makes the file one byte over 100 MiB without
    // writing its whole content. It holds no valid image, so the size message can only appear if
    // the check comes before decoding.
    std::fseek(f, 104'857'600, SEEK_SET);  // 104,857,601 bytes, sparse
    std::fputc(0, f);
    std::fclose(f);
  }
  args::image::ExtractArgs o;
  o.file = big;
  EXPECT_EQ(run_extract_palette(o).error().full(), "image exceeds 100 MiB");

  testing::write_png(dir.file("p.png"), testing::solid_image(4, 4, 0x1E, 0x90, 0xFF, 255));
  o.file = dir.file("p.png");
  EXPECT_EQ(run_extract_palette(o).value().text, "#1E90FF\n");
  o.json = true;
  // Both sides are parsed, so key order and spacing do not matter here.
  EXPECT_EQ(nlohmann::json::parse(run_extract_palette(o).value().text),
            nlohmann::json::parse(R"({"colors":["#1E90FF"],"entries":[{"color":"#1E90FF","coverage":1.0}]})"));
  // A GIF is read by its first frame here.
  testing::write_bytes(dir.file("a.gif"), testing::gif_animation(4, 4, 2, GifRepeat::infinite()));
  o.file = dir.file("a.gif");
  // The options object is reused, so JSON output has to be switched off again for the plain text
  // check.
  o.json = false;
  EXPECT_EQ(run_extract_palette(o).value().text, "#0064C8\n");
}

}  // namespace
}  // namespace tandrel::local
