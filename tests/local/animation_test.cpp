// The animation manifest: which files count as frames, the fps and count limits, timing and
// looping from a source animation, and that nothing is written unless every check passed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local/animation.hpp"
#include "local/image_fixtures.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

// Writes a real encoded PNG whatever extension the name carries, so "upper.PNG" differs from the
// other frames by its name alone. The default 6x4 is the size the manifest assertions expect.
void frame(const TempDir& dir, const std::string& name, uint32_t w = 6, uint32_t h = 4) {
  testing::write_bytes(dir.file(name), encode_png(testing::pattern_image(w, h)).value());
}

// The frames are created in reverse order, so the entry path and the file list show that the
// listing is sorted by name. Of the four files only the two ending in exactly "png" count; the
// third entry in the list is the manifest itself.
TEST(AnimationManifest, ListsFramesByExactExtensionAndWritesTheManifest) {
  TempDir dir;
  frame(dir, "frame-0002.png");
  frame(dir, "frame-0001.png");
  frame(dir, "upper.PNG");
  testing::write_bytes(dir.file("notes.txt"), {'x'});
  auto group = write_animation_manifest(dir.path().string(), "png", std::nullopt, 24.0F).value();
  EXPECT_EQ(group["entryPath"], "frame-0001.png");
  EXPECT_EQ(group["kind"], "animation");
  EXPECT_EQ(group["schemaVersion"], 1);
  ASSERT_EQ(group["files"].size(), 3u);
  EXPECT_EQ(group["files"][1],
            nlohmann::json({{"mimeType", "image/png"}, {"path", "frame-0002.png"}, {"role", "frame"}}));
  EXPECT_EQ(group["files"][2]["path"], "animation.json");
  EXPECT_EQ(group["files"][2]["role"], "manifest");
  const auto& a = group["animation"];
  // Compares the serialized text because the JSON library treats 24 and 24.0 as equal numbers; the
  // text shows that the float argument was stored as an integer.
  EXPECT_EQ(a["fps"].dump(), "24");
  EXPECT_EQ(a["loop"], true);
  EXPECT_EQ(a["width"], 6);
  EXPECT_EQ(a["height"], 4);
  // Without a source animation each frame lasts 1000 / fps milliseconds, here about 41.67,
  // unrounded.
  EXPECT_DOUBLE_EQ(a["frames"][0]["durationMs"].get<double>(), 1000.0 / 24.0);

  const auto bytes = testing::read_bytes(dir.file("animation.json"));
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.back(), '\n');
  auto written = nlohmann::json::parse(text);
  // The file on disk carries a string schema version, while the returned group has the number 1;
  // their animation objects must be equal.
  EXPECT_EQ(written["schemaVersion"], "tandrel.animation_frames.v1");
  EXPECT_EQ(written["animation"], a);

  // A second run finds its own manifest, which is not a frame, and refuses to replace it.
  auto again = write_animation_manifest(dir.path().string(), "png", std::nullopt, 24.0F);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "animation.json already exists; local files are preserved");
}

TEST(AnimationManifest, RefusalsWriteNothing) {
  TempDir dir;
  frame(dir, "a.png");
  frame(dir, "b.png");
  struct Case {
    float fps;
    std::string extension;
    std::optional<nlohmann::json> source;
    std::string message;
  };
  // The loop flag defaults to a valid value, so a case about frames fails on the frames alone.
  const auto source = [](nlohmann::json frames, nlohmann::json loop = true) {
    return std::optional<nlohmann::json>(nlohmann::json{{"frames", std::move(frames)}, {"loop", std::move(loop)}});
  };
  // Two entries to match a.png and b.png; with another count the loop flag case would be refused
  // for its frame count instead.
  const nlohmann::json two = nlohmann::json::parse(R"([{"durationMs": 40}, {"durationMs": 60.5}])");
  // All cases run on the same directory of two PNG frames. "webp" and "PNG" both match no file,
  // which gives the count error for zero frames.
  const std::vector<Case> cases = {
      {12.5F, "png", {}, "canvas animation requires whole-number FPS from 1 to 60"},
      {0.0F, "png", {}, "canvas animation requires whole-number FPS from 1 to 60"},
      {61.0F, "png", {}, "canvas animation requires whole-number FPS from 1 to 60"},
      {12.0F, "webp", {}, "animation delivery requires 1..4095 final frames"},
      {12.0F, "PNG", {}, "animation delivery requires 1..4095 final frames"},
      {12.0F, "png", source(nlohmann::json::array({{{"durationMs", 40}}})), "processed frame count does not match"},
      {12.0F, "png", source(nlohmann::json::parse(R"([{"durationMs": 0}, {"durationMs": 5}])")),
       "invalid source frame duration"},
      {12.0F, "png", source(nlohmann::json::parse(R"([{"durationMs": "40"}, {"durationMs": 5}])")),
       "invalid source frame duration"},
      {12.0F, "png", source(two, "yes"), "invalid animation loop flag"},
  };
  for (const Case& c : cases) {
    auto r = write_animation_manifest(dir.path().string(), c.extension, c.source, c.fps);
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
    EXPECT_FALSE(std::filesystem::exists(dir.file("animation.json")));
  }

  // One pixel wider than the 6x4 frames; 1 fps is the lowest rate allowed, so only the size can be
  // refused.
  frame(dir, "c.png", 7, 4);
  auto r = write_animation_manifest(dir.path().string(), "png", std::nullopt, 1.0F);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "animation final frame dimensions differ; local files are preserved");
  std::filesystem::remove(dir.file("c.png"));

  // The highest rate allowed, with durations from the source: the second frame keeps 60.5 ms
  // rather than 1000 / 60.
  auto kept = write_animation_manifest(dir.path().string(), "png", source(two, false), 60.0F).value();
  EXPECT_EQ(kept["animation"]["loop"], false);
  EXPECT_EQ(kept["animation"]["frames"][1]["durationMs"], 60.5);
  EXPECT_EQ(kept["animation"]["fps"], 60);
}

TEST(AnimationManifest, FrameCountLimit) {
  TempDir dir;
  const auto png = encode_png(testing::pattern_image(1, 1)).value();
  // Names run from 10000.png to 14095.png, one frame over the limit. Removing the last leaves
  // 4095, and the manifest entry brings the file list back to 4096.
  for (int i = 0; i < 4096; ++i) {
    std::string name = std::to_string(10000 + i);
    name += ".png";
    testing::write_bytes(dir.file(name), png);
  }
  auto r = write_animation_manifest(dir.path().string(), "png", std::nullopt, 12.0F);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "animation delivery requires 1..4095 final frames");
  std::filesystem::remove(dir.file("14095.png"));
  auto ok = write_animation_manifest(dir.path().string(), "png", std::nullopt, 12.0F);
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ((*ok)["files"].size(), 4096u);
}

}  // namespace
}  // namespace tandrel::local
