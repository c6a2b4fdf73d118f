// Portrait alignment: measuring the visible figure, scaling and placing the generated image, the
// clipping rule, the report forms, and that the original is either replaced whole (keeping its
// permission bits) or left byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "local/image_codec.hpp"
#include "local/image_fixtures.hpp"
#include "local/portrait_alignment.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

// A transparent image with one opaque rectangle [x0, x1) x [y0, y1).
RgbaImage figure(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t alpha = 255) {
  // x1 and y1 are exclusive, matching the boxes the measurements report, and must not exceed the
  // image size. Pixels outside the rectangle keep the transparent value the constructor gives
  // them.
  RgbaImage img(w, h);
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = 200;
      p[1] = 30;
      p[2] = 90;
      p[3] = alpha;
    }
  return img;
}

void save_png(const std::string& path, const RgbaImage& img) { testing::write_bytes(path, encode_png(img).value()); }

// Runs the command offline and keeps what it prints, also before a failure.
struct Printed {
  // Text is appended and not cleared, so use a fresh object for each run whose output is parsed as
  // one JSON document.
  std::string text;
  Status run(const args::image::AlignPortraitArgs& o) {
    Result<CommandOutput> r = run_align_portrait(o, testing::kNoAttach);
    // A rejected alignment carries its report inside the error; taking it from there lets tests
    // read the report as well as the failure.
    if (!r) {
      text += r.error().output();
      return r.error();
    }
    text += r->text;
    return ok_status();
  }
};

args::image::AlignPortraitArgs options_for(const TempDir& dir) {
  // Only the two paths are set; the report path and the tolerances keep their defaults unless a
  // test changes them.
  args::image::AlignPortraitArgs o;
  o.original = dir.file("portrait.png");
  o.generated = dir.file("generated.png");
  return o;
}

TEST(PortraitGeometry, VisibleMeansAlphaAtLeastTheThreshold) {
  // The rectangle has alpha 8, exactly the threshold used first, and the lone pixel at (15, 15)
  // has 7, just below it.
  RgbaImage img = figure(20, 20, 2, 3, 10, 12, 8);
  uint8_t* faint = img.at(15, 15);
  faint[3] = 7;
  auto g = measure_portrait_geometry(img, 8).value();
  EXPECT_EQ(g.bbox, (std::array<uint32_t, 4>{2, 3, 10, 12}));
  EXPECT_EQ(g.width, 8u);
  EXPECT_EQ(g.height, 9u);
  // The centre is the middle of the exclusive bounds, (2 + 10) / 2 = 6, and the bottom is likewise
  // the row after the last visible one.
  EXPECT_DOUBLE_EQ(g.center, 6.0);
  EXPECT_EQ(g.bottom, 12u);
  EXPECT_EQ(measure_portrait_geometry(img, 9).error().full(), "image has no visible alpha content");
  // Lowering the threshold to 7 takes in the lone pixel, so the box grows to 16, one past column
  // and row 15.
  EXPECT_EQ(measure_portrait_geometry(img, 7).value().bbox, (std::array<uint32_t, 4>{2, 3, 16, 16}));
}

TEST(PortraitAlignment, ScalesToTheOriginalFigureAndReplacesThePngKeepingItsMode) {
  TempDir dir;
  // Same figure height (scale 1, an exact copy), placed higher and further left in its own
  // frame: the figure moves to the original's axis and baseline.
  save_png(dir.file("portrait.png"), figure(40, 60, 10, 10, 30, 50));
  // Both figures are 40 high. The centre has to move from 12 to 20 and the baseline from 42 to 50,
  // so the 30x45 image lands at (8, 8) and ends at (38, 53), inside the 40x60 frame, and nothing
  // is clipped.
  save_png(dir.file("generated.png"), figure(30, 45, 2, 2, 22, 42));
  ::chmod(dir.file("portrait.png").c_str(), 0640);
  args::image::AlignPortraitArgs o = options_for(dir);
  // The reports directory does not exist yet, so the command has to create it.
  o.report = dir.file("reports/report.json");
  Printed out;
  Status s = out.run(o);
  ASSERT_TRUE(s) << s.error().full() << out.text;

  auto result = nlohmann::json::parse(out.text);
  EXPECT_EQ(result["accepted"], true);
  EXPECT_EQ(result["scale"], 1.0);
  EXPECT_EQ(result["aligned"]["bbox"], nlohmann::json::parse("[10,10,30,50]"));
  // The output is the original's own path, because the result replaces that file.
  EXPECT_EQ(result["output"], o.original.string());
  EXPECT_FALSE(result.contains("canvas"));
  EXPECT_EQ(out.text.back(), '\n');

  struct stat st {};
  ASSERT_EQ(::stat(o.original.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, set to 0640 above; a replacement
  // file left with different permissions would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  RgbaImage replaced = decode_rgba_image(o.original).value();
  EXPECT_EQ(replaced.width, 40u);
  EXPECT_EQ(replaced.height, 60u);
  EXPECT_EQ(measure_portrait_geometry(replaced, 8).value().bbox, (std::array<uint32_t, 4>{10, 10, 30, 50}));
  // Nothing but the files the test made remains: no temporary file beside the original.
  size_t entries = 0;
  // The listing is not recursive, so the three entries are the two images and the reports
  // directory.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);

  // The report file holds the report text: declared order, no final line end.
  const auto report = testing::read_bytes(*o.report);
  const std::string text(report.begin(), report.end());
  // rfind with start position 0 can only match at the beginning, so this is a prefix test. It
  // compares raw text because parsing would hide the key order and the spacing.
  EXPECT_EQ(text.rfind("{\n  \"accepted\": true,\n  \"scale\": 1.0,\n  \"original\": {\n    \"bbox\": [", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"height_ratio\": 0.0,\n    \"baseline_px\": 0,\n    \"top_px\": 0,\n    \"axis_px\": 0.0,\n"
                      "    \"clipped\": false"),
            std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(PortraitAlignment, FigureHeightsDecideTheScale) {
  TempDir dir;
  // A figure twice as tall is halved, one half as tall doubled; the filter's soft edge may widen
  // the box by a pixel, so the tolerances allow that.
  struct Case {
    RgbaImage original, generated;
    double scale;
  };
  // The scale is original height over generated height: 20 / 40 = 0.5 and 80 / 40 = 2. The scaled
  // figure centres are 10 and 40, against 20 and 40 in the originals, so the first case also has
  // to be shifted.
  const std::vector<Case> cases = {
      {figure(40, 40, 15, 10, 25, 30), figure(40, 80, 10, 0, 30, 40), 0.5},
      {figure(80, 100, 20, 10, 60, 90), figure(40, 50, 10, 2, 30, 42), 2.0},
  };
  for (const Case& c : cases) {
    save_png(dir.file("portrait.png"), c.original);
    save_png(dir.file("generated.png"), c.generated);
    args::image::AlignPortraitArgs o = options_for(dir);
    // One extra pixel on the 20 pixel figure is already 5 percent, hence a tolerance of 10
    // percent.
    o.height_tolerance = 0.1;
    auto a = align_portrait(o).value();
    EXPECT_DOUBLE_EQ(a.report.scale, c.scale);
    EXPECT_TRUE(a.report.accepted) << portrait_report_text(a.report).value();
    EXPECT_LE(a.report.errors.axis_px, 1.0);
  }
}

TEST(PortraitAlignment, RejectionPrintsTheReportWritesItAndLeavesTheOriginal) {
  TempDir dir;
  // The generated image is wider than the original: centring the figure needs dx < 0, which
  // counts as clipped even though the figure itself fits.
  save_png(dir.file("portrait.png"), figure(20, 40, 5, 10, 15, 40));
  // Both figures are 30 high, so the scale is 1. Moving the centre from 30 to 10 gives dx = -20,
  // although the figure itself would land on columns 5 to 15.
  save_png(dir.file("generated.png"), figure(60, 30, 25, 0, 35, 30));
  const auto before = testing::read_bytes(dir.file("portrait.png"));
  args::image::AlignPortraitArgs o = options_for(dir);
  o.report = dir.file("report.json");
  Printed out;
  Status s = out.run(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), kPortraitRejected);
  EXPECT_EQ(s.error().kind(), ErrorKind::portrait_geometry);
  // Comparing file bytes rather than pixels also catches a rewrite that encodes the same picture
  // again.
  EXPECT_EQ(testing::read_bytes(dir.file("portrait.png")), before);
  auto printed = nlohmann::json::parse(out.text);
  EXPECT_EQ(printed["accepted"], false);
  EXPECT_EQ(printed["errors"]["clipped"], true);
  EXPECT_EQ(printed["errors"]["height_ratio"], 0.0);
  const auto report = testing::read_bytes(*o.report);
  // The report is written on rejection too, and the printed form differs from it only by the final
  // newline.
  EXPECT_EQ(std::string(report.begin(), report.end()) + "\n", out.text);
}

TEST(PortraitAlignment, ChecksRunBeforeAnyImageIsRead) {
  TempDir dir;
  save_png(dir.file("portrait.png"), figure(20, 20, 2, 2, 10, 10));
  save_png(dir.file("generated.png"), figure(20, 20, 2, 2, 10, 10));
  // A copy with an upper-case extension, used by the last case to show that .PNG is accepted.
  testing::write_bytes(dir.file("portrait.PNG"), testing::read_bytes(dir.file("portrait.png")));
  // The directory must exist for paths through sub/.. to resolve to the same files; those cases
  // test that files are compared by identity and not by spelling.
  std::filesystem::create_directory(dir.path() / "sub");

  // An empty message marks a case that must succeed.
  struct Case {
    std::string original, generated;
    std::optional<std::string> report;
    double height_tolerance;
    std::string message;
  };
  // portrait.webp is never created, so getting the extension message shows that the extension is
  // checked before the file is looked up. The one case that succeeds comes last, after all those
  // that must fail.
  const std::vector<Case> cases = {
      {dir.file("portrait.webp"),
       dir.file("generated.png"),
       {},
       0.02,
       "--original must be a .png file because align-portrait writes an RGBA PNG in place"},
      {dir.file("missing.png"), dir.file("generated.png"), {}, 0.02, "stat --original: " + dir.file("missing.png")},
      {dir.file("portrait.png"), dir.file("missing.png"), {}, 0.02, "stat --generated: " + dir.file("missing.png")},
      {dir.file("portrait.png"),
       dir.file("sub/../portrait.png"),
       {},
       0.02,
       "--original and --generated must be different files"},
      {dir.file("portrait.png"),
       dir.file("generated.png"),
       {},
       -0.01,
       "portrait geometry tolerances must not be negative"},
      {dir.file("portrait.png"), dir.file("generated.png"), dir.file("sub/../generated.png"), 0.02,
       "--report must not name an input image"},
      {dir.file("portrait.PNG"), dir.file("generated.png"), {}, 0.02, ""},
  };
  for (const Case& c : cases) {
    args::image::AlignPortraitArgs o = options_for(dir);
    o.original = c.original;
    o.generated = c.generated;
    o.report = c.report;
    o.height_tolerance = c.height_tolerance;
    auto r = align_portrait(o);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.original << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.original;
      // Only the outermost message is compared, since a failed stat may carry the system's own
      // error text beneath it.
      EXPECT_EQ(r.error().chain().front(), c.message);
    }
  }
}

TEST(PortraitAlignment, ImagesWithoutFigureOrOverTheScaledLimitFail) {
  TempDir dir;
  // A figure 20000 high against one 1 high gives a scale of 20000, so 8000x10 would grow to
  // 160000000x200000. Both inputs are within the limits themselves; only the scaled size is
  // refused.
  save_png(dir.file("portrait.png"), figure(100, 20000, 0, 0, 10, 20000));
  save_png(dir.file("generated.png"), figure(8000, 10, 0, 9, 8000, 10));
  args::image::AlignPortraitArgs o = options_for(dir);
  auto r = align_portrait(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "scaled generated portrait would be 160000000x200000 pixels: dimensions must be positive, at most "
            "32768 per side and 100 million pixels");

  // The original from above stays in place, so this failure comes from the generated image, which
  // is fully transparent.
  save_png(dir.file("generated.png"), RgbaImage(10, 10));
  r = align_portrait(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "image has no visible alpha content");

  // Three bytes that form no image: the outer message must name the file that failed to decode.
  testing::write_bytes(dir.file("generated.png"), {'n', 'o', 't'});
  r = align_portrait(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().front(), "decode image: " + dir.file("generated.png"));
}

TEST(PortraitAlignment, ZeroHeightToleranceNeedsExactHeights) {
  TempDir dir;
  save_png(dir.file("portrait.png"), figure(40, 40, 10, 5, 30, 35));
  save_png(dir.file("generated.png"), figure(40, 40, 10, 5, 30, 35));
  args::image::AlignPortraitArgs o = options_for(dir);
  // With a tolerance of 0, an error of exactly 0.0 must still pass, so the limit itself counts as
  // within tolerance. Equal figures give scale 1, which leaves no soft edge to change the height.
  o.height_tolerance = 0;
  auto a = align_portrait(o).value();
  EXPECT_EQ(a.report.errors.height_ratio, 0.0);
  EXPECT_TRUE(a.report.accepted);
}

}  // namespace
}  // namespace tandrel::local
