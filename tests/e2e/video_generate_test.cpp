// `video generate` run by the packaged binary against the fake platform: every refusal before a
// request, references in the order typed with local media uploaded under receipts, quote-only,
// the task with its canvas delivery, and the wait and download that --output implies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "killed_run.hpp"
#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A small valid PNG, so that image detection accepts it. The buffer is 4 by 3 pixels with 4
// channels, which makes 48 bytes, all set to 90.
std::string png_bytes() {
  auto encoded = local::encode_png(local::RgbaImage(4, 3, std::vector<uint8_t>(48, 90)));
  return std::string(encoded->begin(), encoded->end());
}

// Sets up a logged-in user, a project whose canvas accepts video.generate, four published models
// and one resource of each media kind. The tests run the command through generate and then compare
// its output with the bodies the fake platform recorded.
class VideoGenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.add_project({"proj-1", "Game"});
    accounts_.log_in(sandbox_.config_dir(), server_.api_url());
    json capabilities = canvas_.default_capabilities();
    // The capabilities start from the defaults and only the operation list is replaced, so the
    // canvas accepts deliveries of this command.
    capabilities["generationOperations"] = {"video.generate"};
    canvas_.set_capabilities(capabilities);
    generation_.publish("video.generate", {"volces_seedance_2_0", "volces_seedance_2_5", "minimax_h3", "kling_v3"});
    generation_.add_cdn_file("clip.mp4", "mp4 bytes", "video/mp4");
    // A task goes from queued to Succeeded and then offers clip.mp4. The capital letter is part of
    // the test: runs that wait must accept this spelling as the end.
    generation_.plan_tasks({{"queued", "Succeeded"}, {"clip.mp4"}});
    generation_.add_resource({{"id", "pic-1"}, {"type", "image"}, {"status", "available"}, {"cdnUrl", "https://c/i"}});
    // The three resources keep their address in different fields: cdnUrl for the image, url for
    // the video and remoteUrl for the audio. The tests below expect each of them to arrive as url
    // in the media references.
    generation_.add_resource({{"id", "vid-1"},
                              {"type", "video"},
                              {"mimeType", "video/mp4"},
                              {"status", "available"},
                              {"url", "https://c/v"}});
    generation_.add_resource({{"id", "aud-1"},
                              {"type", "audio"},
                              {"mimeType", "audio/mpeg"},
                              {"status", "available"},
                              {"remoteUrl", "https://c/a"}});
    write_file(sandbox_.work_dir() / "ref.png", png_bytes());
    write_file(sandbox_.work_dir() / "a.mp4", "first local video");
    write_file(sandbox_.work_dir() / "b.mp4", "second local video");
    // Drops whatever the setup sent, so that request counts and checks for an empty log cover only
    // the command under test.
    server_.clear_log();
  }
  // Puts the command name in front and a 10 ms poll interval at the end, so tests that wait for a
  // task finish quickly. The list is taken by value because it is changed here.
  ChildResult generate(std::vector<std::string> args) const {
    args.insert(args.begin(), {"video", "generate"});
    args.insert(args.end(), {"--poll-interval", "10ms"});
    return sandbox_.run(args);
  }
  // A directory that does not exist counts as empty, so a test can ask for its files without
  // checking first. The paths are sorted because directory iteration has no defined order.
  std::vector<fs::path> files_in(const fs::path& dir) const {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The server comes first because each member below is built from it or from its URL, and reverse
  // destruction keeps it alive until they are gone.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(VideoGenerate, LocalRefusalsSendNothing) {
  // Each file fails one rule: taken.mp4 is in the way of an output, song.mp3 has no video
  // extension, empty.mp4 has no bytes and notes.txt has no image content. They must exist, or the
  // commands would stop at a missing file instead.
  write_file(sandbox_.work_dir() / "taken.mp4", "x");
  write_file(sandbox_.work_dir() / "song.mp3", "x");
  write_file(sandbox_.work_dir() / "empty.mp4", "");
  write_file(sandbox_.work_dir() / "notes.txt", "not an image");
  const std::string first_and_last_message =
      "first and last frames are required together; Seedance 2.5 also accepts only a first frame";
  const std::string mixing_message =
      "first/last frames require a supported model and cannot be mixed with ordinary references";
  const std::string limits_message = "reference types or per-kind counts exceed this model's limits";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A row holds only the options that matter for its refusal. The loop adds a prompt where the row
  // has none, and the message is matched as a part of standard error.
  const std::vector<Case> cases = {
      {{"--model", "volces_seedance_2_0", "--prompt", " \t"}, "--prompt is required"},
      {{"--model", "volces_seedance_2_0", "--output", "taken.mp4"}, "output already exists"},
      {{"--model", "volces_seedance_2_0", "--video-resource", " "}, "media reference IDs must not be blank"},
      {{"--model", "volces_seedance_2_0", "--last-frame-resource", ""}, "media reference IDs must not be blank"},
      {{"--model", "volces_seedance_2_5", "--first-frame-resource", "pic-1", "--ratio", "16:9"},
       "Seedance 2.5 first/last frame mode requires --ratio adaptive"},
      // The ratio rule reads the model as typed, without case.
      {{"--model", " VOLCES_Seedance_2_5 ", "--first-frame-file", "ref.png", "--ratio", "1:1"},
       "Seedance 2.5 first/last frame mode requires --ratio adaptive"},
      {{"--model", "volces_seedance_2_0", "--first-frame-resource", "pic-1"}, first_and_last_message},
      {{"--model", "volces_seedance_2_5", "--last-frame-resource", "pic-1"}, first_and_last_message},
      {{"--model", "volces_seedance_2_5", "--first-frame-resource", "pic-1", "--reference-resource", "r"},
       mixing_message},
      {{"--model", "volces_seedance_2_0", "--first-frame-resource", "i", "--last-frame-resource", "j",
        "--audio-resource", "aud-1"},
       mixing_message},
      {{"--model", "kling_v3", "--first-frame-resource", "i", "--last-frame-resource", "j"}, mixing_message},
      {{"--model", "minimax_h3", "--video-resource", "1", "--video-resource", "2", "--video-resource", "3",
        "--video-file", "a.mp4"},
       limits_message},
      {{"--model", "kling_v3", "--video-resource", "vid-1"}, limits_message},
      {{"--model", "kling_v3", "--reference-resource", "1", "--reference-resource", "2", "--reference-resource", "3"},
       limits_message},
      {{"--model", "minimax_h3_fast", "--audio-resource", "aud-1"},
       "MiniMax H3/H3 Fast audio references require an image or video reference"},
      {{"--model", "volces_seedance_2_0", "--reference-file", "notes.txt"}, "The image format could not be determined"},
      {{"--model", "volces_seedance_2_0", "--first-frame-file", "missing.png", "--last-frame-resource", "j"},
       "stat image file: missing.png"},
      {{"--model", "volces_seedance_2_0", "--video-file", "song.mp3"},
       "file extension does not identify video media: song.mp3"},
      {{"--model", "volces_seedance_2_0", "--video-file", "empty.mp4"},
       "video input must be a nonempty regular file: empty.mp4"},
      {{"--model", "volces_seedance_2_0", "--audio-file", "gone.mp3"}, "read audio file gone.mp3: No such file"},
      {{"--model", "sora", "--prompt", "x"}, "unsupported video model sora; use video models to inspect live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    // The row that tests a blank prompt brings its own, and a second --prompt after it could hide
    // the refusal.
    if (std::find(args.begin(), args.end(), "--prompt") == args.end()) args.insert(args.end(), {"--prompt", "a fox"});
    // Without a canvas no project has to be named, so that question cannot be the reason a row is
    // refused.
    args.push_back("--no-attach");
    // Cleared for each row, so a request is reported under the row that sent it.
    server_.clear_log();
    ChildResult r = generate(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The text after the check is evaluated only when the check fails, which means the log has a
    // first entry to name.
    EXPECT_TRUE(server_.requests().empty()) << server_.requests().front().path;
  }
  // The per-kind limit of Seedance 2.5 is 10, and MiniMax H3 Max takes audio alone.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--model", "volces_seedance_2_5", "--video-resource", "1", "--video-resource", "2", "--video-resource", "3",
            "--video-resource", "4"},
           {"--model", "minimax_h3_max", "--audio-resource", "aud-1"},
           {"--model", "minimax_h3_fast", "--audio-resource", "aud-1", "--reference-file", "ref.png"}}) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--prompt", "a fox", "--no-attach", "--quote-only"});
    ChildResult r = generate(full);
    EXPECT_EQ(r.err.find("exceed this model's limits"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("MiniMax H3/H3 Fast audio"), std::string::npos) << r.err;
  }
}

// A quote only still uploads the local media: they are references of the quoted request.
TEST_F(VideoGenerate, QuoteOnlyUploadsMediaAndKeepsTheTypedOrder) {
  // The references are typed with the kinds mixed, as pic-1, a.mp4, aud-1, vid-1, ref.png, b.mp4.
  // They are sent grouped by kind, images then videos then audio, with the typed order kept inside
  // each group: pic-1, ref.png, a.mp4, vid-1, b.mp4, aud-1. Local files and resource IDs share one
  // sequence within a kind, and both ways of writing an option value are covered.
  ChildResult r = generate({"--model", "volces_seedance_2_5", "--prompt", " a fox ", "--reference-resource", "pic-1",
                            "--video-file", "a.mp4", "--audio-resource", "aud-1", "--video-resource", "vid-1",
                            "--reference-file=ref.png", "--video-file=b.mp4", "--upload-receipt-dir", "receipts",
                            "--quote-only", "--project-id", "proj-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json quote = json::parse(r.out);
  // The printed quote must leave out quoteToken.
  EXPECT_FALSE(quote.contains("quoteToken"));
  EXPECT_EQ(generation_.task_bodies().size(), 0u);
  EXPECT_FALSE(fs::exists(sandbox_.config_dir() / "deliveries"));
  // A project is named, yet a quote delivers nothing, so the canvas is not asked what it supports
  // and no delivery receipt is written.
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"), 0u);

  const json body = generation_.quote_bodies().at(0);
  // The prompt was given on the command line but is not part of the quote request under either
  // name.
  EXPECT_FALSE(body.contains("userPrompt"));
  EXPECT_FALSE(body.contains("prompt"));
  EXPECT_EQ(body["operation"], "video.generate");
  EXPECT_EQ(body["modelId"], "volces_seedance_2_5");
  EXPECT_EQ(body["composition"], (json{{"kind", "plain"}}));
  EXPECT_EQ(body["bindingId"], "volces_seedance_2_5-binding");
  const json references = body["mediaReferences"];
  ASSERT_EQ(references.size(), 6u) << references.dump();
  EXPECT_EQ(body["mediaReferenceCount"], 6);
  EXPECT_EQ(references[0]["resourceId"], "pic-1");
  // ref.png is typed between the two local videos, yet they hold res-up_1 and res-up_2, so the
  // image takes no number from that series.
  EXPECT_EQ(references[1]["kind"], "image");  // ref.png, uploaded as an image
  EXPECT_FALSE(references[1].contains("width"));
  const std::vector<std::string> order = {"res-up_1", "vid-1", "res-up_2", "aud-1"};
  // The first two places belong to the images, so the expected videos and audio start at index 2:
  // i = 0 is a.mp4 and i = 3 is aud-1.
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(references[2 + i]["resourceId"], order[i]) << i;
  EXPECT_EQ(references[2],
            (json{{"kind", "video"}, {"resourceId", "res-up_1"}, {"url", server_.base_url() + "/uploads/res-up_1"}}));
  EXPECT_EQ(references[3]["url"], "https://c/v");
  EXPECT_EQ(references[5], (json{{"kind", "audio"}, {"resourceId", "aud-1"}, {"url", "https://c/a"}}));
  // Ties the ID to the file: the first upload number must hold the bytes of a.mp4, the local video
  // typed first.
  EXPECT_EQ(canvas_.resource_bytes("res-up_1"), "first local video");

  // One receipt per upload, each announced with the resource to reuse.
  const auto receipts = files_in(sandbox_.work_dir() / "receipts");
  // Two receipts for three local files: both belong to videos, and ref.png leaves none in this
  // directory.
  ASSERT_EQ(receipts.size(), 2u);
  for (const fs::path& receipt : receipts) {
    EXPECT_TRUE(receipt.filename().string().starts_with("video-")) << receipt;
    EXPECT_EQ(json::parse(read_file(receipt))["status"], "completed");
    // The receipt is announced with the directory as it was typed, relative to the working
    // directory, and not as an absolute path.
    EXPECT_NE(r.err.find("Upload receipt: receipts/" + receipt.filename().string() + "\n"), std::string::npos) << r.err;
  }
  EXPECT_NE(r.err.find("Uploaded video resource: res-up_1; reuse --video-resource res-up_1 when resuming\n"),
            std::string::npos)
      << r.err;
}

// Covers the refusals that depend on what the references are: one ID used twice, or a resource of
// another kind than its option asks for. Whatever is refused here must not have created a task.
TEST_F(VideoGenerate, MediaReferencesMustBeUsableAndUnique) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In the first row the same ID appears under two different options, and it still counts as a
  // duplicate.
  for (const Case& c : std::vector<Case>{
           {{"--reference-resource", "pic-1", "--video-resource", "pic-1"}, "blank or duplicate media reference"},
           {{"--audio-resource", "vid-1"}, "resource vid-1 is not audio media"},
           {{"--video-resource", "pic-1"}, "resource pic-1 is not video media"},
       }) {
    std::vector<std::string> args = {"--model", "volces_seedance_2_0", "--prompt", "a fox", "--no-attach"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult r = generate(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(generation_.task_bodies().empty());
  }
  // The default receipt directory is .tandrel-cli/uploads of the working directory.
  ChildResult r = generate({"--model", "volces_seedance_2_0", "--prompt", "a fox", "--no-attach", "--audio-file",
                            "a.mp4", "--video-resource", "vid-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("file extension does not identify audio media: a.mp4"), std::string::npos) << r.err;
  // The extension is checked before anything is prepared for an upload, so a refused file does not
  // even leave the receipt directory behind.
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / ".tandrel-cli"));
  write_file(sandbox_.work_dir() / "voice.mp3", "mp3 bytes");
  // The same command with a proper audio file. A quote is enough, because it uploads the file and
  // so writes the receipt.
  r = generate({"--model", "volces_seedance_2_0", "--prompt", "a fox", "--no-attach", "--audio-file", "voice.mp3",
                "--video-resource", "vid-1", "--quote-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This must stop the test on failure, since the next line takes the first element.
  ASSERT_EQ(files_in(sandbox_.work_dir() / ".tandrel-cli/uploads").size(), 1u);
  EXPECT_TRUE(files_in(sandbox_.work_dir() / ".tandrel-cli/uploads")[0].filename().string().starts_with("audio-"));
}

// A first frame alone on Seedance 2.5 is sent with the adaptive ratio; --output alone waits and
// downloads; the canvas receipt exists before the task and records it.
TEST_F(VideoGenerate, FirstFrameTaskIntoTheCanvasAndAFile) {
  // Neither --ratio nor --wait is typed, so the adaptive ratio and the waiting both have to come
  // from the command itself.
  ChildResult r = generate({"--model", "volces_seedance_2_5", "--prompt", "a fox", "--first-frame-resource", "pic-1",
                            "--project-id", "proj-1", "--output", "fox.mp4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Standard output holds just the result. The receipt, the task and the canvas state are looked
  // for on standard error below.
  EXPECT_EQ(r.out, "Video generation succeeded. Task: task-1\nSaved to: fox.mp4\n");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "fox.mp4"), "mp4 bytes");
  const json task = generation_.task_bodies().at(0);
  EXPECT_EQ(task["modelInputs"]["aspectRatio"], "adaptive");
  EXPECT_EQ(task["userPrompt"], "a fox");
  EXPECT_EQ(task["projectId"], "proj-1");
  // A frame option is sent as an ordinary image reference with a role added, and its url is the
  // address stored as cdnUrl.
  EXPECT_EQ(
      task["context"]["mediaReferences"],
      (json::array({{{"kind", "image"}, {"resourceId", "pic-1"}, {"role", "first_frame"}, {"url", "https://c/i"}}})));
  // find gives the largest possible value when a text is missing. A missing receipt or task line
  // therefore fails its own comparison, but a missing canvas line would pass as the last one,
  // which is why it is also compared with npos.
  const std::size_t receipt_at = r.err.find("Recovery receipt: ");
  const std::size_t task_at = r.err.find("Task: task-1\n");
  const std::size_t canvas_at = r.err.find("Canvas delivery-");
  EXPECT_TRUE(receipt_at < task_at && task_at < canvas_at && canvas_at != std::string::npos) << r.err;
  // The match stops at the start of the operation ID, because no idempotency key was given that
  // would fix the rest.
  EXPECT_NE(r.err.find(" in project proj-1: \"delivered\"; recover with canvas operation get --operation-id delivery-"),
            std::string::npos)
      << r.err;
}

TEST_F(VideoGenerate, JsonDocumentWithoutWaiting) {
  // With neither --wait nor --output the command returns as soon as the task is created. The
  // status is then still queued, the task has not been polled and there is no path to report.
  ChildResult r = generate({"--model", "volces_seedance_2_0", "--prompt", "a fox", "--no-attach", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out["taskId"], "task-1");
  EXPECT_TRUE(out["canvas"].is_null());
  EXPECT_TRUE(out["path"].is_null());
  EXPECT_FALSE(out["quote"].contains("quoteToken"));
  EXPECT_EQ(out["task"]["status"], "queued");
  EXPECT_EQ(generation_.polls("task-1"), 0u);
  EXPECT_TRUE(generation_.task_bodies().at(0)["context"]["mediaReferences"].empty());

  // Waiting without --output names the task and no saved file. It is task-2 because the same fake
  // platform already created one for the run above.
  r = generate({"--model", "volces_seedance_2_0", "--prompt", "a fox", "--no-attach", "--wait"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Video generation task created: task-2\n");
}

// Killed just after the platform took the task request, the command run again with the key it
// printed gets that task back and saves its clip, paying once.
TEST_F(VideoGenerate, KilledAtTheTaskRequestIsFinishedWithThePrintedKey) {
  // The whole command is spelled out, without the helper, because the killed run and the second
  // run must use exactly the same arguments apart from the added key.
  const std::vector<std::string> args = {"video",       "generate",        "--model",  "volces_seedance_2_0",
                                         "--prompt",    "a fox",           "--output", "fox.mp4",
                                         "--no-attach", "--poll-interval", "10ms"};
  ChildResult killed = run_killed_at_paid_request(server_, sandbox_, "POST", "/api/v1/generation/tasks", args);
  // Without a printed key the second run would be a new request, and the test could not show that
  // the first task is found again.
  ASSERT_FALSE(printed_idempotency_key(killed.err).empty()) << killed.err;
  ChildResult finished = sandbox_.run(with_printed_key(args, killed.err));
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  // The task request of the first run had already been accepted, so a second creation would make
  // this 2.
  EXPECT_EQ(generation_.created_tasks(), 1u);
  EXPECT_EQ(read_file(sandbox_.work_dir() / "fox.mp4"), "mp4 bytes");
}
}  // namespace
}  // namespace tandrel::test
