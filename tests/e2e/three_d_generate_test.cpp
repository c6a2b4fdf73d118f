// `3d generate` against the fake platform: local refusals that send nothing, the quote and task
// bodies of the routes (views on Tripo3D multiview, an empty reference list on text), quote-only,
// waiting without a download, and a model from an image downloaded and delivered to the canvas.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "killed_run.hpp"
#include "local/image_codec.hpp"
#include "support/key_notice.hpp"
#include "three_d_fixture.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Adds two local pictures and one stored image to the shared fixture, so the tests can mix
// uploaded files with resources the platform already has.
class ThreeDGenerate : public ThreeDFixture {
 protected:
  void SetUp() override {
    // The base SetUp has to run first: it creates the working directory the pictures are written
    // to and the session the commands use.
    ThreeDFixture::SetUp();
    // Real PNG data is needed because the command refuses a reference file that is not an image,
    // as the notes.txt case shows. The buffer size is width times height times four channels: 3 x
    // 2 x 4 = 24, and 2 x 2 x 4 = 16 below.
    auto png = local::encode_png(local::RgbaImage(3, 2, std::vector<uint8_t>(24, 77))).value();
    write_file(sandbox_.work_dir() / "front.png", std::string(png.begin(), png.end()));
    auto back = local::encode_png(local::RgbaImage(2, 2, std::vector<uint8_t>(16, 5))).value();
    write_file(sandbox_.work_dir() / "back.png", std::string(back.begin(), back.end()));
    generation_.add_resource({{"id", "R1"}, {"status", "available"}, {"cdnUrl", "https://cdn.example/r1.png"}});
  }

  // Puts the subcommand in front; three_d then adds "3d" before it and the polling option at the
  // end, so "--quote-only" becomes "3d generate --quote-only --poll-interval 10ms".
  ChildResult generate(std::vector<std::string> args) const {
    args.insert(args.begin(), "generate");
    return three_d(args);
  }
};

TEST_F(ThreeDGenerate, LocalRefusalsSendNothing) {
  write_file(sandbox_.work_dir() / "notes.txt", "not an image");
  write_file(sandbox_.work_dir() / "taken.glb", "x");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The bare name "meshy" needs an input mode beside it, whereas the full id "meshy_image_to_3d"
  // used in a later test is accepted without one.
  const std::vector<Case> cases = {
      {{"--model", "meshy"}, "use --model tripo3d|meshy with --input-mode text|image|multiview"},
      {{"--model", "tripo3d", "--input-mode", "multiview", "--view-file", "left=front.png"},
       "Tripo multiview requires front"},
      {{"--model", "meshy", "--input-mode", "text"}, "--prompt is required for text-to-3D models"},
      {{"--model", "tripo3d", "--input-mode", "text", "--prompt", "a chair", "--pose-mode", "t-pose"},
       "Meshy controls cannot be used with Tripo3D"},
      {{"--model", "meshy", "--input-mode", "image", "--reference-file", "notes.txt"},
       "reference file is not an image: notes.txt"},
      {{"--model", "meshy", "--input-mode", "text", "--prompt", "a chair", "--output", "taken.glb"},
       "output already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    server_.clear_log();
    ChildResult r = generate(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n");
    EXPECT_TRUE(server_.requests().empty());
  }
}

TEST_F(ThreeDGenerate, RequestBodiesOfTheRoutes) {
  ChildResult text = generate({"--model", "tripo3d", "--input-mode", "text", "--prompt", " a chair ", "--no-attach"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "3D generation task created: task-1\n");
  // Unlike text generation, this body has no characterCount, and whole-body equality keeps it so.
  // The texture flag is sent as false although it was not typed.
  EXPECT_EQ(generation_.quote_bodies().at(0), (json{{"schemaVersion", "fenhollow.generation_request.v1"},
                                                    {"modelId", "tripo3d"},
                                                    {"operation", "3d.generate"},
                                                    {"composition", {{"kind", "plain"}}},
                                                    {"modelInputs", {{"texture", false}, {"inputMode", "text"}}},
                                                    {"mediaReferenceCount", 0},
                                                    {"mediaReferences", json::array()},
                                                    {"functionId", "3d.generate"},
                                                    {"bindingId", "tripo3d-binding"}}));
  EXPECT_EQ(generation_.task_bodies().at(0)["userPrompt"], "a chair");

  // Named views are sent in their fixed order, whatever the order typed.
  ChildResult views = generate({"--model", "tripo3d", "--input-mode", "multiview", "--view-file", "back=back.png",
                                "--view-resource", "front=R1", "--mesh-mode", "smart_mesh_p2", "--no-attach"});
  ASSERT_EQ(views.exit_code, 0) << views.err;
  const json quote = generation_.quote_bodies().at(1);
  // The back view comes from a local file and the front view from a stored resource, so there is
  // one upload, and its id is taken from uploads().
  EXPECT_EQ(quote["mediaReferences"],
            (json{{{"kind", "image"}, {"resourceId", "R1"}, {"url", "https://cdn.example/r1.png"}, {"view", "front"}},
                  {{"kind", "image"},
                   {"resourceId", generation_.uploads().at(0)},
                   {"url", server_.base_url() + "/cdn/uploads/" + generation_.uploads().at(0)},
                   {"view", "back"}}}));
  EXPECT_EQ(quote["modelInputs"], (json{{"meshMode", "smart_mesh_p2"}, {"inputMode", "multiview"}}));
  EXPECT_EQ(generation_.task_bodies().at(1)["context"]["mediaReferences"], quote["mediaReferences"]);
  // No prompt was typed, and the command fills in this sentence instead of sending an empty one.
  EXPECT_EQ(generation_.task_bodies().at(1)["userPrompt"], "Create a 3D model from the supplied reference image.");
}

TEST_F(ThreeDGenerate, QuoteOnlyUploadsAndCreatesNothing) {
  ChildResult r = generate({"--model", "meshy_image_to_3d", "--reference-file", "front.png", "--quote-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json quote = json::parse(r.out);
  EXPECT_EQ(quote["saleCredits"], 12);
  EXPECT_FALSE(quote.contains("quoteToken"));
  // A local reference has to be uploaded even for a quote, because the quote body names its
  // resource id and URL.
  EXPECT_EQ(generation_.uploads().size(), 1u);
  EXPECT_EQ(server_.count("POST", "/api/v1/generation/tasks"), 0u);
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"), 0u);
  EXPECT_FALSE(fs::exists(sandbox_.config_dir() / "deliveries"));

  // Waiting alone downloads nothing and still names the task.
  ChildResult waited =
      generate({"--model", "meshy", "--input-mode", "text", "--prompt", "a chair", "--no-attach", "--wait", "--json"});
  ASSERT_EQ(waited.exit_code, 0) << waited.err;
  const json document = json::parse(waited.out);
  EXPECT_EQ(document["task"]["status"], "SUCCEEDED");
  EXPECT_EQ(document["path"], nullptr);
  EXPECT_EQ(document["canvas"], nullptr);
  EXPECT_FALSE(document["quote"].contains("quoteToken"));
  // The planned statuses queued, running and SUCCEEDED take one poll each, so the third ends the
  // wait.
  EXPECT_EQ(generation_.polls(document["taskId"]), 3u);
  // Without a download the plain output still says created, though the run waited to the end. It
  // is task-2 because the quote-only run made no task.
  ChildResult plain =
      generate({"--model", "meshy", "--input-mode", "text", "--prompt", "a chair", "--no-attach", "--wait"});
  EXPECT_EQ(plain.out, "3D generation task created: task-2\n");
}

TEST_F(ThreeDGenerate, ModelFromAnImageIsDownloadedAndDelivered) {
  ChildResult r = generate({"--model", "meshy", "--input-mode", "image", "--reference-file", "front.png",
                            "--project-id", "proj-1", "--output", "models/chair.glb"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "3D generation succeeded. Task: task-1\nSaved to: models/chair.glb\n");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "models" / "chair.glb"), glb_);
  const json task = generation_.task_bodies().at(0);
  // The operation id is generated by the run, so it is read from the task body and then looked for
  // in the key and in both notices.
  const std::string operation = task["canvasDelivery"]["operationId"];
  EXPECT_EQ(task["idempotencyKey"], "cli-" + operation);
  // Meshy from an image is textured by default, under a different field name than Tripo3D's
  // texture.
  EXPECT_EQ(task["modelInputs"], (json{{"shouldTexture", true}, {"inputMode", "image"}}));
  EXPECT_NE(r.err.find(key_notice("cli-" + operation) + "Task: task-1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Canvas " + operation + " in project proj-1: \"delivered\""), std::string::npos) << r.err;
}

// Killed just after the platform took the task request, the command run again with the key it
// printed gets that task back and saves its model, paying once.
TEST_F(ThreeDGenerate, KilledAtTheTaskRequestIsFinishedWithThePrintedKey) {
  // The full command is spelled out because it goes to the kill helper and to sandbox_.run
  // directly, not through generate(), which would add the subcommand and the polling option.
  const std::vector<std::string> args = {"3d",        "generate",        "--model", "meshy",       "--input-mode",
                                         "text",      "--prompt",        "a chair", "--no-attach", "--output",
                                         "chair.glb", "--poll-interval", "10ms"};
  ChildResult killed = run_killed_at_paid_request(server_, sandbox_, "POST", "/api/v1/generation/tasks", args);
  // The key must be printed before the request goes out; otherwise a run killed here leaves the
  // user with nothing to resume from. ASSERT stops the test, since the second run needs the key.
  ASSERT_FALSE(printed_idempotency_key(killed.err).empty()) << killed.err;
  ChildResult finished = sandbox_.run(with_printed_key(args, killed.err));
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  // The second run sends the same key, so the platform answers with the task it already has: two
  // runs, one task.
  EXPECT_EQ(generation_.created_tasks(), 1u);
  EXPECT_EQ(read_file(sandbox_.work_dir() / "chair.glb"), glb_);
}
}  // namespace
}  // namespace tandrel::test
