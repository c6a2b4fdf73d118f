// `3d retopologize`, `3d texture` and `3d rig` against the fake platform: the rules that send
// nothing, discovery of the one published binding, the quote and task bodies with their result
// identity, the wait and the model's file group downloaded, and a failed download that leaves the
// paid task recoverable without a new one. Also the new user's road from a prompt to a rigged model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/hash.hpp"
#include "local/image_codec.hpp"
#include "support/key_notice.hpp"
#include "three_d_fixture.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the command line as a child process and judges it by its exit code, its exact output, the
// bodies and requests the fakes recorded, and the files left in the sandbox. Setup adds a source
// model, m-1, and a preview image that is not a model, and the tests build their commands on
// these. The fakes number quotes, tasks and result resources in the order they are made, so names
// such as task-3, quote-3 and res-task-2-1 depend on the order of runs within a test. Inserting a
// run that creates a task shifts the names after it.
class ThreeDProcessing : public ThreeDFixture {
 protected:
  void SetUp() override {
    ThreeDFixture::SetUp();
    generation_.add_cdn_file("preview.png", "png", "image/png");
    generation_.add_resource({{"id", "m-1"}, {"type", "model3d"}, {"status", "available"}});
  }

  // The model group a finished task's result names.
  void serve_result_group(const std::string& resource_id) {
    // One file sits in a subdirectory, so a download has to create textures/ as well as the output
    // directory. Until this is called for a resource, its group cannot be fetched, which the
    // failed-download test relies on.
    three_d_.serve_model_group(resource_id, {{"model.glb", glb_}, {"textures/base.png", "texture"}});
  }
  // The ID depends on the key alone: the prefix plus the first 48 of the 64 hex digits of its
  // hash. Equal keys therefore give equal IDs, which is how a repeated run is tied to the same
  // canvas operation.
  static std::string operation_of(const std::string& key) { return "delivery-" + sha256_hex(key).substr(0, 48); }
};

TEST_F(ThreeDProcessing, RulesRefuseBeforeAnyRequest) {
  // Needed by the last case, which must collide with a directory that already exists.
  fs::create_directories(sandbox_.work_dir() / "taken");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Shared by three cases. A single space counts as blank just as the empty string does, and an
  // option given with an empty value is refused, not treated as left out.
  const std::string blank = "resource, project and idempotency identities must not be blank";
  // The arguments of a case are meant to break one rule, so the message shows which check fired.
  // In the Tripo case, for example, biped is a known rig type but does not go with version 2.5.
  const std::vector<Case> cases = {
      {{"rig", "--model", "meshy", "--resource-id", "m-1", "--height-meters", "0"},
       "height must be finite and positive"},
      {{"rig", "--model", "meshy", "--resource-id", "m-1", "--spec", "mixamo"},
       "Meshy rig does not accept Tripo rig parameters"},
      {{"rig", "--model", "tripo3d", "--resource-id", "m-1", "--model-version", "v2.5-20260210", "--rig-type", "biped"},
       "Tripo 1.0 requires biped; Tripo 2.5 requires an animal rig type"},
      {{"texture", "--resource-id", "m-1", "--style-mode", "text", "--prompt", "gold", "--style-resource", "s1"},
       "text texture requires a prompt and no images; image mode requires one style resource; multiview requires one "
       "to four ordered style resources and no prompt"},
      {{"retopologize", "--resource-id", " ", "--target-polycount", "100"}, blank},
      {{"retopologize", "--resource-id", "m-1", "--target-polycount", "100", "--project-id", ""}, blank},
      {{"retopologize", "--resource-id", "m-1", "--target-polycount", "100", "--idempotency-key", " "}, blank},
      {{"retopologize", "--resource-id", "m-1", "--target-polycount", "100", "--output-dir", "taken"},
       "output directory exists; choose a new directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The log is emptied per case, so the check below speaks for this run alone.
    server_.clear_log();
    ChildResult r = three_d(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The whole of stderr is compared, so a key notice or progress line printed before the refusal
    // would fail the test too.
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n");
    EXPECT_TRUE(server_.requests().empty());
  }
}

TEST_F(ThreeDProcessing, QuoteOnlyDiscoversOneBindingAndSendsTheRigDefaults) {
  // The resource ID is passed with spaces around it, while the expected body holds "m-1": the
  // command has to trim it before sending.
  ChildResult r =
      three_d({"rig", "--model", "tripo3d", "--resource-id", " m-1 ", "--project-id", "proj-1", "--quote-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["saleCredits"], 12);
  // The quote token must not reach the output of a quote-only run, not even as a field name.
  EXPECT_EQ(r.out.find("quoteToken"), std::string::npos);
  // The project is looked up even though only a quote is wanted, yet it does not appear in the
  // quote body below.
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1"), 1u);
  EXPECT_EQ(server_.count("POST", "/api/v1/generation/tasks"), 0u);
  // The body is compared whole, so an extra field fails as surely as a missing one. Version, rig
  // type and spec were not given on the command line; the values here are the defaults that the
  // command fills in.
  EXPECT_EQ(generation_.quote_bodies().at(0), json::parse(R"({
    "schemaVersion": "fenhollow.generation_request.v1", "operation": "3d.rig", "modelId": "tripo3d",
    "functionId": "3d.rig-tool", "bindingId": "tripo-rig", "composition": {"kind": "plain"},
    "modelInputs": {"model3dOperation": {"rig": {"modelVersion": "v1.0-20240301", "rigType": "biped",
                                                 "spec": "tripo"}}},
    "mediaReferenceCount": 1, "mediaReferences": [{"kind": "model", "resourceId": "m-1"}]})"));

  // Only the version changes here. The default rig type has to follow it, because biped is refused
  // for 2.5: the body must say quadruped.
  ChildResult animal = three_d(
      {"rig", "--model", "tripo3d", "--resource-id", "m-1", "--model-version", "v2.5-20260210", "--quote-only"});
  ASSERT_EQ(animal.exit_code, 0) << animal.err;
  EXPECT_EQ(generation_.quote_bodies().at(1)["modelInputs"]["model3dOperation"]["rig"]["rigType"], "quadruped");

  // Two published bindings for the same tool need --binding.
  three_d_.set_processing(json::array({processing_function(
      "3d.rig", {{"tripo-rig", "tripo3d", {"rig"}}, {"tripo-rig-2", "tripo3d", {"rig", "other"}}})}));
  // Quotes from the two earlier runs are in the log; without this the count of zero below could
  // not hold.
  server_.clear_log();
  // The second binding lists another entry next to rig and still counts as a match, hence "found
  // 2". The command must stop rather than pick one for the user.
  ChildResult two = three_d({"rig", "--model", "tripo3d", "--resource-id", "m-1", "--quote-only"});
  EXPECT_EQ(two.err,
            "tandrel-cli: expected one published tripo3d 3d.rig binding, found 2; use functions --model3d-processing "
            "and --binding\n");
  EXPECT_EQ(server_.count("POST", "/api/v1/generation/quotes"), 0u);
  ChildResult chosen =
      three_d({"rig", "--model", "tripo3d", "--resource-id", "m-1", "--quote-only", "--binding", "tripo-rig-2"});
  ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  // The refused run sent no quote, so the last body belongs to the run that named its binding.
  EXPECT_EQ(generation_.quote_bodies().back()["bindingId"], "tripo-rig-2");
}

TEST_F(ThreeDProcessing, NewUserGeneratesAndRigsAModel) {
  // The buffer is 3 × 2 pixels × 4 bytes = 24 bytes, all set to 77.
  auto png = local::encode_png(local::RgbaImage(3, 2, std::vector<uint8_t>(24, 77))).value();
  write_file(sandbox_.work_dir() / "robot.png", std::string(png.begin(), png.end()));
  // This run takes task-1, the image run task-2 and the rig run task-3. The resource IDs used
  // further down follow from that order.
  ChildResult from_prompt = three_d({"generate", "--model", "tripo3d", "--input-mode", "text", "--prompt", "a robot",
                                     "--project-id", "proj-1", "--wait"});
  ASSERT_EQ(from_prompt.exit_code, 0) << from_prompt.err;
  // With --wait but no output path, stdout is just the line for the created task.
  EXPECT_EQ(from_prompt.out, "3D generation task created: task-1\n");
  // No --wait is given: naming an output file is enough to make the command wait for the task and
  // save the model.
  ChildResult from_image = three_d({"generate", "--model", "meshy", "--input-mode", "image", "--reference-file",
                                    "robot.png", "--project-id", "proj-1", "--output", "robot.glb"});
  ASSERT_EQ(from_image.exit_code, 0) << from_image.err;
  EXPECT_EQ(from_image.out, "3D generation succeeded. Task: task-2\nSaved to: robot.glb\n");

  // The generated model is an owned resource; rigging it downloads the rigged model's group.
  serve_result_group("res-task-3-1");
  // The group is served before this run because the download happens inside it. The source is
  // res-task-2-1, the model made from the image.
  ChildResult rigged = three_d({"rig", "--model", "meshy", "--resource-id", "res-task-2-1", "--project-id", "proj-1",
                                "--height-meters", "1.8", "--output-dir", "rigged", "--json"});
  ASSERT_EQ(rigged.exit_code, 0) << rigged.err;
  const json result = json::parse(rigged.out);
  // No key was passed, so the command made its own. The test reads it from the result and derives
  // the item and operation IDs from it.
  const std::string key = result["idempotencyKey"];
  EXPECT_TRUE(key.starts_with("cli-")) << key;
  // The item ID is the full hash of the key, while the canvas operation ID holds only its first 48
  // digits.
  EXPECT_EQ(result["itemId"], sha256_hex(key));
  EXPECT_EQ(result["taskId"], "task-3");
  EXPECT_EQ(result["task"]["status"], "SUCCEEDED");
  EXPECT_EQ(result["delivery"]["resourceId"], "res-task-3-1");
  EXPECT_EQ(result["canvas"]["operationId"], operation_of(key));
  EXPECT_EQ(read_file(sandbox_.work_dir() / "rigged" / "model.glb"), glb_);
  EXPECT_EQ(read_file(sandbox_.work_dir() / "rigged" / "textures" / "base.png"), "texture");
  EXPECT_TRUE(fs::exists(sandbox_.work_dir() / "rigged" / "file-group.json"));

  const std::string key_line = key_notice(key) + "3d.rig result identity: " + sha256_hex(key) + "\n";
  // find() gives npos, the largest value, for missing text. A missing key line fails this check,
  // but a missing task line would pass it, so the next check rules that out.
  EXPECT_LT(rigged.err.find(key_line), rigged.err.find("3d.rig task ID: task-3\n")) << rigged.err;
  EXPECT_NE(rigged.err.find("3d.rig task ID: task-3\n"), std::string::npos) << rigged.err;
  // Unlike in the quote body, the media references sit under "context" here. The prompt is present
  // though empty, and the token is that of the third quote in this test.
  json expected = json::parse(R"({
    "schemaVersion": "fenhollow.generation_request.v1", "operation": "3d.rig", "modelId": "meshy",
    "functionId": "3d.rig-tool", "bindingId": "meshy-rigging", "composition": {"kind": "plain"},
    "modelInputs": {"model3dOperation": {"rig": {"heightMeters": 1.8}}},
    "context": {"mediaReferences": [{"kind": "model", "resourceId": "res-task-2-1"}]},
    "userPrompt": "", "projectId": "proj-1", "quoteToken": "quote-3"})");
  // These three values come from the key generated at run time, so they cannot be part of the
  // literal above.
  expected.update(
      {{"itemId", sha256_hex(key)}, {"idempotencyKey", key}, {"canvasDelivery", {{"operationId", operation_of(key)}}}});
  EXPECT_EQ(generation_.task_bodies().at(2), expected);

  // The same key names the same result and the same canvas operation.
  ChildResult again = three_d(
      {"rig", "--model", "meshy", "--resource-id", "res-task-2-1", "--project-id", "proj-1", "--idempotency-key", key});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The answer names task-3, not a new task-4. Without an output directory the command does not
  // download, and tells the user how to fetch the model later.
  EXPECT_EQ(again.out,
            "3d.rig task: task-3. Download the completed model with resources download-group --resource-id "
            "RESOURCE_ID --output-dir NEW_DIRECTORY.\n");
  EXPECT_EQ(generation_.task_bodies().back()["itemId"], sha256_hex(key));
  EXPECT_EQ(generation_.task_bodies().back()["canvasDelivery"]["operationId"], operation_of(key));
}

TEST_F(ThreeDProcessing, AnAnswerWithoutTaskIdIsRefusedBeforeTheReceipt) {
  // The request succeeds but its answer carries no ID, so the command has nothing to wait for or
  // to report.
  server_.reply("POST", "/api/v1/generation/tasks", Reply::ok(R"({"status": "queued"})"));
  // The message must be the same whether or not the result is to be attached to a canvas.
  for (const bool attach : {true, false}) {
    SCOPED_TRACE(attach);
    std::vector<std::string> args = {"retopologize", "--resource-id", "m-1",   "--target-polycount",
                                     "4000",         "--project-id",  "proj-1"};
    if (!attach) args.push_back("--no-attach");
    ChildResult r = three_d(args);
    EXPECT_EQ(r.exit_code, 1);
    // Only the end of stderr is compared, which leaves room for lines printed before the refusal.
    EXPECT_TRUE(r.err.ends_with("tandrel-cli: task missing ID\n")) << r.err;
    EXPECT_EQ(r.err.find("task ID:"), std::string::npos) << r.err;
  }
}

TEST_F(ThreeDProcessing, FailedDownloadKeepsThePaidTaskRecoverable) {
  // The group of res-task-1-1 has not been served yet, so the task succeeds and only the download
  // fails.
  ChildResult r = three_d({"retopologize", "--resource-id", "m-1", "--target-polycount", "4000", "--no-attach",
                           "--project-id", "proj-1", "--output-dir", "low", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  // The text ends in a colon because the cause of the failure follows it; hence a search and not
  // an exact match.
  EXPECT_NE(r.err.find("tandrel-cli: task task-1 completed but its model was not downloaded; fetch it without a new "
                       "task: resources download-group --resource-id res-task-1-1 --output-dir NEW_DIRECTORY: "),
            std::string::npos)
      << r.err;
  // Stdout must still be valid JSON although the run failed, so that a script can read the task ID
  // from it.
  const json partial = json::parse(r.out);
  EXPECT_EQ(partial["taskId"], "task-1");
  EXPECT_EQ(partial["delivery"], nullptr);
  EXPECT_EQ(server_.count("POST", "/api/v1/generation/tasks"), 1u);

  serve_result_group("res-task-1-1");
  // This is the command the error message recommends, pointed at a new directory.
  ChildResult fetched =
      sandbox_.run({"resources", "download-group", "--resource-id", "res-task-1-1", "--output-dir", "low-again"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(read_file(sandbox_.work_dir() / "low-again" / "model.glb"), glb_);
  // The log was not cleared in between, so one request covers both the failed run and the
  // recovery.
  EXPECT_EQ(server_.count("POST", "/api/v1/generation/tasks"), 1u);
}

TEST_F(ThreeDProcessing, TheTaskMustNameExactlyOneModel) {
  const std::vector<std::string> texture = {
      "texture",          "--resource-id", "m-1",         "--style-mode", "image",
      "--style-resource", "s-1",           "--no-attach", "--project-id", "proj-1"};
  struct Case {
    std::vector<std::string> results;
    std::string message;
  };
  // Two model files are as wrong as none: with two the command cannot tell which one to fetch, and
  // preview.png does not count as a model.
  const std::vector<Case> cases = {
      {{"model.glb", "model.glb"}, "has 2 model results"},
      {{"preview.png"}, "has 0 model results"},
  };
  // Counts in step with the fake's task numbers, so one value gives both the expected task ID and
  // a fresh directory name.
  int task = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Must come before the run, since it sets the results that the next task will finish with.
    generation_.plan_tasks({{"SUCCEEDED"}, c.results});
    std::vector<std::string> args = texture;
    args.insert(args.end(), {"--output-dir", "out-" + std::to_string(++task)});
    ChildResult r = three_d(args);
    EXPECT_EQ(r.exit_code, 1);
    const std::string line = "tandrel-cli: task task-" + std::to_string(task) + " " + c.message +
                             "; inspect the task and download each with resources download-group\n";
    EXPECT_TRUE(r.err.ends_with(line)) << r.err;
    // The refusal must come before the output directory is created.
    EXPECT_FALSE(fs::exists(sandbox_.work_dir() / ("out-" + std::to_string(task))));
  }
  // The prompt is sent as an empty string, not left out. The references are ordered: first the
  // model to be textured, then the style image.
  EXPECT_EQ(generation_.task_bodies().at(0)["userPrompt"], "");
  EXPECT_EQ(generation_.task_bodies().at(0)["context"]["mediaReferences"],
            json::parse(R"([{"kind": "model", "resourceId": "m-1"}, {"kind": "image", "resourceId": "s-1"}])"));
}

}  // namespace
}  // namespace tandrel::test
