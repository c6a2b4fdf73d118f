// The `tasks` commands against the fake platform: listings and one task, waiting for a task that
// moves through its statuses, downloading its results from the fake CDN, and the mutations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the program's task commands in a sandbox and compares its exact output, the files it writes
// and the requests it makes with what the fake server was told to answer. The fixture writes a
// ready session and serves two small pictures. Each test then sets the replies for a task's path
// before running a command, and completed_task builds the reply that points at those pictures.
// Within a test the steps share one server and one work directory, so replies, the request log and
// created directories carry over and the order of steps matters.
constexpr std::uint64_t kFarFutureMs = 4102444800000;  // 2100-01-01

// A real 2x2 PNG whose first pixel has the given red value.
std::string png_bytes(std::uint8_t red) {
  // The image is opaque white except for that one channel, so different red values give different
  // files and a test can tell if two results were swapped. The encoder's result is dereferenced
  // unchecked, so encoding must succeed.
  local::RgbaImage image(2, 2);
  for (auto& byte : image.pixels) byte = 255;
  image.pixels[0] = red;
  auto encoded = local::encode_png(image);
  return std::string(encoded->begin(), encoded->end());
}

class TasksCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), kFarFutureMs);
    server_.reply("GET", "/cdn/a.png", Reply{200, png_bytes(1), "image/png"});
    server_.reply("GET", "/cdn/b.png", Reply{200, png_bytes(2), "image/png"});
  }

  // The two results name their identifier differently, "resourceId" and "id", so that both
  // spellings are exercised. Passing another path as `second` makes just the second result point
  // elsewhere, for instance at a file the server does not have.
  json completed_task(const std::string& status, const std::string& second = "/cdn/b.png") const {
    return json{{"id", "task-1"},
                {"status", status},
                {"resultResources",
                 {{{"resourceId", "res-a"}, {"mimeType", "image/png"}, {"cdnUrl", server_.base_url() + "/cdn/a.png"}},
                  {{"id", "res-b"}, {"mimeType", "image/png"}, {"cdnUrl", server_.base_url() + second}}}}};
  }

  ChildResult run(std::vector<std::string> args) const {
    ChildSpec spec;
    spec.args = std::move(args);
    return sandbox_.run(spec);
  }

  // Must stay ahead of the two members below, whose initializers use it.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(TasksCommands, ListingsQuotaAndOneTask) {
  server_.reply(
      "GET", "/api/v1/generation/tasks",
      Reply::ok(R"({"items":[{"id":"t1","modelId":"m\u001b[31m","status":"running","progress":40,)"
                R"("phase":"render","createdAt":17}],"page":{"page":2,"pageSize":5,"total":9,"hasMore":true}})"));
  // The status is trimmed to "a b" and its inner space sent as "+", while the blank project ID is
  // left out of the query.
  ChildResult list =
      run({"tasks", "list", "--page", "2", "--page-size", "5", "--status", " a b ", "--project-id", "  "});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(server_.requests().back().target, "/api/v1/generation/tasks?page=2&pageSize=5&status=a+b");
  // The escape byte in the model ID comes out as the visible text \x1B, so data from the server
  // cannot steer the terminal. "Page 2/5" is the page number and the page size, not a count of
  // pages.
  EXPECT_EQ(list.out,
            "TASK_ID\tMODEL_ID\tSTATUS\tPROGRESS\tPHASE\tCREATED_AT\n"
            "t1\tm\\x1B[31m\trunning\t40%\trender\t17\nPage 2/5, total 9, more true\n");

  // `image tasks pending` is the same command; a listing without items or page prints zeros.
  server_.reply("GET", "/api/v1/generation/tasks/pending", Reply::ok("{}"));
  ChildResult pending = run({"image", "tasks", "pending"});
  ASSERT_EQ(pending.exit_code, 0) << pending.err;
  EXPECT_EQ(pending.out, "TASK_ID\tMODEL_ID\tSTATUS\tPROGRESS\tPHASE\tCREATED_AT\nPage 0/0, total 0, more false\n");
  // The defaults 1 and 20 go into the request, whereas the zeros printed above come from the empty
  // reply.
  EXPECT_EQ(server_.requests().back().target, "/api/v1/generation/tasks/pending?page=1&pageSize=20");

  server_.reply("GET", "/api/v1/generation/task-quota",
                Reply::ok(R"({"activeCount":2,"limit":5,"membershipLevel":"pro","highestTier":"gold"})"));
  ChildResult quota = run({"tasks", "quota"});
  EXPECT_EQ(quota.out, "Active tasks: 2/5\nMembership: pro\nHighest tier: gold\n");

  // Takes the ID from the decoded path, so the reply shows which ID the server understood.
  server_.on("GET", "/api/v1/generation/tasks/*", [](const RecordedRequest& r) {
    return Reply::ok(json{
        {"id", r.path.substr(std::string("/api/v1/generation/tasks/").size())},
        {"status", "queued"},
        {"progress", 2.5},
        {"createdAt", 1}}.dump());
  });
  ChildResult get = run({"tasks", "get", "--task-id", " a/b "});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  // The target is the raw form: the ID is trimmed, and its slash is escaped so that it stays one
  // path segment.
  EXPECT_EQ(server_.requests().back().target, "/api/v1/generation/tasks/a%2Fb");
  // A progress of 2.5 is not an integer and prints as 0%. Absent text fields print as empty and
  // the absent update time as 0.
  EXPECT_EQ(get.out, "Task: a/b\nModel: \nStatus: queued\nProgress: 0%\nPhase: \nCreated: 1\nUpdated: 0\n");
  ChildResult get_json = run({"image", "task", "get", "--task-id", "t2", "--json"});
  EXPECT_EQ(json::parse(get_json.out)["id"], "t2");

  // Emptied so that the check at the end covers just the three refused commands. `wait` is
  // stricter than `get`: it refuses "a/b", which `get` escaped and sent above.
  server_.clear_log();
  EXPECT_EQ(run({"tasks", "get", "--task-id", "   "}).err, "tandrel-cli: --task-id is required\n");
  EXPECT_EQ(run({"tasks", "get", "--task-id", ".."}).exit_code, 1);
  EXPECT_EQ(run({"tasks", "wait", "--task-id", "a/b"}).err,
            "tandrel-cli: --task-id must contain only letters, digits, underscores or hyphens\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TasksCommands, WaitThenDownloadIntoANewDirectory) {
  // The replies are served in turn, one for each poll. The last one is served again when the
  // download below looks up the same task.
  server_.script("GET", "/api/v1/generation/tasks/task-1",
                 {Reply::ok(R"({"id":"task-1","status":"queued"})"), Reply::ok(R"({"id":"task-1","status":"Running"})"),
                  Reply::ok(completed_task("SUCCEEDED").dump())});
  ChildResult wait = run({"tasks", "wait", "--task-id", " task-1 ", "--poll-interval", "5ms"});
  ASSERT_EQ(wait.exit_code, 0) << wait.err;
  EXPECT_EQ(wait.out, "Task: task-1\nStatus: SUCCEEDED\nPhase: \n");
  // Three polls for three replies: waiting goes on through "queued" and "Running" and ends at
  // "SUCCEEDED", which is printed in the server's own spelling.
  EXPECT_EQ(server_.count("GET", "/api/v1/generation/tasks/task-1"), 3u);

  // A task that a wait accepted can be downloaded, whatever the case of its status.
  ChildResult download = run({"tasks", "download", "--task-id", "task-1", "--output-dir", "out/run", "--json"});
  ASSERT_EQ(download.exit_code, 0) << download.err;
  const fs::path dir = sandbox_.work_dir() / "out" / "run";
  EXPECT_EQ(read_file(dir / "result-1.png"), png_bytes(1));
  EXPECT_EQ(read_file(dir / "result-2.png"), png_bytes(2));
  json manifest = json::parse(read_file(dir / "manifest.json"));
  EXPECT_EQ(manifest["taskId"], "task-1");
  // The ID of the second result came under "id" but is recorded as "resourceId". Comparing the
  // whole entry also shows that the CDN address is not written to the manifest.
  EXPECT_EQ(manifest["files"][1], json::parse(R"({"file":"result-2.png","mimeType":"image/png",
                                                  "resourceId":"res-b","status":"downloaded"})"));
  json printed = json::parse(download.out);
  EXPECT_EQ(printed["directory"], "out/run");
  EXPECT_EQ(printed["files"], manifest["files"]);
  // The pictures are fetched without the session's access token, which must not go to the CDN.
  for (const auto& r : server_.requests()) {
    if (r.path.starts_with("/cdn/")) {
      EXPECT_FALSE(r.header("Authorization").has_value());
    }
  }
  // A name with a leading dot here would be a temporary file left over from the download.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  // The directory is always new; nothing is requested for an existing one.
  server_.clear_log();
  // The directory is checked first, so not even the task is looked up.
  ChildResult again = run({"tasks", "download", "--task-id", "task-1", "--output-dir", "out/run"});
  EXPECT_EQ(again.err, "tandrel-cli: output directory exists; choose a new directory\n");
  EXPECT_TRUE(server_.requests().empty());
  ChildResult text = run({"tasks", "download", "--task-id", "task-1", "--output-dir", "out/two"});
  EXPECT_EQ(text.out, "Downloaded 2 results from task task-1 to out/two\n");
}

TEST_F(TasksCommands, DownloadFailuresAreRecordedAndNamed) {
  server_.reply("GET", "/api/v1/generation/tasks/task-1", Reply::ok(R"({"id":"task-1","status":"running"})"));
  EXPECT_EQ(run({"tasks", "download", "--task-id", "task-1", "--output-dir", "out"}).err,
            "tandrel-cli: task task-1 is not completed; use tasks wait with this ID\n");
  // The refusal creates no directory, which is also what lets the next run use the same name.
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "out"));

  // Nothing is registered for /cdn/gone, so the server answers 404 for the second result while the
  // first one succeeds.
  server_.reply("GET", "/api/v1/generation/tasks/task-1", Reply::ok(completed_task("completed", "/cdn/gone").dump()));
  ChildResult failed = run({"tasks", "download", "--task-id", "task-1", "--output-dir", "out"});
  EXPECT_EQ(failed.exit_code, 1);
  const fs::path manifest = fs::path("out") / "manifest.json";
  EXPECT_EQ(failed.err, "tandrel-cli: task task-1; partial delivery recorded in " + manifest.string() +
                            ": download result returned HTTP status 404 Not Found\n");
  json written = json::parse(read_file(sandbox_.work_dir() / manifest));
  // The finished file is kept and the failed one is listed beside it, so the manifest tells which
  // results are still needed.
  EXPECT_EQ(written["files"][0]["status"], "downloaded");
  EXPECT_EQ(written["files"][1]["status"], "failed");
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "out" / "result-2.png"));
}

TEST_F(TasksCommands, WaitFailureAndMutations) {
  server_.reply(
      "GET", "/api/v1/generation/tasks/task-9",
      Reply::ok(R"({"id":"task-9","status":"Failed","billing":{"status":"refunded","creditsReturned":true}})"));
  // "Failed" ends the wait despite its capital letter, and the billing fields of the reply become
  // part of the message.
  ChildResult wait = run({"tasks", "wait", "--task-id", "task-9", "--poll-interval", "5ms"});
  EXPECT_EQ(wait.err,
            "tandrel-cli: task task-9; query or wait using this ID to resume: generation task task-9 ended with "
            "status Failed; billing: refunded, credits returned; inspect tasks get --task-id TASK --json for "
            "details\n");

  server_.reply("GET", "/api/v1/generation/tasks/task-8", Reply::ok(R"({"id":"task-8","status":"dead"})"));
  // "dead" is no terminal status of a task. The exact poll schedule is tested on a fake clock; here a
  // slow machine may spend the whole time-out on the first request.
  ChildResult timeout = run({"tasks", "wait", "--task-id", "task-8", "--poll-interval", "300ms", "--timeout", "100ms"});
  // The limit of 100ms is printed in whole seconds, hence 0.
  EXPECT_EQ(timeout.err,
            "tandrel-cli: task task-8; query or wait using this ID to resume: wait for generation task: timed out "
            "after 0 seconds\n");
  EXPECT_GE(server_.count("GET", "/api/v1/generation/tasks/task-8"), 1u);
  // The interval of 300ms is longer than the limit, so many polls would mean that the interval was
  // ignored.
  EXPECT_LE(server_.count("GET", "/api/v1/generation/tasks/task-8"), 2u);

  server_.reply("POST", "/api/v1/generation/tasks/task-9/retry",
                Reply::ok(R"({"id":"task-9","status":"queued","phase":"waiting"})"));
  ChildResult retry = run({"tasks", "retry", "--task-id", "task-9"});
  ASSERT_EQ(retry.exit_code, 0) << retry.err;
  // The action line goes to stderr, so stdout holds nothing but the resulting task.
  EXPECT_EQ(retry.err, "Task: task-9; action: retry\n");
  EXPECT_EQ(retry.out, "Task: task-9\nStatus: queued\nPhase: waiting\n");
  EXPECT_EQ(server_.requests().back().body, "{}");

  // The HTTP status is 200 and the failure is told only by "success": false, so the command has to
  // judge by the body. The action line is already out by then and precedes the error.
  server_.reply("POST", "/api/v1/generation/tasks/task-9/cancel",
                Reply::json(200, R"({"success":false,"error":{"code":"TASK_DONE","message":"already done"}})"));
  ChildResult cancel = run({"tasks", "cancel", "--task-id", "task-9"});
  EXPECT_EQ(cancel.err, "Task: task-9; action: cancel\ntandrel-cli: cancel failed (TASK_DONE): already done\n");
}

}  // namespace
}  // namespace tandrel::test
