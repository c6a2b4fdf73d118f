// `image align-portrait` run by the packaged binary: an accepted alignment replaces the original
// and prints the sorted result; a rejected one prints the report and exits with status 2; without
// --no-attach nothing is written while canvas delivery is unavailable.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local/image_codec.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

void write_figure(const fs::path& path, uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                  uint8_t red = 10) {
  local::RgbaImage img(w, h);
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = red;
      p[1] = 200;
      p[2] = 40;
      p[3] = 255;
    }
  auto png = local::encode_png(img).value();
  write_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

TEST(LocalToolsPortrait, AcceptedRejectedAndUndeliverableRuns) {
  CliSandbox sandbox;
  fs::create_directories(sandbox.work_dir());
  const fs::path original = sandbox.work_dir() / "hero.png";
  write_figure(original, 40, 60, 10, 10, 30, 50);
  write_figure(sandbox.work_dir() / "new.png", 30, 45, 2, 2, 22, 42, 250);
  const std::string before = read_file(original);

  // Without --no-attach (and no session to deliver with) nothing may be replaced.
  ChildResult r = sandbox.run({"image", "align-portrait", "--original", "hero.png", "--generated", "new.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("profile has no active account"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(original), before);

  r = sandbox.run({"image", "align-portrait", "--original", "hero.png", "--generated", "new.png", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto result = nlohmann::json::parse(r.out);
  EXPECT_EQ(result["accepted"], true);
  EXPECT_EQ(result["output"], "hero.png");
  EXPECT_EQ(r.out.find("{\n  \"accepted\": true,\n  \"aligned\": {"), 0u) << r.out;
  EXPECT_NE(read_file(original), before);

  // A figure far to the right needs a negative offset: rejected as clipped, exit status 2.
  write_figure(sandbox.work_dir() / "wide.png", 90, 40, 60, 0, 80, 40);
  const std::string aligned = read_file(original);
  r = sandbox.run({"image", "align-portrait", "--original", "hero.png", "--generated", "wide.png", "--no-attach",
                   "--report", "out/report.json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "tandrel-cli: portrait geometry check failed; original image was not overwritten\n");
  EXPECT_EQ(r.out, read_file(sandbox.work_dir() / "out/report.json") + "\n");
  EXPECT_EQ(nlohmann::json::parse(r.out)["errors"]["clipped"], true);
  EXPECT_EQ(read_file(original), aligned);
}

}  // namespace
}  // namespace tandrel::test
