// `audio process`, `video trim` and `video frame-sample` run by the packaged binary against the
// fake platform: the parameters each tool receives, the output extension each requires, the time
// rules refused before any request, and a processed file and a sampled frame carried to disk.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "image_tools_fixture.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the media commands through the packaged binary and compares what they print and save with
// what the fake tool service received. Valid options must become exactly the expected job body,
// while bad times or output names must stop the command before it contacts the platform. The later
// tests plan a job's states and result in advance, then follow the finished media to disk. Audio
// also continues to the project's canvas, but a sampled frame does not.
class MediaArms : public ImageToolsFixture {
 protected:
  // Starts from the default capabilities and replaces only the list of media operations. Frame
  // sampling is left out of that list, in line with the last test, where it never turns to the
  // canvas.
  void SetUp() override {
    ImageToolsFixture::SetUp();
    json caps = canvas_.default_capabilities();
    caps["mediaJobOperations"] = {"audio.process", "video.trim"};
    canvas_.set_capabilities(caps);
  }
  ChildResult cli(const std::vector<std::string>& args) const { return sandbox_.run(args); }
};

// Each row names the options given and the whole body expected, so defaults count too: without
// `--end` there is no `trimEnd` at all, while an omitted start is sent as 0. A start of -0.0 is
// accepted because it compares equal to 0.
TEST_F(MediaArms, EachToolGetsItsParameters) {
  struct Case {
    std::vector<std::string> args;
    std::string tool;
    json params;  // without resourceId
  } cases[] = {
      {{"audio", "process", "--start", "2"},
       "audio.process",
       {{"trimStart", 2.0}, {"format", "mp3"}, {"normalize", false}}},
      {{"audio", "process", "--format", "wav", "--end", "3.5", "--normalize"},
       "audio.process",
       {{"trimStart", 0.0}, {"trimEnd", 3.5}, {"format", "wav"}, {"normalize", true}}},
      {{"video", "trim", "--start=-0.0", "--end", "4.25"}, "video.trim", {{"trimStart", -0.0}, {"trimEnd", 4.25}}},
      {{"video", "frame-sample", "--at-seconds", "1.5"}, "video.frame_sample", {{"atSeconds", 1.5}}},
      {{"video", "frame-sample"}, "video.frame_sample", {{"atSeconds", 0.0}}},
  };
  // Counts the jobs so far. The rows share one fixture, so job numbers keep rising: the third row
  // must print `job-3` and find three logged posts.
  std::size_t n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--resource-id", " media-1 "});
    // The second word is the subcommand. Frame sampling runs without the flag, and the check after
    // the loop still expects no attachment.
    if (c.args[1] != "frame-sample") args.push_back("--no-attach");
    ChildResult r = cli(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ++n;
    EXPECT_EQ(r.out, "Media job: job-" + std::to_string(n) + "\nStatus: queued\n");
    EXPECT_EQ(r.err, "Media job: job-" + std::to_string(n) + "\n");
    const auto posts = tools_.job_posts();
    // Stops the test if no job was posted, since the next lines read the last entry.
    ASSERT_EQ(posts.size(), n);
    EXPECT_EQ(posts.back().first, "/api/v1/tools/" + c.tool + "/run");
    json expected = c.params;
    // The ID was passed with spaces around it and must arrive trimmed.
    expected["resourceId"] = "media-1";
    EXPECT_EQ(posts.back().second, expected) << posts.back().second.dump();
  }
  // Nothing here asked for a wait, and nothing went near a canvas.
  EXPECT_EQ(server_.count("GET", "/api/v1/media-jobs/job-1"), 0u);
  EXPECT_TRUE(canvas_.attachments().empty());
}

TEST_F(MediaArms, TimesAndExtensionsAreRefusedBeforeAnyRequest) {
  // This name has the extension that the default mp3 format requires, so its row gets past the
  // extension rule and fails only because the file exists.
  std::ofstream(sandbox_.work_dir() / "taken.mp3") << "x";
  const std::string range = "times must be finite and satisfy 0 <= start < end";
  const std::string jpeg = "frame sampling returns JPEG; --output must end in .jpg or .jpeg";
  // The rule is strict at the end, so 2 to 2 is refused as empty. NaN and infinity fail as not
  // finite, and negative values are joined with `=` so they cannot be read as options.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"audio", "process", "--start", "2", "--end", "2"}, range},
      {{"audio", "process", "--start=-1"}, range},
      {{"audio", "process", "--start", "inf"}, range},
      {{"audio", "process", "--output", "clip.wav"}, "audio.process output must use .mp3"},
      {{"audio", "process", "--format", "wav", "--output", "clip.mp3"}, "audio.process output must use .wav"},
      {{"audio", "process", "--output", "taken.mp3"}, "output already exists"},
      {{"video", "trim", "--start", "5", "--end", "5"}, range},
      {{"video", "trim", "--end", "nan"}, range},
      {{"video", "trim", "--end", "3", "--output", "clip.mov"}, "video.trim output must use .mp4"},
      {{"video", "frame-sample", "--at-seconds", "nan"}, range},
      {{"video", "frame-sample", "--at-seconds=-inf"}, range},
      {{"video", "frame-sample", "--output", "frame.png"}, jpeg},
      {{"video", "frame-sample", "--output", "frame"}, jpeg},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The resource ID is valid in every row, which leaves the time or the output as the only cause
    // of failure.
    args.insert(args.end(), {"--resource-id", "media-1"});
    ChildResult r = cli(args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MediaArms, ProcessedAudioIsSavedAndDeliveredToTheCanvas) {
  generation_.add_cdn_file("voice.mp3", "ID3-audio", "audio/mpeg");
  // The job is first reported as running, then as succeeded, so the command has to poll past an
  // unfinished state; the 5ms interval below keeps that quick.
  tools_.plan_jobs({{"running", "Succeeded"}, {"voice.mp3"}, "audio/mpeg"});
  ChildResult r = cli({"audio", "process", "--resource-id", "media-1", "--project-id", "proj-1", "--output",
                       "out/voice.MP3", "--poll-interval", "5ms", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json printed = json::parse(r.out);
  EXPECT_EQ(printed["jobId"], "job-1");
  // The upper-case extension is accepted, and the path is reported as the user typed it.
  EXPECT_EQ(printed["path"], "out/voice.MP3");
  EXPECT_EQ(printed["canvas"]["delivery"]["status"], "delivered");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "out" / "voice.MP3"), "ID3-audio");

  const json body = tools_.job_posts().at(0).second;
  // The operation ID is read from the posted job, since the canvas delivery is requested together
  // with it. The same ID locates the receipt on disk, which must name this job as its source.
  const std::string op = body["canvasDelivery"]["operationId"].get<std::string>();
  EXPECT_EQ(body["projectId"], "proj-1");
  json receipt_doc = json::parse(read_file(receipt(op)));
  EXPECT_EQ(receipt_doc["kind"], "media_job");
  EXPECT_EQ(receipt_doc["sourceJobId"], "job-1");
}

TEST_F(MediaArms, ASampledFrameIsSavedAsJpegAndNeverAttached) {
  const std::string url = generation_.add_cdn_file("frame.jpg", "\xff\xd8\xff-jpeg", "image/jpeg");
  // This job lists no output files. The frame's address is found only in the resource metadata, so
  // the command has to take it from there.
  tools_.plan_jobs(
      {{"Completed"},
       {},
       "image/jpeg",
       {{"resource", {{"id", "frame-1"}, {"metadata", {{"lastFrameAtSeconds", 1.5}, {"lastFrameUrl", url}}}}}}});
  ASSERT_EQ(cli({"projects", "use", "proj-1"}).exit_code, 0);
  // Binding the project makes requests of its own; clearing the log leaves only those of the
  // sampling run for the checks below.
  server_.clear_log();
  ChildResult r =
      cli({"video", "frame-sample", "--resource-id", "media-1", "--at-seconds", "1.5", "--output", "frame.JPEG"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Media job: job-1\nStatus: Completed\nSaved to: frame.JPEG\n");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "frame.JPEG"), "\xff\xd8\xff-jpeg");
  // The directory is bound to a project, yet the frame goes nowhere near its canvas.
  EXPECT_TRUE(canvas_.attachments().empty());
  // The command does not even ask whether the canvas could take a delivery.
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"), 0u);
  EXPECT_FALSE(tools_.job_posts().at(0).second.contains("canvasDelivery"));
}

}  // namespace
}  // namespace tandrel::test
