// `video extract-frames --input` run by the packaged binary with the real ffmpeg on small
// generated clips: counts and times in the manifest, names that ffmpeg would otherwise read as
// options, protocols or patterns, replacement of an existing output, and no partial output.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

class LocalToolsVideoFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directories(sandbox_.work_dir());
    // 2 s at 10 fps: 20 source frames.
    const std::string make =
        "ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=32x24:rate=10 "
        "-pix_fmt yuv420p '" +
        (sandbox_.work_dir() / "-in:clip.mp4").string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  nlohmann::json manifest(const std::string& dir) {
    return nlohmann::json::parse(read_file(sandbox_.work_dir() / dir / "manifest.json"));
  }
  size_t entries(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      (void)e;
      ++n;
    }
    return n;
  }
  CliSandbox sandbox_;
};

TEST_F(LocalToolsVideoFrames, RateSamplingIntoAPatternLikeDirectory) {
  ChildResult r = sandbox_.run(
      {"video", "extract-frames", "--input=-in:clip.mp4", "--output", "frames%d", "--fps", "0.5", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Extracted 1 frames at 0.500 FPS to frames%d\n");
  auto m = manifest("frames%d");
  EXPECT_EQ(m["fps"], 0.5);
  EXPECT_EQ(m["input"], "-in:clip.mp4");
  ASSERT_EQ(m["frames"].size(), 1u);
  EXPECT_EQ(m["frames"][0]["durationMs"], 2000.0);
  EXPECT_EQ(m["frames"][0]["file"], "frame-0001.png");
  EXPECT_TRUE(fs::exists(sandbox_.work_dir() / "frames%d/frame-0001.png"));
  EXPECT_EQ(entries(sandbox_.work_dir()), 2u);  // the clip and the frames, no staging left

  r = sandbox_.run(
      {"video", "extract-frames", "--input=-in:clip.mp4", "--output", "frames%d", "--no-attach", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "tandrel-cli: output directory already exists: frames%d (use --overwrite)\n");
}

TEST_F(LocalToolsVideoFrames, IndicesOverwriteAndWebp) {
  ChildResult r = sandbox_.run({"video", "extract-frames", "--input=-in:clip.mp4", "--output", "out", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Extracted 24 frames at 12.000 FPS to out\n");

  r = sandbox_.run({"video", "extract-frames", "--input=-in:clip.mp4", "--output", "out", "--no-attach", "--overwrite",
                    "--frame-index", "3", "--frame-index", "10", "--format", "webp", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["frameCount"], 2);
  EXPECT_EQ(report["manifest"], "out/manifest.json");
  auto m = manifest("out");
  EXPECT_TRUE(m["fps"].is_null());
  EXPECT_EQ(m["frames"][0]["sourceFrameIndex"], 3);
  EXPECT_EQ(m["frames"][1]["sourceFrameIndex"], 10);
  EXPECT_DOUBLE_EQ(m["frames"][0]["timeMs"].get<double>(), 300.0);
  EXPECT_DOUBLE_EQ(m["frames"][0]["durationMs"].get<double>(), 700.0);
  EXPECT_DOUBLE_EQ(m["frames"][1]["durationMs"].get<double>(), 1000.0 / 12.0);
  // The old run's 24 PNG frames are gone: only the two WebP frames and the manifest remain.
  EXPECT_EQ(entries(sandbox_.work_dir() / "out"), 3u);
  EXPECT_TRUE(fs::exists(sandbox_.work_dir() / "out/frame-0002.webp"));

  // An index past the end: fewer frames than asked, and the old output stays as it was.
  r = sandbox_.run({"video", "extract-frames", "--input=-in:clip.mp4", "--output", "out", "--no-attach", "--overwrite",
                    "--frame-index", "5", "--frame-index", "25"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "tandrel-cli: some requested frame indices are outside the video or selected time range\n");
  EXPECT_EQ(manifest("out"), m);
  EXPECT_EQ(entries(sandbox_.work_dir()), 2u);

  r = sandbox_.run(
      {"video", "extract-frames", "--input=-in:clip.mp4", "--output", "last", "--no-attach", "--position", "last"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(manifest("last")["frames"][0]["sourceFrameIndex"], 19);
}

TEST_F(LocalToolsVideoFrames, ProgramsAreFoundOnlyInAbsolutePathEntries) {
  // An "ffmpeg" in the working directory is never run, even when PATH names it relatively.
  write_file(sandbox_.work_dir() / "ffmpeg", "#!/bin/sh\ntouch ran\n");
  fs::permissions(sandbox_.work_dir() / "ffmpeg", fs::perms::owner_all);
  ChildSpec spec;
  spec.args = {"video", "extract-frames", "--input=-in:clip.mp4", "--output", "out", "--no-attach"};
  spec.env = sandbox_.base_env();
  for (auto& e : spec.env) {
    if (e.rfind("PATH=", 0) == 0) e = "PATH=.:bin";
  }
  ChildResult r = sandbox_.run(spec);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "tandrel-cli: ffmpeg is required for video frame extraction; install it and ensure it is on PATH\n");
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "ran"));

  // A resource ID that could name another path is refused before the platform is asked.
  r = sandbox_.run({"video", "extract-frames", "--resource-id", "../vid_1", "--output", "out", "--no-attach"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "tandrel-cli: invalid resource ID\n");
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "out"));
}

}  // namespace
}  // namespace tandrel::test
