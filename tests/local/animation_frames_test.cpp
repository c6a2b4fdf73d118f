// Animation frames from a video: the stage crop on clips made with ffmpeg's lavfi sources (matte
// borders of #FF00FF around test patterns) and extracted by the frame extraction itself, the fit
// into the target canvas, the staged frame directory, and the installation of a finished one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "local/animation_frames.hpp"
#include "local/image_fixtures.hpp"
#include "local/video_frames.hpp"

namespace tandrel::local {
namespace {

namespace fs = std::filesystem;

class AnimationFrames : public ::testing::Test {
 protected:
  // Extracts a lavfi clip (built by `filter` over a 64x48 magenta matte and a 32x24 test pattern)
  // into a raw frame directory as the animation pipeline does.
  RawFrames raw_frames(const std::string& name, const std::string& filter) {
    const std::string clip = dir_.file(name + ".mov");
    const std::string make =
        "ffmpeg -loglevel error -f lavfi -i color=c=0xFF00FF:s=64x48:d=0.5:r=8 -f lavfi -i "
        "testsrc=s=32x24:d=0.5:r=8 -filter_complex \"" +
        filter + "\" -c:v png -pix_fmt rgba '" + clip + "'";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    args::video::VideoExtractFramesArgs o;
    o.input = clip;
    o.output = dir_.file(name);
    o.fps = 4;
    o.format = "png";
    auto extracted = extract_video_frames(o, testing::kNoAttach);
    EXPECT_TRUE(extracted.ok()) << extracted.error().full();
    auto frames = list_raw_frames(dir_.file(name));
    EXPECT_TRUE(frames.ok()) << frames.error().full();
    return frames.ok() ? *frames : RawFrames{};
  }
  void SetUp() override {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  }
  testing::TempDir dir_;
};

TEST_F(AnimationFrames, StageCropOnLavfiClips) {
  const RawFrames framed = raw_frames("framed", "[0][1]overlay=16:12:shortest=1");
  ASSERT_EQ(framed.paths.size(), 2u);
  EXPECT_EQ(framed.width, 64u);
  const RawFrames moving =
      raw_frames("moving", "[1]crop=20:24[p];[0][p]overlay=x='if(lt(t,0.25),0,40)':y=12:eval=frame:shortest=1");
  const RawFrames matte = raw_frames("matte", "[0]null");
  const RawFrames bare = raw_frames("bare", "[1]scale=64:48");
  const std::string usage = "--fixed-crop must be none, auto, or LEFT,TOP,RIGHT,BOTTOM";
  struct Case {
    const RawFrames* frames;
    std::string fixed_crop;
    StageCrop crop;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&framed, " NONE ", {0, 0, 64, 48}, ""},
      {&framed, "Auto", {16, 12, 48, 36}, ""},
      {&framed, "0,0,64,48", {0, 0, 64, 48}, ""},
      {&framed, " 1, 2 ,30,40", {1, 2, 30, 40}, ""},
      {&framed, "10,10,10,20", {}, "fixed stage crop 10,10,10,20 is outside raw frame bounds 64x48"},
      {&framed, "0,0,65,48", {}, "fixed stage crop 0,0,65,48 is outside raw frame bounds 64x48"},
      {&framed, "1,2,3", {}, usage},
      {&framed, "1,2,x,4", {}, usage + "; invalid value \"x\""},
      {&framed, "1,2,3,4,", {}, usage + "; invalid value \"\""},
      {&framed, " auto x", {}, usage + "; invalid value \"auto x\""},
      // The content moves from the left to the right edge: no area is inside every frame's border.
      {&moving, "auto", {}, "auto fixed stage crop has no shared #FF00FF matte area across frames"},
      {&matte,
       "auto",
       {},
       "auto fixed stage crop requires a non-empty content area in " + matte.paths.at(0) +
           "; use --fixed-crop none or explicit coordinates"},
      {&bare,
       "auto",
       {},
       "auto fixed stage crop requires #FF00FF matte pixels on frame edges; " + bare.paths.at(0) + " has none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed_crop);
    auto crop = choose_stage_crop(*c.frames, c.fixed_crop);
    if (c.message.empty()) {
      ASSERT_TRUE(crop.ok()) << crop.error().full();
      EXPECT_EQ(*crop, c.crop);
    } else {
      ASSERT_FALSE(crop.ok());
      EXPECT_EQ(crop.error().full(), c.message);
    }
  }
}

TEST(AnimationFrameFit, ScaledToTheTargetAndCentred) {
  struct Case {
    std::uint32_t crop_width, crop_height, target_width, target_height;
    FittedFrame fit;
  };
  for (const Case& c : std::vector<Case>{
           {100, 50, 512, 512, {512, 256, 0, 128}},
           {300, 301, 256, 256, {255, 256, 0, 0}},  // 255.14 rounded
           {3, 1, 256, 256, {256, 85, 0, 85}},
           {4000, 1, 256, 256, {256, 1, 0, 127}},  // never below one pixel
       }) {
    const FittedFrame fit = fit_into(c.crop_width, c.crop_height, c.target_width, c.target_height);
    EXPECT_EQ(fit.width, c.fit.width);
    EXPECT_EQ(fit.height, c.fit.height);
    EXPECT_EQ(fit.x, c.fit.x);
    EXPECT_EQ(fit.y, c.fit.y);
  }
}

TEST(AnimationStageFrames, CroppedFittedAndPlaced) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "raw");
  RawFrames frames{{dir.file("raw/frame-0001.png"), dir.file("raw/frame-0002.png")}, 8, 4};
  for (const std::string& path : frames.paths) testing::write_png(path, testing::solid_image(8, 4, 10, 200, 30, 255));
  const fs::path stage = dir.path() / "stage" / "frames";
  // A 4x2 crop fitted into 6x6: 6x3 at y = 1, transparent above and below.
  ASSERT_TRUE(write_stage_frames(frames, {2, 1, 6, 3}, std::array<std::uint32_t, 2>{6, 6}, "PNG", stage, false).ok());
  auto image = decode_png_file((stage / "frame-0002.png").string(), [](uint32_t, uint32_t) { return ok_status(); });
  ASSERT_TRUE(image.ok()) << image.error().full();
  EXPECT_EQ(image->width, 6u);
  EXPECT_EQ(image->height, 6u);
  EXPECT_EQ(image->at(0, 0)[3], 0);
  EXPECT_EQ(image->at(3, 5)[3], 0);
  EXPECT_EQ(image->at(3, 2)[1], 200);
  EXPECT_EQ(image->at(3, 2)[3], 255);

  // Without a target the crop keeps its size; WebP frames are named so; an existing directory
  // is replaced only with overwrite, and nothing of the old one stays.
  auto again = write_stage_frames(frames, {2, 1, 6, 3}, std::nullopt, "webp", stage, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full(), "output directory already exists: " + stage.string() + " (use --overwrite)");
  ASSERT_TRUE(write_stage_frames(frames, {2, 1, 6, 3}, std::nullopt, "webp", stage, true).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(stage)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frame-0001.webp", "frame-0002.webp"}));
  std::size_t siblings = 0;
  for (const auto& e : fs::directory_iterator(stage.parent_path())) siblings += e.path() != stage;
  EXPECT_EQ(siblings, 0u);

  EXPECT_EQ(write_stage_frames(frames, {0, 0, 8, 4}, std::nullopt, "gif", stage, true).error().full(),
            "unsupported frame format gif");
}

TEST(AnimationInstall, ReplacesOnlyWithOverwriteAndKeepsNoBackup) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "deep" / "out";
  auto staged = [&](const std::string& name) {
    const fs::path path = dir.path() / ("staged-" + name);
    fs::create_directory(path);
    testing::write_bytes((path / name).string(), {1});
    return path;
  };
  ASSERT_TRUE(install_staged_directory(staged("a"), out, false).ok());
  EXPECT_TRUE(fs::exists(out / "a"));
  auto refused = install_staged_directory(staged("b"), out, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "output directory already exists: " + out.string() + " (use --overwrite)");
  ASSERT_TRUE(install_staged_directory(dir.path() / "staged-b", out, true).ok());
  EXPECT_FALSE(fs::exists(out / "a"));
  EXPECT_TRUE(fs::exists(out / "b"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(out.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tandrel::local
