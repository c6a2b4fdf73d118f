// Canvas delivery as the local commands use it, through a recording stand-in for the delivery
// layer: when it is opened, what it is given, and how its status lands in results and manifests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_fixtures.hpp"
#include "local/auto_split.hpp"
#include "local/grid_split.hpp"
#include "local/image_edits.hpp"

namespace tandrel::local {
namespace {

using testing::TempDir;

// The fake delivery writes here and the test reads it afterwards. The open function and the
// session both hold references to it, so it must outlive the command being run.
struct Recorder {
  int opened = 0;
  std::vector<std::vector<LocalArtifact>> deliveries;
  std::vector<bool> outputs_existed_at_open;
  std::string watch;  // a path whose existence is noted when the delivery is opened
  // When set, opening fails with this text and no session is made.
  std::optional<std::string> open_error;
};

// Keeps a copy of each list of artifacts it is given and answers with a fixed status, so what
// reaches the output can be compared exactly.
class FakeSession : public LocalDeliverySession {
 public:
  explicit FakeSession(Recorder& r) : r_(r) {}
  Result<nlohmann::json> deliver(const std::vector<LocalArtifact>& artifacts) override {
    r_.deliveries.push_back(artifacts);
    return nlohmann::json::parse(R"({"operationId":"delivery-1","status":"delivered"})");
  }

 private:
  Recorder& r_;
};

// Builds delivery arguments whose open function reports to r. The call is counted and the watched
// path checked before the error is returned, so a failed opening is recorded too.
LocalDeliveryArgs attached(Recorder& r) {
  LocalDeliveryArgs args;
  args.open = [&r]() -> Result<std::shared_ptr<LocalDeliverySession>> {
    ++r.opened;
    r.outputs_existed_at_open.push_back(std::filesystem::exists(r.watch));
    if (r.open_error) return Error(*r.open_error);
    return std::shared_ptr<LocalDeliverySession>(std::make_shared<FakeSession>(r));
  };
  return args;
}

// Has the same content as the answer from deliver, so equality shows that the status is passed on
// unchanged.
const nlohmann::json kCanvas = nlohmann::json::parse(R"({"operationId":"delivery-1","status":"delivered"})");

// Asking for JSON output lets the test read the canvas status out of the result text.
TEST(LocalDelivery, SavedImageIsDeliveredAfterTheTargetWasOpened) {
  TempDir dir;
  testing::write_png(dir.file("in.png"), testing::pattern_image(20, 10));
  Recorder rec;
  rec.watch = dir.file("out.png");
  args::ResizeArgs o;
  o.output = testing::output_args(dir.file("in.png"), dir.file("out.png"), false, true);
  o.width = 10;
  o.height = 5;
  auto r = run_image_resize(o, attached(rec));
  ASSERT_TRUE(r.ok()) << r.error().full();
  // One entry holding false proves two things: the target was opened once, and the output file was
  // not there yet.
  EXPECT_EQ(rec.outputs_existed_at_open, std::vector<bool>{false});
  ASSERT_EQ(rec.deliveries.size(), 1u);
  ASSERT_EQ(rec.deliveries[0].size(), 1u);
  EXPECT_EQ(rec.deliveries[0][0].path, o.output.output);
  EXPECT_EQ(rec.deliveries[0][0].kind, "image");
  EXPECT_EQ(nlohmann::json::parse(r->text)["canvas"], kCanvas);

  // A failing target ends the command before the file is written.
  Recorder failing;
  failing.open_error = "API does not support image resource delivery; no local files were uploaded";
  o.output.output = dir.file("never.png");
  // The opening error must come back word for word, with no prefix added by the command.
  EXPECT_EQ(run_image_resize(o, attached(failing)).error().full(), *failing.open_error);
  EXPECT_FALSE(std::filesystem::exists(o.output.output));
}

// The tiles directory is watched rather than a single tile, so even creating an empty directory
// before the opening would fail the test.
TEST(LocalDelivery, GridTilesInOrderAndTheManifestRewrittenWithCanvas) {
  TempDir dir;
  testing::write_png(dir.file("in.png"), testing::pattern_image(60, 60));
  Recorder rec;
  rec.watch = dir.file("tiles");
  args::image::GridArgs o;
  o.file = dir.file("in.png");
  o.output_dir = dir.file("tiles");
  o.rows = 2;
  o.columns = 3;
  auto r = run_grid_split(o, attached(rec));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(rec.outputs_existed_at_open, std::vector<bool>{false});
  ASSERT_EQ(rec.deliveries.size(), 1u);
  std::vector<std::string> names;
  // Only file names are compared, since the temporary directory has a different name on each run.
  for (const auto& a : rec.deliveries[0]) names.push_back(std::filesystem::path(a.path).filename().string());
  // The order is row by row, with row and column counted from 1 and padded to three digits.
  EXPECT_EQ(names, (std::vector<std::string>{"tile-001-001.png", "tile-001-002.png", "tile-001-003.png",
                                             "tile-002-001.png", "tile-002-002.png", "tile-002-003.png"}));
  auto manifest = nlohmann::json::parse(testing::read_bytes(o.output_dir.string() + "/manifest.json"));
  // The status is known only after delivery, so finding it in the manifest shows that the file on
  // disk was written after that.
  EXPECT_EQ(manifest["canvas"], kCanvas);

  // More than 2000 tiles cannot go to the canvas: refused before the directory exists.
  Recorder big;
  args::image::GridArgs many = o;
  many.output_dir = dir.file("many");
  // 41 x 50 is 2050 tiles, over the limit.
  many.rows = 41;
  many.columns = 50;
  EXPECT_EQ(run_grid_split(many, attached(big)).error().full(),
            "canvas delivery supports at most 2000 tiles per operation; use a smaller grid or --no-attach");
  EXPECT_FALSE(std::filesystem::exists(many.output_dir));
  // 40 x 50 still leaves at least one pixel per tile in the 60 x 60 input, so only the tile limit
  // is being tested.
  many.rows = 40;  // exactly 2000
  EXPECT_TRUE(run_grid_split(many, attached(big)).ok());
}

TEST(LocalDelivery, AutoSplitDeliversRegionsButNotTheManifest) {
  TempDir dir;
  // The background is fully transparent and the two opaque squares cover columns 0 to 9 and 20 to
  // 29. The ten empty columns between them keep them separate regions.
  RgbaImage img = testing::solid_image(40, 20, 0, 0, 0, 0);
  testing::fill_rect(img, 0, 0, 10, 10);
  testing::fill_rect(img, 20, 5, 10, 10);
  testing::write_png(dir.file("in.png"), img);
  Recorder rec;
  rec.watch = dir.file("regions");
  args::image::AutoSplitArgs o;
  o.file = dir.file("in.png");
  o.output_dir = dir.file("regions");
  auto r = run_auto_split(o, attached(rec));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(rec.outputs_existed_at_open, std::vector<bool>{false});
  ASSERT_EQ(rec.deliveries.size(), 1u);
  // Two artifacts, not three: a delivered manifest would raise the count.
  ASSERT_EQ(rec.deliveries[0].size(), 2u);
  EXPECT_EQ(std::filesystem::path(rec.deliveries[0][1].path).filename(), "region-002.png");
  // The manifest is still written locally and carries the delivery status, although it is not
  // itself an artifact.
  EXPECT_EQ(nlohmann::json::parse(testing::read_bytes(o.output_dir.string() + "/manifest.json"))["canvas"], kCanvas);
}

// Covers the GIF path, which has its own command function, with a two-frame animation halved from
// 8 x 8 to 4 x 4.
TEST(LocalDelivery, GifResizeReportsTheCanvasStatus) {
  TempDir dir;
  testing::write_bytes(dir.file("in.gif"), testing::gif_animation(8, 8, 2, GifRepeat::infinite()));
  Recorder rec;
  args::ResizeArgs o;
  o.output = testing::output_args(dir.file("in.gif"), dir.file("out.gif"), false, true);
  o.width = 4;
  o.height = 4;
  auto r = run_gif_resize(o, attached(rec));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(nlohmann::json::parse(r->text)["canvas"], kCanvas);
  // The target is opened once for the whole animation, not once per frame.
  EXPECT_EQ(rec.opened, 1);
}

}  // namespace
}  // namespace tandrel::local
