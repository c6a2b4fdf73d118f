// The local image commands run by the packaged binary with --no-attach: their outputs checked by
// independent readers (pngcheck, webpinfo, gifsicle) where those are installed, their messages,
// and that a refused run leaves nothing behind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "local/gif_animation.hpp"
#include "local/image_codec.hpp"
#include "local/local_image.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using local::RgbaImage;

// Draws a small sprite sheet with known geometry, feeds it to the image subcommands in a sandbox
// directory, and compares exit codes, messages, manifests and files with values worked out from
// that geometry. The fixture writes the sheet before a test body starts, so arguments name it
// relative to the work directory while checks reach the same files through work(). Pixels outside
// the three squares stay as RgbaImage creates them, and the trim and JPEG cases rely on those
// being transparent. Moving or resizing a square changes the expected trim rectangle, region order
// and palette.
RgbaImage sheet(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  auto square = [&](uint32_t x0, uint32_t y0, uint32_t side, uint8_t r) {
    for (uint32_t y = y0; y < y0 + side; ++y)
      for (uint32_t x = x0; x < x0 + side; ++x) {
        uint8_t* p = img.at(x, y);
        p[0] = r;
        p[1] = 40;
        p[2] = 200;
        p[3] = 255;
      }
  };
  square(2, 2, 20, 250);
  square(40, 4, 16, 120);
  square(10, 40, 12, 30);
  return img;
}

void write_image(const fs::path& path, const RgbaImage& img) {
  auto png = local::encode_png(img).value();
  write_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// The shell returns a nonzero status when the program cannot be found, so a missing tool skips its
// block of checks instead of failing the test. Both output streams are discarded to keep the probe
// out of the test log.
bool tool_available(const std::string& probe) { return std::system((probe + " >/dev/null 2>&1").c_str()) == 0; }

// Runs an independent reader on a file; returns its exit status and output.
std::pair<int, std::string> inspect(const std::string& command, const fs::path& file) {
  // Stderr is folded into the captured text, so a failed expectation can print whatever the reader
  // complained about.
  const std::string cmd = command + " '" + file.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose yields a wait status, not an exit code, hence the unpacking below. A reader killed by a
  // signal gives -1, the same value as a pipe that could not be opened, and neither can pass for
  // the expected 0.
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class LocalImageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    write_image(work("sheet.png"), sheet(64, 64));
  }
  fs::path work(const std::string& name) const { return sandbox_.work_dir() / name; }
  ChildResult run(const std::vector<std::string>& args) const { return sandbox_.run(args); }

  CliSandbox sandbox_;
};

TEST_F(LocalImageCommands, ResizeWritesValidFilesInEveryOutputFormat) {
  // Nothing in the fixture creates the out directory, so this run also shows that the command
  // makes the parent of its output. The size goes from 64x64 to 32x20, so the aspect ratio is not
  // kept.
  ChildResult r = run({"image", "resize", "--file", "sheet.png", "--width", "32", "--height", "20", "--output",
                       "out/small.png", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved 32x20 image to out/small.png\n");
  EXPECT_EQ(r.err, "");
  if (tool_available("pngcheck -h")) {
    auto [code, text] = inspect("pngcheck", work("out/small.png"));
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("32x20, 32-bit RGB+alpha"), std::string::npos) << text;
  }

  r = run({"image", "resize", "--file", "sheet.png", "--width", "16", "--height", "16", "--filter", "nearest",
           "--output", "small.webp", "--no-attach", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Comparing parsed documents ignores key order and spacing but still fails on an extra or
  // missing key. A resize reports a null sourceRect, whereas the trim in the next test reports a
  // rectangle.
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::parse(R"({"height":16,"path":"small.webp","sourceRect":null,"width":16})"));
  if (tool_available("webpinfo -version")) {
    auto [code, text] = inspect("webpinfo", work("small.webp"));
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("Format: Lossless"), std::string::npos) << text;
  }
}

TEST_F(LocalImageCommands, RefusedRunsLeaveNothingBehind) {
  // A JPEG cut in the middle of its scan data: refused, not completed with invented pixels.
  std::vector<uint8_t> cut = local::encode_jpeg(sheet(64, 64)).value();
  // Half of the encoded bytes keeps the start of the file, so it is still recognised as a JPEG and
  // the failure comes from the decoder running out of data.
  cut.resize(cut.size() / 2);
  write_file(work("cut.jpg"), std::string_view(reinterpret_cast<const char*>(cut.data()), cut.size()));
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string output;
  };
  // The numbers sit just past a limit. A width of 32769 is one over the side limit, while 32769 x
  // 8 is far below 100 million pixels. The crop ends at 10 + 55 = 65 on a 64-pixel sheet. The
  // insets 32 + 32 use up all 64 columns and leave no center. Output names differ between cases,
  // so a file left by one cannot be mistaken for another's.
  const Case cases[] = {
      {{"image", "resize", "--file", "sheet.png", "--width", "8", "--height", "8", "--output", "a.jpg", "--no-attach"},
       "JPEG cannot preserve transparency; choose PNG or WebP",
       "a.jpg"},
      {{"image", "resize", "--file", "sheet.png", "--width", "32769", "--height", "8", "--output", "b.png",
        "--no-attach"},
       "dimensions must be positive, at most 32768 per side and 100 million pixels",
       "b.png"},
      {{"image", "resize", "--file", "sheet.png", "--width", "8", "--height", "8", "--output", "c.gif", "--no-attach"},
       "output must be PNG, WebP or JPEG",
       "c.gif"},
      {{"image", "crop", "--file", "sheet.png", "--x", "10", "--y", "0", "--width", "55", "--height", "8", "--output",
        "d.png", "--no-attach"},
       "crop rectangle exceeds source bounds",
       "d.png"},
      {{"image", "nine-slice", "--file", "sheet.png", "--width", "80", "--height", "80", "--left", "32", "--right",
        "32", "--top", "1", "--bottom", "1", "--output", "e.png", "--no-attach"},
       "nine-slice insets must leave at least one center pixel",
       "e.png"},
      // Streamed scanline by scanline, and decoded whole.
      {{"image", "resize", "--file", "cut.jpg", "--width", "8", "--height", "8", "--output", "g.png", "--no-attach"},
       "JPEG decoding failed: Premature end of JPEG file",
       "g.png"},
      {{"image", "trim-alpha", "--file", "cut.jpg", "--output", "h.png", "--no-attach"},
       "JPEG decoding failed: Premature end of JPEG file",
       "h.png"},
      // Canvas delivery is the default: without a session it fails before anything is written.
      {{"image", "trim-alpha", "--file", "sheet.png", "--output", "f.png"},
       "profile has no active account; run login with this --profile: No such file or directory (os error 2)",
       "f.png"},
      {{"image", "grid-split", "--file", "sheet.png", "--output-dir", "tiles"},
       "profile has no active account; run login with this --profile: No such file or directory (os error 2)",
       "tiles"},
  };
  // The checks are EXPECT, so one failing case does not hide the rest, and the trace names the
  // output of the case at fault. The whole of stderr is compared, which also rules out extra
  // warnings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ChildResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tandrel-cli: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(work(c.output)));
  }
  // An existing output is refused without --overwrite and replaced whole with it.
  write_file(work("taken.png"), "keep");
  ChildResult r = run({"image", "trim-alpha", "--file", "sheet.png", "--output", "taken.png", "--no-attach"});
  EXPECT_EQ(r.err, "tandrel-cli: output already exists; choose another path or explicitly use --overwrite\n");
  EXPECT_EQ(read_file(work("taken.png")), "keep");
  r = run(
      {"image", "trim-alpha", "--file", "sheet.png", "--output", "taken.png", "--no-attach", "--overwrite", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The rectangle is x, y, width, height around all three squares: they start at 2,2, reach x = 40
  // + 16 = 56 and y = 40 + 12 = 52, which gives 54 by 50.
  EXPECT_EQ(nlohmann::json::parse(r.out)["sourceRect"], nlohmann::json::parse("[2,2,54,50]"));
}

TEST_F(LocalImageCommands, StillCommandsRefuseGifAndGifResizeKeepsTheLoop) {
  local::GifEncoder enc(20, 20, local::GifRepeat::finite(3));
  for (int i = 0; i < 4; ++i) {
    RgbaImage f(20, 20);
    // The product wraps at 256, so frames differ from one another: byte 200 is 200 in the first
    // frame and 400 - 256 = 144 in the second.
    for (size_t k = 0; k < f.pixels.size(); ++k) f.pixels[k] = static_cast<uint8_t>(k * (i + 1));
    ASSERT_TRUE(enc.add_frame(f, 5).ok());
  }
  auto gif = enc.finish().value();
  write_file(work("anim.gif"), std::string_view(reinterpret_cast<const char*>(gif.data()), gif.size()));
  ChildResult r = run({"image", "resize", "--file", "anim.gif", "--width", "8", "--height", "8", "--output",
                       "still.png", "--no-attach"});
  EXPECT_EQ(r.err,
            "tandrel-cli: this static-image command does not accept GIF; animated resize requires preserving all "
            "frames\n");
  r = run({"image", "gif-resize", "--file", "anim.gif", "--width", "10", "--height", "6", "--output", "small.gif",
           "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved 4 GIF frames to small.gif\n");
  if (tool_available("gifsicle --version")) {
    auto [code, text] = inspect("gifsicle --info", work("small.gif"));
    EXPECT_EQ(code, 0) << text;
    // Frame count, screen size and loop count are read back separately, because a resize could get
    // the new size right and still drop frames or reset the loop of 3.
    EXPECT_NE(text.find("4 images"), std::string::npos) << text;
    EXPECT_NE(text.find("logical screen 10x6"), std::string::npos) << text;
    EXPECT_NE(text.find("loop count 3"), std::string::npos) << text;
  }
}

TEST_F(LocalImageCommands, SplitsAndPaletteEndToEnd) {
  ChildResult r = run({"image", "auto-split", "--file", "sheet.png", "--output-dir", "regions", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved 3 regions to regions\n");
  auto manifest = nlohmann::json::parse(read_file(work("regions/manifest.json")));
  ASSERT_EQ(manifest["regions"].size(), 3u);
  EXPECT_EQ(manifest["regions"][0]["file"], "region-001.png");
  EXPECT_EQ(manifest["regions"][2]["y"], 40);  // reading order: the lower square comes last
  // The same command again: the directory made by the first run is now enough to have it refused.
  r = run({"image", "auto-split", "--file", "sheet.png", "--output-dir", "regions", "--no-attach"});
  EXPECT_EQ(r.err, "tandrel-cli: output directory already exists; choose a new directory\n");

  // The repeated option adds cuts. Cuts at 10 and 40 on a 64-pixel width give columns of 10, 30
  // and 24, and with no horizontal cut there is one row, so tile-001-003 is 24x64.
  r = run({"image", "grid-split", "--file", "sheet.png", "--output-dir", "grid", "--x-cuts", "10", "--x-cuts", "40",
           "--no-attach", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto grid = nlohmann::json::parse(r.out);
  EXPECT_EQ(grid["columns"], 3);
  EXPECT_EQ(grid, nlohmann::json::parse(read_file(work("grid/manifest.json"))));
  if (tool_available("pngcheck -h")) {
    auto [code, text] = inspect("pngcheck", work("grid/tile-001-003.png"));
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("24x64"), std::string::npos) << text;
  }

  r = run({"image", "extract-palette", "--file", "sheet.png", "--max-colors", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The colors are the squares' RGB values in hex, 250, 120 and 30 being FA, 78 and 1E. The
  // expected order also runs from the largest square to the smallest: 400, 256 and 144 pixels.
  EXPECT_EQ(r.out, "#FA28C8,#7828C8,#1E28C8\n");
}

TEST_F(LocalImageCommands, ReadmeExampleSplitsTheSampleSheet) {
  // The path points into the source tree, not the sandbox, so changing that sample changes the
  // count expected here. Region files are numbered from 001, which makes region-008 the last of
  // eight.
  ChildResult r = run({"image", "auto-split", "--file", std::string(TANDREL_SOURCE_DIR) + "/samples/sprites.png",
                       "--output-dir", "sprites", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved 8 regions to sprites\n");
  EXPECT_TRUE(fs::exists(work("sprites/region-008.png")));
}

}  // namespace
}  // namespace tandrel::test
