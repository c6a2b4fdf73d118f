#include "local/grid_split.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.hpp"
#include "local/auto_split.hpp"
#include "local/image_edits.hpp"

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
  args::image::GridArgs o;
  o.file = dir.file("sheet.png");
  o.output_dir = dir.file("nested/tiles");
  o.columns = 3;
  o.rows = 2;
  auto r = run_grid_split(o, testing::kNoAttach);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->text, "Saved 6 tiles to " + o.output_dir.string() + "\n");
  const std::string text(
      reinterpret_cast<const char*>(testing::read_bytes(o.output_dir.string() + "/manifest.json").data()),
      testing::read_bytes(o.output_dir.string() + "/manifest.json").size());
  EXPECT_NE(text.back(), '\n');
  auto m = nlohmann::json::parse(text);
  EXPECT_EQ(m["columns"], 3);
  EXPECT_EQ(m["rows"], 2);
  EXPECT_EQ(m["source"], o.file.string());
  ASSERT_EQ(m["tiles"].size(), 6u);
  EXPECT_EQ(m["tiles"][5], nlohmann::json::parse(
                               R"({"column":2,"file":"tile-002-003.png","height":5,"row":1,"width":34,"x":66,"y":5})"));
  auto tile = load_static_image(o.output_dir.string() + "/tile-002-003.png").value();
  EXPECT_EQ(tile.pixels, copy_rect(src, 66, 5, 34, 5).pixels);
  // The directory must be new.
  EXPECT_EQ(run_grid_split(o, testing::kNoAttach).error().full(),
            "output directory already exists; choose a new directory");
}

// Tiles are encoded while their band is still being read, a strip of rows at a time: whatever the
// grid (one tile, more columns than cores, bands of several strips, uneven cuts), each tile holds
// its rectangle of the source.
TEST(GridSplit, EveryTileHoldsItsRectangleWhileBandsArriveInStrips) {
  TempDir dir;
  const RgbaImage src = testing::pattern_image(2048, 600, 250);  // strips of 128 rows
  testing::write_png(dir.file("big.png"), src);
  struct Case {
    uint32_t columns, rows;
    std::vector<uint32_t> x_cuts, y_cuts;
  };
  const Case cases[] = {
      {1, 1, {}, {}},
      {40, 2, {}, {}},
      {1, 1, {5, 700, 2047}, {1, 129, 300}},
  };
  int n = 0;
  for (const Case& c : cases) {
    args::image::GridArgs o;
    o.file = dir.file("big.png");
    o.output_dir = dir.file("tiles-" + std::to_string(n++));
    o.columns = c.columns;
    o.rows = c.rows;
    o.x_cuts = c.x_cuts;
    o.y_cuts = c.y_cuts;
    auto r = run_grid_split(o, testing::kNoAttach);
    ASSERT_TRUE(r.ok()) << r.error().full();
    const auto m = nlohmann::json::parse(testing::read_bytes(o.output_dir.string() + "/manifest.json"));
    for (const auto& t : m["tiles"]) {
      auto tile = load_static_image(o.output_dir.string() + "/" + t["file"].get<std::string>()).value();
      ASSERT_EQ(tile.pixels, copy_rect(src, t["x"], t["y"], t["width"], t["height"]).pixels) << t.dump();
    }
  }
}

// A source damaged past its first bands fails the run after tiles were already encoded (and
// written aside): no output directory, nothing left beside it.
TEST(GridSplit, ADamagedSourceLeavesNothingBehind) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("in"));
  testing::write_png(dir.file("in/big.png"), testing::pattern_image(2048, 600, 250));
  auto png = testing::read_bytes(dir.file("in/big.png"));
  png.resize(png.size() * 3 / 4);
  testing::write_bytes(dir.file("in/cut.png"), png);
  args::image::GridArgs o;
  o.file = dir.file("in/cut.png");
  o.output_dir = dir.file("in/tiles");
  o.columns = 2;
  o.rows = 6;
  auto r = run_grid_split(o, testing::kNoAttach);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("PNG decoding failed"), std::string::npos) << r.error().full();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("in"))) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big.png", "cut.png"}));
}

// An output directory given with a trailing slash is that directory, whether its parent is there
// already or is made.
TEST(GridSplit, ATrailingSlashNamesTheOutputDirectory) {
  TempDir dir;
  testing::write_png(dir.file("s.png"), testing::pattern_image(20, 10, 255));
  for (const std::string out : {"tiles/", "nested/deeper/tiles//"}) {
    args::image::GridArgs o;
    o.file = dir.file("s.png");
    o.output_dir = dir.file(out);
    o.rows = 2;
    auto r = run_grid_split(o, testing::kNoAttach);
    ASSERT_TRUE(r.ok()) << out << ": " << r.error().full();
    EXPECT_TRUE(std::filesystem::exists(o.output_dir / "tile-002-001.png")) << out;
  }
}

TEST(GridSplit, LimitsAreCheckedBeforeTheDirectoryExists) {
  TempDir dir;
  testing::write_png(dir.file("s.png"), testing::solid_image(200, 200, 1, 2, 3, 255));
  args::image::GridArgs o;
  o.file = dir.file("s.png");
  o.output_dir = dir.file("out");
  for (uint32_t c = 1; c <= 101; ++c) o.x_cuts.push_back(c);  // 102 columns
  o.rows = 100;
  EXPECT_EQ(run_grid_split(o, testing::kNoAttach).error().full(), "grid exceeds 10000 tiles");
  o.x_cuts.clear();
  o.columns = 5;
  o.rows = 201;
  EXPECT_EQ(run_grid_split(o, testing::kNoAttach).error().full(), "grid cells exceed pixel dimensions");
  EXPECT_FALSE(std::filesystem::exists(o.output_dir));
  // 100 x 100 tiles are allowed offline.
  o.columns = 100;
  o.rows = 100;
  auto r = run_grid_split(o, testing::kNoAttach);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_TRUE(std::filesystem::exists(o.output_dir.string() + "/tile-100-100.png"));
}

TEST(GridSplit, PathsThatAreNotUtf8AreRefusedBeforeAnyWork) {
  TempDir dir;
  args::image::GridArgs o;
  o.file = dir.file("bad-\xff.png");
  o.output_dir = dir.file("out");
  EXPECT_EQ(run_grid_split(o, testing::kNoAttach).error().full(), "--file path is not valid UTF-8");
  EXPECT_FALSE(std::filesystem::exists(o.output_dir));
  EXPECT_TRUE(require_utf8_path("caf\xc3\xa9/\xe2\x82\xac.png", "--file").ok());
  EXPECT_FALSE(require_utf8_path("\xc0\xaf", "--file").ok());      // overlong
  EXPECT_FALSE(require_utf8_path("\xed\xa0\x80", "--file").ok());  // surrogate
}

// A sheet of three 64 x 64 squares: flat, noise (a PNG of ~16 KiB), flat. Under a 4 KiB file
// size limit the second tile or region cannot be written: the run dies there (SIGXFSZ) or, with
// the signal ignored, fails there.
RgbaImage flat_noise_flat() {
  RgbaImage img = testing::solid_image(3 * 80, 64, 0, 0, 0, 0);
  testing::fill_rect(img, 0, 0, 64, 64);
  testing::fill_rect(img, 160, 0, 64, 64);
  std::mt19937 rng(1);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 80; x < 144; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(rng());
      p[1] = static_cast<uint8_t>(rng());
      p[2] = static_cast<uint8_t>(rng());
      p[3] = 255;
    }
  return img;
}

// Runs `command` in a child process under a 4 KiB file size limit; returns its wait status.
int run_with_small_file_limit(const std::function<bool()>& command, bool die_on_limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, die_on_limit ? SIG_DFL : SIG_IGN);
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    const struct rlimit limit { 4096, 4096 };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(command() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A run that dies or fails while writing tiles or regions leaves no output directory (a new run
// is not refused), and what it left beside the output is private to the user.
TEST(SplitOutputs, AnInterruptedRunLeavesNoPartialDirectory) {
  TempDir dir;
  testing::write_png(dir.file("sheet.png"), flat_noise_flat());
  args::image::GridArgs grid;
  grid.file = dir.file("sheet.png");
  grid.output_dir = dir.file("tiles");
  grid.columns = 3;
  args::image::AutoSplitArgs regions;
  regions.file = dir.file("sheet.png");
  regions.output_dir = dir.file("nested/regions");
  struct Case {
    std::string output_dir;
    std::function<Result<CommandOutput>()> run;
    std::string written;  // a file the complete directory holds
  };
  const Case cases[] = {
      {grid.output_dir, [&] { return run_grid_split(grid, testing::kNoAttach); }, "tile-001-003.png"},
      {regions.output_dir, [&] { return run_auto_split(regions, testing::kNoAttach); }, "region-003.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output_dir);
    const int killed = run_with_small_file_limit([&] { return c.run().ok(); }, true);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGXFSZ) << killed;
    EXPECT_FALSE(std::filesystem::exists(c.output_dir));
    const std::filesystem::path parent = std::filesystem::path(c.output_dir).parent_path();
    int staging_dirs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(parent)) {
      if (!entry.is_directory() || entry.path().filename().string()[0] != '.') continue;
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << entry.path();  // the dead run's staging directory
      std::filesystem::remove_all(entry.path());
      ++staging_dirs;
    }
    EXPECT_EQ(staging_dirs, 1);

    const int failed = run_with_small_file_limit([&] { return c.run().ok(); }, false);
    ASSERT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) == 3) << failed;
    EXPECT_FALSE(std::filesystem::exists(c.output_dir));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(parent), std::filesystem::directory_iterator()),
              c.output_dir == grid.output_dir ? 1 : 0);  // only sheet.png beside the tiles

    auto complete = c.run();
    ASSERT_TRUE(complete.ok()) << complete.error().full();
    EXPECT_TRUE(std::filesystem::exists(c.output_dir + "/" + c.written));
    EXPECT_TRUE(std::filesystem::exists(c.output_dir + "/manifest.json"));
    struct stat st {};
    ASSERT_EQ(::stat(c.output_dir.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);  // as a plain mkdir gives
  }
}

}  // namespace
}  // namespace tandrel::local

namespace tandrel::local {
namespace {

// crop and grid-split read the source row by row and stop taking rows early, yet a file damaged
// after the rows they use still fails them, before any geometry error and without output.
TEST(StreamedSources, DamageAfterTheRowsUsedIsStillReported) {
  testing::TempDir dir;
  std::vector<uint8_t> png = encode_png(testing::pattern_image(300, 200), PngSpeed::Fast).value();
  png.resize(png.size() * 3 / 4);
  testing::write_bytes(dir.file("cut.png"), png);
  const std::string cut_message = "PNG decoding failed: unexpected end of PNG data";

  struct Crop {
    uint32_t x, y, w, h;
  };
  for (const Crop c : {Crop{0, 0, 10, 10}, Crop{290, 0, 20, 5}}) {  // inside; outside the source
    args::image::CropArgs o;
    o.output = testing::output_args(dir.file("cut.png"), dir.file("crop.png"), false, false);
    o.x = c.x;
    o.y = c.y;
    o.width = c.w;
    o.height = c.h;
    auto r = run_image_crop(o, testing::kNoAttach);
    ASSERT_FALSE(r.ok()) << c.x;
    EXPECT_EQ(r.error().full(), cut_message) << c.x;
    EXPECT_FALSE(std::filesystem::exists(dir.file("crop.png")));
  }
  for (uint32_t columns : {2u, 301u}) {  // a grid that fits; one with more cells than pixels
    args::image::GridArgs o;
    o.file = dir.file("cut.png");
    o.output_dir = dir.file("tiles");
    o.rows = 2;
    o.columns = columns;
    auto r = run_grid_split(o, testing::kNoAttach);
    ASSERT_FALSE(r.ok()) << columns;
    EXPECT_EQ(r.error().full(), cut_message) << columns;
    EXPECT_FALSE(std::filesystem::exists(dir.file("tiles")));
  }
}

}  // namespace
}  // namespace tandrel::local
