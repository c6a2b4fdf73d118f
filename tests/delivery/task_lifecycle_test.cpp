// Waiting for tasks and media jobs: the status rule, failure texts, and the polling schedule on a
// fake clock against the fake platform.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/task_lifecycle.hpp"
#include "support/fake_server.hpp"

namespace tandrel::delivery {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

// Checks how a task or job status steers waiting: first the classification and the failure texts
// on plain JSON, then the polling functions over HTTP against a fake server. The Waits fixture
// passes one fake clock for both time seams, so a 90-second wait costs no real time. Tests set
// replies, call a wait, and then count the recorded requests to prove how often it polled. The
// last test covers the observing layer, which decides whether to poll at all.
TEST(StatusRule, TasksAndJobsShareOneCaseInsensitiveRule) {
  struct Case {
    // Held as JSON and not as a string, so that rows can give a number or leave the status out.
    json status;
    StatusClass task;
    // Differs from the task column in one row: "dead" ends a media job but leaves a generation
    // task running.
    StatusClass job;
  };
  const Case cases[] = {
      {"succeeded", StatusClass::succeeded, StatusClass::succeeded},
      {"SUCCEEDED", StatusClass::succeeded, StatusClass::succeeded},
      {"Completed", StatusClass::succeeded, StatusClass::succeeded},
      {"FAILED", StatusClass::failed, StatusClass::failed},
      {"canceled", StatusClass::failed, StatusClass::failed},
      {"Cancelled", StatusClass::failed, StatusClass::failed},
      {"dead", StatusClass::running, StatusClass::failed},
      {"running", StatusClass::running, StatusClass::running},
      {"", StatusClass::running, StatusClass::running},
      {7, StatusClass::running, StatusClass::running},
      {nullptr, StatusClass::running, StatusClass::running},
  };
  for (const auto& c : cases) {
    // A null row stands for an answer with no status member, not for one whose status is null.
    json object = c.status.is_null() ? json::object() : json{{"status", c.status}};
    EXPECT_EQ(classify_task_status(object), c.task) << c.status;
    EXPECT_EQ(classify_media_job_status(object), c.job) << c.status;
  }
}

TEST(StatusRule, FailureTexts) {
  // The status is quoted as the platform spelled it, "Failed", although classification ignores
  // case.
  EXPECT_EQ(generation_task_failure(json::parse(R"({"status":"Failed","billing":{"status":"refunded",
                                                  "creditsReturned":true}})"),
                                    "t1"),
            "generation task t1 ended with status Failed; billing: refunded, credits returned; inspect tasks get "
            "--task-id TASK --json for details");
  EXPECT_EQ(generation_task_failure(json::parse(R"({"status":"failed"})"), "t1"),
            "generation task t1 ended with status failed; billing: unknown, refund status unknown; inspect tasks get "
            "--task-id TASK --json for details");
  // Three refund states exist: returned, explicitly not returned, and unknown when the member is
  // absent, as in the case above.
  EXPECT_NE(generation_task_failure(json::parse(R"({"billing":{"creditsReturned":false}})"), "t")
                .find("credits not marked returned"),
            std::string::npos);
  // The blank errorMessage is passed over, lastError comes before errorCode, and the chosen text
  // keeps its surrounding spaces.
  EXPECT_EQ(media_job_failure(json::parse(R"({"errorMessage":"   ","lastError":" boom ","errorCode":"E"})")), " boom ");
  EXPECT_EQ(media_job_failure(json::parse(R"({"errorMessage":5,"errorCode":"E1"})")), "E1");
  EXPECT_EQ(media_job_failure(json::object()), "media job failed");
}

class Waits : public ::testing::Test {
 protected:
  platform::ApiClient client() {
    auto c = platform::create_api_client(server_.api_url(), std::string("tok"));
    // An ASSERT cannot be used here, since it returns without a value and this function returns a
    // client.
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  // Clock and sleeper are the same object, so sleeping moves the time that the deadline is
  // measured against.
  WaitSeams seams() { return WaitSeams{&time_, &time_}; }

  FakeServer server_;
  FakeTime time_;
};

TEST_F(Waits, PollsAtOnceThenEveryIntervalUntilTheTimeout) {
  server_.reply("GET", "/api/v1/generation/tasks/t1", Reply::ok(R"({"id":"t1","status":"queued"})"));
  auto c = client();
  // An interval longer than the time-out: the first poll at once, the second after one interval.
  auto r = wait_for_generation_task(c, "t1", 5s, 1500ms, seams());
  ASSERT_FALSE(r.ok());
  // The message gives whole seconds: 1500ms is shown as 1.
  EXPECT_EQ(r.error().full(), "wait for generation task: timed out after 1 seconds");
  EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(server_.count("GET", "/api/v1/generation/tasks/t1"), 2u);
  EXPECT_EQ(time_.sleeps(), 1);

  server_.reply("GET", "/api/v1/media-jobs/j1", Reply::ok(R"({"id":"j1","status":"running"})"));
  auto job = wait_for_media_job(c, "j1", 2s, 90s, seams());
  EXPECT_EQ(job.error().full(), "wait for media job: timed out after 90 seconds");
  // Polls fall at 0, 2, 4 and so on up to 90 seconds: 90 / 2 = 45 intervals plus the first poll
  // make 46, the one at the deadline included.
  EXPECT_EQ(server_.count("GET", "/api/v1/media-jobs/j1"), 46u);
}

TEST_F(Waits, TerminalStatusOnTheLastPollWinsAndHugeTimeoutsSaturate) {
  server_.script("GET", "/api/v1/generation/tasks/t2",
                 {Reply::ok(R"({"status":"running"})"), Reply::ok(R"({"id":"t2","status":"Completed"})")});
  auto c = client();
  // Interval and time-out are equal, so the second poll lands exactly on the deadline; its
  // finished status must win over the time-out.
  auto r = wait_for_generation_task(c, "t2", 10s, 10s, seams());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ((*r)["status"], "Completed");

  server_.script("GET", "/api/v1/media-jobs/j2",
                 {Reply::ok(R"({"status":"running"})"), Reply::ok(R"({"status":"dead","lastError":"gone"})")});
  // Adding the largest duration to the current time could overflow; a deadline that wrapped into
  // the past would report a time-out instead of the job's own error.
  auto job = wait_for_media_job(c, "j2", 1ms, std::chrono::nanoseconds::max(), seams());
  EXPECT_EQ(job.error().full(), "gone");
  EXPECT_EQ(job.error().kind(), ErrorKind::task_failed);
}

TEST_F(Waits, RefusalsBeforeAnyRequest) {
  auto c = client();
  // Zero is refused for either value, first the interval and then the time-out.
  EXPECT_EQ(wait_for_generation_task(c, "t", 0s, 1s, seams()).error().full(),
            "--poll-interval and --timeout must be positive");
  EXPECT_EQ(wait_for_media_job(c, "j", 1s, 0s, seams()).error().full(),
            "--poll-interval and --timeout must be positive");
  // A server-given ID cannot name another route.
  EXPECT_FALSE(wait_for_generation_task(c, "..", 1s, 1s, seams()).ok());
  // Covers all three refusals above, so it must run before the fallback lets requests through.
  EXPECT_TRUE(server_.requests().empty());

  server_.fallback([](const test::RecordedRequest&) { return Reply::ok(R"({"status":"succeeded"})"); });
  EXPECT_TRUE(wait_for_generation_task(c, "a/b", 1s, 1s, seams()).ok());
  // The slash is escaped, so the ID stays one path segment.
  EXPECT_EQ(server_.requests().back().target, "/api/v1/generation/tasks/a%2Fb");

  server_.reply("GET", "/api/v1/generation/tasks/t3", Reply::fail(500, "BOOM", "broken"));
  auto failed = wait_for_generation_task(c, "t3", 1s, 1s, seams());
  EXPECT_NE(failed.error().full().find("BOOM"), std::string::npos) << failed.error().full();
  // A server error ends the wait at once; it is not taken for a running task and polled again.
  EXPECT_EQ(server_.count("GET", "/api/v1/generation/tasks/t3"), 1u);
}

TEST_F(Waits, ObserveWaitsOnlyWhenAskedAndNeedsAnId) {
  auto c = client();
  ObserveOptions options;
  options.poll_interval = 1s;
  options.timeout = 1s;
  options.label = "image generation";
  // A numeric ID counts as missing, and the label from the options opens the message.
  EXPECT_EQ(observe_generation_task(c, json::parse(R"({"id":5})"), options, seams()).error().full(),
            "image generation did not return task ID");
  // With neither waiting nor download asked for, the given answer is returned as it is, still
  // queued, without a request.
  auto quick = observe_generation_task(c, json::parse(R"({"id":"t4","status":"queued"})"), options, seams());
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->id, "t4");
  EXPECT_FALSE(quick->saved);
  EXPECT_EQ(quick->task["status"], "queued");
  EXPECT_TRUE(server_.requests().empty());

  // Download alone still waits first; a finished task without owned results is refused.
  server_.reply("GET", "/api/v1/generation/tasks/t4", Reply::ok(R"({"id":"t4","status":"succeeded"})"));
  options.download = true;
  auto downloaded = observe_generation_task(c, json::parse(R"({"id":"t4"})"), options, seams());
  EXPECT_EQ(downloaded.error().full(),
            "task t4 has no owned media resources; query task before retrying, never regenerate to recover a "
            "download");
  // The first poll already finds the task finished, so the refusal comes after exactly one
  // request.
  EXPECT_EQ(server_.count("GET", "/api/v1/generation/tasks/t4"), 1u);
}

}  // namespace
}  // namespace tandrel::delivery
