// `video sequence-export` run by the packaged binary against the fake platform: the one request
// with its key and task on standard error, the canvas receipt keyed by the idempotency key, the
// capability refusal, and the run without a canvas.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/hash.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_animation.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/key_notice.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Sets up a logged-in user, a project whose canvas accepts video.sequence_export and an export
// that ends with a GIF. The tests add only the options they are about to the fixed command in run.
class VideoSequenceExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.add_project({"proj-1", "Game"});
    accounts_.log_in(sandbox_.config_dir(), server_.api_url());
    json capabilities = canvas_.default_capabilities();
    // Allows the operation on top of the default capabilities. The refusal test puts the plain
    // defaults back.
    capabilities["mediaTaskOperations"] = {"video.sequence_export"};
    canvas_.set_capabilities(capabilities);
    animation_.add_file("out.gif", "GIF89a bytes", "image/gif");
    animation_.plan_exports({{"running", "succeeded"}, {"out.gif"}, ""});
    // Two frames: a at 0 ms, held for 2 frames, and b at 500 ms, held for 1. Both times lie inside
    // the 1000 ms source that run declares, and the tests rely on there being exactly two entries.
    write_file(sandbox_.work_dir() / "plan.json",
               R"([{"id":"a","sourceFrameIndex":0,"timeMs":0,"holdFrames":2},
                   {"id":"b","sourceFrameIndex":4,"timeMs":500,"holdFrames":1}])");
    server_.clear_log();
  }
  // Holds the options common to the tests, with the source and the plan fixed. The format is left
  // out, so each test has to pass --format itself.
  ChildResult run(std::vector<std::string> args) const {
    std::vector<std::string> full = {"video",
                                     "sequence-export",
                                     "--resource-id",
                                     "vid-1",
                                     "--frames",
                                     "plan.json",
                                     "--source-duration-ms",
                                     "1000",
                                     "--source-fps",
                                     "24",
                                     "--width",
                                     "64",
                                     "--height",
                                     "48",
                                     "--poll-interval",
                                     "10ms"};
    full.insert(full.end(), args.begin(), args.end());
    return sandbox_.run(full);
  }

  // The order is needed for construction: the animation fake takes both the server and the
  // generation fake, and the sandbox takes the server's URL.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  FakeAnimation animation_{server_, generation_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(VideoSequenceExport, OneRequestIntoTheCanvasAndAFile) {
  ChildResult r = run({"--format", "gif", "--project-id", "proj-1", "--idempotency-key", "my-key", "--output",
                       "anim.gif", "--loop-playback"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Task: export-1\nSaved to: anim.gif\n");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "anim.gif"), "GIF89a bytes");

  // The operation ID is the first 48 of the 64 hex digits of the key's SHA-256, so the same key
  // leads to the same ID and the same receipt file.
  const std::string operation = "delivery-" + sha256_hex("my-key").substr(0, 48);
  const std::size_t receipt_at = r.err.find("Recovery receipt: ");
  const std::size_t key_at = r.err.find(key_notice("my-key"));
  const std::size_t task_at = r.err.find("Task: export-1\n");
  // The receipt and the key must be printed before the task, so that both are known if the run
  // ends early. Only the last position needs the comparison with npos, since a missing earlier
  // text fails the ordering.
  EXPECT_TRUE(receipt_at < key_at && key_at < task_at && task_at != std::string::npos) << r.err;
  ASSERT_EQ(animation_.export_bodies().size(), 1u);
  const json body = animation_.export_bodies()[0];
  EXPECT_EQ(body["idempotencyKey"], "my-key");
  EXPECT_EQ(body["projectId"], "proj-1");
  EXPECT_EQ(body["canvasDelivery"]["operationId"], operation);
  EXPECT_EQ(body["output"]["loop"], true);
  // Index 1 is frame b of plan.json, so its time has to arrive unchanged as 500.
  EXPECT_EQ(body["sequence"]["frames"][1]["timeMs"], 500);
  // Receipts are kept in a directory per API URL and per user, both named by hash, so equal keys
  // used on another server or account do not meet in one file.
  const fs::path receipt = sandbox_.config_dir() / "deliveries" / sha256_hex(server_.api_url()) / sha256_hex("user-1") /
                           (operation + ".json");
  EXPECT_EQ(json::parse(read_file(receipt))["taskId"], "export-1");
}

TEST_F(VideoSequenceExport, CanvasWithoutTheOperationCreatesNothing) {
  // Replaces the capabilities from the setup, so the canvas no longer lists the export operation.
  canvas_.set_capabilities(canvas_.default_capabilities());
  ChildResult r = run({"--format", "sprite-sheet", "--project-id", "proj-1"});
  EXPECT_EQ(r.exit_code, 1);
  // The whole of standard error is compared, so a receipt, key or task line printed before the
  // refusal would fail here.
  EXPECT_EQ(r.err, "tandrel-cli: API does not support video.sequence_export canvas delivery; no task was created\n");
  EXPECT_EQ(server_.count("POST", "/api/v1/media-processing/tasks"), 0u);
  EXPECT_FALSE(fs::exists(sandbox_.config_dir() / "deliveries"));

  // A plan the platform would refuse is refused before anything is asked.
  server_.clear_log();
  // The same plan.json is accepted as a GIF and as a sprite sheet in the other tests, so it is the
  // mp4 format that makes this command refuse it.
  r = run({"--format", "mp4", "--no-attach"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(VideoSequenceExport, WithoutACanvasNothingIsAskedOfIt) {
  ChildResult r = run({"--format", "sprite-sheet", "--columns", "1", "--no-attach", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"), 0u);
  EXPECT_FALSE(fs::exists(sandbox_.config_dir() / "deliveries"));
  const json out = json::parse(r.out);
  EXPECT_EQ(out["taskId"], "export-1");
  EXPECT_TRUE(out["path"].is_null());
  EXPECT_TRUE(out["canvas"].is_null());
  // No key is typed here, so the command makes its own, and the document has to carry it for the
  // caller to repeat the request.
  EXPECT_TRUE(out["idempotencyKey"].get<std::string>().starts_with("cli-"));
  // There is no --output, so the command does not wait and shows the task as it was created.
  EXPECT_EQ(out["task"]["status"], "queued");
  const json body = animation_.export_bodies().at(0);
  EXPECT_FALSE(body.contains("projectId"));
  EXPECT_EQ(body["output"]["columns"], 1);
  // The rows follow from the plan: 2 frames in 1 column need 2 rows. Hold counts do not add cells,
  // otherwise 2 + 1 held frames would give 3.
  EXPECT_EQ(body["output"]["rows"], 2);
  // The key notice is followed directly by the task line, with no canvas text between them.
  EXPECT_NE(r.err.find(key_notice(out["idempotencyKey"].get<std::string>()) + "Task: export-1\n"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tandrel::test
