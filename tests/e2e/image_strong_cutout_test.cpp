// `image strong-cutout` run by the packaged binary against the fake platform: the quote and task
// bodies member by member, the stderr identities around the one task request, the public views it
// prints, and the refusals made before any request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "image_tools_fixture.hpp"
#include "killed_run.hpp"
#include "support/key_notice.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

using StrongCutout = ImageToolsFixture;

// Runs the cutout command as a child process and checks the bodies the fake platform recorded
// against what the command printed and saved. The idempotency key links the stages: it goes out
// with the task, the canvas operation ID is derived from it, and repeating it after a crash brings
// back the same task. The constant here is the complete expected quote, whose nested braces make
// mediaReferences an array of one object.
const json kQuoteBody = {{"schemaVersion", "fenhollow.generation_request.v1"},
                         {"functionId", "image_strong_cutout"},
                         {"operation", "image.generate"},
                         {"composition", {{"kind", "plain"}}},
                         {"modelInputs", json::object()},
                         {"mediaReferenceCount", 1},
                         {"mediaReferences", {{{"resourceId", "src-1"}, {"kind", "image"}}}}};

TEST_F(StrongCutout, QuotesSubmitsOnceAndDeliversIntoTheCanvas) {
  // The stream is a temporary, closed at the end of the statement, so `old` is on disk before the
  // command starts. The byte comparison near the end then proves that --overwrite replaced it.
  std::ofstream(sandbox_.work_dir() / "cut.png") << "old";
  ChildResult r = run({"strong-cutout", "--resource-id", " src-1 ", "--project-id", "proj-1", "--output", "cut.png",
                       "--overwrite", "--json", "--poll-interval", "5ms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The resource is not read before the quote: the quote is the first request after the target.
  EXPECT_EQ(server_.count("GET", "/api/v1/resources/src-1"), 0u);
  EXPECT_LT(position("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"),
            position("POST", "/api/v1/generation/quotes"));
  ASSERT_EQ(generation_.quote_bodies().size(), 1u);
  EXPECT_EQ(generation_.quote_bodies()[0], kQuoteBody);

  ASSERT_EQ(generation_.task_bodies().size(), 1u);
  json task = generation_.task_bodies()[0];
  const std::string key = task.value("idempotencyKey", "");
  // A key the command makes itself is `cli-` plus 36 characters, 40 in all.
  EXPECT_TRUE(key.starts_with("cli-") && key.size() == 4 + 36) << key;
  const std::string op = keyed_operation(key);
  // Unlike the quote, the task has no reference count and keeps the references under context; the
  // quote token, key, project and delivery ID are added. The expected delivery ID is recomputed
  // from the key, so the two must agree.
  EXPECT_EQ(task, (json{{"schemaVersion", "fenhollow.generation_request.v1"},
                        {"functionId", "image_strong_cutout"},
                        {"operation", "image.generate"},
                        {"composition", {{"kind", "plain"}}},
                        {"modelInputs", json::object()},
                        {"context", {{"mediaReferences", {{{"resourceId", "src-1"}, {"kind", "image"}}}}}},
                        {"quoteToken", "quote-1"},
                        {"idempotencyKey", key},
                        {"projectId", "proj-1"},
                        {"canvasDelivery", {{"operationId", op}}}}));

  // The whole of stderr is compared, so order counts: what is needed for recovery comes before the
  // task ID, and the delivery result comes last.
  EXPECT_EQ(r.err, recovery_lines(op) + key_notice(key) + "Strong-cutout task ID: task-1\nCanvas " + op +
                       " in project proj-1: \"delivered\"; recover with canvas operation get --operation-id " + op +
                       "\n");
  json printed = json::parse(r.out);
  EXPECT_EQ(printed["taskId"], "task-1");
  EXPECT_EQ(printed["path"], "cut.png");
  EXPECT_EQ(printed["idempotencyKey"], key);
  EXPECT_EQ(printed["canvas"]["delivery"]["status"], "delivered");
  EXPECT_EQ(printed["task"]["status"], "SUCCEEDED");
  EXPECT_FALSE(printed["task"].contains("billing")) << printed["task"].dump();
  EXPECT_EQ(read_file(sandbox_.work_dir() / "cut.png"), png_);
  EXPECT_EQ(json::parse(read_file(receipt(op)))["taskId"], "task-1");
}

TEST_F(StrongCutout, AnAnswerWithoutTaskIdIsNamedByTheReceiptOrTheObservation) {
  // The request succeeds but its answer carries no task ID, so the error depends on whether a
  // canvas operation exists to recover by.
  server_.reply("POST", "/api/v1/generation/tasks", Reply::ok(R"({"status": "queued"})"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--project-id=proj-1", "accepted generation has no task ID; recover using the persisted canvas operation ID"},
      {"--no-attach", "Strong-cutout did not return task ID"},
  };
  for (const auto& [canvas, message] : cases) {
    SCOPED_TRACE(canvas);
    ChildResult r = run({"strong-cutout", "--resource-id", "src-1", canvas});
    EXPECT_EQ(r.exit_code, 1);
    // Only the ending is compared, because the lines before it depend on the canvas choice and on
    // a generated key.
    EXPECT_TRUE(r.err.ends_with("tandrel-cli: " + message + "\n")) << r.err;
    // The colon matters: both error messages contain `task ID`, but only the line announcing an ID
    // has `task ID:`.
    EXPECT_EQ(r.err.find("task ID:"), std::string::npos) << r.err;
  }
}

TEST_F(StrongCutout, WithoutCanvasTheGivenProjectAndKeyStillGoWithTheTask) {
  // --no-attach turns off delivery, not the project: the given ID still travels in the task, but
  // there is no capabilities lookup, canvasDelivery member or receipt.
  ChildResult r = run(
      {"strong-cutout", "--resource-id", "src-1", "--no-attach", "--project-id", "P", "--idempotency-key", "my-key-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Strong-cutout task: task-1\n");
  EXPECT_EQ(r.err, key_notice("my-key-1") + "Strong-cutout task ID: task-1\n");
  ASSERT_EQ(generation_.task_bodies().size(), 1u);
  const json task = generation_.task_bodies()[0];
  EXPECT_EQ(task["projectId"], "P");
  EXPECT_EQ(task["idempotencyKey"], "my-key-1");
  EXPECT_FALSE(task.contains("canvasDelivery"));
  EXPECT_EQ(generation_.polls("task-1"), 0u);
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/P/canvas/delivery-capabilities"), 0u);
  EXPECT_FALSE(fs::exists(sandbox_.config_dir() / "deliveries"));
}

TEST_F(StrongCutout, QuoteOnlyPrintsThePublicQuoteWhateverJsonSays) {
  ChildResult plain = run({"strong-cutout", "--resource-id", "src-1", "--quote-only"});
  ChildResult doc = run({"strong-cutout", "--resource-id", "src-1", "--quote-only", "--json"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, doc.out);
  // Equality over the whole object shows that the quote token is held back from the printed view.
  EXPECT_EQ(json::parse(plain.out), (json{{"saleCredits", 12},
                                          {"currency", "credits"},
                                          {"expiresAt", "2100-01-01T00:00:00Z"},
                                          {"chargeMode", "prepaid"},
                                          {"configRevision", "rev-1"}}));
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(generation_.task_bodies().empty());
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"), 0u);

  // A quote without a token stops before the task.
  server_.reply("POST", "/api/v1/generation/quotes", Reply::ok(R"({"quoteToken":""})"));
  EXPECT_EQ(run({"strong-cutout", "--resource-id", "src-1", "--no-attach"}).err,
            "tandrel-cli: strong-cutout quote does not contain quoteToken\n");
  EXPECT_TRUE(generation_.task_bodies().empty());
}

TEST_F(StrongCutout, LocalRefusalsComeBeforeAnyRequest) {
  std::ofstream(sandbox_.work_dir() / "taken.png") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A lone space or tab counts as empty, and the message names the flag at fault. An existing
  // output is refused here, before anything is paid for, because --overwrite is absent.
  const std::vector<Case> cases = {
      {{"--resource-id", " "}, "--resource-id cannot be empty"},
      {{"--resource-id", "src-1", "--output", "taken.png"},
       "output already exists; choose a new path or explicitly use --overwrite"},
      {{"--resource-id", "src-1", "--project-id", " "}, "--project-id cannot be empty"},
      {{"--resource-id", "src-1", "--idempotency-key", "\t"}, "--idempotency-key cannot be empty"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"strong-cutout"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n");
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Killed just after the platform took the task request, the command run again with the key it
// printed gets that task back into the same canvas operation and saves the cutout, paying once.
TEST_F(StrongCutout, KilledAtTheTaskRequestIsFinishedWithThePrintedKey) {
  // These arguments go straight to the sandbox and not through the fixture's run(), so `image` has
  // to be spelled out.
  const std::vector<std::string> args = {"image",  "strong-cutout", "--resource-id", "src-1",           "--project-id",
                                         "proj-1", "--output",      "cut.png",       "--poll-interval", "5ms"};
  ChildResult killed = run_killed_at_paid_request(server_, sandbox_, "POST", "/api/v1/generation/tasks", args);
  // The key can be recovered only if it reaches stderr before the task request goes out; printed
  // any later, it would be lost with the killed process.
  const std::string key = printed_idempotency_key(killed.err);
  ASSERT_FALSE(key.empty()) << killed.err;
  ChildResult finished = sandbox_.run(with_printed_key(args, killed.err));
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  // The count spans both runs: the repeated key must return the first task rather than create a
  // second.
  EXPECT_EQ(generation_.created_tasks(), 1u);
  EXPECT_EQ(read_file(sandbox_.work_dir() / "cut.png"), png_);
  // The same key gives the same operation ID, so finding it here shows that the second run
  // completed the first run's delivery.
  EXPECT_NE(finished.err.find("Canvas " + keyed_operation(key) + " in project proj-1: \"delivered\""),
            std::string::npos)
      << finished.err;
}
}  // namespace
}  // namespace tandrel::test
