// `canvas attach` and `canvas operation get|retry` run by the packaged binary against the fake
// platform: the recovery receipt written before the attach request, the recovery lines, waiting,
// failed deliveries, and queries that find their project through the receipt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Starts the command-line program as a child process for each step and compares its exit code,
// output and receipt files with what the fake platform recorded. SetUp logs in once per test, and
// the session kept in the sandbox serves the later runs. The fake canvas supplies capabilities and
// delivery statuses, and it counts accepts, polls and retries separately, which shows whether a
// command created, read or retried an attachment. Receipts stay on disk between runs, so a later
// command can be checked against an earlier one.
class CanvasCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.add_project({"proj-1", "Game"});
    accounts_.add_project({"proj-2", "Other"});
    // The login code is fed through standard input, as a user would type it.
    ChildResult login = sandbox_.run({"login", "--phone", "+8613900000000"}, std::string("246810\n"));
    ASSERT_EQ(login.exit_code, 0) << login.err;
    // Drops the login requests, so that later counts see only the command under test.
    server_.clear_log();
  }
  // Origin and account are separate directory levels, hashed so that a URL can serve as a
  // directory name; the same operation ID under another account is thus a different file.
  fs::path receipt(const std::string& op) const {
    return sandbox_.config_dir() / "deliveries" / sha256_hex(server_.api_url()) / sha256_hex("user-1") / (op + ".json");
  }
  // The complete text expected on standard error when attaching succeeds, so the first test can
  // compare for equality.
  std::string recovery_lines(const std::string& op, const std::string& project = "proj-1") const {
    return "Canvas operation: " + op + "\nRecovery receipt: " + receipt(op).string() +
           "\nQuery using canvas operation get --project-id " + project + " --operation-id " + op +
           ". Do not repeat generation if the request result is unknown.\n";
  }

  // The server comes first because the fakes are built on it and the sandbox needs its URL.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(CanvasCommands, AttachWritesTheReceiptBeforeTheRequestAndWaits) {
  const std::string op = "attach-op-1";
  // One status per poll: the two pending answers force the wait to go round again before the third
  // ends it.
  canvas_.script_status(op, {"pending", "pending", "delivered"});
  // The resource ID has a space and a slash on purpose; it has to reach both the receipt and the
  // request body unchanged.
  ChildResult r = sandbox_.run({"canvas", "attach", "--project-id", "proj-1", "--resource-id", "res 9/x",
                                "--operation-id", op, "--wait", "--poll-interval", "10ms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, recovery_lines(op));
  // Spelled out byte by byte, which fixes the member order, the two-space indent, the explicit
  // null for taskId and the missing final newline. Parsing the receipt would hide a change in any
  // of these.
  const std::string bytes = "{\n  \"schemaVersion\": 1,\n  \"apiOrigin\": \"" + server_.api_url() +
                            "\",\n  \"accountId\": \"user-1\",\n  \"projectId\": \"proj-1\",\n  \"operationId\": \"" +
                            op +
                            "\",\n  \"kind\": \"resource\",\n  \"resourceId\": \"res 9/x\",\n  \"taskId\": null\n}";
  EXPECT_EQ(read_file(receipt(op)), bytes);
  // Exactly read and write for the owner: one more bit for group or others fails the check.
  EXPECT_EQ((fs::status(receipt(op)).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  auto a = canvas_.attachments().at(op);
  // However often the status is polled, the attachment itself is sent once.
  ASSERT_EQ(a.accepts.size(), 1u);
  EXPECT_EQ(a.accepts[0], json({{"operationId", op}, {"resourceId", "res 9/x"}}));
  EXPECT_EQ(a.polls, 3u);  // pending, pending, delivered
  json printed = json::parse(r.out);
  EXPECT_EQ(printed["delivery"]["status"], "delivered");
  EXPECT_EQ(printed["apiOrigin"], server_.api_url());
  EXPECT_EQ(printed["projectUrl"], nullptr);

  // The same operation ID for another resource is refused before anything is sent.
  server_.clear_log();
  ChildResult other =
      sandbox_.run({"canvas", "attach", "--project-id", "proj-1", "--resource-id", "res-2", "--operation-id", op});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, "tandrel-cli: operation receipt belongs to another request; query the original operation\n");
  // The refused run must leave the first request's receipt as it was, since that is what a later
  // query relies on.
  EXPECT_EQ(read_file(receipt(op)), bytes);
  EXPECT_EQ(server_.count("POST", "/api/v1/projects/proj-1/canvas/attachments"), 0u);
}

TEST_F(CanvasCommands, AttachReportsPendingAndFailsOnFailed) {
  canvas_.set_default_status("pending");
  ChildResult pending = sandbox_.run({"canvas", "attach", "--project-id", "proj-1", "--resource-id", "res-1"});
  ASSERT_EQ(pending.exit_code, 0) << pending.err;
  const std::string op = json::parse(pending.out)["operationId"];
  EXPECT_EQ(op.rfind("delivery-", 0), 0u);
  // The prefix "delivery-" has 9 characters, which leaves 36 for the generated part.
  EXPECT_EQ(op.size(), 45u);
  EXPECT_TRUE(fs::exists(receipt(op)));

  // Waiting until the time-out leaves it pending, which fails after the answer was printed. The time-out is
  // shorter than the interval but long enough that a slow first poll on a busy machine still ends before it.
  ChildResult waited = sandbox_.run({"canvas", "attach", "--project-id", "proj-1", "--resource-id", "res-1", "--wait",
                                     "--poll-interval", "10s", "--timeout", "1s"});
  EXPECT_EQ(waited.exit_code, 1);
  // The answer is still printed on standard output although the command fails, so a script can
  // read the operation ID from it.
  const std::string op2 = json::parse(waited.out)["operationId"];
  // Searched for instead of compared whole, because the recovery lines are on standard error too.
  EXPECT_NE(waited.err.find("tandrel-cli: canvas delivery is \"pending\"; query/retry operation \"" + op2 +
                            "\" without repeating generation\n"),
            std::string::npos)
      << waited.err;
  EXPECT_EQ(canvas_.attachments().at(op2).polls, 2u);  // at once, then once more at the time-out

  canvas_.set_default_status("failed");
  // No --wait here: a failed status in the first answer is enough for exit code 1, again after the
  // answer was printed.
  ChildResult failed = sandbox_.run({"canvas", "attach", "--project-id", "proj-1", "--resource-id", "res-1"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(json::parse(failed.out)["delivery"]["status"], "failed");
}

TEST_F(CanvasCommands, CapabilityRefusalsWriteNoReceipt) {
  struct Case {
    std::string member;
    // A null value means that the member is removed, not that it is sent as null.
    json value;
    std::string error;
  };
  // One message for every row: types are checked strictly, so the strings "1" and "true" are
  // refused, and 1.5 is not cut down to 1.
  const std::string contract = "API has no compatible backend canvas delivery contract; no generation task was created";
  const Case cases[] = {
      {"requiresBrowser", nullptr, contract}, {"schemaVersion", "1", contract},      {"schemaVersion", 1.5, contract},
      {"projectId", "proj-2", contract},      {"backendDelivery", "true", contract},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Each row starts from the default capabilities again, so only the member it names is wrong.
    json caps = canvas_.default_capabilities();
    if (c.value.is_null()) {
      caps.erase(c.member);
    } else {
      caps[c.member] = c.value;
    }
    canvas_.set_capabilities(caps);
    ChildResult r = sandbox_.run(
        {"canvas", "attach", "--project-id", "proj-1", "--resource-id", "res-1", "--operation-id", "refused-op"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tandrel-cli: " + c.error + "\n");
    // All rows use the same operation ID; a receipt left by one would also disturb the next.
    EXPECT_FALSE(fs::exists(receipt("refused-op")));
  }
  // Counted after the loop, so it covers every refused row at once.
  EXPECT_EQ(server_.count("POST", "/api/v1/projects/proj-1/canvas/attachments"), 0u);

  // A failing capability request names what was not created.
  ChildResult none = sandbox_.run({"canvas", "attach", "--project-id", "proj-2", "--resource-id", "res-1"});
  // Searching backwards from position 0 is a prefix test; the cause that follows is left open.
  EXPECT_EQ(none.err.rfind("tandrel-cli: API does not support backend canvas delivery; no generation task was "
                           "created: ",
                           0),
            0u)
      << none.err;
}

TEST_F(CanvasCommands, OperationGetAndRetryFindTheProjectThroughTheReceipt) {
  const std::string op = "attach-op-2";
  // Creates the receipt that the get and retry below depend on.
  ASSERT_EQ(sandbox_.run({"canvas", "attach", "--project-id", "proj-1", "--resource-id", "res-1", "--operation-id", op})
                .exit_code,
            0);
  server_.clear_log();
  // No binding in the working directory: the receipt names the project.
  ChildResult got = sandbox_.run({"canvas", "operation", "get", "--operation-id", op});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["projectId"], "proj-1");
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/attachments/" + op), 1u);
  // Getting an operation only reads it; the retry count moves from 0 to 1 with the next command
  // alone.
  EXPECT_EQ(canvas_.attachments().at(op).retries, 0);

  ChildResult retried = sandbox_.run({"canvas", "operation", "retry", "--operation-id", op});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(canvas_.attachments().at(op).retries, 1);
  EXPECT_EQ(canvas_.attachments().at(op).accepts.size(), 1u);  // only the attachment is retried

  // An explicit other project does not match the receipt.
  ChildResult mismatch = sandbox_.run({"canvas", "operation", "get", "--operation-id", op, "--project-id", "proj-2"});
  // The project given on the command line does not override the receipt; a disagreement is
  // refused.
  EXPECT_EQ(mismatch.err, "tandrel-cli: canvas receipt environment/account/project mismatch\n");

  // An invalid ID stops before the session is read.
  server_.clear_log();
  // One row for each rule: too short with 7 characters, a first character that is not allowed, and
  // spaces.
  for (const char* bad : {"short-7", "_leading-underscore", "has space in it"}) {
    ChildResult r = sandbox_.run({"canvas", "operation", "get", "--operation-id", bad});
    EXPECT_EQ(r.err, "tandrel-cli: invalid canvas operation ID\n") << bad;
  }
  // The log was cleared before the loop, so an empty one proves that none of the three runs sent a
  // request.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tandrel::test
