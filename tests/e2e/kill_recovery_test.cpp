// The program killed (SIGKILL) at chosen requests of chunked uploads, canvas deliveries, paid
// generations and downloads, then the recovery that its receipt or message names: what was left
// is whole, the recovery finishes the work, and nothing that creates or pays is sent twice. The
// fake server kills the program from the hook of the request it waits on, so the kill lands at
// a known point whatever the machine's load.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "killed_run.hpp"
#include "logged_in_platform.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class KillRecovery : public ::testing::Test, protected LoggedInPlatform {
 protected:
  void SetUp() override {
    canvas.set_chunk_size(1000);
    write_file(work("noise.png"), noise_png(24));
    generation.publish("image.generate", {"nano_banana_2"});
    generation.add_cdn_file("a.png", noise_png(4), "image/png");
    generation.add_cdn_file("b.png", noise_png(5), "image/png");
    generation.plan_tasks({{"succeeded"}, {"a.png", "b.png"}});
  }

  // Runs the command and kills it while it waits for the answer to the `nth` request to
  // `method` `path` (routes' matching); the request has reached the fake platform.
  ChildResult run_killed_at(const std::string& method, const std::string& path, int nth,
                            const std::vector<std::string>& args) {
    return run_killed_at_paid_request(server, sandbox, method, path, args, nth);
  }
  std::size_t count_prefix(const std::string& method, const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path.starts_with(prefix);
    return n;
  }
  json read_json(const fs::path& path) const { return json::parse(read_file(path)); }
};

TEST_F(KillRecovery, ChunkedUploadKeepsItsReceiptAndRefusesToResubmit) {
  const std::string bytes = read_file(work("noise.png"));
  ASSERT_GT(bytes.size(), 2000u);
  const std::vector<std::string> upload = {"resources", "upload", "--file",    "noise.png",
                                           "--type",    "image",  "--receipt", "upload.json"};
  ChildResult killed = run_killed_at("PUT", "/api/v1/resources/chunk-uploads/*", 2, upload);
  EXPECT_NE(killed.err.find("Upload receipt: upload.json\n"), std::string::npos) << killed.err;
  // The part that was on its way is not recorded: the receipt lists what the answers confirmed.
  const json receipt = read_json(work("upload.json"));
  EXPECT_EQ(receipt["status"], "uploading");
  EXPECT_EQ(receipt["parts"], json::array({1}));
  EXPECT_EQ(receipt["uploadId"], "up_1");
  EXPECT_FALSE(canvas.uploads().at("up_1").complete.has_value());

  // The receipt the message named refuses a second run before anything is sent.
  server.clear_log();
  ChildResult again = sandbox.run(upload);
  EXPECT_EQ(again.err,
            "tandrel-cli: create new upload receipt; inspect an existing receipt before retrying: File exists (os "
            "error 17)\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(read_json(work("upload.json")), receipt);
}

TEST_F(KillRecovery, LocalDeliveryResumesWithRetryAndSendsNothingTwiceThatWasRecorded) {
  const std::string upload_parts = "/api/v1/resources/chunk-uploads/";
  const std::string attachments = "/api/v1/projects/proj-1/canvas/attachments";
  struct Case {
    const char* name;
    std::string method, path;
    int nth;
    // What the receipt's artifact says at the kill.
    bool all_parts;  // else only the first
    bool completing, has_resource, admitted;
    // Requests of the retry: parts, completions, accepts.
    std::size_t parts, completions, accepts;
  };
  const Case cases[] = {
      // The second part reached the platform, its answer never the program: only that part again.
      {"second part", "PUT", upload_parts + "*", 2, false, false, false, false, 1, 1, 1},
      // The completion was taken: the retry asks for it once more (the platform answers with the
      // resource it made) and sends no part.
      {"completion", "POST", upload_parts + "*", 1, true, true, false, false, 0, 1, 1},
      // Accepted but not recorded: the accept goes again under the same per-file operation.
      {"attachment", "POST", attachments, 1, true, true, true, false, 0, 0, 1},
  };
  const std::vector<std::string> crop = {"image",    "crop",    "--file",       "noise.png", "--x",      "0",
                                         "--y",      "0",       "--width",      "20",        "--height", "20",
                                         "--output", "out.png", "--project-id", "proj-1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work("out.png"));
    server.clear_log();
    ChildResult killed = run_killed_at(c.method, c.path, c.nth, crop);
    const std::string op = operation_of(killed.err);
    ASSERT_FALSE(op.empty()) << killed.err;
    const std::string output = read_file(work("out.png"));
    ASSERT_GT(output.size(), 1000u);  // two parts at least
    const json artifact = read_json(receipt(op))["localArtifacts"]["files"][0];
    EXPECT_EQ(artifact["uploadedParts"], c.all_parts ? (output.size() + 999) / 1000 : 1);
    EXPECT_EQ(artifact["completing"], c.completing);
    EXPECT_EQ(artifact["resourceId"].is_string(), c.has_resource);
    EXPECT_EQ(artifact["admitted"], c.admitted);
    EXPECT_EQ(artifact["sha256"], sha256_hex(output));

    server.clear_log();
    ChildResult retried = sandbox.run({"canvas", "operation", "retry", "--operation-id", op});
    ASSERT_EQ(retried.exit_code, 0) << retried.err;
    EXPECT_EQ(count_prefix("PUT", upload_parts), c.parts);
    EXPECT_EQ(count_prefix("POST", upload_parts), c.completions);
    EXPECT_EQ(server.count("POST", "/api/v1/resources/chunk-uploads"), 0u);  // no new upload session
    EXPECT_EQ(server.count("POST", attachments), c.accepts);
    EXPECT_EQ(json::parse(retried.out)["delivery"]["status"], "delivered");
    const json done = read_json(receipt(op))["localArtifacts"]["files"][0];
    EXPECT_EQ(done["admitted"], true);
    EXPECT_EQ(canvas.resource_bytes(done["resourceId"].get<std::string>()), output);
  }
}

TEST_F(KillRecovery, APaidGenerationIsFoundAgainAndNeverCreatedTwice) {
  generation.plan_tasks({{"succeeded"}, {"a.png"}});
  const std::vector<std::string> generate = {"image",    "generate", "--model",         "nano_banana_2",
                                             "--prompt", "a cat",    "--project-id",    "proj-1",
                                             "--output", "cat.png",  "--poll-interval", "10ms"};
  // Killed while the task request is answered: the platform has the task, the receipt does not.
  ChildResult killed = run_killed_at("POST", "/api/v1/generation/tasks", 1, generate);
  const std::string op = operation_of(killed.err);
  ASSERT_FALSE(op.empty()) << killed.err;
  EXPECT_NE(killed.err.find("Query using canvas operation get --project-id proj-1 --operation-id " + op +
                            ". Do not repeat generation if the request result is unknown.\n"),
            std::string::npos)
      << killed.err;
  EXPECT_EQ(read_json(receipt(op))["taskId"], nullptr);
  ChildResult got = sandbox.run({"canvas", "operation", "get", "--project-id", "proj-1", "--operation-id", op});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(json::parse(got.out)["operationId"], op);

  // Killed while the result downloads: the receipt has the task, nothing is under the output's
  // name, and the task's result is fetched again.
  ChildResult second = run_killed_at("GET", "/cdn/a.png", 1, generate);
  const std::string op2 = operation_of(second.err);
  ASSERT_FALSE(op2.empty()) << second.err;
  EXPECT_EQ(read_json(receipt(op2))["taskId"], "task-2");
  EXPECT_FALSE(fs::exists(work("cat.png")));
  ChildResult fetched = sandbox.run({"tasks", "download", "--task-id", "task-2", "--output-dir", "fetched"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(read_file(work("fetched/result-1.png")), noise_png(4));
  EXPECT_EQ(server.count("POST", "/api/v1/generation/tasks"), 2u);  // one per generate, none by a recovery
}

TEST_F(KillRecovery, DownloadsLeaveNothingUnderAFinalNameAndAreFetchedAgain) {
  generation.plan_tasks({{"succeeded"}, {"a.png", "b.png"}});
  ASSERT_EQ(
      sandbox.run({"image", "generate", "--model", "nano_banana_2", "--prompt", "a cat", "--no-attach"}).exit_code, 0);
  struct Case {
    const char* name;
    bool mid_body;  // killed after half of the second result's bytes, else when it is asked for
  };
  const Case cases[] = {{"second result asked for", false}, {"second result half sent", true}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "run-" + std::to_string(++run);
    ChildResult killed;
    if (c.mid_body) {
      Reply half{200, noise_png(5), "image/png"};
      half.cut_after = half.body.size() / 2;
      half.on_cut = [] { kill_running_child(); };
      server.script("GET", "/cdn/b.png", {half, Reply{200, noise_png(5), "image/png"}});
      killed = sandbox.run({"tasks", "download", "--task-id", "task-1", "--output-dir", dir});
      EXPECT_EQ(killed.term_signal, SIGKILL) << killed.err;
    } else {
      killed = run_killed_at("GET", "/cdn/b.png", 1, {"tasks", "download", "--task-id", "task-1", "--output-dir", dir});
    }
    const json manifest = read_json(work(dir + "/manifest.json"));
    EXPECT_EQ(manifest["files"][0]["status"], "downloaded");
    EXPECT_EQ(manifest["files"][1]["status"], "pending");
    EXPECT_FALSE(fs::exists(work(dir + "/result-2.png")));

    // The same directory is refused; a new one gets everything, by reads only.
    server.clear_log();
    EXPECT_EQ(sandbox.run({"tasks", "download", "--task-id", "task-1", "--output-dir", dir}).err,
              "tandrel-cli: output directory exists; choose a new directory\n");
    ChildResult again = sandbox.run({"tasks", "download", "--task-id", "task-1", "--output-dir", dir + "-new"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(read_file(work(dir + "-new/result-2.png")), noise_png(5));
    for (const auto& r : server.requests()) EXPECT_EQ(r.method, "GET") << r.path;
  }
}

// Killed just after the platform took the task request: the same command with the key it printed
// gets that task back, pays nothing more and saves the result.
TEST_F(KillRecovery, AGenerationKilledAtItsTaskRequestIsFinishedWithThePrintedKey) {
  generation.plan_tasks({{"succeeded"}, {"a.png"}});
  struct Case {
    const char* name;
    std::vector<std::string> canvas;
    std::string output;
  };
  const Case cases[] = {{"without a canvas", {"--no-attach"}, "cat.png"},
                        {"into the canvas", {"--project-id", "proj-1"}, "cat-2.png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> generate = {"image", "generate", "--model", "nano_banana_2",   "--prompt",
                                         "a cat", "--output", c.output,  "--poll-interval", "10ms"};
    generate.insert(generate.end(), c.canvas.begin(), c.canvas.end());
    const std::size_t before = generation.created_tasks();
    ChildResult killed = run_killed_at("POST", "/api/v1/generation/tasks", 1, generate);
    ASSERT_FALSE(printed_idempotency_key(killed.err).empty()) << killed.err;
    ChildResult finished = sandbox.run(with_printed_key(generate, killed.err));
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(generation.created_tasks(), before + 1);
    EXPECT_EQ(read_file(work(c.output)), noise_png(4));
  }
}
}  // namespace
}  // namespace tandrel::test
