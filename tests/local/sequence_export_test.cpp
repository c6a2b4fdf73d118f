// The local half of sequence export: the refusals of the options and the frame plan, and the
// media-processing request (output object, sprite-sheet grid, plan records, key).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "local/image_fixtures.hpp"
#include "local/sequence_export.hpp"

namespace tandrel::local {
namespace {

using json = nlohmann::json;

// `n` plan entries "f1".."fn" at 1 ms steps, each held `hold` frames.
std::string plan_text(std::size_t n, int hold = 1) {
  // Starting from json::array() makes a count of zero dump as "[]"; a default json value would
  // dump as "null".
  json plan = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    // IDs count from 1 while sourceFrameIndex and timeMs count from 0, so 301 entries end at
    // timeMs 300. That is still within the 1000 ms source, which leaves the entry count as the
    // only limit broken.
    plan.push_back({{"id", "f" + std::to_string(i + 1)}, {"sourceFrameIndex", i}, {"timeMs", i}, {"holdFrames", hold}});
  }
  return plan.dump();
}

// Each test gets its own fixture and so its own temporary directory. A test starts from the
// arguments options() returns and then changes only the fields it is about.
class SequenceExport : public ::testing::Test {
 protected:
  args::video::ExportArgs options(const std::string& plan, const std::string& format = "gif") {
    args::video::ExportArgs o;
    o.frames = dir_.file("plan.json");
    // A second call in the same test replaces plan.json. The text is written as raw bytes, so a
    // byte order mark or broken JSON reaches the reader unchanged.
    testing::write_bytes(o.frames.string(), std::vector<uint8_t>(plan.begin(), plan.end()));
    o.tool.resource_id = "vid-1";
    o.source_duration_ms = 1000;
    o.source_fps = 24;
    o.format = format;
    // With 100x50 frames, 41 frames in one row take 4100 pixels, just over the 4096 limit of a
    // sheet, while one column of them would take only 2050.
    o.width = 100;
    o.height = 50;
    o.layout = "horizontal";
    return o;
  }
  testing::TempDir dir_;
};

TEST_F(SequenceExport, Refusals) {
  // One message covers every per-entry rule, so the cases that share it differ only in the plan:
  // IDs equal after trimming, a blank ID, a time past the end, and hold counts on either side of
  // 1..60.
  const std::string entry =
      "invalid frame: require unique nonempty IDs, timeMs within source duration, and "
      "holdFrames in 1..60";
  // The change runs on arguments that are already complete. The message is a prefix, because some
  // refusals go on with a path or the JSON parser's own text.
  struct Case {
    std::string plan;
    std::function<void(args::video::ExportArgs&)> change;
    std::string message;
  };
  auto none = [](args::video::ExportArgs&) {};
  // The output case names plan.json because options() has just created it. The 102401 spaces are
  // one byte over 100 KiB and are not valid JSON either, so their message shows that the size is
  // checked before decoding. Eight frames of 8192x8192 make 536,870,912 pixels. The ten held GIF
  // entries make 10 x 60 x 4,000,000 = 2,400,000,000, against 40,000,000 if holds were not
  // counted.
  const std::vector<Case> cases = {
      {plan_text(1), [](auto& o) { o.format = "mp4"; }, "MP4 sequence export is temporarily skipped"},
      {plan_text(1), [](auto& o) { o.tool.resource_id = " "; }, "--resource-id is required"},
      {plan_text(1), [](auto& o) { o.source_fps = 0; }, "source FPS must be in (0, 240]"},
      {plan_text(1), [](auto& o) { o.source_fps = -1; }, "source FPS must be in (0, 240]"},
      {plan_text(1), [](auto& o) { o.source_fps = 240.5; }, "source FPS must be in (0, 240]"},
      {plan_text(1), [](auto& o) { o.source_fps = std::numeric_limits<double>::infinity(); },
       "source FPS must be in (0, 240]"},
      {plan_text(1), [](auto& o) { o.source_fps = std::nan(""); }, "source FPS must be in (0, 240]"},
      {plan_text(1), [this](auto& o) { o.tool.task_output.output = dir_.file("plan.json"); },
       "output already exists: "},
      {"[]", none, "frame plan must contain 1..300 frames"},
      {plan_text(301), none, "frame plan must contain 1..300 frames"},
      {"\xEF\xBB\xBF" + plan_text(1), none, "decode frame plan: "},
      {R"([{"id":"a","sourceFrameIndex":0,"timeMs":0,"holdFrames":1,"x":1}])", none,
       "decode frame plan: unknown field `x`"},
      {R"([{"id":"a","sourceFrameIndex":0,"timeMs":0}])", none, "decode frame plan: missing field `holdFrames`"},
      {R"([{"id":"a","sourceFrameIndex":-1,"timeMs":0,"holdFrames":1}])", none, "decode frame plan: "},
      {plan_text(1) + "x", none, "decode frame plan: trailing characters"},
      {std::string(102401, ' '), none, "frame plan exceeds 100 KiB"},
      {R"([{"id":" a","sourceFrameIndex":0,"timeMs":0,"holdFrames":1},
           {"id":"a ","sourceFrameIndex":1,"timeMs":0,"holdFrames":1}])",
       none, entry},
      {R"([{"id":"  ","sourceFrameIndex":0,"timeMs":0,"holdFrames":1}])", none, entry},
      {R"([{"id":"a","sourceFrameIndex":0,"timeMs":1001,"holdFrames":1}])", none, entry},
      {plan_text(1, 0), none, entry},
      {plan_text(1, 61), none, entry},
      {plan_text(8), [](auto& o) { o.width = o.height = 8192; }, "frame plan exceeds server pixel-work limits"},
      // GIF work counts the held frames: 10 entries of 60 x 4,000,000 pixels.
      {plan_text(10, 60), [](auto& o) { o.width = o.height = 2000; }, "frame plan exceeds server pixel-work limits"},
      {plan_text(1), [](auto& o) { o.columns = 1; }, "grid controls require --format sprite-sheet"},
      {plan_text(1), [](auto& o) { o.spacing = 1; }, "grid controls require --format sprite-sheet"},
      {plan_text(41), [](auto& o) { o.format = "sprite-sheet"; }, "sprite sheet must fit within 4096x4096"},
      {plan_text(1), [](auto& o) { o.idempotency_key = " "; }, "idempotency key must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    args::video::ExportArgs o = options(c.plan);
    // This must follow options(), which sets every field the cases alter and would otherwise
    // supply the valid value again.
    c.change(o);
    auto r = prepare_sequence_export(o, "cli-generated");
    ASSERT_FALSE(r.ok());
    // Each refusal is the outermost message, under no context of another step.
    EXPECT_TRUE(r.error().full().starts_with(c.message)) << r.error().full();
  }
  // Their boundaries pass: 300 entries, timeMs equal to the duration, 60 held frames, 240 FPS.
  for (const std::string& plan : {plan_text(300), plan_text(1, 60),
                                  std::string(R"([{"id":"a","sourceFrameIndex":9,"timeMs":1000,"holdFrames":1}])")}) {
    args::video::ExportArgs o = options(plan);
    // The upper end of the FPS range is inclusive, and it is tried together with each boundary
    // plan. At 100x50 even the 300 entries come to 1,500,000 pixels, so the work limit does not
    // interfere.
    o.source_fps = 240;
    auto r = prepare_sequence_export(o, "cli-generated");
    EXPECT_TRUE(r.ok()) << r.error().full();
  }
}

TEST_F(SequenceExport, SpriteSheetRequest) {
  args::video::ExportArgs o = options(R"([{"id":" a ","sourceFrameIndex":3,"timeMs":40,"holdFrames":2},
      {"id":"b","sourceFrameIndex":5,"timeMs":80,"holdFrames":1},{"id":"c","sourceFrameIndex":6,"timeMs":90,
      "holdFrames":1},{"id":"d","sourceFrameIndex":7,"timeMs":95,"holdFrames":1},{"id":"e","sourceFrameIndex":8,
      "timeMs":99,"holdFrames":1}])",
                                      "sprite-sheet");
  // Five frames in two columns need three rows, the last one half filled. The expected output
  // therefore has 3 rows and not the 9 set next.
  o.columns = 2;
  o.rows = 9;  // not used with the horizontal layout
  o.spacing = 4;
  o.loop_playback = true;
  // The leading space must survive into the request. A resource ID is refused when it is blank,
  // but an accepted one is sent as given, not trimmed.
  o.tool.resource_id = " vid-1";
  auto r = prepare_sequence_export(o, "cli-generated");
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The second argument is only a fallback key, used here because the options carry none.
  EXPECT_EQ(r->idempotency_key, "cli-generated");
  EXPECT_EQ(r->output_kind, "sprite_sheet");
  const json expected_output = {
      {"kind", "sprite_sheet"}, {"format", "png"},        {"width", 100}, {"height", 50}, {"fps", 12},
      {"loop", true},           {"layout", "horizontal"}, {"columns", 2}, {"rows", 3},    {"spacing", 4}};
  // Comparing the whole object ignores key order but fails on an extra or missing key. The fps of
  // 12 is the output rate, separate from the source's 24.
  EXPECT_EQ(r->body["output"], expected_output);
  EXPECT_EQ(r->body["operation"], "video.sequence_export");
  EXPECT_EQ(r->body["schemaVersion"], "fenhollow.media_processing_request.v1");
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r->body["source"], (json{{"resourceId", " vid-1"}}));
  EXPECT_EQ(r->body["idempotencyKey"], "cli-generated");
  const json& sequence = r->body["sequence"];
  EXPECT_EQ(sequence["schemaVersion"], 2);
  EXPECT_EQ(sequence["source"], (json{{"durationMs", 1000}, {"fps", 24.0}}));
  // This has to stop the test on a wrong size, since indexing a const json array past its end is
  // undefined.
  ASSERT_EQ(sequence["frames"].size(), 5u);
  // The ID keeps its spaces in the request. Trimming serves only the checks for blank and
  // duplicate IDs.
  EXPECT_EQ(sequence["frames"][0], (json{{"holdFrames", 2}, {"id", " a "}, {"sourceFrameIndex", 3}, {"timeMs", 40}}));
  // The options name no project, so the key is left out altogether, not sent as null.
  EXPECT_FALSE(r->body.contains("projectId"));

  // Vertical: the rows are given, the columns follow.
  o.layout = "vertical";
  // The columns are still 2 from the first half of the test. Getting 3, from five frames over two
  // rows, shows that the vertical layout derives them and does not read the option.
  o.rows = 2;
  // A key given in the options wins over the generated one.
  o.idempotency_key = "my-key";
  r = prepare_sequence_export(o, "cli-generated");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->body["output"]["rows"], 2);
  EXPECT_EQ(r->body["output"]["columns"], 3);
  EXPECT_EQ(r->idempotency_key, "my-key");
}

TEST_F(SequenceExport, GifRequestHasNoGrid) {
  args::video::ExportArgs o = options(plan_text(2));
  o.layout = "vertical";  // ignored for GIF
  auto r = prepare_sequence_export(o, "cli-generated");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->output_kind, "gif");
  // Equality of the whole object is what proves that no layout, columns, rows or spacing key slips
  // into a GIF request. Looping is false because the options leave it unset.
  EXPECT_EQ(r->body["output"],
            (json{{"kind", "gif"}, {"format", "gif"}, {"width", 100}, {"height", 50}, {"fps", 12}, {"loop", false}}));
}

}  // namespace
}  // namespace tandrel::local
