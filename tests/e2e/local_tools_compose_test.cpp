// `image compose-sequence` run by the packaged binary: the plain and JSON reports, outputs read
// back by independent tools where installed, and the refusal without --no-attach.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "local/image_codec.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

// Builds twelve frames and a plan, composes them into a PNG sheet and then a GIF, and checks sizes
// and timing worked out from the plan. The plan text is kept without its closing part, so that
// both runs share the frame list and append their own settings. Every third pixel, starting with
// the first, is fully transparent, which gives both formats real transparency to carry.
void write_frame(const fs::path& path, uint32_t w, uint32_t h, uint8_t shade) {
  local::RgbaImage img(w, h);
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = shade;
    img.pixels[i + 1] = static_cast<uint8_t>(255 - shade);
    img.pixels[i + 2] = 40;
    img.pixels[i + 3] = (i / 4) % 3 ? 255 : 0;
  }
  auto png = local::encode_png(img).value();
  write_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  // An empty result makes the searches in the callers fail, so a pipe that cannot be opened does
  // not count as success.
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(LocalToolsCompose, SheetAndGifFromOnePlan) {
  CliSandbox sandbox;
  const fs::path frames = sandbox.work_dir() / "frames";
  fs::create_directories(frames);
  std::string plan = R"({"frames": [)";
  for (int i = 0; i < 12; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    name += ".png";
    // Shades run from 0 to 220 in steps of 20, so they fit a byte and no two frames share a color.
    write_frame(frames / name, 12, 16, static_cast<uint8_t>(i * 20));
    if (i) plan += ",";
    plan += R"({"file": ")";
    plan += name;
    plan += R"(", "durationMs": 80})";
  }
  write_file(frames / "walk-plan.json", plan + R"(], "columns": 4, "padding": 1})");

  ChildResult r = sandbox.run(
      {"image", "compose-sequence", "--plan", "frames/walk-plan.json", "--output", "out/walk.png", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved 12 frames to out/walk.png\n");
  const std::string sidecar = read_file(sandbox.work_dir() / "out/walk.json");
  EXPECT_NE(sidecar.back(), '\n');
  auto side = nlohmann::json::parse(sidecar);
  // Padding lies between cells and not around the edge: four columns of 12 with 3 gaps make 51,
  // and twelve frames fill three rows of 16 with 2 gaps, making 50.
  EXPECT_EQ(side["width"], 4 * 12 + 3);
  EXPECT_EQ(side["height"], 3 * 16 + 2);
  if (std::system("pngcheck -h >/dev/null 2>&1") == 0) {
    const std::string check = command_output("pngcheck '" + (sandbox.work_dir() / "out/walk.png").string() + "'");
    EXPECT_NE(check.find("51x50, 32-bit RGB+alpha"), std::string::npos) << check;
  }

  // Without --no-attach nothing is written while canvas delivery cannot be opened (no session).
  r = sandbox.run({"image", "compose-sequence", "--plan", "frames/walk-plan.json", "--output", "out/other.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("profile has no active account"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(sandbox.work_dir() / "out/other.png"));

  // Only the first match is replaced, so frame 0 lasts 90 ms and the other eleven stay at 80.
  plan.replace(plan.find("80"), 2, "90");
  write_file(frames / "anim-plan.json", plan + R"(], "repeats": 3})");
  r = sandbox.run({"image", "compose-sequence", "--plan", "frames/anim-plan.json", "--output", "out/anim.gif",
                   "--no-attach", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto printed = nlohmann::json::parse(r.out);
  EXPECT_EQ(printed["repeats"], 3);
  EXPECT_EQ(printed["frames"].size(), 12u);
  EXPECT_EQ(printed["frames"][0]["durationMs"], 90);
  if (std::system("gifsicle --version >/dev/null 2>&1") == 0) {
    const std::string info = command_output("gifsicle --info '" + (sandbox.work_dir() / "out/anim.gif").string() + "'");
    EXPECT_NE(info.find("12 images"), std::string::npos) << info;
    EXPECT_NE(info.find("loop count 3"), std::string::npos) << info;
    // GIF stores delays in hundredths of a second, so the 90 ms of frame 0 becomes 9 and is shown
    // as 0.09s.
    EXPECT_NE(info.find("delay 0.09s"), std::string::npos) << info;
    // Clearing to the background between frames keeps the previous frame from showing through
    // transparent pixels.
    EXPECT_NE(info.find("disposal background"), std::string::npos) << info;
  }
}

}  // namespace
}  // namespace tandrel::test
