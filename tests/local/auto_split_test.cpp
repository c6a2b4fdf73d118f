#include "local/auto_split.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

RgbaImage blank(uint32_t w, uint32_t h) { return testing::solid_image(w, h, 0, 0, 0, 0); }

size_t regions(const RgbaImage& img, uint32_t merge, uint32_t min_size = 1, uint8_t threshold = 0) {
  auto a = analyze_auto_split(img, threshold, merge, min_size);
  EXPECT_TRUE(a.ok());
  return a.ok() ? a->boxes.size() : 0;
}

TEST(AutoSplit, MergeDistanceAcrossGaps) {
  struct Case {
    uint32_t gap, merge;
    size_t expected;
  };
  const Case cases[] = {
      {1, 1, 1}, {1, 0, 2}, {2, 1, 2}, {2, 2, 1}, {5, 4, 2}, {5, 5, 1}, {0, 0, 1},
  };
  for (const auto& c : cases) {
    RgbaImage img = blank(60, 30);
    testing::fill_rect(img, 2, 2, 20, 20);
    testing::fill_rect(img, 22 + c.gap, 2, 20, 20);
    EXPECT_EQ(regions(img, c.merge), c.expected) << "gap " << c.gap << " merge " << c.merge;
  }
}

TEST(AutoSplit, DiagonalContactAndDiagonalGaps) {
  RgbaImage touching = blank(30, 30);
  testing::fill_rect(touching, 0, 0, 10, 10);
  testing::fill_rect(touching, 10, 10, 10, 10);  // corner contact: 8-connected
  EXPECT_EQ(regions(touching, 0), 1u);

  // One empty pixel between corners on both axes: gap 1 + 1 = 2 <= 4 at distance 2, not at 1.
  RgbaImage diagonal = blank(30, 30);
  testing::fill_rect(diagonal, 0, 0, 10, 10);
  testing::fill_rect(diagonal, 11, 11, 10, 10);
  EXPECT_EQ(regions(diagonal, 1), 2u);
  EXPECT_EQ(regions(diagonal, 2), 1u);
}

TEST(AutoSplit, MinimumSizeThresholdAndRegionLimit) {
  RgbaImage img = blank(60, 40);
  testing::fill_rect(img, 0, 0, 7, 30);
  testing::fill_rect(img, 20, 0, 8, 8);
  auto a = analyze_auto_split(img, 0, 1, 8);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->boxes.size(), 1u);
  EXPECT_EQ(a->boxes[0].x0, 20u);
  EXPECT_EQ(a->boxes[0].pixel_count, 64u);

  RgbaImage alpha = blank(10, 10);
  alpha.at(5, 5)[3] = 1;
  EXPECT_EQ(regions(alpha, 0, 1, 0), 1u);
  EXPECT_EQ(regions(alpha, 0, 1, 1), 0u);
  alpha.at(5, 5)[3] = 255;
  EXPECT_EQ(regions(alpha, 0, 1, 255), 0u);

  auto sheet = [](uint32_t count) {
    RgbaImage s = blank(15 * 20, 15 * 11);
    for (uint32_t i = 0; i < count; ++i) testing::fill_rect(s, (i % 20) * 15, (i / 20) * 15, 8, 8);
    return s;
  };
  EXPECT_EQ(regions(sheet(200), 1, 8), 200u);
  auto over = analyze_auto_split(sheet(201), 0, 1, 8);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(),
            "auto split detected 201 regions (limit 200); adjust threshold, merge distance or minimum size");
}

TEST(AutoSplit, ReadingOrderUsesRowBands) {
  // Median height 10 gives tolerance 10: tops 0 and 9 share a row, 10 starts the next one.
  std::vector<ComponentBox> boxes = {
      {1, 50, 9, 60, 19, 1}, {2, 0, 10, 10, 20, 1}, {3, 20, 0, 30, 10, 1}, {4, 5, 9, 15, 19, 1}};
  region_reading_order(boxes);
  std::vector<uint32_t> labels;
  for (const auto& b : boxes) labels.push_back(b.label);
  EXPECT_EQ(labels, (std::vector<uint32_t>{4, 3, 1, 2}));
}

TEST(AutoSplit, WritesOnlyEachRegionsOwnPixels) {
  TempDir dir;
  RgbaImage img = blank(40, 20);
  testing::fill_rect(img, 0, 0, 10, 10);
  testing::fill_rect(img, 13, 0, 10, 10);  // inside the padded box of the first region
  testing::write_png(dir.file("sheet.png"), img);
  AutoSplitOptions o;
  o.file = dir.file("sheet.png");
  o.output_dir = dir.file("regions");
  o.padding = 4;
  o.json = true;
  o.delivery.no_attach = true;
  auto r = run_auto_split(o);
  ASSERT_TRUE(r.ok()) << r.error().full();
  auto m = nlohmann::json::parse(*r);
  ASSERT_EQ(m["regions"].size(), 2u);
  EXPECT_EQ(m["regions"][0],
            nlohmann::json::parse(R"({"file":"region-001.png","height":14,"pixelCount":100,"width":14,"x":0,"y":0})"));
  EXPECT_EQ(m["mergeDistance"], 1);
  EXPECT_EQ(m["source"], o.file);
  auto first = load_static_image(o.output_dir + "/region-001.png").value();
  EXPECT_EQ(first.at(13, 0)[3], 0);  // the neighbour's pixel stays transparent
  EXPECT_EQ(first.at(9, 9)[3], 255);
  auto manifest = nlohmann::json::parse(testing::read_bytes(o.output_dir + "/manifest.json"));
  EXPECT_EQ(manifest, m);
}

TEST(AutoSplit, EmptyImageWritesAnEmptyManifestWithoutDelivery) {
  TempDir dir;
  testing::write_png(dir.file("empty.png"), blank(16, 16));
  AutoSplitOptions o;
  o.file = dir.file("empty.png");
  o.output_dir = dir.file("out");
  o.delivery.no_attach = false;  // no regions: no canvas context is opened at all
  auto r = run_auto_split(o);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, "Saved 0 regions to " + o.output_dir + "\n");
  auto m = nlohmann::json::parse(testing::read_bytes(o.output_dir + "/manifest.json"));
  EXPECT_TRUE(m["regions"].empty());
}

TEST(AutoSplit, TwelfthRegionName) {
  TempDir dir;
  RgbaImage img = blank(12 * 12, 10);
  for (uint32_t i = 0; i < 12; ++i) testing::fill_rect(img, i * 12, 0, 9, 9);
  testing::write_png(dir.file("row.png"), img);
  AutoSplitOptions o;
  o.file = dir.file("row.png");
  o.output_dir = dir.file("r");
  o.delivery.no_attach = true;
  ASSERT_TRUE(run_auto_split(o).ok());
  EXPECT_TRUE(std::filesystem::exists(o.output_dir + "/region-012.png"));
}

}  // namespace
}  // namespace tandrel::local
