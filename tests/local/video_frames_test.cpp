// Frame extraction: the filter text, the frame-time reader over ffmpeg's diagnostics, and the
// checks that refuse a run before any program starts or anything exists.
#include <gtest/gtest.h>

#include <algorithm>

#include "local/image_fixtures.hpp"
#include "local/video_frames.hpp"

namespace tandrel::local {
namespace {

// An empty index list selects frames by rate. The start time appears twice, in trim and as the fps
// filter's start_time, and the two must agree.
TEST(VideoFrames, FilterText) {
  args::video::VideoExtractFramesArgs o;
  EXPECT_EQ(build_frame_filter(o, {}), "trim=start=0,fps=12:start_time=0,showinfo");
  o.fps = 0.5F;
  o.start = 1.5;
  o.end = 3;
  EXPECT_EQ(build_frame_filter(o, {}), "trim=start=1.5:end=3,fps=0.5:start_time=1.5,showinfo");
  // The rate is a float. Widened to double, 0.1F would print as 0.10000000149..., so the expected
  // text requires it to be formatted at float precision.
  o.fps = 0.1F;
  o.start = 0.1;
  o.end.reset();
  EXPECT_EQ(build_frame_filter(o, {}), "trim=start=0.1,fps=0.1:start_time=0.1,showinfo");
  // Small times must come out in plain decimals, not as 1e-07.
  o.start = 1e-7;
  EXPECT_EQ(build_frame_filter(o, {}), "trim=start=0.0000001,fps=0.1:start_time=0.0000001,showinfo");
  o.start = 0;
  o.width = 320;
  o.height = 240;
  // Given indices replace the fps filter, although a rate is still set. The select stands before
  // trim, so n counts frames from the start of the input. The backslash keeps ffmpeg from reading
  // the comma inside eq() as the end of the filter. Scaling fits the picture inside 320x240 and
  // pad centres it on black.
  EXPECT_EQ(build_frame_filter(o, {3, 10}),
            "select=eq(n\\,3)+eq(n\\,10),trim=start=0,scale=320:240:force_original_aspect_ratio=decrease,"
            "pad=320:240:(ow-iw)/2:(oh-ih)/2:color=black,showinfo");
}

TEST(VideoFrames, ShowinfoTimesAndPatternEscape) {
  const std::string diagnostics =
      "[Parsed_showinfo_2 @ 0x1] n:   0 pts:      0 pts_time:0       duration:1\r\n"
      "[Parsed_showinfo_2 @ 0x1] config in time_base: 1/12\n"
      "[Parsed_showinfo_2 @ 0x1] n:   1 pts:   1 pts_time:0.0833333 duration:1\n"
      "[Parsed_showinfo_2 @ 0x1] n:   2 pts:   2 pts_time:bad\n"
      "[other @ 0x2] pts_time:9\n"
      "[Parsed_showinfo_2 @ 0x1] n:   3 pts:   3 pts_time:0.25";
  // Only showinfo lines with a readable pts_time give a value: the config line, the bad number and
  // the other filter's line are skipped. A carriage return before the line end does no harm, and
  // here the last line counts even without a newline.
  EXPECT_EQ(showinfo_frame_times(diagnostics), (std::vector<double>{0, 0.0833333, 0.25}));
  // ffmpeg expands % sequences in an output pattern, so a literal percent sign in the directory
  // has to be doubled.
  EXPECT_EQ(escape_output_pattern_directory("/tmp/a%d/.x.tmp"), "/tmp/a%%d/.x.tmp");

  // While ffmpeg runs, the diagnostics arrive in pieces that may end inside a line: only whole
  // frame lines count, each once.
  ShowinfoCounter counter;
  std::string so_far;
  std::vector<std::size_t> counts;
  for (std::size_t at = 0; at < diagnostics.size(); at += 23) {
    // The counter is handed all the text so far, not just the new piece. On the last round substr
    // stops at the end, so so_far holds the complete diagnostics.
    so_far = diagnostics.substr(0, at + 23);
    counter.add(so_far);
    counts.push_back(counter.frames());
  }
  EXPECT_EQ(counts.back(), 3u) << "the last line has no end yet";
  // The newline completes the last line, and add() returns true because the count grew. The total
  // of 4 is one more than the times read above, so the two need not match.
  EXPECT_TRUE(counter.add(so_far + "\n"));
  EXPECT_EQ(counter.frames(), 4u);
  // The same text again brings no new frame, so add() returns false.
  EXPECT_FALSE(counter.add(so_far + "\n"));
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
}

TEST(VideoFrames, RefusalsBeforeAnythingRuns) {
  testing::TempDir dir;
  testing::write_bytes(dir.file("file"), {1, 2, 3});
  std::filesystem::create_directory(dir.path() / "existing");
  struct Case {
    args::video::VideoExtractFramesArgs options;
    std::string message;
  };
  // The input clip.mp4 is never created. A case that keeps it and still gets its own message shows
  // that its check comes before the input is read; the last case, which changes nothing, reaches
  // the read.
  auto with = [&](auto change) {
    args::video::VideoExtractFramesArgs o;
    o.input = dir.file("clip.mp4");
    o.output = dir.file("new");
    change(o);
    return o;
  };
  // The path "existing/.." resolves to the temporary directory itself. Without overwrite it is
  // refused because it exists, and with overwrite because its last part is not a name a directory
  // could be created under.
  const std::vector<Case> cases = {
      {with([](auto& o) { o.start = -1; }), "range must satisfy 0 <= start < end"},
      {with([](auto& o) { o.end = 0; }), "range must satisfy 0 <= start < end"},
      {with([](auto& o) { o.start = 2, o.end = 2; }), "range must satisfy 0 <= start < end"},
      {with([](auto& o) { o.end = INFINITY; }), "range must satisfy 0 <= start < end"},
      {with([](auto& o) {
         // Equal neighbours are enough to break the strict order.
         o.frame_index = {5, 5};
       }),
       "frame indices must be strictly increasing, at most 2000"},
      {with([](auto& o) { o.frame_index = std::vector<uint32_t>(2001); }),
       "frame indices must be strictly increasing, at most 2000"},
      {with([](auto& o) { o.width = 3; }), "--width and --height must be provided together"},
      {with([](auto& o) { o.output = ""; }), "output directory must not be empty"},
      {with([&](auto& o) { o.output = dir.file("file"); }), "video frame output must be a directory: "},
      {with([&](auto& o) { o.output = dir.file("existing"); }), "output directory already exists: "},
      {with([&](auto& o) { o.output = dir.file("existing/.."); }), "output directory already exists: "},
      {with([&](auto& o) { o.output = dir.file("existing/.."), o.overwrite = true; }),
       "output must name a directory: "},
      {with([](auto& o) { o.input.reset(), o.resource_id = "vid_1"; }), "--resource-id needs the platform"},
      {with([](auto& o) { o.input.reset(), o.resource_id = "../x"; }), "invalid resource ID"},
      {with([](auto& o) { o.input.reset(); }), "video input required"},
      {with([](auto& o) { o.input = "\xff.mp4"; }), "--input path is not valid UTF-8"},
      {with([](auto& o) { (void)o; }), "read input video "},
  };
  for (const Case& c : cases) {
    auto r = extract_video_frames(c.options, testing::kNoAttach);
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
  }
  // Counted once after all the cases, so a directory left by any of them, such as "new", would
  // raise the total above the two fixtures.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // nothing new beside the fixtures, no staging directory left
}

}  // namespace
}  // namespace tandrel::local
