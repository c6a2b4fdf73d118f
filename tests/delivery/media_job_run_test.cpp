// The media tool flow: checks before the one job request, the canvas receipt that learns the job,
// waiting and owned delivery, and what is printed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "args/option_groups.hpp"
#include "canvas_fixture.hpp"
#include "delivery/media_commands.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Drives delivery::run_media_job against the fake server and checks what it sends, writes and
// prints. SetUp offers video.trim as a canvas operation and serves the clip; a test then scripts
// the job replies, sets options_ and calls run_with_context, which adds the resource ID and prints
// the result. Assertions read the captured streams, the request log and the receipt files.
// Options, capabilities and the log carry over from step to step inside one test, so the order of
// the steps matters.
class MediaJobRun : public CanvasDeliveryFixture {
 protected:
  void SetUp() override {
    CanvasDeliveryFixture::SetUp();
    options_.resource_id = "  res-1 ";
    options_.task_output.poll_interval = args::Duration{0, 1'000'000};
    options_.task_output.timeout = args::Duration{10, 0};
    json caps = canvas_.default_capabilities();
    // The default capabilities do not include video.trim; without this entry a run with a canvas
    // is refused before the job request.
    caps["mediaJobOperations"] = {"video.trim"};
    canvas_.set_capabilities(caps);
    server_.reply("GET", "/cdn/clip.mp4", Reply{200, "MP4", "video/mp4"});
  }
  // Runs the flow and prints its result as the dispatcher does.
  Status run_with_context(const args::CanvasArgs* canvas, json body = json::object()) {
    body["resourceId"] = "res-1";
    return print_command_result(delivery::run_media_job(api_, options_, "video.trim", std::move(body), ".mp4",
                                                        "/api/v1/tools/video.trim/run", delivery::JobMember::job,
                                                        canvas));
  }
  // Counts over the whole test, so the expected values are running totals: 0, then 2, then 3 in
  // the second test.
  std::size_t posts() const { return server_.count("POST", "/api/v1/tools/video.trim/run"); }

  args::ResourceToolArgs options_;
};

TEST_F(MediaJobRun, DeliversTheJobAndRecordsItInTheReceipt) {
  server_.reply("POST", "/api/v1/tools/video.trim/run", Reply::ok(R"({"job":{"id":"job-1","status":"queued"}})"));
  // The first poll sees a running job and the second a completed one, so delivery has to wait
  // through one unfinished answer.
  server_.script(
      "GET", "/api/v1/media-jobs/job-1",
      {Reply::ok(R"({"id":"job-1","status":"running"})"),
       Reply::ok(
           json{{"id", "job-1"},
                {"type", "video.trim"},
                {"status", "completed"},
                {"resultResources",
                 {{{"id", "out-1"}, {"mimeType", "video/mp4"}, {"cdnUrl", server_.base_url() + "/cdn/clip.mp4"}}}}}
               .dump())});
  // The upper-case suffix must pass the same .mp4 check that turns clip.mov away in the next test.
  options_.task_output.output = files_ / "clips" / "clip.MP4";
  options_.task_output.json = true;
  args::CanvasArgs canvas{std::string("proj-1"), false};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status r = run_with_context(&canvas);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().full() << "\n" << err;
  EXPECT_EQ(read_file(*options_.task_output.output), "MP4");
  EXPECT_EQ(posts(), 1u);

  json body;
  for (const auto& req : server_.requests()) {
    if (req.method == "POST" && req.path == "/api/v1/tools/video.trim/run") body = json::parse(req.body);
  }
  ASSERT_TRUE(body.contains("canvasDelivery")) << body.dump();
  // The same operation ID must appear in the request and in the receipt, which is what ties the
  // two together.
  const std::string op = body["canvasDelivery"]["operationId"];
  EXPECT_EQ(body["projectId"], "proj-1");
  EXPECT_NE(err.find("Media job: job-1\n"), std::string::npos) << err;
  // The receipt is announced before the job ID is known. A missing receipt line fails here too,
  // because npos is larger than any position found.
  EXPECT_LT(err.find("Recovery receipt: "), err.find("Media job: job-1"));

  int receipts = 0;
  for (const auto& e : fs::recursive_directory_iterator(deliveries())) {
    if (e.path().extension() != ".json") continue;
    ++receipts;
    json receipt = json::parse(read_file(e.path()));
    EXPECT_EQ(receipt["kind"], "media_job");
    EXPECT_EQ(receipt["sourceJobId"], "job-1");
    EXPECT_EQ(receipt["operationId"], op);
  }
  EXPECT_EQ(receipts, 1);

  // Parsing the whole of stdout shows that JSON mode prints nothing else there; the progress lines
  // went to stderr.
  json printed = json::parse(out);
  EXPECT_EQ(printed["jobId"], "job-1");
  EXPECT_EQ(printed["path"], options_.task_output.output->string());
  EXPECT_EQ(printed["job"]["status"], "completed");
  EXPECT_EQ(printed["canvas"]["delivery"]["status"], "delivered");
}

TEST_F(MediaJobRun, ChecksComeBeforeTheJobRequest) {
  options_.task_output.output = files_ / "clip.mov";
  EXPECT_EQ(run_with_context(nullptr).error().full(), "video.trim output must use .mp4");
  // The bad output has to go first, or its suffix error would come back instead of the one for the
  // blank resource ID.
  options_.task_output.output.reset();
  options_.resource_id = "   ";
  EXPECT_EQ(run_with_context(nullptr).error().full(), "--resource-id is required");
  options_.resource_id = "res-1";

  json caps = canvas_.default_capabilities();
  canvas_.set_capabilities(caps);
  args::CanvasArgs canvas{std::string("proj-1"), false};
  EXPECT_EQ(run_with_context(&canvas).error().full(),
            "API does not support video.trim canvas delivery; no job was created");
  EXPECT_EQ(posts(), 0u);

  // Without a canvas and without waiting: one request, the job as created.
  server_.reply("POST", "/api/v1/tools/video.trim/run", Reply::ok(R"({"job":{"id":"job-2"}})"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status r = run_with_context(nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The reply has no status, and the job is then printed as queued.
  EXPECT_EQ(out, "Media job: job-2\nStatus: queued\n");
  EXPECT_EQ(err, "Media job: job-2\n");
  EXPECT_EQ(server_.count("GET", "/api/v1/media-jobs/job-2"), 0u);

  // The ID sits at the top level here. With JobMember::job it is looked for under "job", so the
  // reply counts as having none, although the request was sent.
  server_.reply("POST", "/api/v1/tools/video.trim/run", Reply::ok(R"({"id":"job-3"})"));
  EXPECT_EQ(run_with_context(nullptr).error().full(), "video.trim did not return a media job ID");
  EXPECT_EQ(posts(), 2u);

  // A job request whose answer is lost (on a connection the canvas checks used before) is not sent
  // again.
  caps["mediaJobOperations"] = {"video.trim"};
  canvas_.set_capabilities(caps);
  server_.drop_connection("POST", "/api/v1/tools/video.trim/run");
  ::testing::internal::CaptureStderr();
  Status lost = run_with_context(&canvas);
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lost.ok());
  // The receipt is announced even though no answer arrived, so it must be written before the
  // request goes out.
  EXPECT_NE(err.find("Recovery receipt: "), std::string::npos) << err;
  EXPECT_EQ(lost.error().outermost(), "call Tandrel API");
  // Two earlier requests plus this one make 3; a resend would make 4.
  EXPECT_EQ(posts(), 3u);
}

}  // namespace
}  // namespace tandrel::test
