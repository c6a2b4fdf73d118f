// `image animation` run by the packaged binary against the fake platform: the order of the local
// and server checks before any request, the local route through a video task whose result is a
// short lavfi clip (frames, stage crop, fit, manifest, canvas), the server workflow, and the
// background removal under its processing receipt, stopped at a middle frame and resumed with the
// command it names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "killed_run.hpp"
#include "local/image_codec.hpp"
#include "platform/file_lock.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_animation.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/key_notice.hpp"
#include "support/package.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string png(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  local::RgbaImage image(w, h);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = i % 4 == 3 ? 255 : shade;
  auto encoded = local::encode_png(image);
  return std::string(encoded->begin(), encoded->end());
}

// The background-removing server run every recovery test starts and finishes again, with
// `extra` after its arguments (offline unless a canvas is given).
std::vector<std::string> cut_out_args(const std::string& output,
                                      const std::vector<std::string>& extra = {"--no-attach"}) {
  std::vector<std::string> args = {"image",
                                   "animation",
                                   "--poll-interval",
                                   "10ms",
                                   "--prompt",
                                   "a frog",
                                   "--first-frame-resource",
                                   "key-a",
                                   "--last-frame-resource",
                                   "key-b",
                                   "--remove-background",
                                   "--output",
                                   output};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The arguments of the "Resume with: tandrel-cli ..." line on standard error (its paths hold no
// blank), empty when there is none.
std::vector<std::string> printed_resume(const std::string& err) {
  const auto lines = lines_starting(err, "Resume with: tandrel-cli ");
  if (lines.size() != 1) return {};
  const std::string command = lines[0].substr(std::string("Resume with: tandrel-cli ").size());
  std::vector<std::string> args;
  for (std::size_t at = 0; at < command.size();) {
    std::size_t end = command.find(' ', at);
    if (end == std::string::npos) end = command.size();
    args.push_back(command.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

class ImageAnimation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.add_project({"proj-1", "Game"});
    accounts_.log_in(sandbox_.config_dir(), server_.api_url());
    json capabilities = canvas_.default_capabilities();
    capabilities["workflowTasks"] = {"image_animation_quick_app"};
    canvas_.set_capabilities(capabilities);
    generation_.publish("video.generate", {"volces_seedance_2_0"});
    generation_.add_resource({{"id", "key-a"}, {"type", "image"}, {"status", "available"}, {"cdnUrl", "https://c/a"}});
    generation_.add_resource({{"id", "key-b"}, {"type", "image"}, {"status", "available"}, {"cdnUrl", "https://c/b"}});
    animation_.set_cutouts({png(4, 4, 10), png(4, 4, 20), png(4, 4, 30), png(4, 4, 40)});
    server_.clear_log();
  }
  ChildResult animate(std::vector<std::string> args) const {
    args.insert(args.begin(), {"image", "animation", "--poll-interval", "10ms"});
    return sandbox_.run(args);
  }
  // A video task whose result is a 1 s lavfi clip of `source` at 8 fps.
  void plan_video(const std::string& source) {
    const fs::path clip = sandbox_.root() / "clip.mp4";
    fs::remove(clip);
    const std::string make =
        "ffmpeg -loglevel error -f lavfi -i " + source + " -t 1 -r 8 -pix_fmt yuv420p '" + clip.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::string name = "clip-" + std::to_string(++clips_) + ".mp4";
    generation_.add_cdn_file(name, read_file(clip), "video/mp4");
    generation_.plan_tasks({{"running", "succeeded"}, {name}});
  }
  // A server animation of `frames` frames delivered as one file group with root "root-1".
  json plan_group(std::size_t frames) {
    json files = json::array({{{"path", "animation.json"},
                               {"role", "manifest"},
                               {"resourceId", "root-1"},
                               {"mimeType", "application/json"}}});
    json timeline = json::array();
    json resources = json::array();
    for (std::size_t i = 1; i <= frames; ++i) {
      const std::string id = "frame-res-" + std::to_string(i);
      const std::string path = "f" + std::to_string(i) + ".png";
      files.push_back({{"path", path}, {"role", "frame"}, {"resourceId", id}, {"mimeType", "image/png"}});
      timeline.push_back({{"path", path}, {"durationMs", 40 * i}});
      resources.push_back({{"id", id},
                           {"type", "image"},
                           {"status", "available"},
                           {"mimeType", "image/png"},
                           {"cdnUrl", server_.base_url() + "/cdn/none"}});
    }
    json manifest = {{"schemaVersion", 1},
                     {"kind", "animation"},
                     {"entryPath", "animation.json"},
                     {"files", files},
                     {"animation", {{"fps", 8}, {"width", 4}, {"height", 4}, {"loop", false}, {"frames", timeline}}}};
    animation_.set_group("root-1", manifest, resources);
    animation_.plan_workflows({{"running", "succeeded"}, {}, "root-1"});
    return manifest;
  }
  bool has_ffmpeg() const { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  FakeAnimation animation_{server_, generation_};
  CliSandbox sandbox_{server_.api_url()};
  int clips_ = 0;
};

TEST_F(ImageAnimation, ChecksBeforeAnyRequest) {
  write_file(sandbox_.work_dir() / "taken", "x");
  fs::create_directories(sandbox_.work_dir() / "existing");
  const std::vector<std::string> local = {"--local", "--model", "volces_seedance_2_0", "--prompt", "a frog"};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The local route: --wait is refused before anything else.
      {{"--local", "--wait", "--first-frame-resource", "key-a", "--prompt", " "},
       "--wait and --download are implicit with --local; omit them"},
      {{"--local", "--download", "--prompt", "a frog"}, "--wait and --download are implicit with --local; omit them"},
      {{"--local", "--last-frame-file", "k.png", "--prompt", "a frog"},
       "--local cannot be combined with --first-frame-* or --last-frame-*"},
      {{"--local", "--model", " ", "--output", "o", "--prompt", "a frog"}, "--model is required with --local"},
      {{"--local", "--model", "m", "--prompt", "a frog"}, "--output is required with --local"},
      {{"--local", "--model", "m", "--output", "o", "--prompt", " \n"}, "--prompt is required"},
      {{"--local", "--model", "m", "--output", "taken", "--prompt", "a frog"},
       "animation output must be a directory: taken"},
      {{"--local", "--model", "m", "--output", "existing", "--prompt", "a frog"},
       "output directory already exists: existing (use --overwrite)"},
      {{"--local", "--model", "m", "--output", "o", "--prompt", "a frog", "--fps", "12.5"},
       "canvas animation file groups currently require a whole-number --fps; use --no-attach for local-only "
       "fractional FPS"},
      // Fractional rates pass without a canvas; the model rules refuse next, still before a request.
      {{"--local", "--model", "sora", "--output", "o", "--prompt", "a frog", "--fps", "12.5", "--no-attach"},
       "unsupported video model sora"},
      // The server route.
      {{"--output", "taken", "--prompt", "a frog"},
       "animation output must be a new directory, or use --overwrite with an existing directory"},
      {{"--output", "existing", "--prompt", "a frog"},
       "animation output must be a new directory, or use --overwrite with an existing directory"},
      {{"--fixed-crop", "auto", "--prompt", "a frog"}, "--fixed-crop is only supported with --local"},
      {{"--prompt", " "}, "--prompt is required"},
      {{"--prompt", "a frog", "--frame-count", "24"}, "--frame-count must be 5, 9, 13, ... or 121"},
      // Frames are moved into place under the output's own name, recorded as text.
      {{"--output", ".", "--overwrite", "--prompt", "a frog"}, "output must name a directory: ."},
      {{"--local", "--model", "m", "--output", "existing/..", "--overwrite", "--prompt", "a frog"},
       "output must name a directory: existing/.."},
      {{"--output", "frames-\xff", "--prompt", "a frog"}, "--output path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    server_.clear_log();
    ChildResult r = animate(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(server_.requests().empty()) << server_.requests().front().path;
  }
  (void)local;

  // A missing ffmpeg ends the local route before anything is asked of the platform.
  ChildSpec spec;
  spec.args = {"image",    "animation", "--local",  "--model", "volces_seedance_2_0",
               "--prompt", "a frog",    "--output", "o",       "--no-attach"};
  spec.env = sandbox_.base_env();
  for (auto& e : spec.env) {
    if (e.rfind("PATH=", 0) == 0) e = "PATH=/nonexistent";
  }
  ChildResult r = sandbox_.run(spec);
  EXPECT_EQ(r.err, "tandrel-cli: ffmpeg is required for video frame extraction; install it and ensure it is on PATH\n");
  EXPECT_TRUE(server_.requests().empty());

  // Both frames are resolved before the workflow: a first frame alone never reaches it.
  r = animate({"--prompt", "a frog", "--first-frame-resource", "key-a", "--no-attach"});
  EXPECT_EQ(r.err, "tandrel-cli: each animation frame requires a file or resource\n");
  EXPECT_TRUE(animation_.workflow_bodies().empty());

  // A canvas that does not take the workflow creates nothing.
  canvas_.set_capabilities(canvas_.default_capabilities());
  r = animate({"--prompt", "a frog", "--first-frame-resource", "key-a", "--last-frame-resource", "key-b",
               "--project-id", "proj-1"});
  EXPECT_EQ(r.err,
            "tandrel-cli: API does not support image_animation_quick_app canvas delivery; no workflow task was "
            "created\n");
  EXPECT_TRUE(animation_.workflow_bodies().empty());
}

TEST_F(ImageAnimation, ServerWorkflowIntoTheCanvasAndAFrameDirectory) {
  animation_.add_file("w1.png", png(4, 4, 1), "image/png");
  animation_.add_file("w2.png", png(4, 4, 2), "image/png");
  animation_.plan_workflows({{"running", "succeeded"}, {"w1.png", "w2.png"}, ""});

  ChildResult r = animate({"--prompt", " a frog ", "--first-frame-resource", "key-a", "--last-frame-resource", "key-b",
                           "--frame-count", "9", "--output", "frames/", "--no-attach"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Sequence animation succeeded. Task: anim-1\nSaved to: frames\n");
  EXPECT_EQ(names_in(sandbox_.work_dir() / "frames"), (std::vector<std::string>{"frame-0001.png", "frame-0002.png"}));
  const json body = animation_.workflow_bodies().at(0);
  EXPECT_EQ(body["parameters"], (json{{"first_image_url", "https://c/a"},
                                      {"frame_count", 9},
                                      {"height", 512},
                                      {"last_image_url", "https://c/b"},
                                      {"prompt", "a frog"},
                                      {"width", 512}}));
  const std::string key = body["idempotencyKey"].get<std::string>();
  EXPECT_TRUE(key.starts_with("cli-"));
  const std::size_t key_at = r.err.find(key_notice(key));
  const std::size_t task_at = r.err.find("Animation task: anim-1; resume using this task ID\n");
  EXPECT_TRUE(key_at < task_at && task_at != std::string::npos) << r.err;
  EXPECT_FALSE(body.contains("projectId"));

  // Into the canvas: the receipt before the workflow, its delivery member, the attachment read.
  r = animate({"--prompt", "a frog", "--first-frame-resource", "key-a", "--last-frame-resource", "key-b",
               "--project-id", "proj-1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json second = animation_.workflow_bodies().at(1);
  EXPECT_EQ(second["projectId"], "proj-1");
  EXPECT_TRUE(second["canvasDelivery"]["operationId"].get<std::string>().starts_with("delivery-"));
  EXPECT_LT(r.err.find("Recovery receipt: "), r.err.find("Animation task: anim-2"));
  const json out = json::parse(r.out);
  EXPECT_EQ(out["taskId"], "anim-2");
  EXPECT_TRUE(out["path"].is_null());
  EXPECT_EQ(out["postProcess"], json::array());
  EXPECT_EQ(out["task"]["status"], "queued");  // nothing saved, so nothing waited for
  EXPECT_EQ(out["canvas"]["delivery"]["status"], "delivered");
}

// The server animation's file group has every frame's background removed by its own task under a
// receipt. The wait of the second frame fails; the run names the command that resumes, and the
// resume pays for no frame again.
TEST_F(ImageAnimation, FileGroupBackgroundsResumeAfterAFailureAtAMiddleFrame) {
  plan_group(3);
  animation_.fail_cutout_poll_once(2);
  ChildResult r = animate({"--prompt", "a frog", "--first-frame-resource", "key-a", "--last-frame-resource", "key-b",
                           "--remove-background", "--output", "cut/", "--project-id", "proj-1", "--format", "webp"});
  ASSERT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  const auto preserved = lines_starting(r.err, "Animation files and processing receipt preserved at ");
  ASSERT_EQ(preserved.size(), 1u) << r.err;
  const std::string prefix = "Animation files and processing receipt preserved at ";
  const std::string staging = preserved[0].substr(prefix.size(), preserved[0].find(';') - prefix.size());
  EXPECT_TRUE(staging.starts_with("tandrel-cli-animation-stage-")) << staging;
  const fs::path receipt_path = sandbox_.work_dir() / staging / "processing-receipt.json";
  const auto resume = lines_starting(r.err, "Resume with: ");
  ASSERT_EQ(resume.size(), 1u) << r.err;
  EXPECT_EQ(resume[0], "Resume with: tandrel-cli image animation-resume --receipt " + staging +
                           "/processing-receipt.json --project-id proj-1");
  EXPECT_NE(r.err.find("Animation processing receipt: " + staging +
                       "/processing-receipt.json; resume completed "
                       "tasks by ID; do not repeat generation\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Animation frame 2 task: cutout-2\n"), std::string::npos) << r.err;

  json receipt = json::parse(read_file(receipt_path));
  EXPECT_EQ(receipt["schemaVersion"], "tandrel.animation-processing.v1");
  EXPECT_EQ(receipt["sourceTaskId"], "anim-1");
  EXPECT_EQ(receipt["apiOrigin"], server_.api_url());
  EXPECT_EQ(receipt["sourceAnimation"]["fps"], 8);
  const json& frames = receipt["frames"];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["status"], "downloaded");
  EXPECT_EQ(frames[0]["taskId"], "cutout-1");
  EXPECT_EQ(frames[0]["file"], "frame-0001.webp");
  EXPECT_EQ(frames[0]["sourceResourceId"], "frame-res-1");
  EXPECT_EQ(frames[1]["status"], "accepted");
  EXPECT_EQ(frames[1]["taskId"], "cutout-2");
  EXPECT_FALSE(frames[1].contains("file"));
  EXPECT_EQ(frames[2]["status"], "planned");
  EXPECT_FALSE(frames[2].contains("taskId"));
  for (const json& frame : frames) EXPECT_TRUE(frame["idempotencyKey"].get<std::string>().starts_with("cli-"));
  EXPECT_EQ(names_in(sandbox_.work_dir() / staging),
            (std::vector<std::string>{"frame-0001.webp", "processing-receipt.json"}));
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "cut"));
  EXPECT_EQ(animation_.cutout_tasks(), 2u);

  // The printed command finishes the frames from where they stood.
  std::vector<std::string> again = {
      "image",        "animation-resume", "--receipt",       staging + "/processing-receipt.json",
      "--project-id", "proj-1",           "--poll-interval", "10ms",
      "--json"};

  // Its tasks and resources live on the API that made them: a receipt from another one is
  // refused before anything is asked of this one.
  const std::string saved = read_file(receipt_path);
  json elsewhere = receipt;
  elsewhere["apiOrigin"] = "http://127.0.0.1:9/api";
  write_file(receipt_path, elsewhere.dump());
  server_.clear_log();
  r = sandbox_.run(again);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("processing receipt belongs to API http://127.0.0.1:9/api, not " + server_.api_url()),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(server_.requests().empty()) << server_.requests().front().path;
  EXPECT_EQ(animation_.cutout_tasks(), 2u);
  EXPECT_EQ(read_file(receipt_path), elsewhere.dump());
  EXPECT_EQ(names_in(sandbox_.work_dir() / staging),
            (std::vector<std::string>{"frame-0001.webp", "processing-receipt.json"}));
  write_file(receipt_path, saved);
  r = sandbox_.run(again);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(animation_.cutout_tasks(), 3u);  // frames 1 and 2 were not paid for again
  EXPECT_EQ(animation_.cutout_bodies().size(), 3u);
  EXPECT_EQ(r.err.find("Animation frame 1:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Animation frame 2: source"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Animation frame 2: waiting again for task cutout-2\n"), std::string::npos) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out["path"], "cut");
  EXPECT_EQ(out["processingReceipt"], "cut/processing-receipt.json");
  EXPECT_EQ(out["postProcess"][2]["status"], "downloaded");
  EXPECT_EQ(out["canvas"]["delivery"]["status"], "delivered");
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / staging));
  EXPECT_EQ(names_in(sandbox_.work_dir() / "cut"),
            (std::vector<std::string>{"animation.json", "frame-0001.webp", "frame-0002.webp", "frame-0003.webp",
                                      "processing-receipt.json"}));
  // The source animation's timing and looping are kept.
  const json manifest = json::parse(read_file(sandbox_.work_dir() / "cut/animation.json"));
  EXPECT_EQ(manifest["animation"]["loop"], false);
  EXPECT_EQ(manifest["animation"]["frames"][2]["durationMs"], 120);
  EXPECT_EQ(manifest["animation"]["frames"][0]["path"], "frame-0001.webp");
  const json status = json::parse(read_file(sandbox_.work_dir() / "cut/processing-receipt.json"));
  for (const json& frame : status["frames"]) EXPECT_EQ(frame["status"], "downloaded");
}

// A frame whose request may have reached the platform is asked for again under its own key (the
// platform answers with the task it made); a frame whose task failed gets a new task and key.
TEST_F(ImageAnimation, ResumeAsksAgainUnderTheSameKeyAndRedoesFailedTasks) {
  plan_group(3);
  animation_.cut_cutout_answer(2);
  animation_.fail_cutout_task(3);
  const std::vector<std::string> run = {"--prompt",
                                        "a frog",
                                        "--first-frame-resource",
                                        "key-a",
                                        "--last-frame-resource",
                                        "key-b",
                                        "--remove-background",
                                        "--no-attach",
                                        "--output",
                                        "my anim/cut"};
  ChildResult r = animate(run);
  ASSERT_EQ(r.exit_code, 1) << r.err;
  const auto resume = lines_starting(r.err, "Resume with: tandrel-cli ");
  ASSERT_EQ(resume.size(), 1u) << r.err;
  // A path with a blank is quoted for the shell it is pasted into.
  const std::string quoted = "--receipt 'my anim/tandrel-cli-animation-stage-";
  ASSERT_NE(resume[0].find(quoted), std::string::npos) << resume[0];
  EXPECT_TRUE(resume[0].ends_with("/processing-receipt.json' --no-attach")) << resume[0];
  const std::string receipt =
      resume[0].substr(resume[0].find(quoted) + 11, resume[0].find("' --no-attach") - resume[0].find(quoted) - 11);
  EXPECT_EQ(json::parse(read_file(sandbox_.work_dir() / receipt))["frames"][1]["status"], "submitting");
  EXPECT_EQ(animation_.cutout_tasks(), 2u);

  const std::vector<std::string> again = {"image",       "animation-resume", "--receipt", receipt,
                                          "--no-attach", "--poll-interval",  "10ms"};
  r = sandbox_.run(again);  // frame 2 is answered now; frame 3's task fails
  ASSERT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("generation task cutout-3 ended with status failed"), std::string::npos) << r.err;
  const auto bodies = animation_.cutout_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2], bodies[1]);  // the same request, the same key
  EXPECT_EQ(animation_.cutout_tasks(), 3u);
  json state = json::parse(read_file(sandbox_.work_dir() / receipt));
  EXPECT_EQ(state["frames"][1]["status"], "downloaded");
  EXPECT_EQ(state["frames"][2]["status"], "failed");
  const std::string failed_key = state["frames"][2]["idempotencyKey"].get<std::string>();

  r = sandbox_.run(again);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(animation_.cutout_tasks(), 4u);
  EXPECT_NE(r.err.find("Animation frame 3: task cutout-3 ended unsuccessfully; submitting it again with idempotency "
                       "key "),
            std::string::npos)
      << r.err;
  state = json::parse(read_file(sandbox_.work_dir() / "my anim/cut/processing-receipt.json"));
  EXPECT_EQ(state["frames"][2]["taskId"], "cutout-4");
  EXPECT_EQ(state["frames"][2]["failedTaskIds"], json::array({"cutout-3"}));
  EXPECT_NE(state["frames"][2]["idempotencyKey"], failed_key);
  // A server file group gets its manifest whether or not a canvas takes it.
  EXPECT_EQ(names_in(sandbox_.work_dir() / "my anim/cut"),
            (std::vector<std::string>{"animation.json", "frame-0001.png", "frame-0002.png", "frame-0003.png",
                                      "processing-receipt.json"}));
}

// A plain frame list without a canvas: each frame's own resource is cut out, kept under the
// extension of what the tool answered, and reported with its finished tool task.
TEST_F(ImageAnimation, FrameListBackgroundsWithoutACanvas) {
  animation_.add_file("w1.png", png(4, 4, 1), "image/png");
  animation_.add_file("w2.png", png(4, 4, 2), "image/png");
  animation_.plan_workflows({{"running", "succeeded"}, {"w1.png", "w2.png"}, ""});
  const auto webp = local::encode_webp_lossless(local::RgbaImage(4, 4, std::vector<uint8_t>(64, 200)));
  animation_.set_cutouts({png(4, 4, 10), std::string(webp->begin(), webp->end())});
  const std::vector<std::string> run = {"--prompt",
                                        "a frog",
                                        "--first-frame-resource",
                                        "key-a",
                                        "--last-frame-resource",
                                        "key-b",
                                        "--remove-background",
                                        "--no-attach",
                                        "--json"};
  std::vector<std::string> into_cut = run;
  into_cut.insert(into_cut.end(), {"--output", "cut"});
  ChildResult r = animate(into_cut);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names_in(sandbox_.work_dir() / "cut"),
            (std::vector<std::string>{"frame-0001.png", "frame-0002.webp", "processing-receipt.json"}));
  EXPECT_EQ(read_file(sandbox_.work_dir() / "cut/frame-0001.png"), png(4, 4, 10));
  const json out = json::parse(r.out);
  EXPECT_EQ(out["path"], "cut");
  EXPECT_EQ(out["taskId"], "anim-1");
  const json& records = out["postProcess"];
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(records[i]["frame"], i + 1);
    EXPECT_EQ(records[i]["key"], "remove-background");
    EXPECT_EQ(records[i]["sourceResourceId"], "w" + n + ".png");
    EXPECT_EQ(records[i]["task"]["id"], "cutout-" + n);
    EXPECT_EQ(records[i]["url"], server_.base_url() + "/cdn/cutout-" + n + ".png");
    EXPECT_EQ(records[i].size(), 5u) << records[i].dump();
    EXPECT_EQ(animation_.cutout_bodies().at(i)["resourceId"], "w" + n + ".png");
    EXPECT_NE(r.err.find("Animation frame " + n + ": source w" + n + ".png; idempotency key cli-"), std::string::npos)
        << r.err;
  }

  // Without --output the frames land in output/animation- and the Unix time.
  r = animate(run);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string path = json::parse(r.out)["path"].get<std::string>();
  EXPECT_TRUE(path.starts_with("output/animation-")) << path;
  EXPECT_EQ(path.find_first_not_of("0123456789", std::string("output/animation-").size()), std::string::npos) << path;
}

TEST_F(ImageAnimation, FileGroupChecksComeBeforeAnyCutout) {
  struct Case {
    std::function<void(json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](json& m) { m["files"][2]["role"] = "preview"; },
       "animation frame points to a preview or non-frame attachment"},
      {[](json& m) { m["files"][2]["mimeType"] = "image/webp"; },
       "animation frame frame-res-2 is not an available still image"},
      {[](json& m) { m["kind"] = "model3d"; }, "source is not a supported animation file group"},
      {[](json& m) { m["animation"]["fps"] = 61; }, "animation file group has invalid playback metadata"},
      {[](json& m) { m["files"][1]["path"] = "f2.png"; }, "animation group has duplicate paths"},
      {[](json& m) { m["files"][0]["resourceId"] = "other"; }, "animation file-group root identity mismatch"},
      {[](json& m) { m["animation"]["frames"][0]["durationMs"] = 0; }, "animation frame has invalid duration"},
      {[](json& m) { m["animation"]["frames"][0]["path"] = "nope.png"; },
       "animation frame is missing from its file group"},
      // A member of another type is as good as absent.
      {[](json& m) { m["schemaVersion"] = 1.0; }, "source is not a supported animation file group"},
      {[](json& m) { m["animation"]["fps"] = 12.0; }, "animation file group has invalid playback metadata"},
      {[](json& m) { m["animation"]["loop"] = "yes"; }, "animation file group has invalid playback metadata"},
      {[](json& m) { m["entryPath"] = 1; }, "animation group has no entry path"},
      {[](json& m) { m["animation"]["frames"][0]["durationMs"] = "40"; }, "animation frame has invalid duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    json manifest = plan_group(2);
    c.change(manifest);
    json resources = json::array();
    for (int i = 1; i <= 2; ++i) {
      resources.push_back({{"id", "frame-res-" + std::to_string(i)},
                           {"type", "image"},
                           {"status", "available"},
                           {"mimeType", "image/png"},
                           {"cdnUrl", server_.base_url() + "/cdn/none"}});
    }
    animation_.set_group("root-1", manifest, resources);
    ChildResult r = animate({"--prompt", "a frog", "--first-frame-resource", "key-a", "--last-frame-resource", "key-b",
                             "--remove-background", "--no-attach"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(animation_.cutout_tasks(), 0u);
    EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "output"));
  }
  // Two results are not one file-group root.
  animation_.add_file("w1.png", png(4, 4, 1), "image/png");
  animation_.plan_workflows({{"succeeded"}, {"w1.png", "w1.png"}, "root-1"});
  ChildResult r = animate({"--prompt", "a frog", "--first-frame-resource", "key-a", "--last-frame-resource", "key-b",
                           "--remove-background", "--no-attach"});
  EXPECT_NE(r.err.find("animation requires one formal file-group root; source task is preserved"), std::string::npos)
      << r.err;
  EXPECT_EQ(animation_.cutout_tasks(), 0u);
}

// The new user's road: frames of a generated clip land in --output with their manifest, then the
// same with background removal, stopped once at a middle frame and resumed with the printed command.
TEST_F(ImageAnimation, LocalRouteFromAGeneratedClip) {
  if (!has_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  plan_video("testsrc=size=32x24:rate=8");
  ChildResult r = animate({"--local", "--model", "volces_seedance_2_0", "--prompt", "a frog hops", "--output", "frames",
                           "--fps", "4", "--width", "256", "--height", "256", "--project-id", "proj-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Video sequence animation succeeded. Task: task-1\nStage crop: 0,0,32,24\nSaved 4 frames to: frames\n");
  EXPECT_EQ(names_in(sandbox_.work_dir() / "frames"),
            (std::vector<std::string>{"animation.json", "frame-0001.png", "frame-0002.png", "frame-0003.png",
                                      "frame-0004.png"}));
  // 32x24 fitted into 256x256: 256x192, centred with transparent bands.
  auto frame = local::decode_png_file((sandbox_.work_dir() / "frames/frame-0001.png").string(),
                                      [](uint32_t, uint32_t) { return ok_status(); });
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->width, 256u);
  EXPECT_EQ(frame->height, 256u);
  EXPECT_EQ(frame->at(0, 31)[3], 0);
  EXPECT_EQ(frame->at(0, 32)[3], 255);
  const json manifest = json::parse(read_file(sandbox_.work_dir() / "frames/animation.json"));
  EXPECT_EQ(manifest["animation"]["fps"], 4);
  EXPECT_EQ(manifest["animation"]["frames"].size(), 4u);
  EXPECT_EQ(names_in(sandbox_.work_dir()), (std::vector<std::string>{"frames"}));  // the staging is gone
  // The clip's prompt asks for a still camera; the clip itself never goes to the canvas.
  const json task = generation_.task_bodies().at(0);
  EXPECT_EQ(task["userPrompt"],
            "a frog hops\n\nlocked camera, fixed framing, fixed scale, no zoom, no pan, no reframing, same character "
            "identity, same outfit and hairstyle, same feet baseline, no shadow, no scenery, no text, no extra "
            "character, no camera motion.");
  EXPECT_FALSE(task.contains("canvasDelivery"));
  EXPECT_EQ(canvas_.attachments().size(), 1u);

  // With background removal, the cut-out of the third frame is lost once on its way.
  plan_video("testsrc=size=32x24:rate=8");
  animation_.fail_cutout_poll_once(3);
  r = animate({"--local", "--model", "volces_seedance_2_0", "--prompt", "a frog hops", "--output", "cut", "--fps", "4",
               "--width", "256", "--height", "256", "--remove-background", "--no-attach", "--json"});
  ASSERT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(generation_.task_bodies().at(1)["userPrompt"].get<std::string>().find(
                "no camera motion, solid #FF00FF background for matting only."),
            std::string::npos);
  const auto resume = lines_starting(r.err, "Resume with: ");
  ASSERT_EQ(resume.size(), 1u) << r.err;
  EXPECT_EQ(lines_starting(r.err, "Animation staging preserved at ").size(), 1u) << r.err;
  const std::string command = resume[0].substr(std::string("Resume with: tandrel-cli ").size());
  EXPECT_TRUE(command.ends_with("/processed/processing-receipt.json --no-attach")) << command;
  EXPECT_EQ(animation_.cutout_tasks(), 3u);
  EXPECT_EQ(generation_.uploads().size(), 3u);
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "cut"));

  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < command.size()) {
    std::size_t end = command.find(' ', at);
    if (end == std::string::npos) end = command.size();
    args.push_back(command.substr(at, end - at));
    at = end + 1;
  }
  args.insert(args.end(), {"--poll-interval", "10ms"});
  r = sandbox_.run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(animation_.cutout_tasks(), 4u);  // only the fourth frame was new
  EXPECT_EQ(generation_.uploads().size(), 4u);
  EXPECT_EQ(r.out, "Animation processing resumed and finished. Saved to: cut\n");
  EXPECT_NE(r.err.find("Animation frame 3: waiting again for task cutout-3\n"), std::string::npos) << r.err;
  EXPECT_EQ(names_in(sandbox_.work_dir() / "cut"),
            (std::vector<std::string>{"frame-0001.png", "frame-0002.png", "frame-0003.png", "frame-0004.png",
                                      "processing-receipt.json"}));
  EXPECT_EQ(names_in(sandbox_.work_dir()), (std::vector<std::string>{"cut", "frames"}));
  // Each frame carries its own cut-out, in order.
  const auto third = read_file(sandbox_.work_dir() / "cut/frame-0003.png");
  EXPECT_EQ(third, png(4, 4, 30));
}

// Identical frames are uploaded and cut out once; the later ones take the first one's result.
TEST_F(ImageAnimation, IdenticalFramesShareOneCutout) {
  if (!has_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  plan_video("color=c=0x3366CC:size=32x24:rate=8");
  ChildResult r = animate({"--local", "--model", "volces_seedance_2_0", "--prompt", "a frog", "--output", "cut",
                           "--fps", "4", "--width", "256", "--height", "256", "--fixed-crop", " 4,4,28,20 ",
                           "--remove-background", "--no-attach", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(animation_.cutout_tasks(), 1u);
  EXPECT_EQ(generation_.uploads().size(), 1u);
  const json out = json::parse(r.out);
  EXPECT_EQ(out["stageCrop"], (json{{"bottom", 20}, {"left", 4}, {"right", 28}, {"top", 4}}));
  EXPECT_EQ(out["taskId"], "task-1");
  EXPECT_FALSE(out.contains("canvas"));
  EXPECT_FALSE(out["quote"].contains("quoteToken"));
  const json& records = out["postProcess"];
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["frame"], 1);
  EXPECT_EQ(records[0]["task"]["id"], "cutout-1");
  EXPECT_EQ(records[0]["task"]["status"], "succeeded");
  EXPECT_FALSE(records[0].contains("reusedFromSha256"));
  EXPECT_EQ(records[1]["reusedFromSha256"].get<std::string>().size(), 64u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(records[i].size(), 3u) << records[i].dump();
    EXPECT_EQ(records[i]["frame"], i + 1);
    EXPECT_EQ(records[i]["reusedFromSha256"], records[1]["reusedFromSha256"]) << i;
    EXPECT_EQ(records[i]["url"], records[0]["url"]) << i;
  }
  EXPECT_EQ(read_file(sandbox_.work_dir() / "cut/frame-0004.png"), png(4, 4, 10));

  // A padded " auto " selects the automatic crop but asks for no matte; the clip has none, so the
  // frame half fails after the paid task and keeps its staging directory for the user.
  r = animate({"--local", "--model", "volces_seedance_2_0", "--prompt", "a frog", "--output", "auto", "--fps", "4",
               "--fixed-crop", " auto ", "--no-attach"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(generation_.task_bodies().at(1)["userPrompt"].get<std::string>().find("no camera motion, solid"),
            std::string::npos);
  EXPECT_NE(r.err.find("auto fixed stage crop requires #FF00FF matte pixels on frame edges; "), std::string::npos)
      << r.err;
  const auto preserved = lines_starting(r.err, "Animation staging preserved at ");
  ASSERT_EQ(preserved.size(), 1u) << r.err;
  const fs::path staging =
      sandbox_.work_dir() / preserved[0].substr(std::string("Animation staging preserved at ").size());
  EXPECT_EQ(names_in(staging), (std::vector<std::string>{"raw-frames", "source.mp4", "task.json"}));
  EXPECT_EQ(json::parse(read_file(staging / "task.json"))["taskId"], "task-2");
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "auto"));
}

// Killed just after the platform took the workflow request, the command run again with the key it
// printed gets that workflow task back and cuts out every frame: one workflow task, one cutout a
// frame.
TEST_F(ImageAnimation, KilledAtTheWorkflowRequestIsFinishedWithThePrintedKey) {
  plan_group(3);
  const std::vector<std::string> args = cut_out_args("cut");
  ChildResult killed = run_killed_at_paid_request(server_, sandbox_, "POST",
                                                  "/api/v1/comfyui/workflows/image_animation_quick_app/tasks", args);
  ASSERT_FALSE(printed_idempotency_key(killed.err).empty()) << killed.err;
  ChildResult finished = sandbox_.run(with_printed_key(args, killed.err));
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(animation_.workflow_tasks(), 1u);
  EXPECT_EQ(animation_.cutout_tasks(), 3u);
  EXPECT_EQ(names_in(sandbox_.work_dir() / "cut"),
            (std::vector<std::string>{"animation.json", "frame-0001.png", "frame-0002.png", "frame-0003.png",
                                      "processing-receipt.json"}));
}

// Killed once the platform has taken the workflow request, or while the run waits for the
// workflow's task, the run is finished by the resume command it printed before its first paid
// request: one workflow task, one cut-out a frame, every frame on disk.
TEST_F(ImageAnimation, KilledAroundTheWorkflowIsFinishedByThePrintedResume) {
  struct Case {
    const char* what;
    std::string method;
    std::string path;  // the request the run is killed at
    std::vector<std::string> canvas;
    std::size_t workflow_requests;  // the killed run's, and the resume's when it asks again
  };
  const std::vector<Case> cases = {
      {"at the workflow request",
       "POST",
       "/api/v1/comfyui/workflows/image_animation_quick_app/tasks",
       {"--no-attach"},
       2},
      {"during the workflow's wait", "GET", "/api/v1/generation/tasks/anim-1", {"--project-id", "proj-1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    FakeAccounts accounts{server};
    accounts.add_project({"proj-1", "Game"});
    FakeCanvas canvas{server, "proj-1"};
    json capabilities = canvas.default_capabilities();
    capabilities["workflowTasks"] = {"image_animation_quick_app"};
    canvas.set_capabilities(capabilities);
    FakeGeneration generation{server};
    generation.add_resource({{"id", "key-a"}, {"type", "image"}, {"status", "available"}, {"cdnUrl", "https://c/a"}});
    generation.add_resource({{"id", "key-b"}, {"type", "image"}, {"status", "available"}, {"cdnUrl", "https://c/b"}});
    FakeAnimation animation{server, generation};
    animation.set_cutouts({png(4, 4, 10), png(4, 4, 20), png(4, 4, 30)});
    CliSandbox sandbox{server.api_url()};
    fs::create_directories(sandbox.work_dir());
    accounts.log_in(sandbox.config_dir(), server.api_url());
    json files = json::array({{{"path", "animation.json"},
                               {"role", "manifest"},
                               {"resourceId", "root-1"},
                               {"mimeType", "application/json"}}});
    json timeline = json::array();
    json resources = json::array();
    for (int i = 1; i <= 3; ++i) {
      const std::string id = "frame-res-" + std::to_string(i);
      const std::string path = "f" + std::to_string(i) + ".png";
      files.push_back({{"path", path}, {"role", "frame"}, {"resourceId", id}, {"mimeType", "image/png"}});
      timeline.push_back({{"path", path}, {"durationMs", 40}});
      resources.push_back({{"id", id}, {"type", "image"}, {"status", "available"}, {"mimeType", "image/png"}});
    }
    animation.set_group(
        "root-1",
        {{"schemaVersion", 1},
         {"kind", "animation"},
         {"entryPath", "animation.json"},
         {"files", files},
         {"animation", {{"fps", 8}, {"width", 4}, {"height", 4}, {"loop", true}, {"frames", timeline}}}},
        resources);
    animation.plan_workflows({{"running", "succeeded"}, {}, "root-1"});

    const std::vector<std::string> args = cut_out_args("cut", c.canvas);
    ChildResult killed = run_killed_at_paid_request(server, sandbox, c.method, c.path, args);
    EXPECT_TRUE(animation.workflow_bodies().size() == 1 && animation.cutout_bodies().empty()) << killed.err;
    // Killed at its first paid request, the run has already printed the way on.
    std::vector<std::string> resume = printed_resume(killed.err);
    ASSERT_FALSE(resume.empty()) << killed.err;
    if (c.method == "GET") {
      EXPECT_NE(killed.err.find("Animation task: anim-1; resume with: tandrel-cli image animation-resume --receipt "),
                std::string::npos)
          << killed.err;
    }

    resume.insert(resume.end(), {"--poll-interval", "10ms"});
    ChildResult finished = sandbox.run(resume);
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(finished.out, "Animation processing resumed and finished. Saved to: cut\n");
    EXPECT_EQ(animation.workflow_tasks(), 1u);
    const auto bodies = animation.workflow_bodies();
    ASSERT_EQ(bodies.size(), c.workflow_requests);
    EXPECT_EQ(bodies.back(), bodies.front());  // the same request under the same key
    EXPECT_EQ(animation.cutout_tasks(), 3u);
    EXPECT_EQ(animation.cutout_bodies().size(), 3u);
    EXPECT_EQ(names_in(sandbox.work_dir() / "cut"),
              (std::vector<std::string>{"animation.json", "frame-0001.png", "frame-0002.png", "frame-0003.png",
                                        "processing-receipt.json"}));
    EXPECT_EQ(read_file(sandbox.work_dir() / "cut/frame-0002.png"), png(4, 4, 20));
    EXPECT_EQ(names_in(sandbox.work_dir()), (std::vector<std::string>{"cut"}));  // the staging went with it
    const json receipt = json::parse(read_file(sandbox.work_dir() / "cut/processing-receipt.json"));
    EXPECT_EQ(receipt["workflow"]["taskId"], "anim-1");
    EXPECT_EQ(receipt["sourceTaskId"], "anim-1");
    for (const json& frame : receipt["frames"]) EXPECT_EQ(frame["status"], "downloaded");
    EXPECT_EQ(canvas.attachments().size(), c.canvas.front() == "--project-id" ? 1u : 0u);
  }
}

// No staging directory of a run is left in `dir`.
bool no_staging_in(const fs::path& dir) {
  for (const std::string& name : names_in(dir)) {
    if (name.starts_with("tandrel-cli-animation-stage-")) return false;
  }
  return true;
}

// The local route with background removal, killed once the platform has taken the video task
// request or while the run waits for the video: the resume it printed before that request makes
// the frames from the one video task and cuts each out once; the same command run again with the
// key it printed then finds the finished output and pays for nothing.
TEST_F(ImageAnimation, LocalRouteKilledAroundTheVideoIsFinishedByThePrintedResume) {
  if (!has_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* what;
    std::string method;
    std::string path;  // the request the run is killed at
    std::vector<std::string> canvas;
    std::size_t task_requests;  // the killed run's, and the resume's when it asks again
  };
  const std::vector<Case> cases = {
      {"at the video task request", "POST", "/api/v1/generation/tasks", {"--no-attach"}, 2},
      {"during the video's wait", "GET", "/api/v1/generation/tasks/task-2", {"--project-id", "proj-1"}, 1},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = "cut-" + std::to_string(++n);
    plan_video("testsrc=size=32x24:rate=8");
    const std::size_t tasks = generation_.created_tasks();
    const std::size_t bodies = generation_.task_bodies().size();
    const std::size_t cutouts = animation_.cutout_tasks();
    const std::size_t attachments = canvas_.attachments().size();
    std::vector<std::string> args = {
        "image", "animation", "--poll-interval", "10ms", "--local", "--model", "volces_seedance_2_0", "--prompt",
        "a frog hops", "--output", output, "--fps", "4", "--width", "256", "--height", "256", "--remove-background",
        // Clip options other than the defaults, which the receipt keeps for the resume.
        "--ratio", "1:1", "--resolution", "480p", "--duration-seconds", "6", "--generate-audio"};
    args.insert(args.end(), c.canvas.begin(), c.canvas.end());
    ChildResult killed = run_killed_at_paid_request(server_, sandbox_, c.method, c.path, args);
    EXPECT_EQ(generation_.task_bodies().size(), bodies + 1) << killed.err;
    EXPECT_EQ(animation_.cutout_tasks(), cutouts);
    // The receipt and its resume were named before the video task was asked for.
    EXPECT_LT(killed.err.find("Resume with: "), killed.err.find("Idempotency key: ")) << killed.err;
    std::vector<std::string> resume = printed_resume(killed.err);
    ASSERT_FALSE(resume.empty()) << killed.err;

    resume.insert(resume.end(), {"--poll-interval", "10ms"});
    if (n == 1) {
      // The staging directory a receipt names is cleared before the video is made again, so a
      // receipt that names another one is refused before anything is sent.
      const fs::path receipt_file = sandbox_.work_dir() / resume.at(3);
      const std::string kept = read_file(receipt_file);
      json changed = json::parse(kept);
      changed["staging"] = (sandbox_.work_dir() / "decoy").string();
      fs::create_directories(sandbox_.work_dir() / "decoy");
      write_file(sandbox_.work_dir() / "decoy/keep.txt", "x");
      write_file(receipt_file, changed.dump());
      const std::size_t requests = server_.requests().size();
      ChildResult refused = sandbox_.run(resume);
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_NE(refused.err.find(" does not lie in its staging directory "), std::string::npos) << refused.err;
      EXPECT_EQ(server_.requests().size(), requests);
      EXPECT_TRUE(fs::exists(sandbox_.work_dir() / "decoy/keep.txt"));
      fs::remove_all(sandbox_.work_dir() / "decoy");
      write_file(receipt_file, kept);
    }
    ChildResult finished = sandbox_.run(resume);
    ASSERT_EQ(finished.exit_code, 0) << finished.err;
    EXPECT_EQ(finished.out, "Animation processing resumed and finished. Saved to: " + output + "\n");
    EXPECT_EQ(generation_.created_tasks(), tasks + 1);
    const auto sent = generation_.task_bodies();
    ASSERT_EQ(sent.size(), bodies + c.task_requests);
    EXPECT_EQ(sent.back()["idempotencyKey"], sent[bodies]["idempotencyKey"]);  // asked again under its key
    EXPECT_EQ(sent.back()["userPrompt"], sent[bodies]["userPrompt"]);
    EXPECT_EQ(sent.back()["modelInputs"], sent[bodies]["modelInputs"]);
    EXPECT_EQ(sent[bodies]["modelInputs"],
              (json{{"aspectRatio", "1:1"}, {"durationSeconds", 6}, {"generateAudio", true}, {"resolution", "480p"}}));
    EXPECT_EQ(animation_.cutout_tasks(), cutouts + 4);
    std::vector<std::string> files = {"frame-0001.png", "frame-0002.png", "frame-0003.png", "frame-0004.png",
                                      "processing-receipt.json"};
    if (c.canvas.front() == "--project-id") files.insert(files.begin(), "animation.json");
    EXPECT_EQ(names_in(sandbox_.work_dir() / output), files);
    EXPECT_EQ(read_file(sandbox_.work_dir() / output / "frame-0002.png"), png(4, 4, 20));
    EXPECT_TRUE(no_staging_in(sandbox_.work_dir()));
    const json receipt = json::parse(read_file(sandbox_.work_dir() / output / "processing-receipt.json"));
    EXPECT_EQ(receipt["video"]["taskId"], "task-" + std::to_string(tasks + 1));
    for (const json& frame : receipt["frames"]) EXPECT_EQ(frame["status"], "downloaded");
    EXPECT_EQ(canvas_.attachments().size(), attachments + (c.canvas.front() == "--project-id" ? 1u : 0u));

    // The other recovery it printed, followed as well, goes on from the finished output.
    ChildResult again = sandbox_.run(with_printed_key(args, killed.err));
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "Animation processing resumed and finished. Saved to: " + output + "\n");
    EXPECT_EQ(generation_.created_tasks(), tasks + 1);
    EXPECT_EQ(generation_.task_bodies().size(), bodies + c.task_requests);
    EXPECT_EQ(animation_.cutout_tasks(), cutouts + 4);
  }
}

// A killed run prints two recoveries: the same command with its idempotency key, and the resume.
// Followed in either order, they pay for the workflow once and for each frame once.
TEST_F(ImageAnimation, BothPrintedRecoveriesInTurnPayForNothingTwice) {
  plan_group(3);
  struct Case {
    const char* what;
    bool key_first;
  };
  const std::vector<Case> cases = {{"the resume, then the key", false}, {"the key, then the resume", true}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = "cut-" + std::to_string(++n);
    const std::size_t workflows = animation_.workflow_tasks();
    const std::size_t cutouts = animation_.cutout_tasks();
    const std::vector<std::string> args = cut_out_args(output);
    ChildResult killed = run_killed_at_paid_request(
        server_, sandbox_, "GET", "/api/v1/generation/tasks/anim-" + std::to_string(workflows + 1), args);
    std::vector<std::string> resume = printed_resume(killed.err);
    ASSERT_FALSE(resume.empty()) << killed.err;
    resume.insert(resume.end(), {"--poll-interval", "10ms"});
    const std::vector<std::string> keyed = with_printed_key(args, killed.err);

    ChildResult first = sandbox_.run(c.key_first ? keyed : resume);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "Animation processing resumed and finished. Saved to: " + output + "\n");
    if (c.key_first) {
      EXPECT_NE(first.err.find("was made by an earlier run with this idempotency key"), std::string::npos);
    }
    const std::size_t requests = server_.requests().size();
    ChildResult second = sandbox_.run(c.key_first ? resume : keyed);
    if (c.key_first) {
      // The receipt went into the output with the frames: nothing is left to resume.
      EXPECT_EQ(second.exit_code, 1) << second.err;
      EXPECT_EQ(server_.requests().size(), requests);
    } else {
      EXPECT_EQ(second.exit_code, 0) << second.err;
    }
    EXPECT_EQ(animation_.workflow_tasks(), workflows + 1);
    EXPECT_EQ(animation_.cutout_tasks(), cutouts + 3);
    EXPECT_EQ(names_in(sandbox_.work_dir() / output),
              (std::vector<std::string>{"animation.json", "frame-0001.png", "frame-0002.png", "frame-0003.png",
                                        "processing-receipt.json"}));
    EXPECT_TRUE(no_staging_in(sandbox_.work_dir()));
  }

  // A run without the key is a new run: new keys, a new staging directory and new cut-outs.
  const std::size_t cutouts = animation_.cutout_tasks();
  ChildResult fresh = animate({"--prompt", "a frog", "--first-frame-resource", "key-a", "--last-frame-resource",
                               "key-b", "--remove-background", "--no-attach", "--output", "cut-1", "--overwrite"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(animation_.cutout_tasks(), cutouts + 3);
}

// The same command run again with its key while another process goes on from the receipt it
// finds refuses at once and sends nothing.
TEST_F(ImageAnimation, TheRunWithTheKeyRefusesAReceiptInUse) {
  plan_group(3);
  const std::vector<std::string> args = cut_out_args("cut");
  ChildResult killed = run_killed_at_paid_request(server_, sandbox_, "POST",
                                                  "/api/v1/comfyui/workflows/image_animation_quick_app/tasks", args);
  const std::vector<std::string> resume = printed_resume(killed.err);
  ASSERT_GE(resume.size(), 4u) << killed.err;
  const fs::path receipt = resume[3];
  auto held = platform::try_lock_directory(sandbox_.work_dir() / receipt.parent_path());
  ASSERT_TRUE(held.ok() && held->held());
  const std::size_t requests = server_.requests().size();
  ChildResult refused = sandbox_.run(with_printed_key(args, killed.err));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("tandrel-cli: processing receipt " + receipt.string() +
                             " is in use: another process is resuming it; wait for it to finish\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_EQ(animation_.cutout_tasks(), 0u);
}

// A workflow task that ends without success leaves nothing a resume could go on from, so its
// receipt goes with the run.
TEST_F(ImageAnimation, AFailedWorkflowLeavesNoReceiptBehind) {
  animation_.plan_workflows({{"running", "failed"}, {}, ""});
  ChildResult r = animate({"--prompt", "a frog", "--first-frame-resource", "key-a", "--last-frame-resource", "key-b",
                           "--remove-background", "--no-attach", "--output", "sub/cut"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("generation task anim-1 ended with status failed"), std::string::npos) << r.err;
  EXPECT_LT(r.err.find("Resume with: "), r.err.find("Animation task: anim-1; resume with: "));
  EXPECT_TRUE(names_in(sandbox_.work_dir()).empty());
  EXPECT_EQ(animation_.cutout_tasks(), 0u);
}

// Two resumes of one receipt at once: the second, started while the first is paying for a frame,
// refuses at once and sends nothing, and the frame is paid once.
TEST_F(ImageAnimation, ASecondResumeOfOneReceiptRefusesAndSendsNothing) {
  plan_group(3);
  animation_.fail_cutout_task(3);
  ChildResult r = animate({"--prompt", "a frog", "--first-frame-resource", "key-a", "--last-frame-resource", "key-b",
                           "--remove-background", "--no-attach", "--output", "cut"});
  ASSERT_EQ(r.exit_code, 1) << r.err;
  const auto resume = lines_starting(r.err, "Resume with: tandrel-cli ");
  ASSERT_EQ(resume.size(), 1u) << r.err;
  const std::string tag = "--receipt ";
  const std::string receipt = resume[0].substr(resume[0].find(tag) + tag.size(),
                                               resume[0].find(" --no-attach") - resume[0].find(tag) - tag.size());
  const std::vector<std::string> again = {"image",       "animation-resume", "--receipt", receipt,
                                          "--no-attach", "--poll-interval",  "10ms"};
  ASSERT_EQ(animation_.cutout_tasks(), 3u);

  // The first resume asks for frame 3 again under a new key; while the platform holds that
  // request, the second starts.
  ChildResult second;
  std::size_t requests_before = 0;
  std::size_t requests_after = 0;
  auto started = std::make_shared<std::atomic<bool>>(false);
  server_.before("POST", "/api/v1/tools/image.remove_background_corvane/run", [&, started](const RecordedRequest&) {
    if (started->exchange(true)) return;
    requests_before = server_.requests().size();
    second = sandbox_.run(again);
    requests_after = server_.requests().size();
  });
  ChildResult first = sandbox_.run(again);
  ASSERT_TRUE(started->load());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "tandrel-cli: processing receipt " + receipt +
                            " is in use: another process is resuming it; wait for it to finish\n");
  EXPECT_EQ(requests_after, requests_before);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(animation_.cutout_tasks(), 4u);  // frame 3's one new task
  EXPECT_EQ(names_in(sandbox_.work_dir() / "cut"),
            (std::vector<std::string>{"animation.json", "frame-0001.png", "frame-0002.png", "frame-0003.png",
                                      "processing-receipt.json"}));
}
}  // namespace
}  // namespace tandrel::test
