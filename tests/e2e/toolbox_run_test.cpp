// `toolbox run` against the fake platform, as a new user gets there: list, plan a template, edit
// the plan, run it. Plans that do not fit their template are refused before any upload or quote;
// quote-only uploads the slot files and prints the summary; a run creates one task, waits,
// downloads into a new directory and reports its canvas delivery.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "common/hash.hpp"
#include "killed_run.hpp"
#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/key_notice.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Plays the user's whole path: a plan is exported from a template, edited as JSON and run, and the
// test then compares the output with what the fakes recorded. The fixture publishes one image and
// one video model, serves a default template and plans a task that finishes with one image. Its
// helpers cover the steps in order: plan() exports and edits, fill() makes the edits the default
// template needs, and run() executes the result. The refusal tests break single rules of a plan
// that is otherwise good and check that nothing was posted.
std::string png_bytes() {
  auto png = local::encode_png(local::RgbaImage(4, 3, std::vector<uint8_t>(48, 120))).value();
  return std::string(png.begin(), png.end());
}

// The refusal cases lean on these policies: the model and the aspect ratio are fixed, a prompt is
// required, face must be filled because it does not say otherwise, and pose may stay empty.
json image_template() {
  return json::parse(R"({"id": "tpl-1", "name": "Hero", "outputType": "image", "contractFingerprint": "fp-1",
    "published": true, "modelPolicy": {"mode": "fixed", "defaultModelId": "nano_banana_pro"},
    "promptPolicy": {"mode": "required", "maxLength": 40}, "styleLibraryPolicy": {"mode": "optional"},
    "aspectRatioPolicy": {"mode": "fixed", "defaultValue": "3:4"},
    "referenceSlots": [{"key": "face", "kind": "image"}, {"key": "pose", "kind": "image", "required": false}]})");
}

// The fakes and the sandbox are built from the server, so it is declared before them; setup then
// logs a user in and prepares the project, models and template.
class ToolboxRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir() / "plans");
    accounts_.add_project({"proj-1", "Game"});
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), 4102444800000);
    // Canvas delivery depends on what the canvas says it can do, so both generation operations are
    // added to the default capabilities.
    json capabilities = canvas_.default_capabilities();
    capabilities["generationOperations"] = {"image.generate", "video.generate"};
    canvas_.set_capabilities(capabilities);
    generation_.publish("image.generate", {"nano_banana_pro"});
    generation_.publish("video.generate", {"volces_seedance_2_0"});
    generation_.add_cdn_file("hero.png", png_, "image/png");
    // The first status is not final, so a run that waits has to poll again before it sees the task
    // succeed.
    generation_.plan_tasks({{"running", "SUCCEEDED"}, {"hero.png"}});
    serve_template(image_template());
    // The image lies next to the plans, while fill() names it just "face.png": slot files are
    // resolved from the plan's directory, not from the working directory.
    write_file(sandbox_.work_dir() / "plans" / "face.png", png_);
  }

  // The path comes from the template's own ID, so serving a changed template under the same ID
  // replaces the former one.
  void serve_template(const json& t) {
    server_.reply("GET", "/api/v1/toolbox/templates/" + t["id"].get<std::string>(), Reply::ok(t.dump()));
  }
  // `toolbox plan` of the template, then the user's edits.
  fs::path plan(const std::function<void(json&)>& edit, const std::string& template_id = "tpl-1") {
    // The counter gives a fresh name on each call, for example tpl-1-1.json and then tpl-1-2.json,
    // because the plan command refuses a path that exists.
    const fs::path path = sandbox_.work_dir() / "plans" / (template_id + "-" + std::to_string(++plans_) + ".json");
    ChildResult planned = sandbox_.run({"toolbox", "plan", "--template-id", template_id, "--output", path.string()});
    // EXPECT is used because googletest's fatal assertions need a function that returns void, and
    // this one returns a path.
    EXPECT_EQ(planned.exit_code, 0) << planned.err;
    json p = json::parse(read_file(path));
    edit(p);
    write_file(path, p.dump(2));
    return path;
  }
  // The smallest edit that makes a plan of the default template fit to run. The spaces around the
  // prompt are deliberate: the task must carry "a knight" without them.
  static void fill(json& p) {
    p["prompt"] = " a knight ";
    p["references"]["face"]["file"] = "face.png";
  }
  // The short poll interval keeps the waiting runs quick. Extra options are added after the fixed
  // ones.
  ChildResult run(const fs::path& plan, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"toolbox", "run", "--plan", plan.string(), "--poll-interval", "10ms"};
    args.insert(args.end(), extra.begin(), extra.end());
    return sandbox_.run(args);
  }
  // Uploads, quotes and tasks are all POST requests, so a count of zero proves that none of them
  // was sent since the log was last cleared.
  std::size_t posts() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : server_.requests()) n += r.method == "POST";
    return n;
  }

  // The same bytes serve as the face upload and as the finished result hero.png, so a downloaded
  // file can be compared with them directly.
  const std::string png_ = png_bytes();
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  CliSandbox sandbox_{server_.api_url()};
  int plans_ = 0;
};

TEST_F(ToolboxRun, NewUserRunsAPlanToDeliveredResults) {
  server_.reply("GET", "/api/v1/toolbox/templates", Reply::ok(json{{"items", {image_template()}}}.dump()));
  ChildResult listed = sandbox_.run({"toolbox", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out)["items"][0]["id"], "tpl-1");
  const fs::path path = plan([](json& p) {
    fill(p);
    p["styleItemIds"] = {"style-7"};
  });
  server_.clear_log();

  // There is no --wait here: the output directory alone makes the run wait for the task and
  // download its files.
  ChildResult r = run(path, {"--project-id", "proj-1", "--output-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json result = json::parse(r.out);
  const std::string key = result["idempotencyKey"];
  // Keys made by this command have a prefix of their own, "cli-toolbox-".
  EXPECT_TRUE(key.starts_with("cli-toolbox-")) << key;
  EXPECT_EQ(result["taskId"], "task-1");
  EXPECT_EQ(result["status"], "SUCCEEDED");
  EXPECT_EQ(result["templateId"], "tpl-1");
  EXPECT_EQ(result["directory"], "out");
  ASSERT_EQ(result["files"].size(), 1u);
  EXPECT_EQ(result["files"][0]["status"], "downloaded");
  // The file name is taken from the result, so the test does not depend on how downloads are
  // named.
  EXPECT_EQ(read_file(sandbox_.work_dir() / "out" / result["files"][0]["file"].get<std::string>()), png_);
  // The operation ID is worked out from the key alone, which is why the later run with the same
  // key must arrive at the same one.
  const std::string operation = "delivery-" + sha256_hex(key).substr(0, 48);
  EXPECT_EQ(result["canvas"]["operationId"], operation);

  // The key before the one task request, the task ID right after it, then the canvas line.
  const std::size_t key_at = r.err.find(key_notice(key));
  const std::size_t id_at = r.err.find("Toolbox task ID: task-1\n");
  const std::size_t canvas_at = r.err.find("Canvas " + operation + " in project proj-1: \"delivered\"");
  // Missing text is found at npos, the largest value. The two comparisons together with the last
  // check, that the canvas line is not at npos, therefore prove that all three lines were printed,
  // in this order.
  EXPECT_LT(key_at, id_at) << r.err;
  EXPECT_LT(id_at, canvas_at) << r.err;
  EXPECT_NE(canvas_at, std::string::npos) << r.err;

  const json quote = generation_.quote_bodies().at(0);
  // The plan's local file has become the ID of its upload, and the style ID is wrapped in an
  // object. The pose slot was left empty and must not appear at all.
  const json composition = {
      {"kind", "toolbox"},
      {"templateId", "tpl-1"},
      {"contractFingerprint", "fp-1"},
      {"arguments",
       {{"styleItems", {{{"itemId", "style-7"}}}}, {"referenceResourceIds", {{"face", generation_.uploads().at(0)}}}}}};
  // Resolution and count are not in the template; the command adds them for this model. The aspect
  // ratio comes from the template's policy, by way of the plan's controls.
  EXPECT_EQ(quote, (json{{"schemaVersion", "fenhollow.generation_request.v1"},
                         {"operation", "image.generate"},
                         {"modelId", "nano_banana_pro"},
                         {"modelInputs", {{"aspectRatio", "3:4"}, {"resolution", "1K"}, {"count", 1}}},
                         {"composition", composition},
                         {"functionId", "image.generate"},
                         {"bindingId", "nano_banana_pro-binding"}}));
  ASSERT_EQ(generation_.task_bodies().size(), 1u);
  json task = generation_.task_bodies()[0];
  EXPECT_EQ(task["userPrompt"], "a knight");
  EXPECT_EQ(task["context"], (json{{"textReferences", json::array()}, {"mediaReferences", json::array()}}));
  EXPECT_EQ(task["quoteToken"], "quote-1");
  EXPECT_EQ(task["idempotencyKey"], key);
  EXPECT_EQ(task["projectId"], "proj-1");
  EXPECT_EQ(task["canvasDelivery"]["operationId"], operation);
  // Once the fields that only a task has are removed, the rest must equal the quote. This holds
  // the command to ordering exactly what it had priced.
  for (const char* added : {"userPrompt", "context", "quoteToken", "idempotencyKey", "projectId", "canvasDelivery"}) {
    task.erase(added);
  }
  EXPECT_EQ(task, quote);

  // The same key again finds the same canvas operation; the identical face upload is reused.
  ChildResult again = run(path, {"--project-id", "proj-1", "--idempotency-key", key, "--wait"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["canvas"]["operationId"], operation);
  // With --wait but no output directory nothing is saved, so the directory is null.
  EXPECT_EQ(json::parse(again.out)["directory"], nullptr);
  EXPECT_EQ(generation_.uploads().size(), 1u);
}

TEST_F(ToolboxRun, AnAnswerWithoutTaskIdNamesTheCanvasOperationWhenThereIsOne) {
  server_.reply("POST", "/api/v1/generation/tasks", Reply::ok(R"({"status": "queued"})"));
  const fs::path path = plan(fill);
  // The advice depends on the canvas: with a project there is an operation ID to recover by, while
  // without one only the task history can show whether a task was created.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--project-id=proj-1", "accepted generation has no task ID; recover using the persisted canvas operation ID"},
      {"--no-attach", "response has no task ID; inspect task history before retrying"},
  };
  for (const auto& [canvas, message] : cases) {
    SCOPED_TRACE(canvas);
    // Both cases run the same plan file; a run does not use it up.
    ChildResult r = run(path, {canvas});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.ends_with("tandrel-cli: " + message + "\n")) << r.err;
    EXPECT_EQ(r.err.find("Toolbox task ID"), std::string::npos) << r.err;
  }
}

TEST_F(ToolboxRun, QuoteOnlyUploadsSlotFilesAndPrintsTheSummary) {
  // An available resource already on the platform, so the pose slot can point to it without an
  // upload.
  generation_.add_resource({{"id", "res-9"}, {"status", "available"}, {"cdnUrl", "https://cdn.example/p.png"}});
  const fs::path path = plan([](json& p) {
    fill(p);
    // A slot can be filled with a resource ID in place of a file. Here face takes the one way and
    // pose the other, and the summary shows an ID for both.
    p["references"]["pose"]["resourceId"] = "res-9";
  });
  server_.clear_log();
  ChildResult r = run(path, {"--quote-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), (json{{"templateId", "tpl-1"},
                                      {"contractFingerprint", "fp-1"},
                                      {"saleCredits", 12},
                                      {"totalCredits", nullptr},
                                      {"expiresAt", "2100-01-01T00:00:00Z"},
                                      {"referenceResourceIds", {{"face", "img-1"}, {"pose", "res-9"}}}}));
  // The quote token must not be printed; the summary carries only the credits and the expiry time.
  EXPECT_EQ(r.out.find("quote-1"), std::string::npos);
  // One upload and not two: face comes from a file, while pose already exists on the platform.
  EXPECT_EQ(server_.count("POST", "/api/v1/resources/upload"), 1u);
  EXPECT_EQ(server_.count("POST", "/api/v1/generation/tasks"), 0u);
  // A quote creates no task, so no delivery record may be left in the configuration directory
  // either.
  EXPECT_FALSE(fs::exists(sandbox_.config_dir() / "deliveries"));

  // A video template quotes its video settings through the video model's rules.
  json video = image_template();
  video["id"] = "tpl-v";
  video["outputType"] = "video";
  video["modelPolicy"] = {{"defaultModelId", "volces_seedance_2_0"}};
  video["aspectRatioPolicy"] = {{"defaultValue", "16:9"}};
  video["videoSettings"] = {{"durationSeconds", 6}, {"generateAudio", true}, {"audioMode", "fixed"}};
  // Without slots the composition must carry an empty object for the references, as checked at the
  // end.
  video["referenceSlots"] = json::array();
  serve_template(video);
  // fill() would not do here: it sets a face slot, which this template does not have. The prompt
  // is the only edit.
  ChildResult quoted = run(plan([](json& p) { p["prompt"] = "a dragon"; }, "tpl-v"), {"--quote-only"});
  ASSERT_EQ(quoted.exit_code, 0) << quoted.err;
  const json body = generation_.quote_bodies().back();
  EXPECT_EQ(body["operation"], "video.generate");
  EXPECT_EQ(body["functionId"], "video.generate");
  // The plan's controls were not edited, so the 6 seconds and the audio flag come from the
  // template's video settings.
  EXPECT_EQ(body["modelInputs"]["durationSeconds"], 6);
  EXPECT_EQ(body["modelInputs"]["generateAudio"], true);
  EXPECT_EQ(body["composition"]["arguments"]["referenceResourceIds"], json::object());
}

TEST_F(ToolboxRun, PlansThatDoNotFitAreRefusedBeforeAnyUploadOrQuote) {
  fs::create_directories(sandbox_.work_dir() / "taken");
  const fs::path good = plan(fill);
  // Drops a field that a plan must have, so this file fails while it is being read, before the
  // template is asked for.
  const fs::path partial = plan([](json& p) {
    fill(p);
    p.erase("contract");
  });
  // Refused before any request.
  struct Case {
    fs::path plan;
    std::vector<std::string> extra;
    std::string message;
  };
  // The three cases with the good plan fail on their options, the others on the plan file itself.
  // The key of 129 bytes is one over the limit, and the key of two spaces counts as empty.
  const std::vector<Case> local = {
      {good, {"--output-dir", "taken"}, "output directory exists; choose a new path"},
      {good, {"--idempotency-key", "  "}, "idempotency key requires 1–128 bytes"},
      {good, {"--idempotency-key", std::string(129, 'k')}, "idempotency key requires 1–128 bytes"},
      {partial, {}, "missing field `contract`"},
      {sandbox_.work_dir() / "plans" / "none.json", {}, "No such file or directory"},
  };
  for (const Case& c : local) {
    SCOPED_TRACE(c.message);
    server_.clear_log();
    ChildResult r = run(c.plan, c.extra);
    EXPECT_EQ(r.exit_code, 1);
    // Searched for and not compared whole, so that text around the message, such as a file name,
    // does not matter.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(server_.requests().empty());
  }

  // Refused once the template is read: nothing is uploaded, quoted or created.
  struct Edit {
    std::function<void(json&)> edit;
    std::string message;
  };
  // The plan is checked against the template as served. An aspect ratio of 1:1 clashes with the
  // fixed 3:4, for example, and a duration has no place in an image template.
  const std::vector<Edit> edits = {
      {[](json& p) { p["contractFingerprint"] = "fp-0"; },
       "template contract changed or unpublished; export and review a new plan before submitting"},
      {[](json& p) { p["modelId"] = "nano_banana_2"; }, "template fixes its model; do not override modelId"},
      {[](json& p) { p["prompt"] = " "; }, "template requires a prompt"},
      {[](json& p) {
         p["references"]["hat"] = {{"resourceId", "r"}};
       },
       "unknown reference slot hat"},
      {[](json& p) { p["references"]["face"]["file"] = nullptr; }, "required reference slot face is empty"},
      {[](json& p) { p["controls"]["aspectRatio"] = "1:1"; }, "aspectRatioPolicy does not allow overriding 3:4"},
      {[](json& p) { p["controls"]["durationSeconds"] = 5; }, "video controls are invalid for image templates"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.message);
    // fill() goes first, so the case's own edit is the only thing wrong with the plan. Capturing
    // by reference is fine because plan() calls the edit before it returns.
    const fs::path path = plan([&e](json& p) {
      fill(p);
      e.edit(p);
    });
    server_.clear_log();
    // The project is named so that the run gets past the canvas check. Without it these cases
    // would end in the canvas error seen further down, not in their own.
    ChildResult r = run(path, {"--project-id", "proj-1"});
    EXPECT_EQ(r.err, "tandrel-cli: " + e.message + "\n");
    EXPECT_EQ(posts(), 0u);
  }

  // The canvas target is settled before the plan's policies, and the binding before its controls.
  const fs::path no_prompt = plan([](json& p) {
    fill(p);
    p["prompt"] = "";
  });
  server_.clear_log();
  // This plan has two faults, no canvas target and no prompt. The canvas message must win, which
  // fixes the order of the checks.
  ChildResult unbound = run(no_prompt);
  EXPECT_TRUE(unbound.err.starts_with("tandrel-cli: default canvas delivery needs a compatible API and target"))
      << unbound.err;
  // Takes all functions away, so the binding lookup must fail from here on. It has to come after
  // the runs that need a published model.
  generation_.set_functions(json::array());
  const fs::path overridden = plan([](json& p) {
    fill(p);
    p["controls"]["aspectRatio"] = "1:1";
  });
  // Again two faults: an aspect ratio that is not allowed and a function that is not published.
  // --no-attach passes the canvas check, and the missing function must be reported first.
  ChildResult unpublished = run(overridden, {"--no-attach"});
  EXPECT_EQ(unpublished.err,
            "tandrel-cli: function image.generate is not published for the selected account and app\n");
  // The log was last cleared before the run without a prompt, so this covers both refused runs.
  EXPECT_EQ(posts(), 0u);
}

// Killed just after the platform took the task request, the run again with the key it printed gets
// that task back and downloads its results, paying once.
TEST_F(ToolboxRun, KilledAtTheTaskRequestIsFinishedWithThePrintedKey) {
  const fs::path path = plan([](json& p) { fill(p); });
  // Both runs share these arguments; the second only gains the key. --no-attach leaves canvas
  // delivery out of the scenario.
  const std::vector<std::string> args = {"toolbox", "run",         "--plan",       path.string(), "--poll-interval",
                                         "10ms",    "--no-attach", "--output-dir", "out"};
  ChildResult killed = run_killed_at_paid_request(server_, sandbox_, "POST", "/api/v1/generation/tasks", args);
  // Without a printed key the second run could not ask for the same task, so the test stops here
  // if there is none.
  ASSERT_FALSE(printed_idempotency_key(killed.err).empty()) << killed.err;
  // The output directory is the same as before. A run refuses a directory that exists, so this
  // also shows that the killed run had not created it yet.
  ChildResult finished = sandbox_.run(with_printed_key(args, killed.err));
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  // Counts tasks created, not requests sent: the second request carries the same key and must not
  // add one.
  EXPECT_EQ(generation_.created_tasks(), 1u);
  const json result = json::parse(finished.out);
  ASSERT_EQ(result["files"].size(), 1u);
  EXPECT_EQ(read_file(sandbox_.work_dir() / "out" / result["files"][0]["file"].get<std::string>()), png_);
}
}  // namespace
}  // namespace tandrel::test
