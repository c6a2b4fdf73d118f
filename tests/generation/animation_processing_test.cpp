// The processing receipt of an animation's background removal and its state machine: the form a
// stored receipt must have, a new receipt's keys (identical local frames share one result), and a
// resume that takes every frame on from its recorded state, paying for no finished frame again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "generation/animation_processing.hpp"
#include "generation/animation_receipt.hpp"
#include "local/image_codec.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using test::Reply;

// The fixture's POST handler listens on this one path, so its recorded bodies hold
// background-removal requests and nothing else.
constexpr std::string_view kToolPath = "/api/v1/tools/image.remove_background_corvane/run";

// Builds an opaque 2x2 PNG of a single grey: each fourth byte is alpha and gets 255, the other
// three get the shade. Equal shades give equal bytes, which the tests for repeated frames and for
// untouched files depend on.
std::string png(std::uint8_t shade) {
  local::RgbaImage image(2, 2);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = i % 4 == 3 ? 255 : shade;
  auto encoded = local::encode_png(image);
  return std::string(encoded->begin(), encoded->end());
}

// A receipt of the "frames" route with the members the form check wants and no more. It carries no
// fps, and its source animation is null, which this route accepts and "file-group" does not. Tests
// vary the API, the output and the frames.
json stored_receipt(const std::string& api, const fs::path& output, json frames) {
  return {{"apiOrigin", api},
          {"format", "png"},
          {"frames", std::move(frames)},
          {"output", output.string()},
          {"overwrite", false},
          {"route", "frames"},
          {"schemaVersion", "tandrel.animation-processing.v1"},
          {"sourceAnimation", nullptr},
          {"sourceTaskId", "anim-1"}};
}

TEST(ProcessingReceipt, AStoredReceiptIsCheckedForItsFormAndItsApi) {
  // One frame with just a number and a status is enough for the form check. The receipt must pass
  // as it stands, or the cases below could be refused for a reason other than their own change.
  const json good = stored_receipt("http://a/api/v1", "out", json::array({{{"frame", 1}, {"status", "planned"}}}));
  EXPECT_TRUE(check_processing_receipt(good, "r.json", "http://a/api/v1").ok());
  struct Case {
    const char* what;
    // Edits a copy of the good receipt in place, so a case can change a member, drop it or replace
    // the whole document.
    std::function<void(json&)> change;
    std::string message;
  };
  // Every fault of form gives this one message, which names the path handed to the check. Only the
  // trace text tells the cases apart when one of them fails.
  const std::string invalid = "not an animation processing receipt: r.json";
  const std::vector<Case> cases = {
      {"another schema", [](json& r) { r["schemaVersion"] = "tandrel.animation-processing.v2"; }, invalid},
      {"an unknown route", [](json& r) { r["route"] = "gif"; }, invalid},
      {"no format", [](json& r) { r.erase("format"); }, invalid},
      {"no output", [](json& r) { r.erase("output"); }, invalid},
      {"frames not a list", [](json& r) { r["frames"] = json::object(); }, invalid},
      {"a frame without status", [](json& r) { r["frames"][0].erase("status"); }, invalid},
      {"not an object", [](json& r) { r = json::array(); }, invalid},
      // Edited members of another type are refused, not read into a crash.
      {"a schema that is not text", [](json& r) { r["schemaVersion"] = 1; }, invalid},
      {"an API that is not text", [](json& r) { r["apiOrigin"] = 1; }, invalid},
      {"a route that is not text", [](json& r) { r["route"] = 1; }, invalid},
      {"overwrite that is not a flag", [](json& r) { r["overwrite"] = "yes"; }, invalid},
      {"fps that is not a number", [](json& r) { r["fps"] = "12"; }, invalid},
      {"a frame file that is not text", [](json& r) { r["frames"][0]["file"] = 1; }, invalid},
      {"a frame task that is not text", [](json& r) { r["frames"][0]["taskId"] = 1; }, invalid},
      {"a frame hash that is not text", [](json& r) { r["frames"][0]["sourceSha256"] = 1; }, invalid},
      {"a file group without its animation",
       [](json& r) {
         // The route is what makes this receipt wrong: a null source animation is fine for
         // "frames", but a file group cannot do without one.
         r["route"] = "file-group";
         r["sourceAnimation"] = nullptr;
       },
       invalid},
      {"a file group animation whose fps is not a number",
       [](json& r) {
         r["route"] = "file-group";
         r["sourceAnimation"] = {{"fps", "12"}};
       },
       invalid},
      {"another API", [](json& r) { r["apiOrigin"] = "http://b/api/v1"; },
       "processing receipt belongs to API http://b/api/v1, not http://a/api/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json receipt = good;
    c.change(receipt);
    const Status checked = check_processing_receipt(receipt, "r.json", "http://a/api/v1");
    ASSERT_FALSE(checked.ok());
    // The whole text is compared, so a well-formed receipt of another API must get its own
    // message, naming the recorded origin first and the expected one second, and not the general
    // one about form.
    EXPECT_EQ(checked.error().full(), c.message);
  }
}

// A receipt made before the workflow request holds that request until the frames are planned into
// it; a receipt of either form that a resume would misread is refused before anything is sent.
TEST(ProcessingReceipt, AReceiptMadeBeforeTheWorkflowKeepsItsRequestUntilTheFramesArePlanned) {
  // The request is kept whole, key included, so that repeating it later can use the same key.
  const json body = {{"idempotencyKey", "cli-w"}, {"parameters", {{"prompt", "a frog"}}}};
  json receipt = new_workflow_receipt("http://a/api/v1", body, "png", std::nullopt, false).value();
  EXPECT_TRUE(awaits_workflow(receipt));
  EXPECT_TRUE(check_processing_receipt(receipt, "r.json", "http://a/api/v1").ok());
  EXPECT_FALSE(receipt.contains("output"));  // chosen by the route, once it is known
  EXPECT_EQ(receipt["workflow"]["body"], body);

  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  // Each change starts from the receipt that has just passed the check, so a refusal can only come
  // from that change.
  const std::vector<Case> refused = {
      {"a request without its key", [](json& r) { r["workflow"]["body"].erase("idempotencyKey"); }},
      {"a request that is not an object", [](json& r) { r["workflow"]["body"] = "x"; }},
      {"a task ID that is not text", [](json& r) { r["workflow"]["taskId"] = 7; }},
      {"frames before the task is known",
       [](json& r) {
         // This frame would do in a planned receipt. It is refused here because the workflow has
         // no task ID yet, so there is nothing its frames could have come from.
         r["frames"].push_back({{"status", "planned"}});
       }},
      {"an output that is not text", [](json& r) { r["output"] = 1; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    json changed = receipt;
    c.change(changed);
    EXPECT_FALSE(check_processing_receipt(changed, "r.json", "http://a/api/v1").ok());
  }

  // Written by hand in place of the answer to the workflow request. The plan below names the same
  // task as its source.
  receipt["workflow"]["taskId"] = "anim-1";
  ProcessingPlan plan;
  // A frame is a pair of resource ID and local path with one of the two set. This one has a
  // resource ID and ends up as "sourceResourceId"; the test of identical frames uses the other
  // half.
  plan.frames = {{std::string("res-1"), std::nullopt}};
  plan.format = "png";
  plan.output = "out";
  plan.source_task_id = "anim-1";
  // At 12 fps a frame lasts 1000 / 12 = 83.3 ms, written as 83. The plan sets no route itself, yet
  // the receipt comes out as "file-group", the route that needs this animation for its check.
  plan.source_animation = json{{"fps", 12}, {"frames", json::array({{{"durationMs", 83}}})}};
  ASSERT_TRUE(plan_into_receipt(receipt, plan).ok());
  // The workflow's entry stays in the receipt with its task ID after planning, so its mere
  // presence does not mean that the receipt is still waiting.
  EXPECT_FALSE(awaits_workflow(receipt));
  EXPECT_EQ(receipt["workflow"]["taskId"], "anim-1");
  EXPECT_EQ(receipt["route"], "file-group");
  EXPECT_EQ(receipt["frames"][0]["sourceResourceId"], "res-1");
  EXPECT_EQ(receipt["apiOrigin"], "http://a/api/v1");
  EXPECT_TRUE(check_processing_receipt(receipt, "r.json", "http://a/api/v1").ok());
}

// A receipt made before a generated video is asked for holds the video generation's inputs and
// key until the frames are planned into it.
TEST(ProcessingReceipt, AReceiptMadeBeforeTheVideoKeepsItsInputsUntilTheFramesArePlanned) {
  const json inputs = {{"model", "m"}, {"prompt", "a frog"}, {"references", json::array()}};
  // The initializer is positional and must follow the order of the struct's fields. Neighbours of
  // one type, such as the two 256 values, could be swapped without an error from the compiler.
  json receipt = new_video_receipt(
      "http://a/api/v1", VideoReceiptInputs{inputs, "cli-v", "png", 4, "none", 256, 256, "cut", false, "/s/stage"});
  // The two waiting states exclude each other here: a receipt made for a video must not be taken
  // for one that waits for a workflow. Its request key comes from the video's entry, not from a
  // workflow body.
  EXPECT_TRUE(awaits_video(receipt));
  EXPECT_FALSE(awaits_workflow(receipt));
  EXPECT_EQ(receipt_request_key(receipt), "cli-v");
  EXPECT_TRUE(check_processing_receipt(receipt, "r.json", "http://a/api/v1").ok());

  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  // Staging, width and crop sit at the top level of the receipt, outside the video's entry, and
  // the check still insists on them while the video is awaited.
  const std::vector<Case> refused = {
      {"no key", [](json& r) { r["video"].erase("idempotencyKey"); }},
      {"no model", [](json& r) { r["video"]["inputs"].erase("model"); }},
      {"inputs that are not an object", [](json& r) { r["video"]["inputs"] = json::array(); }},
      {"a task ID that is not text", [](json& r) { r["video"]["taskId"] = 7; }},
      {"no staging", [](json& r) { r.erase("staging"); }},
      {"a width that is not a size", [](json& r) { r["width"] = -1; }},
      {"no crop", [](json& r) { r.erase("fixedCrop"); }},
      {"frames before the video is known",
       [](json& r) {
         // As with the workflow, a frame cannot be on record before the video's task ID is.
         r["frames"].push_back({{"status", "planned"}});
       }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    json changed = receipt;
    c.change(changed);
    EXPECT_FALSE(check_processing_receipt(changed, "r.json", "http://a/api/v1").ok());
  }

  receipt["video"]["taskId"] = "task-1";
  // The plan has no frames, and both the planning and the form check accept that. What ends the
  // waiting is therefore the planning itself, not the arrival of a first frame.
  ProcessingPlan plan;
  plan.route = ProcessingRoute::video;
  plan.format = "png";
  plan.output = "cut";
  plan.fps = 4;
  ASSERT_TRUE(plan_into_receipt(receipt, plan).ok());
  EXPECT_FALSE(awaits_video(receipt));
  EXPECT_EQ(receipt["video"]["taskId"], "task-1");
  // The key has to survive planning, since it is how a receipt is matched to the command that made
  // it.
  EXPECT_EQ(receipt_request_key(receipt), "cli-v");
  EXPECT_TRUE(check_processing_receipt(receipt, "r.json", "http://a/api/v1").ok());
}

// The same command run again with its key finds what the earlier run left beside its output:
// the finished output first, else a staging directory's receipt for that key and output.
TEST(ProcessingReceipt, AnEarlierRunsReceiptIsFoundByItsKeyBesideTheOutput) {
  // Made without an output, so this receipt has no such member until a case adds one. An untyped
  // run's staging looks like this before its route is known.
  const json workflow =
      new_workflow_receipt("http://a/api/v1", {{"idempotencyKey", "cli-w"}}, "png", std::nullopt, false).value();
  // Takes the receipt by value, so the shared base stays without an output for the cases that need
  // it so.
  const auto with_output = [](json receipt, const fs::path& output) {
    receipt["output"] = output.string();
    return receipt;
  };
  json video = new_video_receipt(
      "http://a/api/v1",
      VideoReceiptInputs{{{"model", "m"}, {"prompt", "p"}}, "cli-v", "png", 4, "none", 256, 256, "cut", false, "/s"});
  video.erase("output");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, json>> receipts;  // (path below the sandbox, content)
    std::string key;
    // True searches with the sandbox's "cut" as the output, false with no output at all.
    bool typed_output;
    std::string found;  // below the sandbox; empty: none
  };
  // With a typed output, a staging receipt counts only if it records that same output, and other
  // directories are passed over. Without one, a matching key is enough, even in an ordinary
  // directory such as "animation-1". An empty key finds nothing, and a file that does not parse is
  // skipped without an error.
  const std::vector<Case> cases = {
      {"a workflow's staging",
       {{"tandrel-cli-animation-stage-1/processing-receipt.json", workflow}},
       "cli-w",
       false,
       "tandrel-cli-animation-stage-1/processing-receipt.json"},
      {"a video's staging",
       {{"tandrel-cli-animation-stage-2/processed/processing-receipt.json", with_output(video, "cut")}},
       "cli-v",
       true,
       "tandrel-cli-animation-stage-2/processed/processing-receipt.json"},
      {"another key", {{"tandrel-cli-animation-stage-1/processing-receipt.json", workflow}}, "cli-x", false, ""},
      {"another output",
       {{"tandrel-cli-animation-stage-1/processing-receipt.json", with_output(workflow, "other")}},
       "cli-w",
       true,
       ""},
      {"a directory that is no staging, for a typed output",
       {{"elsewhere/processing-receipt.json", with_output(workflow, "elsewhere")}},
       "cli-w",
       true,
       ""},
      {"the output an untyped run chose",
       {{"animation-1/processing-receipt.json", with_output(workflow, "animation-1")}},
       "cli-w",
       false,
       "animation-1/processing-receipt.json"},
      {"an empty key", {{"tandrel-cli-animation-stage-1/processing-receipt.json", json::object()}}, "", false, ""},
      {"a receipt that is no JSON",
       {{"tandrel-cli-animation-stage-1/processing-receipt.json", "{"}},
       "cli-w",
       false,
       ""},
      {"the finished output before a staging",
       {{"tandrel-cli-animation-stage-1/processing-receipt.json", with_output(workflow, "cut")},
        {"cut/processing-receipt.json", with_output(workflow, "cut")}},
       "cli-w",
       true,
       "cut/processing-receipt.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sandbox for each case, so that no receipt left by an earlier case can be found by a
    // later one.
    test::TempDir dir;
    for (const auto& [path, content] : c.receipts) {
      fs::create_directories((dir / path).parent_path());
      // Outputs are recorded as typed: here, the sandbox's.
      json stored = content;
      if (stored.is_object() && stored.contains("output")) stored["output"] = (dir / stored["output"]).string();
      // Content given as a JSON string is written raw. Dumping it would add quotes and turn the
      // lone brace into a valid JSON document, which is not what that case is about.
      test::write_file(dir / path, stored.is_string() ? stored.get<std::string>() : stored.dump());
    }
    const std::optional<fs::path> output = c.typed_output ? std::optional<fs::path>(dir.path() / "cut") : std::nullopt;
    const std::optional<fs::path> found = find_receipt_with_key(dir.path(), output, c.key);
    if (c.found.empty()) {
      // The streamed text is evaluated only when the expectation fails, and then a path was found,
      // so the dereference is sound.
      EXPECT_FALSE(found) << found->string();
    } else {
      ASSERT_TRUE(found);
      // Asks whether both paths lead to the same file, so a different spelling of the sandbox's
      // path does not matter.
      EXPECT_TRUE(fs::equivalent(*found, dir / c.found)) << found->string();
    }
  }
}

TEST(ProcessingReceipt, IdenticalLocalFramesShareTheFirstOnesResult) {
  test::TempDir dir;
  // Shades 1, 2, 1 make a.png and c.png identical byte for byte, with a different b.png between
  // them, so the repeat is not simply the neighbouring frame.
  for (const auto& [name, shade] : {std::pair{"a.png", 1}, std::pair{"b.png", 2}, std::pair{"c.png", 1}}) {
    test::write_file(dir / name, png(static_cast<std::uint8_t>(shade)));
  }
  ProcessingPlan plan;
  plan.route = ProcessingRoute::video;
  // Local frames have a path and no resource ID, so their identity has to come from a hash of the
  // file's content.
  for (const char* name : {"a.png", "b.png", "c.png"}) plan.frames.push_back({std::nullopt, (dir / name).string()});
  plan.format = "png";
  plan.output = dir / "out";
  plan.fps = 4;
  const json receipt = new_processing_receipt("http://a/api/v1", plan).value();
  const json& frames = receipt["frames"];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["status"], "planned");
  EXPECT_NE(frames[0]["idempotencyKey"], frames[1]["idempotencyKey"]);
  // Having no key, the repeat has no request of its own to send. It points at the first frame by
  // content hash, and a resume must find a processed frame with that hash or stop, as the case of
  // a repeat without one shows further down.
  EXPECT_FALSE(frames[2].contains("idempotencyKey"));
  EXPECT_EQ(frames[2]["reusedFromSha256"], frames[0]["sourceSha256"]);
  EXPECT_NE(frames[1]["sourceSha256"], frames[0]["sourceSha256"]);
  EXPECT_EQ(receipt["fps"], 4);
  EXPECT_TRUE(check_processing_receipt(receipt, "r.json", "http://a/api/v1").ok());
}

TEST(ProcessingReceipt, TheResumeCommandQuotesWhatAShellWouldSplit) {
  ResumeOptions options;
  // One value with a space and one without: the quotes must go around the receipt path and the
  // project ID, while "s.json" stays bare.
  options.canvas.project_id = "proj 1";
  options.session.session_file = "s.json";
  EXPECT_EQ(resume_command("my anim/processing-receipt.json", options),
            "tandrel-cli image animation-resume --receipt 'my anim/processing-receipt.json' --project-id 'proj 1' "
            "--session-file s.json");
}

// A platform with the tool and the tasks of a resume: every tool request is recorded, the n-th new
// key gets task "t-n", and a task is answered as `statuses` says (default: succeeded, with one
// cut-out frame on the server's own CDN).
class ResumedProcessing : public ::testing::Test {
 protected:
  // Registers the three endpoints a resume uses (run the tool, ask for a task, download the
  // result) and only then makes the client against this server.
  void SetUp() override {
    server_.on("POST", std::string(kToolPath), [this](const test::RecordedRequest& r) {
      const json body = json::parse(r.body);
      bodies_.push_back(body);
      // The lookup inserts the new key before the size is read, so the first key gives size 1 and
      // "t-1", the second "t-2". A key seen before keeps its task, though its body is recorded
      // again.
      std::string& id = tasks_by_key_[body["idempotencyKey"].get<std::string>()];
      if (id.empty()) id = "t-" + std::to_string(tasks_by_key_.size());
      return Reply::ok(json{{"task", {{"id", id}, {"status", "queued"}}}}.dump());
    });
    server_.on("GET", "/api/v1/generation/tasks/*", [this](const test::RecordedRequest& r) {
      const std::string id = r.path.substr(r.path.rfind('/') + 1);
      // Tasks not listed succeed at the first question, even those this server never created, such
      // as "t-old-2". The value "500" is no task status: it makes the request itself fail, as a
      // broken wait does.
      if (auto failing = statuses_.find(id); failing != statuses_.end()) {
        if (failing->second == "500") return Reply::fail(500, "INTERNAL", "task store unavailable");
        return Reply::ok(json{{"id", id}, {"status", failing->second}}.dump());
      }
      return Reply::ok(json{{"id", id},
                            {"status", "succeeded"},
                            {"resultResources", {{{"cdnUrl", server_.base_url() + "/cdn/" + id + ".png"}}}}}
                           .dump());
    });
    server_.on("GET", "/cdn/*", [](const test::RecordedRequest&) {
      // Every download has shade 9, so a file that still equals png(1) cannot have been fetched
      // again. The JSON reply merely carries the bytes, and its content type is replaced.
      Reply reply = Reply::json(200, png(9));
      reply.content_type = "image/png";
      return reply;
    });
    client_ = platform::create_api_client(server_.api_url(), std::string("tok")).value();
    fs::create_directories(staging_);
  }

  // Writes the receipt to disk and passes the same content in memory, as a resume that has just
  // read its file would have it. The staging directory must exist by then.
  Result<ProcessedAnimation> resume(const json& receipt) {
    test::write_file(staging_ / "processing-receipt.json", receipt.dump());
    return resume_animation(client_, std::nullopt, staging_ / "processing-receipt.json", receipt,
                            ProcessingTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(5000)});
  }
  // Reads the file afresh at each call, so tests see what was really saved. It works only while
  // staging exists, which is no longer so after a successful resume.
  json stored() const { return json::parse(test::read_file(staging_ / "processing-receipt.json")); }

  test::FakeServer server_;
  platform::ApiClient client_;
  test::TempDir dir_;
  // Initialized from the directory declared above it, and members are initialized in order of
  // declaration, so the two must not change places.
  fs::path staging_ = dir_ / "tandrel-cli-animation-stage-1";
  std::vector<json> bodies_;
  std::map<std::string, std::string> tasks_by_key_;
  std::map<std::string, std::string> statuses_;  // task ID -> the status it keeps answering
};

TEST_F(ResumedProcessing, EveryFrameGoesOnFromItsRecordedState) {
  // Only frame 1 has its file on disk. The receipt names it relative to the staging directory.
  test::write_file(staging_ / "frame-0001.png", png(1));
  // Frame 2 needs no source, since its task already exists. Frame 3 has a key but no task ID, so
  // whether its request arrived is unknown: repeating the key gets the same task instead of a
  // second one. Frame 4's old key would lead back to the failed task, hence a new one.
  const json frames = json::array({
      {{"frame", 1}, {"status", "downloaded"}, {"file", "frame-0001.png"}, {"taskId", "t-old-1"}},
      {{"frame", 2}, {"status", "accepted"}, {"taskId", "t-old-2"}, {"idempotencyKey", "cli-2"}},
      {{"frame", 3}, {"status", "submitting"}, {"idempotencyKey", "cli-3"}, {"sourceResourceId", "r3"}},
      {{"frame", 4},
       {"status", "failed"},
       {"taskId", "t-old-4"},
       {"idempotencyKey", "cli-4"},
       {"sourceResourceId", "r4"}},
  });
  // The receipt takes the client's own base URL as its API, because a receipt of another API is
  // refused.
  Result<ProcessedAnimation> done = resume(stored_receipt(client_.base_url, dir_ / "out", frames));
  ASSERT_TRUE(done.ok()) << done.error().full();

  // Frame 1 is not asked for again, frame 2 only waited for; frame 3 is asked for under its own
  // key, frame 4, whose task failed, under a new one.
  ASSERT_EQ(bodies_.size(), 2u);
  EXPECT_EQ(bodies_[0], (json{{"idempotencyKey", "cli-3"}, {"resourceId", "r3"}}));
  EXPECT_EQ(bodies_[1]["resourceId"], "r4");
  EXPECT_NE(bodies_[1]["idempotencyKey"], "cli-4");
  EXPECT_EQ(server_.count("GET", "/api/v1/generation/tasks/t-old-1"), 0u);

  EXPECT_EQ(done->path, dir_ / "out");
  EXPECT_FALSE(fs::exists(staging_));
  // The full list of names is compared, so a leftover temporary file would fail the test as surely
  // as a missing frame.
  EXPECT_EQ(test::names_in(dir_ / "out"),
            (std::vector<std::string>{"frame-0001.png", "frame-0002.png", "frame-0003.png", "frame-0004.png",
                                      "processing-receipt.json"}));
  EXPECT_EQ(test::read_file(dir_ / "out/frame-0001.png"), png(1));
  const json receipt = json::parse(test::read_file(dir_ / "out/processing-receipt.json"));
  for (const json& frame : receipt["frames"]) EXPECT_EQ(frame["status"], "downloaded") << frame.dump();
  EXPECT_EQ(receipt["frames"][1]["taskId"], "t-old-2");
  // Requests went out in frame order, so frame 3 holds the first new task and frame 4 the second.
  EXPECT_EQ(receipt["frames"][2]["taskId"], "t-1");
  EXPECT_EQ(receipt["frames"][3]["taskId"], "t-2");
  // The failed task moves to a list of its own when the new one takes its place, and the key on
  // record is the one that was sent.
  EXPECT_EQ(receipt["frames"][3]["failedTaskIds"], json::array({"t-old-4"}));
  EXPECT_EQ(receipt["frames"][3]["idempotencyKey"], bodies_[1]["idempotencyKey"]);
  // One entry for each frame, including the one that was already downloaded, so index 3 is frame
  // 4.
  ASSERT_EQ(done->post_process.size(), 4u);
  EXPECT_EQ(done->post_process[3]["sourceResourceId"], "r4");
  EXPECT_EQ(done->post_process[3]["task"]["id"], "t-2");
}

// Each stop leaves the receipt saying what the next resume does, and sends nothing it must not.
TEST_F(ResumedProcessing, AStoppedResumeLeavesTheStateTheNextOneNeeds) {
  struct Case {
    const char* what;
    json frame;
    std::string answer;  // what task "t-a" keeps answering
    std::string message;
    std::string status_after;
  };
  // The first two stop before any task matters. The last two wait for the same task but end
  // differently: a task that failed is recorded as failed, so that the next resume asks anew,
  // while a broken wait leaves "accepted", so that it only waits again.
  const std::vector<Case> cases = {
      {"a downloaded frame whose file is gone",
       {{"frame", 1}, {"status", "downloaded"}, {"file", "frame-0001.png"}},
       "",
       "processed animation frame 1 is missing: " + (staging_ / "frame-0001.png").string(),
       "downloaded"},
      {"a repeat of no processed frame",
       {{"frame", 1}, {"status", "planned"}, {"reusedFromSha256", "ab"}},
       "",
       "animation frame 1 repeats no processed frame",
       "planned"},
      {"a task that ends without success",
       {{"frame", 1}, {"status", "accepted"}, {"taskId", "t-a"}},
       "failed",
       "generation task t-a ended with status failed",
       "failed"},
      {"a wait that breaks off",
       {{"frame", 1}, {"status", "accepted"}, {"taskId", "t-a"}},
       "500",
       "task store unavailable",
       "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so the previous answer for "t-a" has to go. The recorded bodies
    // are not cleared, which makes the check below cover the earlier cases as well.
    statuses_.clear();
    if (!c.answer.empty()) statuses_["t-a"] = c.answer;
    // Each call overwrites the stored receipt in the same staging directory, which a stopped
    // resume leaves in place.
    Result<ProcessedAnimation> done = resume(stored_receipt(client_.base_url, dir_ / "out", json::array({c.frame})));
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().full().find(c.message), std::string::npos) << done.error().full();
    EXPECT_EQ(stored()["frames"][0]["status"], c.status_after);
    EXPECT_TRUE(bodies_.empty());
    // The output directory must not appear while a frame is unfinished.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

}  // namespace
}  // namespace tandrel::generation
