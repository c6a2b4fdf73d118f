// `image batch` run by the packaged binary: real children for crop and grid-split, copies for
// rename, the manifest with its logs, and the refusal without --no-attach.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local/image_codec.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

// Writes three small PNGs and a JSON plan into a sandbox, runs the batch command on them, and
// compares its report, manifest, logs and output files. The plan has to be written before the run
// that reads it, and a later call to plan() overwrites the earlier one. Output directories differ
// between runs, so the results of one cannot satisfy the checks of another. Pixel bytes step by 7
// and wrap at 256, which gives the images varied content.
void write_png(const fs::path& path, uint32_t w, uint32_t h) {
  local::RgbaImage img(w, h);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i * 7);
  auto png = local::encode_png(img).value();
  write_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

class LocalToolsBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir() / "in");
    write_png(sandbox_.work_dir() / "in/a.png", 40, 30);
    write_png(sandbox_.work_dir() / "in/b.png", 12, 12);
    // A leading dash could be taken for an option when the name is handed to a child process; the
    // crop test expects this item to complete.
    write_png(sandbox_.work_dir() / "in/-dash.png", 20, 20);
  }
  void plan(const std::string& text) { write_file(sandbox_.work_dir() / "in/plan.json", text); }
  nlohmann::json manifest(const std::string& dir) {
    return nlohmann::json::parse(read_file(sandbox_.work_dir() / dir / "manifest.json"));
  }
  CliSandbox sandbox_;
};

TEST_F(LocalToolsBatch, CropChildrenWithAFailureInTheMiddle) {
  // The missing file sits between two good ones, so a completed third item proves that the batch
  // went on after the failure. The crop ends at 12,10 and fits both the 40x30 and the 20x20
  // source.
  plan(R"({"operation": {"type": "crop", "x": 2, "y": 2, "width": 10, "height": 8},
           "files": [{"file": "a.png"}, {"file": "missing.png"}, {"file": "-dash.png", "name": "dash.webp"}]})");
  ChildResult r = sandbox_.run(
      {"image", "batch", "--plan", "in/plan.json", "--output-dir", "runs/one", "--continue-on-error", "--no-attach"});
  EXPECT_EQ(r.exit_code, 1);
  // The command prints the resolved path, so symlinks in the temporary directory must be resolved
  // here too. fs::canonical needs an existing path and therefore comes after the run.
  const std::string root = fs::canonical(sandbox_.work_dir() / "runs/one").string();
  EXPECT_EQ(r.err, "tandrel-cli: batch has failures; inspect " + root + "/manifest.json; no automatic retry\n");
  auto m = manifest("runs/one");
  // Stdout holds the manifest document even though --json was not given and the exit code is 1.
  EXPECT_EQ(nlohmann::json::parse(r.out), m);
  EXPECT_EQ(m["status"], "partial");
  EXPECT_EQ(m["items"][0]["status"], "completed") << m.dump(2);
  EXPECT_EQ(m["items"][0]["file"], "in/a.png");
  // An item without a name is called after its position counted from 1, so items[0] gives
  // item-1.png and logs/1; a given name, as for the third item, replaces that.
  EXPECT_EQ(m["items"][0]["output"], root + "/item-1.png");
  EXPECT_EQ(m["items"][1]["status"], "failed");
  EXPECT_EQ(m["items"][2]["status"], "completed") << read_file(root + "/logs/3.stderr.txt");
  // The child's own JSON document is its log; its output is the cropped image.
  auto child = nlohmann::json::parse(read_file(root + "/logs/1.json"));
  EXPECT_EQ(child["width"], 10);
  EXPECT_EQ(read_file(root + "/logs/1.stderr.txt"), "");
  EXPECT_TRUE(fs::exists(root + "/dash.webp"));
  EXPECT_FALSE(fs::exists(root + "/logs/2.json"));
}

TEST_F(LocalToolsBatch, GridSplitAndRenameItems) {
  plan(R"({"operation": {"type": "grid-split", "rows": 2, "columns": 3}, "files": [{"file": "a.png"}]})");
  ChildResult r = sandbox_.run({"image", "batch", "--plan", "in/plan.json", "--output-dir", "grid", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  auto m = manifest("grid");
  EXPECT_EQ(m["status"], "completed");
  EXPECT_TRUE(fs::exists(sandbox_.work_dir() / "grid/item-1/manifest.json"));
  // Tile names hold row then column, both from 1, so this is the last tile of the 2 by 3 grid.
  EXPECT_TRUE(fs::exists(sandbox_.work_dir() / "grid/item-1/tile-002-003.png"));

  // The unknown key in the operation must not make the plan invalid. The byte comparison below
  // shows that rename copies the file without encoding it again, and in.png's source stays in
  // place.
  plan(R"({"operation": {"type": "rename", "ignored": true}, "files": [{"file": "b.png", "name": "copy.png"}]})");
  r = sandbox_.run({"image", "batch", "--plan", "in/plan.json", "--output-dir", "renamed", "--no-attach", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(sandbox_.work_dir() / "renamed/copy.png"), read_file(sandbox_.work_dir() / "in/b.png"));
  EXPECT_FALSE(manifest("renamed")["items"][0].contains("stdout"));

  // Canvas delivery without a session: refused before the output directory exists.
  r = sandbox_.run({"image", "batch", "--plan", "in/plan.json", "--output-dir", "attached"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("profile has no active account"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "attached"));
}

}  // namespace
}  // namespace tandrel::test
