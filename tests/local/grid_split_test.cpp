#include "local/grid_split.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;
using Edges = std::vector<uint32_t>;

TEST(GridBoundaries, Table) {
  struct Case {
    uint32_t size, count;
    Edges cuts;
    Edges edges;
    std::string error;
  };
  const std::string bad_cuts = "cuts must be strictly increasing inside the source bounds";
  const Case cases[] = {
      {100, 3, {}, {0, 33, 66, 100}, ""},
      {1001, 10, {}, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1001}, ""},
      {4, 4, {}, {0, 1, 2, 3, 4}, ""},
      {4, 5, {}, {}, "grid cells exceed pixel dimensions"},
      {7, 1, {}, {0, 7}, ""},
      {200, 9, {100}, {0, 100, 200}, ""},  // cuts win over the count
      {200, 1, {100, 50}, {}, bad_cuts},
      {200, 1, {0}, {}, bad_cuts},
      {200, 1, {50, 50}, {}, bad_cuts},
      {200, 1, {200}, {}, bad_cuts},
  };
  for (const auto& c : cases) {
    auto r = compute_grid_boundaries(c.size, c.count, c.cuts);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(*r, c.edges) << c.size << "/" << c.count;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
}

TEST(GridSplit, TileNames) {
  EXPECT_EQ(grid_tile_name(0, 0), "tile-001-001.png");
  EXPECT_EQ(grid_tile_name(1, 2), "tile-002-003.png");
  EXPECT_EQ(grid_tile_name(11, 999), "tile-012-1000.png");
}

TEST(GridSplit, WritesTilesAndManifest) {
  TempDir dir;
  const RgbaImage src = testing::pattern_image(100, 10, 250);
  testing::write_png(dir.file("sheet.png"), src);
  GridSplitOptions o;
  o.file = dir.file("sheet.png");
  o.output_dir = dir.file("nested/tiles");
  o.columns = 3;
  o.rows = 2;
  o.delivery.no_attach = true;
  auto r = run_grid_split(o);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, "Saved 6 tiles to " + o.output_dir + "\n");
  const std::string text(reinterpret_cast<const char*>(testing::read_bytes(o.output_dir + "/manifest.json").data()),
                         testing::read_bytes(o.output_dir + "/manifest.json").size());
  EXPECT_NE(text.back(), '\n');
  auto m = nlohmann::json::parse(text);
  EXPECT_EQ(m["columns"], 3);
  EXPECT_EQ(m["rows"], 2);
  EXPECT_EQ(m["source"], o.file);
  ASSERT_EQ(m["tiles"].size(), 6u);
  EXPECT_EQ(m["tiles"][5], nlohmann::json::parse(
                               R"({"column":2,"file":"tile-002-003.png","height":5,"row":1,"width":34,"x":66,"y":5})"));
  auto tile = load_static_image(o.output_dir + "/tile-002-003.png").value();
  EXPECT_EQ(tile.pixels, copy_rect(src, 66, 5, 34, 5).pixels);
  // The directory must be new.
  EXPECT_EQ(run_grid_split(o).error().full(), "output directory already exists; choose a new directory");
}

TEST(GridSplit, LimitsAreCheckedBeforeTheDirectoryExists) {
  TempDir dir;
  testing::write_png(dir.file("s.png"), testing::solid_image(200, 200, 1, 2, 3, 255));
  GridSplitOptions o;
  o.file = dir.file("s.png");
  o.output_dir = dir.file("out");
  o.delivery.no_attach = true;
  for (uint32_t c = 1; c <= 101; ++c) o.x_cuts.push_back(c);  // 102 columns
  o.rows = 100;
  EXPECT_EQ(run_grid_split(o).error().full(), "grid exceeds 10000 tiles");
  o.x_cuts.clear();
  o.columns = 5;
  o.rows = 201;
  EXPECT_EQ(run_grid_split(o).error().full(), "grid cells exceed pixel dimensions");
  EXPECT_FALSE(std::filesystem::exists(o.output_dir));
  // 100 x 100 tiles are allowed offline.
  o.columns = 100;
  o.rows = 100;
  auto r = run_grid_split(o);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_TRUE(std::filesystem::exists(o.output_dir + "/tile-100-100.png"));
}

TEST(GridSplit, PathsThatAreNotUtf8AreRefusedBeforeAnyWork) {
  TempDir dir;
  GridSplitOptions o;
  o.file = dir.file("bad-\xff.png");
  o.output_dir = dir.file("out");
  o.delivery.no_attach = true;
  EXPECT_EQ(run_grid_split(o).error().full(), "--file path is not valid UTF-8");
  EXPECT_FALSE(std::filesystem::exists(o.output_dir));
  EXPECT_TRUE(require_utf8_path("caf\xc3\xa9/\xe2\x82\xac.png", "--file").ok());
  EXPECT_FALSE(require_utf8_path("\xc0\xaf", "--file").ok());      // overlong
  EXPECT_FALSE(require_utf8_path("\xed\xa0\x80", "--file").ok());  // surrogate
}

}  // namespace
}  // namespace tandrel::local
