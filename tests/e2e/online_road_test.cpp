// The online road as the README walks a newcomer through it, run by the packaged binary against
// the fake platform that build/tests/fake_platform serves: log in with the code typed on standard
// input, bind the directory, generate into a file and into the canvas, then recover both results
// the ways the README names (the canvas operation and a task download).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/hash.hpp"
#include "support/fake_platform.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(OnlineRoad, LoginBindGenerateDownloadAndRecover) {
  FakePlatform platform;
  CliSandbox sandbox(platform.server.api_url());
  const fs::path work = sandbox.work_dir();

  ChildResult login = sandbox.run({"login", "--phone", "+8613900000000"}, platform.login_code() + "\n");
  ASSERT_EQ(login.exit_code, 0) << login.err;
  const fs::path session = environment_dir_for(sandbox.config_dir(), platform.server.api_url()) / "accounts" /
                           (sha256_hex("user-1") + ".json");
  EXPECT_EQ(login.out, "Verification code sent to 139****0000. Enter code: Login succeeded. Session saved to " +
                           session.string() + "\n");
  EXPECT_EQ(login.err, "");

  ChildResult listed = sandbox.run({"projects", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out)["items"], json::parse(R"([{"id":"proj-1","name":"Game"}])"));

  ChildResult bound = sandbox.run({"projects", "use", "proj-1"});
  ASSERT_EQ(bound.exit_code, 0) << bound.err;
  const json binding = json::parse(bound.out);
  EXPECT_EQ(binding["bindingFile"], (work / ".tandrel" / "project.json").string());
  EXPECT_EQ(binding["binding"]["projectId"], "proj-1");
  EXPECT_EQ(binding["binding"]["accountId"], "user-1");

  // Into a file only: the text result on standard output, the identities on standard error.
  ChildResult to_file =
      sandbox.run({"image", "generate", "--model", "nano_banana_2", "--prompt", "a knight, pixel art", "--no-attach",
                   "--wait", "--download", "--output", "knight.png", "--poll-interval", "10ms"});
  ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "Generation succeeded. Task: task-1\nSaved to: knight.png\n");
  EXPECT_EQ(lines_starting(to_file.err, "Task: "), std::vector<std::string>{"Task: task-1"});
  EXPECT_EQ(read_file(work / "knight.png"), platform.result_png());

  // Into the bound project's canvas: one JSON document, and the operation to ask after.
  ChildResult to_canvas = sandbox.run({"image", "generate", "--model", "nano_banana_2", "--prompt",
                                       "a knight, pixel art", "--wait", "--poll-interval", "10ms"});
  ASSERT_EQ(to_canvas.exit_code, 0) << to_canvas.err;
  const json delivered = json::parse(to_canvas.out);
  EXPECT_EQ(delivered["taskId"], "task-2");
  EXPECT_EQ(delivered["canvas"]["projectId"], "proj-1");
  EXPECT_EQ(delivered["canvas"]["delivery"]["status"], "delivered");
  const auto announced = lines_starting(to_canvas.err, "Canvas operation: ");
  ASSERT_EQ(announced.size(), 1u) << to_canvas.err;
  const std::string operation = announced[0].substr(std::string("Canvas operation: ").size());
  EXPECT_EQ(delivered["canvas"]["operationId"], operation);

  ChildResult asked =
      sandbox.run({"canvas", "operation", "get", "--project-id", "proj-1", "--operation-id", operation});
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_EQ(json::parse(asked.out), delivered["canvas"]);

  ChildResult fetched = sandbox.run({"tasks", "download", "--task-id", "task-1", "--output-dir", "results"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, "Downloaded 1 results from task task-1 to results\n");
  EXPECT_EQ(read_file(work / "results" / "result-1.png"), platform.result_png());
  EXPECT_EQ(json::parse(read_file(work / "results" / "manifest.json"))["files"][0]["file"], "result-1.png");

  // --json turns the text result into a document; the streams keep their roles.
  ChildResult fetched_json =
      sandbox.run({"tasks", "download", "--task-id", "task-2", "--output-dir", "results-2", "--json"});
  ASSERT_EQ(fetched_json.exit_code, 0) << fetched_json.err;
  EXPECT_EQ(json::parse(fetched_json.out)["directory"], "results-2");
  EXPECT_EQ(fetched_json.err, "");
}

}  // namespace
}  // namespace tandrel::test
