/*
 * Checks the splitter that cuts an image into separate regions by their alpha. Most tests paint
 * opaque rectangles on a transparent sheet in memory and read the boxes or labels that
 * analyze_auto_split returns. The merge rule is also checked on pseudo-random images against a
 * slow, direct implementation kept here, which must give the same label for every pixel. The
 * remaining tests order boxes by hand-made coordinates, or write a PNG, call run_auto_split and
 * read back the region files and the manifest.
 */
#include "local/auto_split.hpp"

#include <array>
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

// Alpha 0 everywhere, so nothing counts as part of a region until a test paints it.
RgbaImage blank(uint32_t w, uint32_t h) { return testing::solid_image(w, h, 0, 0, 0, 0); }

// The merge distance comes before the threshold here, the reverse of analyze_auto_split. A failed
// analysis is reported as a test failure and then counts as 0 regions, so the error result is
// never dereferenced.
size_t regions(const RgbaImage& img, uint32_t merge, uint32_t min_size = 1, uint8_t threshold = 0) {
  auto a = analyze_auto_split(img, threshold, merge, min_size);
  EXPECT_TRUE(a.ok());
  return a.ok() ? a->boxes.size() : 0;
}

TEST(AutoSplit, MergeDistanceAcrossGaps) {
  struct Case {
    // gap is the number of empty columns: the first square covers columns 2 to 21 and the second
    // starts at 22 + gap. With gap 2 the columns 22 and 23 are empty, which distance 1 leaves
    // apart and distance 2 joins.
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
  // The minimum applies to each side, not to the area: this 7x30 bar has 210 pixels but is dropped
  // for its width of 7, while the 8x8 square with 64 pixels stays.
  testing::fill_rect(img, 0, 0, 7, 30);
  testing::fill_rect(img, 20, 0, 8, 8);
  auto a = analyze_auto_split(img, 0, 1, 8);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->boxes.size(), 1u);
  EXPECT_EQ(a->boxes[0].x0, 20u);
  EXPECT_EQ(a->boxes[0].pixel_count, 64u);

  // A pixel counts when its alpha is strictly above the threshold. Alpha 1 passes threshold 0 but
  // not 1, and at threshold 255 even an opaque pixel is background.
  RgbaImage alpha = blank(10, 10);
  alpha.at(5, 5)[3] = 1;
  EXPECT_EQ(regions(alpha, 0, 1, 0), 1u);
  EXPECT_EQ(regions(alpha, 0, 1, 1), 0u);
  alpha.at(5, 5)[3] = 255;
  EXPECT_EQ(regions(alpha, 0, 1, 255), 0u);

  // Squares of 8 at a pitch of 15 leave 7 empty pixels between neighbours, too many for distance 1
  // to join. The eleventh row is there for square 201, which lands at (0, 150).
  auto sheet = [](uint32_t count) {
    RgbaImage s = blank(15 * 20, 15 * 11);
    for (uint32_t i = 0; i < count; ++i) testing::fill_rect(s, (i % 20) * 15, (i / 20) * 15, 8, 8);
    return s;
  };
  // The limit is inclusive: 200 regions pass, and one more fails the whole analysis instead of
  // cutting the list short.
  EXPECT_EQ(regions(sheet(200), 1, 8), 200u);
  auto over = analyze_auto_split(sheet(201), 0, 1, 8);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(),
            "auto split detected 201 regions (limit 200); adjust threshold, merge distance or minimum size");
}

// The merge rule taken literally: 8-connected groups numbered in raster order, joined whenever
// two of their boundary pixels have gx^2 + gy^2 <= d^2, every pair compared. Returns the root
// (smallest label of its merged group) of every pixel.
std::vector<uint32_t> merged_labels_by_every_pair(const RgbaImage& img, uint32_t d) {
  const uint32_t w = img.width, h = img.height;
  // 0 means both background and not yet visited, so real labels start at 1.
  std::vector<uint32_t> label(size_t{w} * h, 0);
  uint32_t count = 0;
  for (uint32_t start = 0; start < w * h; ++start) {
    if (label[start] || img.pixels[size_t{start} * 4 + 3] == 0) continue;
    label[start] = ++count;
    // A pixel gets its label when it is pushed, not when it is popped, so it enters the stack once
    // however many neighbours reach it.
    std::vector<uint32_t> todo{start};
    while (!todo.empty()) {
      const uint32_t p = todo.back();
      todo.pop_back();
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          // Signed coordinates let column 0 step to -1 and be rejected. Working on the flat index
          // instead would wrap to the end of the previous row.
          const int64_t x = int64_t{p % w} + dx, y = int64_t{p / w} + dy;
          if (x < 0 || y < 0 || x >= w || y >= h) continue;
          const uint32_t q = static_cast<uint32_t>(y * w + x);
          if (label[q] || img.pixels[size_t{q} * 4 + 3] == 0) continue;
          label[q] = count;
          todo.push_back(q);
        }
    }
  }
  // Outside the image reads as 0, so region pixels along the image edge count as boundary.
  auto at = [&](int64_t x, int64_t y) { return x < 0 || y < 0 || x >= w || y >= h ? 0u : label[y * w + x]; };
  std::vector<std::array<int64_t, 3>> boundary;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const uint32_t l = at(x, y);
      // Boundary pixels are enough: from an inner pixel, a step towards another group stays in its
      // own group and never widens the gap, so some boundary pixel is at least as close.
      if (l && (at(x - 1, y) != l || at(x + 1, y) != l || at(x, y - 1) != l || at(x, y + 1) != l))
        boundary.push_back({x, y, l});
    }
  std::vector<uint32_t> root(count + 1);
  for (uint32_t i = 0; i <= count; ++i) root[i] = i;
  // Looks up the root and shortens the path on the way back by pointing each label straight at it.
  std::function<uint32_t(uint32_t)> find = [&](uint32_t l) { return root[l] == l ? l : root[l] = find(root[l]); };
  for (size_t i = 0; i < boundary.size(); ++i)
    for (size_t j = i + 1; j < boundary.size(); ++j) {
      const auto& a = boundary[i];
      const auto& b = boundary[j];
      // The gap counts the empty pixels between, so touching pixels have gap 0. Pixels (0, 0) and
      // (3, 3) have gx = gy = 2, and 4 + 4 = 8 joins them at distance 3 (9) but not at 2 (4).
      const int64_t gx = std::max<int64_t>(std::llabs(a[0] - b[0]) - 1, 0);
      const int64_t gy = std::max<int64_t>(std::llabs(a[1] - b[1]) - 1, 0);
      if (gx * gx + gy * gy > int64_t{d} * d) continue;
      const uint32_t ra = find(static_cast<uint32_t>(a[2])), rb = find(static_cast<uint32_t>(b[2]));
      // The larger root always points to the smaller, which keeps each root the smallest label of
      // its group. Equal roots are left unchanged.
      root[std::max(ra, rb)] = std::min(ra, rb);
    }
  for (uint32_t& l : label)
    if (l) l = find(l);
  return label;
}

TEST(AutoSplit, MergedGroupsEqualComparingEveryBoundaryPair) {
  struct Case {
    uint32_t w, h, dots, blobs, d;
  };
  // Scattered dots and small blobs; the distances cross the cell sizes of the merge grid.
  const Case cases[] = {
      {61, 47, 300, 4, 1},   {61, 47, 300, 4, 2},    {61, 47, 120, 4, 3},  {97, 53, 200, 6, 4},   {97, 53, 150, 6, 5},
      {97, 53, 90, 6, 7},    {130, 90, 60, 8, 9},    {130, 90, 60, 8, 13}, {200, 120, 40, 6, 20}, {200, 120, 30, 6, 31},
      {320, 200, 25, 5, 57}, {320, 240, 16, 4, 100}, {16, 300, 40, 2, 6},  {300, 16, 40, 2, 6},
  };
  // A fixed seed keeps the images repeatable from run to run.
  std::mt19937 rng(11);
  int split_cases = 0;
  for (const auto& c : cases) {
    RgbaImage img = blank(c.w, c.h);
    std::uniform_int_distribution<uint32_t> xs(0, c.w - 1), ys(0, c.h - 1), extent(1, 9);
    for (uint32_t i = 0; i < c.dots; ++i) img.at(xs(rng), ys(rng))[3] = 255;
    for (uint32_t i = 0; i < c.blobs; ++i) {
      const uint32_t x = xs(rng), y = ys(rng);
      // Blobs are clipped at the right and bottom edges. As x is at most w - 1, at least one
      // column remains; the same holds for rows.
      testing::fill_rect(img, x, y, std::min(extent(rng), c.w - x), std::min(extent(rng), c.h - y));
    }
    auto a = analyze_auto_split(img, 0, c.d, 1'000'000);  // no box kept: only the groups matter
    ASSERT_TRUE(a.ok());
    const std::vector<uint32_t> expected = merged_labels_by_every_pair(img, c.d);
    // The numbering must match too, not just the grouping, and groups whose boxes were dropped for
    // size must keep their labels.
    EXPECT_EQ(a->labels, expected) << c.w << "x" << c.h << " d " << c.d;
    std::set<uint32_t> groups(expected.begin(), expected.end());
    if (groups.size() > 2) ++split_cases;  // background plus more than one group
  }
  EXPECT_GE(split_cases, 10);  // the table exercises joins that do not happen, too
}

TEST(AutoSplit, ReadingOrderUsesRowBands) {
  // Median height 10 gives tolerance 10: tops 0 and 9 share a row, 10 starts the next one.
  std::vector<ComponentBox> boxes = {
      {1, 50, 9, 60, 19, 1}, {2, 0, 10, 10, 20, 1}, {3, 20, 0, 30, 10, 1}, {4, 5, 9, 15, 19, 1}};
  // All four boxes are 10 high. Tops 0, 9 and 9 form the first row, sorted by left edge 5, 20, 50
  // into labels 4, 3, 1; label 2 follows although its left edge is 0.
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
  args::image::AutoSplitArgs o;
  o.file = dir.file("sheet.png");
  o.output_dir = dir.file("regions");
  o.padding = 4;
  o.json = true;
  auto r = run_auto_split(o, testing::kNoAttach);
  ASSERT_TRUE(r.ok()) << r.error().full();
  auto m = nlohmann::json::parse(r->text);
  ASSERT_EQ(m["regions"].size(), 2u);
  // Padding 4 is cut off at the left and top image edges, so the 10-pixel box grows only to 14.
  // pixelCount stays 100 because it counts the region's own pixels, not the padded area.
  EXPECT_EQ(m["regions"][0],
            nlohmann::json::parse(R"({"file":"region-001.png","height":14,"pixelCount":100,"width":14,"x":0,"y":0})"));
  // The arguments set no merge distance, so this is the default. It keeps the squares apart, as
  // columns 10 to 12 between them are empty.
  EXPECT_EQ(m["mergeDistance"], 1);
  EXPECT_EQ(m["source"], o.file.string());
  auto first = load_static_image(o.output_dir.string() + "/region-001.png").value();
  EXPECT_EQ(first.at(13, 0)[3], 0);  // the neighbour's pixel stays transparent
  EXPECT_EQ(first.at(9, 9)[3], 255);
  auto manifest = nlohmann::json::parse(testing::read_bytes(o.output_dir.string() + "/manifest.json"));
  EXPECT_EQ(manifest, m);
}

TEST(AutoSplit, EmptyImageWritesAnEmptyManifestWithoutDelivery) {
  TempDir dir;
  testing::write_png(dir.file("empty.png"), blank(16, 16));
  args::image::AutoSplitArgs o;
  o.file = dir.file("empty.png");
  o.output_dir = dir.file("out");
  // Without --no-attach, and no regions: no canvas context is opened at all.
  auto r = run_auto_split(o, LocalDeliveryArgs{false, nullptr});
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Without the json option the command prints a plain line, but the manifest on disk is still
  // written.
  EXPECT_EQ(r->text, "Saved 0 regions to " + o.output_dir.string() + "\n");
  auto m = nlohmann::json::parse(testing::read_bytes(o.output_dir.string() + "/manifest.json"));
  EXPECT_TRUE(m["regions"].empty());
}

TEST(AutoSplit, TwelfthRegionName) {
  TempDir dir;
  RgbaImage img = blank(12 * 12, 10);
  // The 3 empty columns between squares exceed the default merge distance, so twelve regions come
  // out and the last file name shows the padding to three digits.
  for (uint32_t i = 0; i < 12; ++i) testing::fill_rect(img, i * 12, 0, 9, 9);
  testing::write_png(dir.file("row.png"), img);
  args::image::AutoSplitArgs o;
  o.file = dir.file("row.png");
  o.output_dir = dir.file("r");
  ASSERT_TRUE(run_auto_split(o, testing::kNoAttach).ok());
  EXPECT_TRUE(std::filesystem::exists(o.output_dir.string() + "/region-012.png"));
}

}  // namespace
}  // namespace tandrel::local
