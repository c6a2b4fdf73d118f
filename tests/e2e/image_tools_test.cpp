// The short server tool arms of `image` run by the packaged binary against the fake platform:
// remove-background through the resource tool run (resource wait, receipt, one tool request, the
// stderr identities, observation and canvas report), the pixel-art media jobs and the relighting
// configuration, with every local refusal made before any request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "common/hash.hpp"
#include "image_tools_fixture.hpp"
#include "support/key_notice.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The tool run route that the counts, the order checks and the dropped connection below all refer
// to. The checks for exactly one POST show that it matches what the command sends, which gives the
// check for zero its meaning.
constexpr const char* kRemoveBackgroundPath = "/api/v1/tools/image.remove_background_corvane/run";

using ImageTools = ImageToolsFixture;

// Covers the whole path in one run: three resource reads, one tool request, the task polls, the
// download and the canvas report. No --wait is given; --output alone makes the command stay until
// the file is saved.
TEST_F(ImageTools, RemoveBackgroundWaitsForTheResourceThenDeliversOnce) {
  // The answers are served in turn. Neither "processing" nor "ready" ends the wait, while
  // "Available" does in spite of its capital letter, so three reads in all show that the wait
  // stopped there.
  server_.script("GET", "/api/v1/resources/src-1",
                 {Reply::ok(R"({"id":"src-1","status":"processing"})"), Reply::ok(R"({"id":"src-1","status":"ready"})"),
                  Reply::ok(R"({"id":"src-1","status":"Available"})")});
  // The blanks around the resource id must be trimmed: the scripted route and the expected body
  // both hold the bare "src-1". The short poll interval keeps the test quick.
  ChildResult r = run({"remove-background", "--resource-id", " src-1 ", "--project-id", "proj-1", "--output",
                       "out/cut.png", "--poll-interval", "5ms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Fatal, because the next line indexes the first run.
  ASSERT_EQ(generation_.tool_runs().size(), 1u);
  json body = generation_.tool_runs()[0].second;
  const std::string key = body.value("idempotencyKey", "");
  // The key differs from run to run, so only its shape is checked: the four characters of "cli-"
  // and 36 more, 40 in all.
  EXPECT_TRUE(key.starts_with("cli-") && key.size() == 4 + 36) << key;
  // The canvas operation id follows from the key alone: "delivery-" and the first 48 of the 64 hex
  // digits of its SHA-256. The same key therefore names the same operation, and the test can work
  // out the id without reading it from the output.
  const std::string op = "delivery-" + sha256_hex(key).substr(0, 48);
  // Compared as a whole object, so an extra member fails the test as surely as a missing one.
  EXPECT_EQ(body, (json{{"resourceId", "src-1"},
                        {"idempotencyKey", key},
                        {"projectId", "proj-1"},
                        {"canvasDelivery", {{"operationId", op}}}}));
  // Every resource read comes before the one paid request, which comes before any task poll.
  EXPECT_EQ(server_.count("GET", "/api/v1/resources/src-1"), 3u);
  EXPECT_LT(position("GET", "/api/v1/resources/src-1"), position("POST", kRemoveBackgroundPath));
  EXPECT_LT(position("POST", kRemoveBackgroundPath), position("GET", "/api/v1/generation/tasks/tool-task-1"));
  EXPECT_EQ(server_.count("POST", kRemoveBackgroundPath), 1u);

  // Exact equality fixes the order too: the recovery lines and the key come before the task id,
  // and the canvas outcome comes last. Any added progress line on standard error would fail here.
  EXPECT_EQ(r.err, recovery_lines(op) + key_notice(key) +
                       "Task: tool-task-1; resume by this ID if observation fails\nCanvas " + op +
                       " in project proj-1: \"delivered\"; recover with canvas operation get --operation-id " + op +
                       "\n");
  // Standard output carries only the result; the recovery hints stay on standard error.
  EXPECT_EQ(r.out, "Remove-background succeeded. Task: tool-task-1\nSaved to: out/cut.png\n");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "out" / "cut.png"), png_);
  // The receipt is filed under the derived operation id and by the end holds the task id as well.
  json saved = json::parse(read_file(receipt(op)));
  EXPECT_EQ(saved["taskId"], "tool-task-1");
  EXPECT_EQ(saved["kind"], "generation");
}

// With neither --output nor --wait the command returns once the task exists, so the task is not
// polled at all.
TEST_F(ImageTools, RemoveBackgroundWithoutWaitingReportsTheCreatedTask) {
  // Plain text, canvas target: the attachment is read once, a pending delivery is accepted.
  canvas_.set_default_status("pending");
  ChildResult plain = run({"remove-background", "--resource-id", "src-1", "--project-id", "proj-1"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "Remove-background task created: tool-task-1\n");
  EXPECT_EQ(generation_.polls("tool-task-1"), 0u);
  const auto attachments = canvas_.attachments();
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments.begin()->second.polls, 1u);

  // JSON without a canvas: no canvas member, a null path; a second run is a new submission.
  ChildResult doc = run({"remove-background", "--resource-id", "src-1", "--no-attach", "--json"});
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  json printed = json::parse(doc.out);
  EXPECT_EQ(printed["taskId"], "tool-task-2");
  // The member is present with a null value, not left out. The subscript on a non-const object
  // would also yield null for an absent member, so this line alone does not tell the two apart.
  EXPECT_EQ(printed["path"], nullptr);
  EXPECT_EQ(printed["task"]["status"], "queued");
  EXPECT_FALSE(printed.contains("canvas"));
  const auto runs = generation_.tool_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[1].second.contains("canvasDelivery"));
  // No key was passed to either run, so each makes its own; equal keys would tie the second
  // submission to the first.
  EXPECT_NE(runs[0].second["idempotencyKey"], runs[1].second["idempotencyKey"]);
  EXPECT_EQ(doc.err.find("Canvas operation"), std::string::npos) << doc.err;
}

TEST_F(ImageTools, LocalRefusalsComeBeforeAnyRequest) {
  // For --output cut.png several results would go to cut.results. That directory alone refuses the
  // run, though cut.png does not exist, and --overwrite does not lift the refusal.
  fs::create_directories(sandbox_.work_dir() / "cut.results");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first command starts.
  std::ofstream(sandbox_.work_dir() / "taken.png") << "x";
  // One refused command line and its message, without the program prefix and the final newline
  // that the loop adds.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"remove-background", "--resource-id", "  "}, "--resource-id is required"},
      {{"remove-background", "--resource-id", "src-1", "--output", "taken.png"}, "output already exists"},
      {{"remove-background", "--resource-id", "src-1", "--output", "cut.png", "--overwrite"},
       "multi-result output directory already exists: cut.results"},
      {{"pixel-standardize", "--resource-id", " "}, "--resource-id is required"},
      {{"pixel-standardize", "--resource-id", "src-1", "--output", "a.webp"},
       "image.pixel_standardize output must use .png"},
      {{"pixel-target-project", "--resource-id", "src-1", "--generation-task-id", "  "},
       "generation-task-id and optional project-id must not be blank"},
      {{"pixel-target-project", "--resource-id", "src-1", "--generation-task-id", "t-1", "--project-id", "  "},
       "generation-task-id and optional project-id must not be blank"},
      {{"pixel-target-project", "--resource-id", "src-1", "--generation-task-id", "t-1", "--output", "grid"},
       "pixel target projection returns PNG; --output must end in .png"},
  };
  for (const Case& c : cases) {
    ChildResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n");
  }
  // The request log is shared by all the rows, so one check after the loop covers every run.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ImageTools, RemoveBackgroundStopsOnAnUnusableResourceOrALostAnswer) {
  // "deleted" is a final status: the wait ends with an error naming it, and the tool request is
  // not sent.
  server_.reply("GET", "/api/v1/resources/gone", Reply::ok(R"({"id":"gone","status":"deleted"})"));
  ChildResult gone = run({"remove-background", "--resource-id", "gone", "--no-attach"});
  EXPECT_EQ(gone.err, "tandrel-cli: resource ended with status deleted\n");
  EXPECT_EQ(server_.count("POST", kRemoveBackgroundPath), 0u);

  // The answer to the tool request is lost: it is not sent again, and the message says where the
  // task may be found.
  server_.drop_connection("POST", kRemoveBackgroundPath);
  // The project id matters here, since the message can then point to the canvas operation as the
  // place to look for the task.
  ChildResult lost = run({"remove-background", "--resource-id", "src-1", "--project-id", "proj-1", "--wait"});
  EXPECT_EQ(lost.exit_code, 1);
  // A count of two would mean that the client repeated a request whose first copy may already have
  // created a task.
  EXPECT_EQ(server_.count("POST", kRemoveBackgroundPath), 1u);
  EXPECT_NE(lost.err.find("tandrel-cli: Remove-background: the answer was lost after the request was sent, so the "
                          "task may have been created; find it with canvas operation get --project-id proj-1"),
            std::string::npos)
      << lost.err;
}

TEST_F(ImageTools, PixelJobsPostTheirBodiesAndDownloadPng) {
  generation_.add_cdn_file("grid.png", png_, "image/png");
  // The job is first "running", then "COMPLETED", and its result is grid.png.
  tools_.plan_jobs({{"running", "COMPLETED"}, {"grid.png"}});
  // "std.PNG" passes the .png rule, so the extension check ignores case, and the file keeps the
  // name as typed.
  ChildResult standardize = run({"pixel-standardize", "--resource-id", " src-1 ", "--no-attach", "--output", "std.PNG",
                                 "--poll-interval", "5ms"});
  ASSERT_EQ(standardize.exit_code, 0) << standardize.err;
  EXPECT_EQ(standardize.out, "Media job: job-1\nStatus: COMPLETED\nSaved to: std.PNG\n");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "std.PNG"), png_);

  ChildResult project = run({"pixel-target-project", "--resource-id", "src-1", "--generation-task-id", " task-7 ",
                             "--project-id", "proj-1", "--json"});
  ASSERT_EQ(project.exit_code, 0) << project.err;
  EXPECT_EQ(json::parse(project.out)["jobId"], "job-2");

  // The two commands take different routes: standardize runs a tool with the bare resource id,
  // while the projection creates a media job whose type and params are in the body.
  const auto posts = tools_.job_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].first, "/api/v1/tools/image.pixel_standardize/run");
  EXPECT_EQ(posts[0].second, json({{"resourceId", "src-1"}}));
  EXPECT_EQ(posts[1].first, "/api/v1/media-jobs");
  json body = posts[1].second;
  // The delivery member is only checked for presence, then removed so that the rest can be
  // compared exactly.
  ASSERT_TRUE(body.contains("canvasDelivery")) << body.dump();
  body.erase("canvasDelivery");
  EXPECT_EQ(body, json({{"type", "image.pixel_target_project"},
                        {"resourceId", "src-1"},
                        {"params", {{"generationTaskId", "task-7"}}},
                        {"projectId", "proj-1"}}));
}

TEST_F(ImageTools, RelightConfigPrintsTheConfigurationAsJson) {
  ChildResult r = run({"relight-config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both sides are parsed, so spacing and member order do not matter.
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"enabled":true,"presets":[{"id":"studio-soft"}],
                                                 "referenceEnabled":true})"));
  // The HTTP status is 200, yet the command must fail: it goes by "success" in the body and prints
  // the code and message found there.
  server_.reply("GET", "/api/v1/image-relighting/config",
                Reply::json(200, R"({"success":false,"error":{"code":"OFF","message":"config store down"}})"));
  ChildResult failed = run({"relight-config"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "tandrel-cli: relighting config failed (OFF): config store down\n");
}

}  // namespace
}  // namespace tandrel::test
