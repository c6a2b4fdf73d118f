// `video extract-frames --resource-id` against the fake platform with the real ffmpeg: the owned
// video is read, downloaded into the staging directory and decoded; an unusable resource or a
// failed download leaves nothing behind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Gives each test a platform with one usable video, vid-1, and four resources that each fail for a
// single reason, so a refusal can be traced to that reason. The tests compare what is left in the
// working directory, which starts empty.
class VideoExtractFramesResource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the exit status of the probe matters, so its output is discarded. A skip raised in
    // SetUp also keeps the test body from running.
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directories(sandbox_.work_dir());
    accounts_.log_in(sandbox_.config_dir(), server_.api_url());
    // 1 s at 8 fps.
    const fs::path clip = sandbox_.root() / "clip.mp4";
    // The path is in single quotes so that spaces in it still reach ffmpeg as one argument of the
    // shell command.
    const std::string make =
        "ffmpeg -loglevel error -f lavfi -i testsrc=duration=1:size=32x24:rate=8 -pix_fmt yuv420p '" + clip.string() +
        "'";
    // A fatal failure in SetUp stops the test body too, so no test runs against a clip that was
    // not made.
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string url = generation_.add_cdn_file("clip.mp4", read_file(clip), "video/mp4");
    generation_.add_resource({{"id", "vid-1"}, {"type", "video"}, {"status", "available"}, {"cdnUrl", url}});
    // pic-1 and vid-3 carry the same working URL as vid-1, so only the type of the one and the
    // status of the other can be the cause of their refusal.
    generation_.add_resource({{"id", "pic-1"}, {"type", "image"}, {"status", "available"}, {"cdnUrl", url}});
    generation_.add_resource({{"id", "vid-2"}, {"type", "video"}, {"status", "available"}, {"cdnUrl", ""}});
    generation_.add_resource({{"id", "vid-3"}, {"type", "video"}, {"status", "processing"}, {"cdnUrl", url}});
    generation_.add_resource({{"id", "vid-4"},
                              {"type", "video"},
                              {"status", "available"},
                              {"cdnUrl", generation_.add_cdn_file("gone.mp4", "", "video/mp4")}});
    // vid-4 looks usable when its record is read, and fails only when the file itself is fetched.
    // The failure is planned for one request, which is enough for the one case that uses it.
    generation_.fail_cdn_once("gone.mp4", 404);
  }
  // Asks for 4 frames per second, half the rate of the clip, so the expected count shows that the
  // option was applied and not the clip's own rate.
  ChildResult extract(const std::string& id, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"video", "extract-frames", "--resource-id", id, "--output", "frames", "--fps",
                                     "4",     "--no-attach"};
    args.insert(args.end(), more.begin(), more.end());
    return sandbox_.run(args);
  }
  // Counts direct children only, so a frames directory is one entry whatever it holds, and a
  // leftover staging directory would add another.
  std::size_t entries() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(sandbox_.work_dir())) {
      (void)e;
      ++n;
    }
    return n;
  }

  // The order of these members matters: the fakes and the sandbox are built from the server, so it
  // must be constructed first, and it is then destroyed last.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(VideoExtractFramesResource, TheOwnedVideoIsDownloadedThenDecoded) {
  ChildResult r = extract("vid-1", {"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json report = json::parse(r.out);
  // 1 second at 4 frames per second gives 4 frames.
  EXPECT_EQ(report["frameCount"], 4);
  EXPECT_EQ(report["resourceId"], "vid-1");
  // The source was a resource and not a local file, so the report names it in resourceId and
  // leaves input null. The manifest follows the same rule.
  EXPECT_TRUE(report["input"].is_null());
  const json manifest = json::parse(read_file(sandbox_.work_dir() / "frames/manifest.json"));
  EXPECT_EQ(manifest["resourceId"], "vid-1");
  EXPECT_TRUE(manifest["input"].is_null());
  // Only the frames and the manifest: the downloaded video is gone with the staging directory.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(sandbox_.work_dir() / "frames")) {
    EXPECT_TRUE(e.path().extension() == ".png" || e.path().filename() == "manifest.json") << e.path();
    ++files;
  }
  // 4 frames and 1 manifest.
  EXPECT_EQ(files, 5u);
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(server_.count("GET", "/api/v1/resources/vid-1"), 1u);
}

TEST_F(VideoExtractFramesResource, UnusableResourcesAndFailedDownloadsLeaveNothing) {
  struct Case {
    std::string id;
    std::string message;
  };
  // The cases share one working directory, so each must leave it empty or the count of the next
  // would be wrong too.
  for (const Case& c : std::vector<Case>{
           {"pic-1", "tandrel-cli: resource must be an available video\n"},
           {"vid-3", "tandrel-cli: resource must be an available video\n"},
           {"vid-2", "tandrel-cli: video resource has no owned URL\n"},
           {"vid-4", "download video returned HTTP status 404"},
       }) {
    ChildResult r = extract(c.id);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(entries(), 0u) << c.id;
  }
}

}  // namespace
}  // namespace tandrel::test
