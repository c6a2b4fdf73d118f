// `image generate` and `image turnaround` run by the packaged binary against the fake platform:
// refusals that send nothing, the request bodies, quote-only, the stderr identities around the one
// task request, waiting, the four output cases, the post-process chain and recovery after a lost
// answer or a failed download.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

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

// Handed to the stored session as its expiry in milliseconds. It lies far enough ahead that the
// token lifetime plays no part in these tests.
constexpr std::uint64_t kFarFutureMs = 4102444800000;  // 2100-01-01

// Pixels are four bytes each, so every fourth byte from index 0 is the red channel and the other
// three, alpha included, stay at 255. A 2x2 image has 16 bytes with red at 0, 4, 8 and 12.
// Changing `red` gives files of equal dimensions but different content, which lets a byte
// comparison tell one result from another.
std::string png_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t red = 200) {
  local::RgbaImage image(width, height);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = i % 4 == 0 ? red : 255;
  auto encoded = local::encode_png(image);
  return std::string(encoded->begin(), encoded->end());
}

// Runs the real command in a sandbox against in-process fakes. GoogleTest builds a new fixture for
// each test, so the fakes' counters start again and a test can expect its first generation to be
// task-1, its first tool run tool-task-1 and its first upload img-1. Within one test the numbers
// go on counting over several runs.
class ImageGenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.add_project({"proj-1", "Game"});
    // Tokens must be issued before the session is written, because the next call copies the access
    // and refresh tokens out of the fake. The command then starts logged in and needs no login
    // step.
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), kFarFutureMs);
    // The default capabilities offer neither the pixel_art profile nor the background tool for
    // canvas delivery, so both are added here. A test that wants a refusal puts the plain defaults
    // back.
    json capabilities = canvas_.default_capabilities();
    capabilities["outputProfiles"] = {"pixel_art"};
    capabilities["imageTools"] = {"image.remove_background_corvane"};
    canvas_.set_capabilities(capabilities);
    // Each published model gets a binding the quote must name, such as nano_banana_2-binding.
    // Tests that need their own endpoint defaults replace this list with set_functions.
    generation_.publish("image.generate", {"nano_banana_2", "nano_banana_pro", "microsoft_gpt_image_2",
                                           "microsoft_gpt_image_2_5", "blackforestlabs_flux_11_pro"});
    // Red values 1, 2 and 3 keep the three CDN files distinct. The bytes of a.png are kept because
    // several tests compare the downloaded file with them.
    a_png_ = png_bytes(2, 2, 1);
    generation_.add_cdn_file("a.png", a_png_, "image/png");
    generation_.add_cdn_file("b.png", png_bytes(2, 2, 2), "image/png");
    generation_.add_cdn_file("cut.png", png_bytes(2, 2, 3), "image/png");
    // The plan is a list of statuses followed by result files. Creation answers with the first
    // status, and each poll then takes the next one from the start, so a full wait costs three
    // polls. The mixed letter case is deliberate input: the command has to recognise the end of a
    // task in any of these spellings. The plan stays in force for later tasks until another
    // replaces it.
    generation_.plan_tasks({{"queued", "Running", "SUCCEEDED"}, {"a.png"}});
    // The 4:3 shape matters to the palette test, which derives its output size from this
    // reference.
    write_file(sandbox_.work_dir() / "ref.png", png_bytes(640, 480));
  }

  // `image generate` (or the given subcommand) with quick polling.
  ChildResult generate(std::vector<std::string> args, const std::string& sub = "generate") const {
    // The subcommand goes in front of the caller's options. The short interval is added only when
    // the caller gave none, so a test that measures its own polling, such as the 300ms one, does
    // not pass the option twice.
    args.insert(args.begin(), {"image", sub});
    if (std::find(args.begin(), args.end(), "--poll-interval") == args.end()) {
      args.insert(args.end(), {"--poll-interval", "10ms"});
    }
    return sandbox_.run(args);
  }
  // Collects the recovery receipts the command left under its config directory. A missing
  // directory counts as no receipts, and the early return is needed because the iterator would
  // throw on it. Directory order is unspecified, so callers index the list only after checking
  // that it holds one entry.
  std::vector<fs::path> receipts() const {
    std::vector<fs::path> out;
    const fs::path root = sandbox_.config_dir() / "deliveries";
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() == ".json") out.push_back(entry.path());
    }
    return out;
  }
  json receipt(const fs::path& path) const { return json::parse(read_file(path)); }
  std::size_t task_posts() const { return server_.count("POST", "/api/v1/generation/tasks"); }

  // Declaration order is construction order. The server comes first because the fakes register on
  // it and the sandbox needs its URL; it is also destroyed last, after everything that refers to
  // it.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  CliSandbox sandbox_{server_.api_url()};
  std::string a_png_;
};

// Each case has one thing wrong and must fail before the first request, so a mistake in the
// options costs neither an upload nor a quote. The two files give the cases a reference that is
// not an image and an output path already in use.
TEST_F(ImageGenerate, LocalRefusalsSendNothing) {
  write_file(sandbox_.work_dir() / "notes.txt", "not an image");
  write_file(sandbox_.work_dir() / "taken.png", "x");
  const std::vector<std::string> prompt = {"--prompt", "a cat"};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Some cases sit just past a rule. 1000 is not a multiple of 16 (62.5 times 16), the step name
  // is matched with its letter case, and one file plus one resource makes two references where the
  // model takes one. Resource r1 is not registered with the fake; the count is refused before
  // anyone looks it up.
  const std::vector<Case> cases = {
      {{"--model", "nope"}, "unknown built-in image model \"nope\""},
      {{"--model", "nano_banana_2", "--quote-only", "--post-process", "remove-background"},
       "--quote-only cannot quote a post-process chain; quote each tool separately using an existing resource"},
      {{"--model", "nano_banana_2", "--post-process", "Remove-Background"}, "unsupported post-processing step"},
      {{"--model", "nano_banana_2", "--output", "taken.png"}, "output already exists"},
      {{"--model", "nano_banana_pro", "--ratio", "8:1"}, "invalid ratio 8:1 for model nano_banana_pro"},
      {{"--model", "nano_banana_2", "--size", "1024x1024"},
       "--size is only supported for GPT Image models and volces_seedream_5_pro"},
      {{"--model", "microsoft_gpt_image_2_5", "--size", "1000x1000"},
       "GPT Image 2.5 size requires 16-aligned dimensions"},
      {{"--model", "nano_banana_2", "--mode", "flare"}, "--mode is only supported for GPT Image 2.5 image generation"},
      {{"--model", "blackforestlabs_flux_11_pro", "--width", "1024"},
       "--width and --height must be specified together"},
      {{"--model", "nano_banana_pro", "--output-profile", "pixel_art"},
       "pixel_art output requires --model nano_banana_2"},
      {{"--model", "nano_banana_2", "--colors", "#fff"},
       "color palette composition requires --model microsoft_gpt_image_2"},
      {{"--model", "nano_banana_2", "--reference-file", "notes.txt"}, "reference file is not an image: notes.txt"},
      {{"--model", "blackforestlabs_flux_11_pro", "--reference-file", "ref.png", "--reference-resource", "r1"},
       "model accepts at most 1 reference images"},
      {{"--model", "nano_banana_2", "--session-file", "missing.json"}, "missing.json"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The prompt and --no-attach are added to every case so that neither a missing prompt nor a
    // missing canvas target can be the cause of the refusal.
    args.insert(args.end(), prompt.begin(), prompt.end());
    args.push_back("--no-attach");
    SCOPED_TRACE(c.message);
    // The server outlives the loop, so its log is emptied to make the check below speak for this
    // run alone.
    server_.clear_log();
    ChildResult r = generate(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(server_.requests().empty()) << server_.requests().front().path;
  }
  // Without a project bound to the directory, the canvas target is refused before anything is paid.
  server_.clear_log();
  // Neither --no-attach nor --project-id is given, so the command falls back to canvas delivery
  // and has to find a project. The check covers quotes only; it does not claim that no other
  // request was sent.
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "a cat"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("tandrel-cli: default canvas delivery requires a valid target: "), std::string::npos) << r.err;
  EXPECT_EQ(server_.count("POST", "/api/v1/generation/quotes"), 0u);
}

TEST_F(ImageGenerate, QuoteAndTaskBodiesFollowTheOptionsAndReferences) {
  // A resource that is already on the platform is referenced by its own ID and CDN address, while
  // the local file below must first be uploaded and comes back as img-1.
  generation_.add_resource({{"id", "res-x"},
                            {"status", "available"},
                            {"mimeType", "image/png"},
                            {"cdnUrl", "https://cdn.example/x.png"},
                            {"width", 10},
                            {"height", 10}});
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "  a cat  ", "--ratio", "4:5", "--resolution", "2K",
                            "--reference-resource", "res-x", "--reference-file", "ref.png", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Generation task created: task-1\n");
  // The same list is expected in the quote and in the task, so what was priced is what gets
  // generated. The order is that of the command line here, with the resource before the file.
  const json references = {
      {{"kind", "image"}, {"resourceId", "res-x"}, {"url", "https://cdn.example/x.png"}},
      {{"kind", "image"}, {"resourceId", "img-1"}, {"url", server_.base_url() + "/cdn/uploads/img-1"}}};
  const json quote = generation_.quote_bodies().at(0);
  // The whole body is compared, so an added or lost field fails the test. The count of 1 appears
  // although no option asked for it, and mediaReferenceCount must agree with the two entries of
  // the list.
  EXPECT_EQ(quote, (json{{"schemaVersion", "fenhollow.generation_request.v1"},
                         {"modelId", "nano_banana_2"},
                         {"operation", "image.generate"},
                         {"composition", {{"kind", "plain"}}},
                         {"modelInputs", {{"aspectRatio", "4:5"}, {"resolution", "2K"}, {"count", 1}}},
                         {"mediaReferenceCount", 2},
                         {"mediaReferences", references},
                         {"functionId", "image.generate"},
                         {"bindingId", "nano_banana_2-binding"}}));
  const json task = generation_.task_bodies().at(0);
  // The prompt was given with two spaces on each side and must arrive trimmed.
  EXPECT_EQ(task["userPrompt"], "a cat");
  // The empty list has to be written as json::array(), because empty braces would make a null and
  // the comparison would fail.
  EXPECT_EQ(task["context"], (json{{"textReferences", json::array()}, {"mediaReferences", references}}));
  EXPECT_EQ(task["quoteToken"], "quote-1");
  EXPECT_FALSE(task.contains("canvasDelivery"));
  // Comparing with a one-element vector also proves that the key was announced exactly once. The
  // last character of the notice is cut off because lines_starting returns lines without their
  // line end.
  EXPECT_EQ(lines_starting(r.err, "Idempotency key: "),
            std::vector<std::string>{key_notice(task["idempotencyKey"].get<std::string>())
                                         .substr(0, key_notice(task["idempotencyKey"].get<std::string>()).size() - 1)});
}

TEST_F(ImageGenerate, QuoteOnlyPrintsThePublicQuoteAlone) {
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--quote-only", "--project-id", "proj-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), (json{{"chargeMode", "prepaid"},
                                      {"configRevision", "rev-1"},
                                      {"currency", "credits"},
                                      {"expiresAt", "2100-01-01T00:00:00Z"},
                                      {"saleCredits", 12}}));
  // The fake's quote tokens look like quote-1, so the absence of this prefix shows that the token
  // stayed out of the printed quote.
  EXPECT_EQ(r.out.find("quote-"), std::string::npos);
  EXPECT_EQ(r.err, "");
  // A project is given, yet quoting creates no task and leaves no receipt, so nothing is there to
  // recover afterwards.
  EXPECT_EQ(task_posts(), 0u);
  EXPECT_TRUE(receipts().empty());
}

TEST_F(ImageGenerate, CanvasDeliveryAnnouncesItsIdentitiesInOrderAndWaits) {
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--project-id", "proj-1", "--wait"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The label "Canvas operation: " is 18 characters long, so the rest of the line is the operation
  // ID. The idempotency key is that ID with cli- in front, which lets either one be worked out
  // from the other.
  const std::string operation = lines_starting(r.err, "Canvas operation: ").at(0).substr(18);
  const std::string key = "cli-" + operation;
  const std::size_t op_at = r.err.find("Canvas operation: ");
  const std::size_t receipt_at = r.err.find("Recovery receipt: ");
  const std::size_t query_at = r.err.find("Query using canvas operation get --project-id proj-1 --operation-id " +
                                          operation + ". Do not repeat generation");
  const std::size_t key_at = r.err.find(key_notice(key));
  const std::size_t task_at = r.err.find("Task: task-1\n");
  // The order is the point of the test. The operation, the receipt, the way to query it and the
  // key are known before the request and are printed first; the task ID can only follow the
  // answer. Someone whose run breaks off in between still holds what is needed to find the task.
  EXPECT_TRUE(op_at < receipt_at && receipt_at < query_at && query_at < key_at && key_at < task_at) << r.err;

  const json task = generation_.task_bodies().at(0);
  EXPECT_EQ(task["idempotencyKey"], key);
  EXPECT_EQ(task["canvasDelivery"], (json{{"operationId", operation}}));
  EXPECT_EQ(task["projectId"], "proj-1");
  // The receipt is one file per operation and, once the answer is in, also names the task.
  ASSERT_EQ(receipts().size(), 1u);
  EXPECT_EQ(receipt(receipts()[0])["taskId"], "task-1");

  // One JSON document with a canvas target, whether or not --json is given.
  const json out = json::parse(r.out);
  EXPECT_EQ(out["taskId"], "task-1");
  EXPECT_EQ(out["task"]["status"], "SUCCEEDED");
  EXPECT_FALSE(out["quote"].contains("quoteToken"));
  EXPECT_EQ(out["quote"]["saleCredits"], 12);
  // No --output was given, so there is no saved file to name; the key is still present with a
  // null.
  EXPECT_TRUE(out["path"].is_null());
  EXPECT_EQ(out["canvas"]["delivery"]["status"], "delivered");
  // Three polls match the three planned statuses, so polling stopped at the first finished one.
  EXPECT_EQ(generation_.polls("task-1"), 3u);
}

TEST_F(ImageGenerate, CanvasDeliveryWithoutWaitingReadsTheAttachmentOnce) {
  canvas_.set_default_status("pending");
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--project-id", "proj-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out["canvas"]["delivery"]["status"], "pending");
  EXPECT_EQ(out["task"]["status"], "queued");
  // Without --wait the task shows its status from creation and is not polled at all, while the
  // attachment is read a single time to report the delivery.
  EXPECT_EQ(generation_.polls("task-1"), 0u);
  auto attachments = canvas_.attachments();
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments.begin()->second.polls, 1u);

  // Waiting for a delivery that stays pending fails after printing the document.
  ChildResult waited = generate(
      {"--model", "nano_banana_2", "--prompt", "a cat", "--project-id", "proj-1", "--wait", "--timeout", "1s"});
  EXPECT_EQ(waited.exit_code, 1);
  EXPECT_EQ(json::parse(waited.out)["canvas"]["delivery"]["status"], "pending");
  EXPECT_NE(waited.err.find("canvas delivery is \"pending\"; query/retry operation \"delivery-"), std::string::npos)
      << waited.err;
}

TEST_F(ImageGenerate, OneResultGoesToTheOutputFile) {
  // --wait is not given; asking for an output file is enough to make the command wait for the
  // result and download it.
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--no-attach", "--output", "cat.png"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Generation succeeded. Task: task-1\nSaved to: cat.png\n");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "cat.png"), a_png_);
}

TEST_F(ImageGenerate, SeveralResultsGoToAResultsDirectory) {
  // With two results one file name cannot hold them. The path out/cat.png turns into the directory
  // out/cat.results, with numbered files and a manifest beside them. The parent directory out is
  // not made by the test, so the command has to create it.
  generation_.plan_tasks({{"completed"}, {"a.png", "b.png"}});
  ChildResult r =
      generate({"--model", "nano_banana_2", "--prompt", "a cat", "--no-attach", "--output", "out/cat.png", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out["path"], "out/cat.results");
  EXPECT_EQ(out["postProcess"], json::array());
  const json manifest = json::parse(read_file(sandbox_.work_dir() / "out/cat.results/manifest.json"));
  EXPECT_EQ(manifest["taskId"], "task-1");
  ASSERT_EQ(manifest["files"].size(), 2u);
  for (const json& file : manifest["files"]) EXPECT_EQ(file["status"], "downloaded");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "out/cat.results/result-1.png"), a_png_);
}

TEST_F(ImageGenerate, TwoPostProcessStepsDeliverOnlyTheLastStepsOutputs) {
  // Two results and two steps make four tool runs. Step one turns the two generated images into
  // tool-task-1 and tool-task-2, and step two works on the output of each as tool-task-3 and
  // tool-task-4.
  generation_.plan_tasks({{"succeeded"}, {"a.png", "b.png"}});
  generation_.plan_tool_runs({{"running", "completed"}, {"cut.png"}});
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--project-id", "proj-1", "--post-process",
                            "remove-background", "--post-process", "remove-background", "--output", "cut.png"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The generation itself has no canvas operation; each run of the last step has its own.
  EXPECT_FALSE(generation_.task_bodies().at(0).contains("canvasDelivery"));
  const auto runs = generation_.tool_runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].second["resourceId"], "res-task-1-1");
  EXPECT_EQ(runs[1].second["resourceId"], "res-task-1-2");
  EXPECT_EQ(runs[2].second["resourceId"], "res-tool-task-1-1");
  EXPECT_EQ(runs[3].second["resourceId"], "res-tool-task-2-1");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].first, "image.remove_background_corvane");
    // Indexes 2 and 3 are the last step. The first two runs carry no delivery, so the intermediate
    // images do not land on the canvas.
    EXPECT_EQ(runs[i].second.contains("canvasDelivery"), i >= 2) << i;
  }
  EXPECT_EQ(receipts().size(), 2u);
  // Receipts come in no fixed order, so each may belong to either run of the last step.
  for (const fs::path& path : receipts()) {
    const std::string task = receipt(path)["taskId"].get<std::string>();
    EXPECT_TRUE(task == "tool-task-3" || task == "tool-task-4") << task;
  }
  EXPECT_EQ(lines_starting(r.err, "Canvas operation: ").size(), 2u);
  EXPECT_EQ(lines_starting(r.err, "Post-process remove-background; source: ").size(), 4u);
  // The source task is the generation at the start of the chain, not tool-task-2, whose output
  // this run worked on.
  EXPECT_EQ(lines_starting(r.err, "Post-process task: tool-task-4; source task: task-1").size(), 1u);

  const json out = json::parse(r.out);
  EXPECT_EQ(out["postProcess"].size(), 4u);
  EXPECT_FALSE(out["postProcess"][0].contains("operationId"));
  EXPECT_TRUE(out["postProcess"][3].contains("operationId"));
  EXPECT_EQ(out["canvas"]["projectId"], "proj-1");
  // Both operations are listed one by one, while the delivery beside them sums them up: one
  // overall status and the node IDs of both runs together.
  EXPECT_EQ(out["canvas"]["operations"].size(), 2u);
  EXPECT_EQ(out["canvas"]["delivery"]["status"], "delivered");
  EXPECT_EQ(out["canvas"]["delivery"]["nodeIds"].size(), 2u);
  // The finished generation task keeps its own results; the download has the chain's.
  EXPECT_EQ(out["task"]["resultResources"][0]["resourceId"], "res-task-1-1");
  EXPECT_EQ(out["path"], "cut.results");
  const json manifest = json::parse(read_file(sandbox_.work_dir() / "cut.results/manifest.json"));
  EXPECT_EQ(manifest["files"][0]["resourceId"], "res-tool-task-3-1");
}

TEST_F(ImageGenerate, PostProcessWithoutACanvasEndsItsTextWithTheSteps) {
  generation_.plan_tool_runs({{"completed"}, {"cut.png"}});
  ChildResult r =
      generate({"--model", "nano_banana_2", "--prompt", "a cat", "--no-attach", "--post-process", "remove-background"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The steps need a finished image, so the command waits for the generation even without --wait,
  // yet the text keeps the wording of a run that only created a task.
  EXPECT_EQ(r.out, "Generation task created: task-1\nPost-processed: remove-background\n");
  EXPECT_TRUE(receipts().empty());
  EXPECT_FALSE(generation_.tool_runs().at(0).second.contains("canvasDelivery"));
}

// A failed delivery of the chain's outputs still prints the document with every run's identity,
// then fails on the first failed run.
TEST_F(ImageGenerate, AFailedChainDeliveryStillPrintsTheDocument) {
  generation_.plan_tasks({{"succeeded"}, {"a.png", "b.png"}});
  generation_.plan_tool_runs({{"completed"}, {"cut.png"}});
  canvas_.set_default_status("failed");
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--project-id", "proj-1", "--post-process",
                            "remove-background"});
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> operations = lines_starting(r.err, "Canvas operation: ");
  ASSERT_EQ(operations.size(), 2u) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out["postProcess"].size(), 2u);
  EXPECT_EQ(out["canvas"]["operations"].size(), 2u);
  EXPECT_EQ(out["canvas"]["delivery"]["status"], "failed");
  // Both deliveries fail, but there is a single error line and it names the first operation. The
  // second one can still be found in the document's list of operations.
  EXPECT_EQ(lines_starting(r.err, "tandrel-cli: "),
            std::vector<std::string>{"tandrel-cli: canvas delivery is \"failed\"; query/retry operation \"" +
                                     operations[0].substr(18) + "\" without repeating generation"});
}

// A chain that cannot run on what the generation (or its own tool task) left stops with the task to
// recover, and no tool is started on a generation whose results do not all qualify.
TEST_F(ImageGenerate, PostProcessStopsOnResultsItCannotWorkOn) {
  generation_.add_cdn_file("m.glb", "glTF", "model/gltf-binary");
  struct Case {
    FakeGeneration::TaskPlan generation;
    FakeGeneration::TaskPlan tool;
    std::string message;
    std::size_t tool_runs;
  };
  // The first two cases stop before any tool run. In the second, a.png would qualify alone, but
  // m.glb does not, and all results are checked before the first run starts. In the third the tool
  // does run and finishes with nothing to hand on, so the error names the tool task instead of the
  // generation.
  const std::vector<Case> cases = {
      {{{"succeeded"}, {}}, {{"succeeded"}, {"cut.png"}}, "has no owned resources for post-processing", 0},
      {{{"succeeded"}, {"a.png", "m.glb"}},
       {{"succeeded"}, {"cut.png"}},
       "has an invalid image resource for post-processing",
       0},
      {{{"succeeded"}, {"a.png"}}, {{"succeeded"}, {}}, "has no owned output; recover using this task ID", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    generation_.plan_tasks(c.generation);
    generation_.plan_tool_runs(c.tool);
    // The fake keeps the runs of earlier cases, so the number is taken as a difference.
    const std::size_t runs_before = generation_.tool_runs().size();
    ChildResult r = generate(
        {"--model", "nano_banana_2", "--prompt", "a cat", "--no-attach", "--post-process", "remove-background"});
    EXPECT_EQ(r.exit_code, 1);
    // Task numbers go on through the loop, so the ID is read from the "Task: " line, whose label
    // is six characters long.
    const std::string task = lines_starting(r.err, "Task: ").at(0).substr(6);
    const std::string named = c.tool_runs == 0 ? "task " + task : "post-process task tool-task-";
    EXPECT_NE(r.err.find("tandrel-cli: " + named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(generation_.tool_runs().size() - runs_before, c.tool_runs);
  }

  // A tool answer without a task ID: a run delivered to the canvas points to its operation.
  generation_.plan_tasks({{"succeeded"}, {"a.png"}});
  // This fixed answer replaces the planned tool runs for both targets below. It is accepted by
  // status but lacks an ID, so there is nothing to poll.
  server_.reply("POST", "/api/v1/tools/image.remove_background_corvane/run",
                Reply::ok(R"({"task": {"status": "queued"}})"));
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"--no-attach", "remove-background did not return task ID"},
      {"--project-id", "accepted generation has no task ID; recover using the persisted canvas operation ID"}};
  for (const auto& [target, message] : targets) {
    std::vector<std::string> args = {"--model",        "nano_banana_2",     "--prompt", "a cat",
                                     "--post-process", "remove-background", target};
    // --project-id needs a value after it and --no-attach takes none.
    if (target == "--project-id") args.push_back("proj-1");
    ChildResult r = generate(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_starting(r.err, "tandrel-cli: "), std::vector<std::string>{"tandrel-cli: " + message}) << r.err;
    EXPECT_TRUE(lines_starting(r.err, "Post-process task: ").empty());
  }
}

TEST_F(ImageGenerate, WaitEndsOnAFailedStatusOrItsTimeOut) {
  // The third part of the plan is the billing record. Its refunded status and creditsReturned flag
  // become "billing: refunded, credits returned" in the message, so the user learns about the
  // charge along with the failure.
  generation_.plan_tasks({{"Running", "FAILED"}, {}, {{"status", "refunded"}, {"creditsReturned", true}}});
  ChildResult failed = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--no-attach", "--wait"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("tandrel-cli: generation task task-1 ended with status FAILED; billing: refunded, credits "
                            "returned; inspect tasks get --task-id TASK --json for details"),
            std::string::npos)
      << failed.err;

  // A single running status repeats for every poll, so the task does not finish and only the time
  // limit can end the wait. At 300ms a poll, one second leaves room for about three.
  generation_.plan_tasks({{"running"}, {}});
  ChildResult late = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--no-attach", "--wait", "--timeout",
                               "1s", "--poll-interval", "300ms"});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_NE(late.err.find("wait for generation task: timed out after 1 seconds"), std::string::npos) << late.err;
  // The ID is printed on creation, so a wait that gives up still leaves the user with the task. It
  // is task-2 because the failed run above used the first number.
  EXPECT_NE(late.err.find("Task: task-2\n"), std::string::npos);
}

TEST_F(ImageGenerate, ALostTaskAnswerIsNeverResent) {
  server_.drop_connection("POST", "/api/v1/generation/tasks");
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--project-id", "proj-1", "--wait"});
  EXPECT_EQ(r.exit_code, 1);
  // One request and no second try: the server may have accepted the first, and sending it again
  // could create another task. The error offers two ways to look instead, by operation and by
  // idempotency key, both fixed before the request went out.
  EXPECT_EQ(task_posts(), 1u);
  const std::string operation = lines_starting(r.err, "Canvas operation: ").at(0).substr(18);
  EXPECT_NE(r.err.find("tandrel-cli: create task: the answer was lost after the request was sent, so the task may "
                       "have been created; find it with canvas operation get --project-id proj-1 --operation-id " +
                       operation + " or tasks list (idempotency key cli-" + operation + ")"),
            std::string::npos)
      << r.err;
}

TEST_F(ImageGenerate, AFailedDownloadLeavesTheTaskToFetchAgain) {
  // A single server error is enough to fail the download, and the file is available again for the
  // command the message recommends.
  generation_.fail_cdn_once("a.png", 500);
  ChildResult r =
      generate({"--model", "nano_banana_2", "--prompt", "a cat", "--project-id", "proj-1", "--output", "cat.png"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("task task-1; recover with tasks download --task-id task-1 --output-dir NEW_DIRECTORY"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(receipts().size(), 1u);
  // The generation succeeded although the command failed, so the receipt must hold the task ID.
  EXPECT_EQ(receipt(receipts()[0])["taskId"], "task-1");

  // Called through the sandbox directly, since generate() would put the image command in front.
  // The second check on the task requests shows that fetching again does not generate again.
  ChildResult again = sandbox_.run({"tasks", "download", "--task-id", "task-1", "--output-dir", "fetched"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_file(sandbox_.work_dir() / "fetched/result-1.png"), a_png_);
  EXPECT_EQ(task_posts(), 1u);
}

TEST_F(ImageGenerate, PaletteOnGptImage2TakesItsSizeFromTheReference) {
  // The three colours are really two. #f00 expands to #FF0000, and #ff0000 is the same colour once
  // letter case is levelled, so the repeat is dropped and the first order kept. The palette ID is
  // passed with spaces around it and must be trimmed.
  server_.reply("GET", "/api/v1/color-palettes",
                Reply::ok(R"({"items":[{"id":"pal-1","name":"Warm","colors":["#f00","#00FF00","#ff0000"]}]})"));
  ChildResult r = generate({"--model", "microsoft_gpt_image_2", "--prompt", "a cat", "--palette-id", " pal-1 ",
                            "--reference-file", "ref.png", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json quote = generation_.quote_bodies().at(0);
  EXPECT_EQ(quote["composition"],
            (json{{"kind", "color_palette"}, {"colors", {"#FF0000", "#00FF00"}}, {"paletteId", "pal-1"}}));
  // With no size given, the shape follows the 640x480 reference. 944 and 720 are both multiples of
  // 16 (59 and 45 times), and their ratio of about 1.31 stays close to 4:3.
  EXPECT_EQ(quote["modelInputs"], (json{{"size", "944x720"}, {"quality", "medium"}, {"count", 1}}));
}

TEST_F(ImageGenerate, PublishedEndpointDefaultsFillUntypedControls) {
  generation_.set_functions(json::parse(R"([{
    "id": "image.generate", "kind": "generation", "operation": "image.generate",
    "options": [{"bindingId": "b-pro", "model": {"modelId": "nano_banana_pro", "executionEndpoints": [
      {"endpointKey": "default", "uiSchema": {"fields": [
        {"key": "aspect_ratio", "default": "3:4"}, {"key": "resolution", "default": "2K"}]}}]}}]}])"));
  ChildResult r = generate({"--model", "nano_banana_pro", "--prompt", "a cat", "--no-attach", "--resolution", "4K"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json quote = generation_.quote_bodies().at(0);
  // The published 3:4 fills the ratio nobody typed, while the typed 4K wins over the published 2K.
  // The field is published as aspect_ratio and sent as aspectRatio.
  EXPECT_EQ(quote["modelInputs"], (json{{"aspectRatio", "3:4"}, {"resolution", "4K"}, {"count", 1}}));
  EXPECT_EQ(quote["bindingId"], "b-pro");
}

// Which untyped controls the published defaults fill: none with a style item (even a blank one,
// which still composes plainly), and only quality with an explicit size.
TEST_F(ImageGenerate, StyleItemsAndExplicitSizesLeaveEndpointDefaultsAside) {
  const json fields = json::parse(R"([{"key": "aspect_ratio", "default": "3:4"}, {"key": "resolution", "default": "2K"},
                                      {"key": "quality", "default": "high"}])");
  json options = json::array();
  for (const char* model : {"nano_banana_pro", "microsoft_gpt_image_2"}) {
    json endpoints = json::array();
    // Both endpoints publish the same fields, so the expected values do not depend on which of
    // them the command reads.
    for (const char* key : {"default", "text_to_image"}) {
      endpoints.push_back({{"endpointKey", key}, {"uiSchema", {{"fields", fields}}}});
    }
    options.push_back(
        {{"bindingId", std::string(model) + "-b"}, {"model", {{"modelId", model}, {"executionEndpoints", endpoints}}}});
  }
  generation_.set_functions(json::array(
      {{{"id", "image.generate"}, {"kind", "generation"}, {"operation", "image.generate"}, {"options", options}}}));
  struct Case {
    std::vector<std::string> args;
    json composition;
    json inputs;
  };
  // The first two cases expect 1:1 and 1K, not the published 3:4 and 2K, so a style option
  // switches the defaults off even when its value is blank. In the third the typed size stands in
  // for ratio and resolution, and quality still takes the published high.
  const std::vector<Case> cases = {
      {{"--model", "nano_banana_pro", "--style-item-id", " style-1 "},
       {{"kind", "style_library"}, {"styleItemId", "style-1"}},
       {{"aspectRatio", "1:1"}, {"resolution", "1K"}, {"count", 1}}},
      {{"--model", "nano_banana_pro", "--style-item-id", "  "},
       {{"kind", "plain"}},
       {{"aspectRatio", "1:1"}, {"resolution", "1K"}, {"count", 1}}},
      {{"--model", "microsoft_gpt_image_2", "--size", "1024x1024"},
       {{"kind", "plain"}},
       {{"size", "1024x1024"}, {"quality", "high"}, {"count", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.at(3));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--prompt", "a cat", "--no-attach", "--quote-only"});
    ChildResult r = generate(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Quotes pile up over the loop, and the last one belongs to this case.
    const json quote = generation_.quote_bodies().back();
    EXPECT_EQ(quote["composition"], c.composition);
    EXPECT_EQ(quote["modelInputs"], c.inputs);
  }
}

TEST_F(ImageGenerate, PixelArtNeedsTheCanvasProfile) {
  ChildResult r = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--project-id", "proj-1",
                            "--output-profile", "pixel_art", "--pixel-width", "1024", "--pixel-height", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json quote = generation_.quote_bodies().at(0);
  // The lopsided 1024 by 1 passes through unchanged, nested under pixelArt and apart from the
  // profile name.
  EXPECT_EQ(quote["outputOptions"], (json{{"pixelArt", {{"width", 1024}, {"height", 1}}}}));
  EXPECT_EQ(quote["outputProfile"], "pixel_art");

  json capabilities = canvas_.default_capabilities();
  // The plain defaults lack the profile, so the same kind of request is now refused. One quote
  // body in total, from the first run, shows that the refusal comes before pricing.
  canvas_.set_capabilities(capabilities);
  ChildResult refused = generate({"--model", "nano_banana_2", "--prompt", "a cat", "--project-id", "proj-1",
                                  "--output-profile", "pixel_art", "--pixel-width", "8", "--pixel-height", "8"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("API does not support canvas output profile pixel_art; no task was created"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(generation_.quote_bodies().size(), 1u);
}

TEST_F(ImageGenerate, TurnaroundDrawsOneReferenceOnItsOwnOffering) {
  ChildResult r = generate({"--reference-file", "ref.png", "--no-attach"}, "turnaround");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json quote = generation_.quote_bodies().at(0);
  // Neither a model nor a prompt was given; the subcommand supplies both. It is an ordinary
  // image.generate request that differs by its offering key and its built-in prompt.
  EXPECT_EQ(quote["modelId"], "nano_banana_2");
  EXPECT_EQ(quote["operation"], "image.generate");
  EXPECT_EQ(quote["offeringKey"], "image.turnaround");
  EXPECT_EQ(quote["modelInputs"], (json{{"aspectRatio", "1:1"}, {"resolution", "1K"}, {"count", 1}}));
  EXPECT_EQ(quote["mediaReferenceCount"], 1);
  const std::string prompt = generation_.task_bodies().at(0)["userPrompt"].get<std::string>();
  EXPECT_TRUE(prompt.starts_with("Generate a clean multi-angle turnaround sheet")) << prompt;

  server_.clear_log();
  // The model itself accepts two references, as the test of the request bodies shows, so the limit
  // of one belongs to the turnaround and is checked before anything is sent.
  ChildResult two =
      generate({"--reference-file", "ref.png", "--reference-resource", "r1", "--no-attach"}, "turnaround");
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("image turnaround requires exactly one --reference-file or --reference-resource"),
            std::string::npos);
  EXPECT_TRUE(server_.requests().empty());
}

// The typical road of a new user, read line by line: log in, bind the project, generate into a
// file, generate into the canvas and find the delivery again, then cut the result out.
TEST_F(ImageGenerate, NewUserRoad) {
  // The second argument is what the command reads from standard input: the login code and a line
  // end.
  ChildResult login = sandbox_.run({"login", "--phone", "+8613900000000"}, std::string("246810\n"));
  ASSERT_EQ(login.exit_code, 0) << login.err;
  // Binding the project lets the later commands leave out --project-id.
  ChildResult used = sandbox_.run({"projects", "use", "proj-1"});
  ASSERT_EQ(used.exit_code, 0) << used.err;

  // With a project bound, canvas delivery is the default, so --no-attach is needed to get the
  // plain text and only the local file.
  ChildResult file = generate({"--model", "nano_banana_2", "--prompt", "a red fox", "--wait", "--download", "--output",
                               "fox.png", "--no-attach"});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(file.out, "Generation succeeded. Task: task-1\nSaved to: fox.png\n");
  // Without a canvas no operation or receipt is announced, so the key notice is the very first
  // thing on stderr.
  EXPECT_TRUE(file.err.starts_with("Idempotency key: cli-")) << file.err;

  ChildResult canvas = generate(
      {"--model", "nano_banana_2", "--prompt", "a red fox", "--wait", "--download", "--output", "fox-canvas.png"});
  ASSERT_EQ(canvas.exit_code, 0) << canvas.err;
  const std::string operation = lines_starting(canvas.err, "Canvas operation: ").at(0).substr(18);
  const json delivered = json::parse(canvas.out);
  EXPECT_EQ(delivered["path"], "fox-canvas.png");
  EXPECT_EQ(delivered["canvas"]["delivery"]["status"], "delivered");

  // The operation ID from stderr is all the user needs here; the project comes from the binding.
  ChildResult found = sandbox_.run({"canvas", "operation", "get", "--operation-id", operation});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(json::parse(found.out)["operationId"], operation);

  generation_.plan_tool_runs({{"completed"}, {"cut.png"}});
  // The resource ID is taken from the printed document, as a user would copy it, and joins the
  // generation to the tool run.
  const std::string result = delivered["task"]["resultResources"][0]["resourceId"].get<std::string>();
  ChildResult cut = sandbox_.run({"image", "remove-background", "--resource-id", result, "--wait", "--output",
                                  "fox-cut.png", "--poll-interval", "10ms"});
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  // Tool runs have their own numbering, so this is tool-task-1 although two generations came
  // before it.
  EXPECT_EQ(cut.out, "Remove-background succeeded. Task: tool-task-1\nSaved to: fox-cut.png\n");
}

}  // namespace
}  // namespace tandrel::test
