// Sprite sheets and GIFs from frame plans: the cell and grid layout, frames copied into their
// cells unblended, the GIF loop setting, the plan and frame refusals, and that a refused run
// writes nothing and never replaces its own inputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/os_error.hpp"
#include "local/compose_sequence.hpp"
#include "local/gif_animation.hpp"
#include "local/image_fixtures.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

// Green and blue are the same in every frame, so the red value tells which frame a pixel came
// from.
RgbaImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t a = 255) {
  RgbaImage img(w, h);
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = 10;
    img.pixels[i + 2] = 20;
    img.pixels[i + 3] = a;
  }
  return img;
}

// Gives each test three small frames in a fresh directory; plans refer to them by bare file name.
class ComposeSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    // Together these fix the default cell at 20x10, the width of b.png and the height of a.png,
    // although no frame has that size.
    frame("a.png", solid(10, 10, 200));
    frame("b.png", solid(20, 5, 100));
    frame("c.png", solid(8, 8, 50, 128));
  }
  void frame(const std::string& name, const RgbaImage& img) {
    testing::write_bytes(dir_.file(name), encode_png(img).value());
  }
  void plan(const std::string& text, const std::string& name = "plan.json") {
    testing::write_bytes(dir_.file(name), std::vector<uint8_t>(text.begin(), text.end()));
  }
  // With json set, the returned text is the printed JSON, which can be compared with the sidecar.
  // A failed run returns its error before that text is touched.
  Result<std::string> run(const std::string& output, bool overwrite = false, const std::string& name = "plan.json") {
    args::image::ComposeArgs o;
    o.plan = dir_.file(name);
    o.output = dir_.file(output);
    o.overwrite = overwrite;
    o.json = true;
    TRY_ASSIGN(CommandOutput printed, run_compose_sequence(o, testing::kNoAttach));
    return printed.text;
  }
  // The sidecar lies beside the output under the same stem, so sheet0.png is described by
  // sheet0.json.
  nlohmann::json sidecar(const std::string& name) {
    auto bytes = testing::read_bytes(dir_.file(name));
    return nlohmann::json::parse(bytes);
  }

  TempDir dir_;
};

TEST_F(ComposeSequence, SheetLayoutsPlaceFramesInCellsTopLeft) {
  struct Case {
    std::string plan_tail;
    uint32_t width, height;
    std::vector<std::pair<uint32_t, uint32_t>> at;
  };
  // Padding lies only between cells: three columns with padding 2 give 3 * 20 + 2 * 2 = 64. Ten
  // columns for three frames shrink to three, so the width stays 60. The last case wraps: 2 * 21 +
  // 1 = 43 wide, 2 * 10 + 1 = 21 high, and the third frame starts at (0, 11).
  const std::vector<Case> cases = {
      {"", 60, 10, {{0, 0}, {20, 0}, {40, 0}}},
      {R"(, "padding": 2)", 64, 10, {{0, 0}, {22, 0}, {44, 0}}},
      {R"(, "columns": 10)", 60, 10, {{0, 0}, {20, 0}, {40, 0}}},
      {R"(, "columns": 2, "padding": 1, "cellWidth": 21)", 43, 21, {{0, 0}, {22, 0}, {0, 11}}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    plan(R"({"frames": [{"file": "a.png"}, {"file": "b.png", "durationMs": 95}, {"file": "c.png"}])" + c.plan_tail +
         "}");
    // A new name for each case, because a run without overwrite refuses an existing output.
    const std::string out = "sheet" + std::to_string(k) + ".png";
    auto printed = run(out);
    ASSERT_TRUE(printed) << printed.error().full();
    auto side = sidecar("sheet" + std::to_string(k) + ".json");
    EXPECT_EQ(nlohmann::json::parse(*printed), side);
    EXPECT_EQ(side["width"], c.width) << k;
    EXPECT_EQ(side["height"], c.height) << k;
    EXPECT_EQ(side["output"], dir_.file(out));
    EXPECT_TRUE(side["repeats"].is_null());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(side["frames"][i]["x"], c.at[i].first) << k << " frame " << i;
      EXPECT_EQ(side["frames"][i]["y"], c.at[i].second) << k << " frame " << i;
    }
    // The sidecar records the size of the frame, not of its cell, so b.png stays 20x5 in a cell 10
    // high.
    EXPECT_EQ(side["frames"][1]["width"], 20);
    EXPECT_EQ(side["frames"][1]["height"], 5);
    // A sheet accepts 95 ms, which a GIF would refuse for not being a multiple of 10. A frame
    // without a duration gets 100.
    EXPECT_EQ(side["frames"][1]["durationMs"], 95);
    EXPECT_EQ(side["frames"][0]["durationMs"], 100);

    // The callback is the size check made while decoding; here it accepts any size.
    RgbaImage sheet = decode_png_file(dir_.file(out), [](uint32_t, uint32_t) { return ok_status(); }).value();
    ASSERT_EQ(sheet.width, c.width);
    const auto [cx, cy] = c.at[2];
    // The half-transparent frame replaces the sheet's pixels; the rest of its cell stays empty.
    EXPECT_EQ(sheet.at(cx, cy)[0], 50);
    EXPECT_EQ(sheet.at(cx, cy)[3], 128);
    // c.png is 8 wide and a cell at least 20, so this pixel is just right of the frame but still
    // inside its cell.
    EXPECT_EQ(sheet.at(cx + 8, cy)[3], 0);
  }
}

TEST_F(ComposeSequence, FiveFramesInTwoColumnsMakeThreeRows) {
  // The sourceRect is x, y, width and height. It cuts 4x3 pixels from the 8x8 frame, and the other
  // frames keep the cells at 10x10.
  plan(R"({"frames": [{"file": "a.png"}, {"file": "a.png"}, {"file": "a.png"}, {"file": "a.png"},
            {"file": "c.png", "sourceRect": [2, 2, 4, 3]}], "columns": 2, "padding": 3})");
  ASSERT_TRUE(run("grid.webp"));
  auto side = sidecar("grid.json");
  EXPECT_EQ(side["frames"][4]["x"], 0);
  EXPECT_EQ(side["frames"][4]["y"], 2 * (10 + 3));
  EXPECT_EQ(side["frames"][4]["width"], 4);
  EXPECT_EQ(side["frames"][4]["height"], 3);
  // Two cells and one gap make 2 * 10 + 3 = 23. The fifth frame opens a third row, so the height
  // is 3 * 10 + 2 * 3 = 36.
  EXPECT_EQ(side["width"], 23);
  EXPECT_EQ(side["height"], 36);
}

TEST_F(ComposeSequence, GifLoopSettingFollowsRepeats) {
  struct Case {
    std::string repeats;
    GifRepeat expected;
    nlohmann::json recorded;
  };
  // Leaving repeats out and writing null both mean an endless loop and are recorded as null. A 0
  // means no repetition and must not be confused with either.
  const std::vector<Case> cases = {
      {"", GifRepeat::infinite(), nullptr},
      {R"(, "repeats": null)", GifRepeat::infinite(), nullptr},
      {R"(, "repeats": 0)", GifRepeat::none(), 0},
      {R"(, "repeats": 3)", GifRepeat::finite(3), 3},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    // An explicit padding of 0 is accepted for a GIF; the refusals below show that 1 is not.
    plan(R"({"frames": [{"file": "a.png", "durationMs": 120}, {"file": "b.png"}], "padding": 0)" + cases[k].repeats +
         "}");
    const std::string out = "anim" + std::to_string(k) + ".gif";
    auto printed = run(out);
    ASSERT_TRUE(printed) << printed.error().full();
    auto screen = read_gif_screen(testing::read_bytes(dir_.file(out))).value();
    // The screen takes the largest width and the largest height over all frames, which come from
    // different files.
    EXPECT_EQ(screen.width, 20u);
    EXPECT_EQ(screen.height, 10u);
    EXPECT_EQ(screen.repeat, cases[k].expected) << k;
    auto side = sidecar("anim" + std::to_string(k) + ".json");
    EXPECT_EQ(side["repeats"], cases[k].recorded);
    // GIF frames have no place on a sheet, so no position is recorded.
    EXPECT_FALSE(side["frames"][0].contains("x"));
    EXPECT_EQ(side["width"], 20);

    std::vector<uint32_t> delays;
    // The checks let everything through, and the frame callback keeps only the delays.
    GifFrameSink sink;
    sink.check_screen = [](uint32_t, uint32_t) { return ok_status(); };
    sink.before_frame = [](size_t) { return ok_status(); };
    sink.on_frame = [&](const RgbaImage&, uint32_t delay) {
      delays.push_back(delay);
      return ok_status();
    };
    ASSERT_TRUE(decode_gif_frames(testing::read_bytes(dir_.file(out)), sink));
    // GIF delays count hundredths of a second: 120 ms becomes 12, and the default 100 ms becomes
    // 10.
    EXPECT_EQ(delays, (std::vector<uint32_t>{12, 10}));
  }
}

TEST_F(ComposeSequence, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string plan, output, message;
  };
  std::string many = R"({"frames": [)";
  for (int i = 0; i < 2001; ++i) many += std::string(i ? "," : "") + R"({"file": "a.png"})";
  many += "]}";
  // Without columns all frames stand in one row: 1639 * 20 = 32780 exceeds 32768, while 1638
  // frames would make 32760 and fit. The frame count itself stays under its limit.
  std::string wide = R"({"frames": [)";
  for (int i = 0; i < 1639; ++i) wide += std::string(i ? "," : "") + R"({"file": "a.png"})";
  wide += R"(], "cellWidth": 20})";
  // The limits are tried just outside: padding 32769, duration 60001, and a sourceRect from x 5
  // with width 6 that ends at 11 in a frame 10 wide. A byte order mark is refused here, although a
  // batch plan may start with one.
  const std::vector<Case> cases = {
      {R"({"frames": []})", "x.png", "plan must contain 1..2000 frames"},
      {many, "x.png", "plan must contain 1..2000 frames"},
      {R"({"frames": [{"file": "a.png"}]})", "x.jpg", "sequence output must be PNG, WebP or GIF"},
      {R"({"frames": [{"file": "a.png"}], "columns": 0})", "x.png", "columns and cell dimensions must be positive"},
      {R"({"frames": [{"file": "a.png"}], "padding": 32769})", "x.png", "padding exceeds 32768"},
      {R"({"frames": [{"file": "a.png"}], "columns": 1})", "x.gif", "GIF does not accept sheet columns or padding"},
      {R"({"frames": [{"file": "a.png"}], "padding": 1})", "x.gif", "GIF does not accept sheet columns or padding"},
      {R"({"frames": [{"file": "a.png", "durationMs": 95}]})", "x.gif",
       "durationMs must be 1..60000; GIF durations must be multiples of 10ms"},
      {R"({"frames": [{"file": "a.png", "durationMs": 60001}]})", "x.png",
       "durationMs must be 1..60000; GIF durations must be multiples of 10ms"},
      {R"({"frames": [{"file": "a.png", "durationMs": 0}]})", "x.png",
       "durationMs must be 1..60000; GIF durations must be multiples of 10ms"},
      {R"({"frames": [{"file": "b.png"}], "cellWidth": 15})", "x.png",
       "cell dimensions must contain every frame; frames are never silently resized"},
      {R"({"frames": [{"file": "a.png", "sourceRect": [5, 0, 6, 10]}]})", "x.png", "sourceRect exceeds frame bounds"},
      {R"({"frames": [{"file": "a.png", "sourceRect": [0, 0, 0, 10]}]})", "x.png",
       "dimensions must be positive, at most 32768 per side and 100 million pixels"},
      {wide, "x.png", "sheet dimensions exceed 32768"},
      {R"({"frames": [{"file": "a.png"}], "extra": 1})", "x.png", "unknown field `extra`"},
      {R"({"frames": [{"file": "a.png", "file": "b.png"}]})", "x.png", "duplicate field `file`"},
      {R"({"frames": [{"file": "a.png", "sourceRect": [1, 2, 3]}]})", "x.png", "invalid length 3"},
      {"\xEF\xBB\xBF"
       R"({"frames": [{"file": "a.png"}]})",
       "x.png", "expected value"},
      {R"({"frames": [{"file": "anim.gif"}]})", "x.png", "does not accept GIF"},
  };
  // A well-formed GIF, so the refusal is about the format and not about a damaged file.
  GifEncoder gif(4, 4, GifRepeat::infinite());
  ASSERT_TRUE(gif.add_frame(solid(4, 4, 9), 10));
  testing::write_bytes(dir_.file("anim.gif"), gif.finish().value());
  for (const Case& c : cases) {
    plan(c.plan);
    auto r = run(c.output);
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
    EXPECT_FALSE(std::filesystem::exists(dir_.file(c.output)));
    // Every output in the table has the stem x, so this one name covers the sidecar of all cases.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("x.json")));
  }
  auto missing = run("x.png", false, "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "read " + dir_.file("none.json") + ": " + os_error_text(ENOENT));
}

TEST_F(ComposeSequence, NeverReplacesItsPlanOrFramesOrExistingOutputs) {
  // The image would not touch the plan, but its sidecar would be anim.json, which is the plan
  // itself. Overwrite does not lift this refusal.
  plan(R"({"frames": [{"file": "a.png"}]})", "anim.json");
  auto r = run("anim.gif", true, "anim.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "output cannot replace the input plan");

  plan(R"({"frames": [{"file": "a.png"}]})");
  r = run("a.png", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "output cannot replace a frame input");

  // Only the sidecar exists, and that alone stops the run before the image is written.
  testing::write_bytes(dir_.file("sheet.json"), {'{', '}'});
  r = run("sheet.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "output or sidecar already exists; choose a new output or explicitly use --overwrite");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("sheet.png")));
  ASSERT_TRUE(run("sheet.png", true));
  // The old sidecar was an empty object, so a width shows that overwrite replaced it.
  EXPECT_EQ(sidecar("sheet.json")["width"], 10);
}

}  // namespace
}  // namespace tandrel::local
